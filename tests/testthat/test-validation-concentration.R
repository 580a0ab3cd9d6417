test_that("the Herfindahl index follows from the sum of squared shares", {
  cases <- list(c(A = 120, B = 300, C = 260, D = 90), c(a = 1, b = 1, c = 1), c(x = 0, y = 7, z = 0),
                c(p = 5, q = 1))
  for (amounts in cases) {
    shares <- amounts / sum(amounts)
    k <- length(amounts)
    index <- herfindahl_index(amounts)
    expect_equal(index$classical, sum(shares^2))
    # CV^2 + 1 = K sum R_i^2, so HI = 1 + log_K(sum R_i^2).
    expect_equal(index$index, 1 + log(sum(shares^2)) / log(k))
    expect_equal(index$cv, sqrt(k * sum((shares - mean(shares))^2)))
  }
  expect_equal(herfindahl_index(c(1, 1, 1, 1))$index, 0)
  expect_equal(herfindahl_index(c(0, 0, 9))$index, 1)
  expect_equal(as.data.frame(herfindahl_index(c(A = 1, B = 3)))$share, c(0.25, 0.75))
})

test_that("the test of a rise in concentration compares the CVs", {
  amounts <- c(A = 120, B = 300, C = 260, D = 90)
  index <- herfindahl_index(amounts)
  test <- herfindahl_test(amounts, initial = 0.05)
  cv0 <- sqrt(4^0.05 - 1)
  z <- sqrt(3) * (index$cv - cv0) / sqrt(index$cv^2 * (0.5 + index$cv^2))
  expect_s3_class(test, "htest")
  expect_equal(unname(test$statistic), z)
  expect_equal(test$p.value, 1 - pnorm(z))
  same <- herfindahl_test(index, initial = index$index)
  expect_equal(unname(same$statistic), 0)
  expect_error(herfindahl_test(amounts, initial = 2), "`initial` must be the Herfindahl index",
               fixed = TRUE)
})

test_that("cohorts give the grade distribution at the start of the last year", {
  h <- validation_histories()
  cohorts <- yearly_cohorts(h, "2010-01-01", "2012-01-01")
  # On 2011-01-01: O1 in B, O3 and O6 in C, O4 in A.
  expect_equal(unname(herfindahl_index(cohorts)$shares), c(1, 1, 2) / 4)
  expect_equal(herfindahl_index(h, start = "2010-01-01", end = "2012-01-01")$index,
               herfindahl_index(c(1, 1, 2))$index)
})
