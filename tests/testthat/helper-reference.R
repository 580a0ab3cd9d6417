# Independent references for the estimation tests.

# Matrix exponential by eigen-decomposition (for diagonalisable matrices).
expm_eigen <- function(x) {
  e <- eigen(x)
  Re(e$vectors %*% diag(exp(e$values), nrow(x)) %*% solve(e$vectors))
}

expect_plain_matrix <- function(x, dim) {
  expect_true(is.matrix(x))
  expect_identical(typeof(x), "double")
  expect_identical(dim(x), as.integer(dim))
  expect_null(dimnames(x))
}
