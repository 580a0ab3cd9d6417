test_that("most prudent bounds pool each grade with the worse ones: independent case by hand", {
  obligors <- c(A = 100, B = 400, C = 300)
  none <- prudent_bounds(obligors, defaults = c(0, 0, 0), level = 0.9)
  # No default among n obligors: (1 - p)^n = 0.1.
  expect_equal(none$upper, 1 - 0.1^(1 / c(800, 700, 300)), tolerance = 1e-12)
  expect_identical(none$pooled_obligors, c(800, 700, 300))
  expect_identical(none$grade, c("A", "B", "C"))

  some <- prudent_bounds(obligors, defaults = c(0, 2, 5), level = 0.9)
  binomial_bound <- function(n, d) {
    uniroot(function(p) pbinom(d, n, p) - 0.1, c(1e-8, 0.5), tol = 1e-14)$root
  }
  expect_equal(some$upper, c(binomial_bound(800, 7), binomial_bound(700, 7), binomial_bound(300, 5)),
               tolerance = 1e-8)
  expect_identical(some$pooled_defaults, c(7, 7, 5))
  expect_equal(some$estimate, c(0, 2 / 400, 5 / 300))
  expect_true(all(diff(some$upper) >= 0))
})

test_that("a correlated bound integrates the binomial chance over the common factor", {
  # No default among 500 obligors under one factor with rho = 0.2: the chance
  # is the mean over the factor of (1 - p(y))^500, here a Riemann sum.
  rho <- 0.2
  y <- seq(-9, 9, length.out = 20001)
  chance <- function(p) {
    conditional <- pnorm((qnorm(p) - sqrt(rho) * y) / sqrt(1 - rho))
    sum(exp(500 * log1p(-conditional)) * dnorm(y)) * (y[2] - y[1])
  }
  reference <- uniroot(function(p) chance(p) - 0.1, c(1e-7, 0.2), tol = 1e-14)$root
  bound <- prudent_bounds(500, defaults = 0, level = 0.9, correlation = rho)
  expect_equal(bound$upper, reference, tolerance = 1e-6)
  expect_gt(bound$upper, prudent_bounds(500, defaults = 0, level = 0.9)$upper)
})

test_that("prudent bounds read a cohort estimate and refuse what they cannot use", {
  h <- rating_histories(subset(rating_actions, id %in% unique(id)[1:300]))
  fit <- estimate_transitions(h, "cohort")
  bounds <- prudent_bounds(fit)
  k <- length(fit$totals$vector)
  expect_identical(bounds$grade, h$labels[-k])
  expect_identical(bounds$obligors, unname(fit$totals$vector[-k]))
  expect_identical(bounds$defaults, unname(fit$totals$matrix[-k, k]))
  expect_equal(bounds, prudent_bounds(stats::setNames(bounds$obligors, bounds$grade),
                                      bounds$defaults))
  # A prior's pseudo-steps are not obligors, nor its pseudo-defaults defaults.
  smoothed <- estimate_transitions(h, "cohort", prior = transition_prior(0.5, years = 1))
  expect_identical(prudent_bounds(smoothed), bounds)
  cases <- list(
    list(list(estimate_transitions(h)),
         "prudent bounds count obligors: give a cohort estimate, or obligors and defaults"),
    list(list(c(10, 10), defaults = c(0, 11)),
         "`x` and `defaults` must be as many non-negative numbers, no more defaults than obligors"),
    list(list(c(A = 10, B = 0), defaults = c(0, 0)), "every grade needs obligors: B has none"),
    list(list(10, defaults = 0, correlation = 1), "`correlation` must be one number from 0 to below 1")
  )
  for (case in cases) expect_error(do.call(prudent_bounds, case[[1]]), case[[2]], fixed = TRUE)
})

test_that("the withdrawn state is no grade of the prudent bounds", {
  # Yearly steps 2020-2022. a: A, then withdrawn (NR) mid-2020, back as B
  # mid-2021; b: B, withdrawn 2021, D mid-2021; c: A throughout.
  dw <- data.frame(id = c("a", "a", "a", "b", "b", "b", "c"),
                   date = c("2020-01-01", "2020-07-01", "2021-07-01", "2020-01-01", "2021-01-01",
                            "2021-06-01", "2020-01-01"),
                   rating = c("A", "NR", "B", "B", "NR", "D", "A"))
  hw <- rating_histories(dw, labels = c("A", "B", "D"), withdrawn = "NR")
  state <- prudent_bounds(estimate_transitions(hw, method = "cohort", withdrawn_as = "state",
                                               end = "2022-01-01"))
  # Steps from A: a (to NR), c twice; from B: b (to NR). No step of a grade
  # defaults; NR -> D is the withdrawn state's, not a grade's.
  expect_identical(state$grade, c("A", "B"))
  expect_identical(state$obligors, c(3, 1))
  expect_identical(state$defaults, c(0, 0))
  expect_equal(state$upper, 1 - 0.05^(1 / c(4, 1)))
  # Actuarially a step that ends withdrawn is half an obligor.
  actuarial <- prudent_bounds(estimate_transitions(hw, method = "cohort",
                                                   withdrawn_as = "actuarial", end = "2022-01-01"))
  expect_identical(actuarial$obligors, c(2.5, 0.5))
  expect_equal(actuarial$upper, 1 - 0.05^(1 / c(3, 0.5)))
})
