test_that("the Jeffreys p-value is the Beta posterior's mass below the PD", {
  cases <- data.frame(d = c(0, 3, 7, 40), n = c(150, 200, 250, 1000),
                      pd = c(0.004, 0.01, 0.015, 0.05))
  for (k in seq_len(nrow(cases))) {
    d <- cases$d[k]; n <- cases$n[k]; pd <- cases$pd[k]
    density <- function(x) x^(d - 0.5) * (1 - x)^(n - d - 0.5) / beta(d + 0.5, n - d + 0.5)
    by_hand <- integrate(density, 0, pd, rel.tol = 1e-12)$value
    test <- jeffreys_test(d, n, pd)
    expect_s3_class(test, "htest")
    expect_equal(test$p.value, by_hand, tolerance = 1e-8, info = k)
    expect_equal(unname(test$estimate), d / n)
  }
})

test_that("the binomial p-value without correlation is the upper binomial tail", {
  for (case in list(c(0, 100, 0.01), c(4, 120, 0.01), c(30, 500, 0.04))) {
    test <- binomial_test(case[1], case[2], case[3])
    expect_equal(test$p.value, binom.test(case[1], case[2], case[3], "greater")$p.value,
                 info = paste(case, collapse = "/"))
  }
})

test_that("the correlated binomial p-value integrates over the common factor", {
  # A plain Riemann sum over the factor, far finer than needed.
  riemann <- function(d, n, pd, rho) {
    z <- seq(-10, 10, length.out = 200001)
    conditional <- pnorm((qnorm(pd) - sqrt(rho) * z) / sqrt(1 - rho))
    sum(pbinom(d - 1, n, conditional, lower.tail = FALSE) * dnorm(z)) * (z[2] - z[1])
  }
  for (case in list(c(5, 200, 0.01, 0.12), c(1, 50, 0.002, 0.2), c(80, 1000, 0.05, 0.05),
                    c(3, 3000, 0.0003, 0.3), c(342292, 1e6, 0.0686, 0.366))) {
    expect_equal(binomial_test(case[1], case[2], case[3], correlation = case[4])$p.value,
                 riemann(case[1], case[2], case[3], case[4]), tolerance = 1e-6,
                 info = paste(case, collapse = "/"))
  }
  p <- vapply(c(0, 0.05, 0.2), function(rho) binomial_test(8, 300, 0.01, correlation = rho)$p.value, 0)
  expect_true(all(diff(p) > 0))
})

test_that("several grades give a table with the portfolio test", {
  pd <- c(A = 0.002, B = 0.01, C = 0.05)
  test <- jeffreys_test(c(0, 3, 12), c(400, 300, 150), pd)
  expect_s3_class(test, "calibration_test")
  table <- as.data.frame(test)
  expect_equal(as.character(table$grade), c("A", "B", "C", "portfolio"))
  pooled <- (400 * 0.002 + 300 * 0.01 + 150 * 0.05) / 850
  expect_equal(table$pd[4], pooled)
  expect_equal(table$p.value[4], pbeta(pooled, 15.5, 850 - 15 + 0.5))
  expect_equal(table$p.value[2], jeffreys_test(3, 300, 0.01)$p.value)
  expect_output(print(test), "portfolio")
})

test_that("from histories the obligor-years and defaults come from the cohorts", {
  h <- validation_sample()
  master <- c(AAA = 0.0003, AA = 0.0005, A = 0.001, BBB = 0.003, BB = 0.01, B = 0.04, CCC = 0.2)
  test <- jeffreys_test(h, pd = master, start = "2004-01-01", end = "2010-01-01")
  rates <- default_rates(estimate_by_period(h, by = "year", method = "cohort",
                                            start = "2004-01-01", end = "2010-01-01"))$summary
  table <- as.data.frame(test)
  seen <- rates$rating[rates$obligors > 0]
  expect_equal(as.character(table$grade[-nrow(table)]), as.character(seen))
  expect_equal(table$obligors[-nrow(table)], rates$obligors[rates$obligors > 0])
  expect_equal(table$defaults[-nrow(table)], rates$defaults[rates$obligors > 0])
  binomial <- binomial_test(h, pd = master, start = "2004-01-01", end = "2010-01-01",
                            correlation = 0.1)
  expect_equal(as.data.frame(binomial)$obligors, table$obligors)
  expect_error(jeffreys_test(h, pd = master[-7], start = "2004-01-01", end = "2010-01-01"),
               "the master scale `pd` has no PD for grade 'CCC', which has obligors", fixed = TRUE)
  expect_error(jeffreys_test(h, pd = unname(master), start = "2004-01-01", end = "2010-01-01"),
               "`pd` must be a master scale named by grade",
               fixed = TRUE)
})

test_that("calibration inputs are refused in the user's terms", {
  cases <- list(
    list(call = quote(jeffreys_test(3, 2, 0.1)), message = "grade 'portfolio' has more defaults (3) than obligors (2)"),
    list(call = quote(jeffreys_test(1, 10, 0)), message = "`pd` must hold probabilities of default above 0 and below 1"),
    list(call = quote(jeffreys_test(1.5, 10, 0.1)), message = "`defaults` must be whole numbers, none negative"),
    list(call = quote(jeffreys_test(c(1, 2), 10, 0.1)), message = "one value per grade each"),
    list(call = quote(binomial_test(1, 10, 0.1, correlation = 1)), message = "`correlation` must be one number from 0 up to"),
    list(call = quote(jeffreys_test(1, 10, 0.1, correlation = 0.2)), message = "`correlation` is not used here"))
  for (case in cases) expect_error(eval(case$call), case$message, fixed = TRUE, info = case$message)
})
