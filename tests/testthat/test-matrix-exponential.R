test_that("the exponential matches the eigen-decomposition, scaled or not", {
  set.seed(5)
  for (scale in c(1e-3, 0.3, 4, 60)) {
    rates <- matrix(rexp(36), 6) * scale / 6
    diag(rates) <- 0
    diag(rates) <- -rowSums(rates)
    exact <- expm_eigen(rates)
    expect_equal(Velmora:::matrix_exponential(rates), exact, tolerance = 1e-11,
                 info = paste("rates scaled by", scale))
  }
  expect_identical(Velmora:::matrix_exponential(matrix(0, 3, 3)), diag(3))
  nilpotent <- matrix(c(0, 0, 2, 0), 2)
  expect_equal(Velmora:::matrix_exponential(nilpotent), diag(2) + nilpotent, tolerance = 1e-15)
  expect_error(Velmora:::matrix_exponential(matrix(c(0, Inf, 0, 0), 2)), "not finite")
})

test_that("whole powers by squaring equal repeated products", {
  m <- matrix(c(0.9, 0.2, 0.1, 0.8), 2)
  for (power in c(0, 1, 5, 12)) {
    expect_equal(Velmora:::matrix_power(m, power),
                 Reduce(`%*%`, rep(list(m), power), diag(2)), tolerance = 1e-14,
                 info = paste("power", power))
  }
})
