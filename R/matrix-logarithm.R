# Principal matrix logarithm by inverse scaling and squaring: square roots
# bring the matrix close to the identity, where log(I + Y) is the integral
# of Y (I + sY)^-1 over s in [0, 1], taken by Gauss-Legendre quadrature (the
# diagonal Pade approximant of the logarithm). Everything stays in real
# arithmetic, so the log of a real matrix with complex eigenvalues comes out
# real, and defective matrices need no eigenvectors.

logarithm_nodes <- local({
  cache <- NULL
  function() {
    if (is.null(cache)) {
      # Golub-Welsch: the nodes are the eigenvalues of the Jacobi matrix of
      # the Legendre polynomials, the weights the squared first components.
      m <- 12L
      beta <- seq_len(m - 1L) / sqrt(4 * seq_len(m - 1L)^2 - 1)
      jacobi <- matrix(0, m, m)
      jacobi[cbind(seq_len(m - 1L), seq_len(m - 1L) + 1L)] <- beta
      jacobi[cbind(seq_len(m - 1L) + 1L, seq_len(m - 1L))] <- beta
      e <- eigen(jacobi, symmetric = TRUE)
      cache <<- list(nodes = (e$values + 1) / 2, weights = e$vectors[1L, ]^2)
    }
    cache
  }
})

# The radius below which 12 quadrature nodes give log(I + Y) to unit roundoff.
logarithm_radius <- 0.25

matrix_logarithm <- function(a) {
  k <- nrow(a)
  identity <- diag(k)
  roots <- 0L
  x <- a
  while (max(colSums(abs(x - identity))) > logarithm_radius) {
    if (roots == 64L) stop("the matrix logarithm does not converge", call. = FALSE)
    x <- matrix_square_root(x)
    roots <- roots + 1L
  }
  y <- x - identity
  quadrature <- logarithm_nodes()
  result <- matrix(0, k, k)
  for (j in seq_along(quadrature$nodes)) {
    result <- result + quadrature$weights[j] * solve(identity + quadrature$nodes[j] * y, y)
  }
  result <- 2^roots * result
  dimnames(result) <- dimnames(a)
  result
}

# Principal square root by the product form of the Denman-Beavers iteration,
# which stays stable where the plain form drifts.
matrix_square_root <- function(a) {
  identity <- diag(nrow(a))
  m <- a
  y <- a
  for (iteration in seq_len(100L)) {
    inverse <- solve(m)
    y <- y %*% (identity + inverse) / 2
    m <- (identity + (m + inverse) / 2) / 2
    if (max(abs(m - identity)) < 1e-15) return(y)
  }
  y
}
