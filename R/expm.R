# Matrix exponential by scaling and squaring with a degree-13 Pade
# approximant (Higham, 2005). Used for horizons that are not whole numbers of
# years, which the engine's exponential cannot take, and for horizons too long
# for it to be accurate.
pade13_coefficients <- c(
  64764752532480000, 32382376266240000, 7771770303897600, 1187353796428800,
  129060195264000, 10559470521600, 670442572800, 33522128640, 1323241920,
  40840800, 960960, 16380, 182, 1
)

# Largest 1-norm for which the degree-13 approximant is accurate to unit
# roundoff without scaling.
pade13_norm_limit <- 5.371920351148152

matrix_exponential <- function(x) {
  if (!all(is.finite(x))) stop("the generator has entries that are not finite", call. = FALSE)
  norm1 <- max(0, colSums(abs(x)))
  squarings <- if (norm1 > pade13_norm_limit) as.integer(ceiling(log2(norm1 / pade13_norm_limit))) else 0L
  a <- x / 2^squarings
  b <- pade13_coefficients
  identity <- diag(nrow(x))
  a2 <- a %*% a
  a4 <- a2 %*% a2
  a6 <- a4 %*% a2
  u <- a %*% (a6 %*% (b[14] * a6 + b[12] * a4 + b[10] * a2) +
                b[8] * a6 + b[6] * a4 + b[4] * a2 + b[2] * identity)
  v <- a6 %*% (b[13] * a6 + b[11] * a4 + b[9] * a2) +
    b[7] * a6 + b[5] * a4 + b[3] * a2 + b[1] * identity
  result <- solve(v - u, v + u)
  for (i in seq_len(squarings)) result <- result %*% result
  result
}

# Whole powers by repeated squaring: the cohort matrix over several steps.
matrix_power <- function(x, power) {
  result <- diag(nrow(x))
  base <- x
  while (power > 0) {
    if (power %% 2 == 1) result <- result %*% base
    power <- power %/% 2
    if (power > 0) base <- base %*% base
  }
  result
}

# Derivative of the matrix exponential at `a` in the direction `e`: the upper
# right block of the exponential of [[a, e], [0, a]] (Najfeld and Havel, 1995).
exponential_derivative <- function(a, e) {
  k <- nrow(a)
  zero <- matrix(0, k, k)
  block <- matrix_exponential(rbind(cbind(a, e), cbind(zero, a)))
  block[seq_len(k), k + seq_len(k), drop = FALSE]
}
