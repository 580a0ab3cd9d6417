two_states <- function(counts, exposure) {
  labels <- c("A", "D")
  list(vector = stats::setNames(exposure, labels),
       matrix = matrix(counts, 2, byrow = TRUE, dimnames = list(labels, labels)))
}

test_that("analytic duration intervals match the Poisson and delta-method values by hand", {
  # q = 5 / 50 = 0.1 a year; P_AD(t) = 1 - exp(-q t), dP_AD / dq = t exp(-q t).
  for (horizon in c(1, 2.5)) {
    fit <- transitions_from_totals(two_states(c(0, 5, 0, 0), c(50, 10)), "duration",
                                   horizon = horizon)
    ci <- confint(fit, method = "analytic")
    se <- horizon * exp(-0.1 * horizon) * sqrt(5) / 50
    expect_equal(ci$probabilities$se["A", "D"], se, tolerance = 1e-10)
    expect_equal(ci$probabilities$se["A", "A"], se, tolerance = 1e-10)
    expect_equal(ci$probabilities$lower["A", "D"], 1 - exp(-0.1 * horizon) - qnorm(0.975) * se,
                 tolerance = 1e-10)
    expect_equal(ci$generator$se["A", ], c(A = sqrt(5) / 50, D = sqrt(5) / 50), tolerance = 1e-12)
    expect_identical(unname(ci$probabilities$se["D", ]), c(0, 0))
  }
  wide <- confint(fit, method = "analytic", level = 0.99)
  expect_lt(wide$probabilities$lower["A", "D"], ci$probabilities$lower["A", "D"])
})

test_that("analytic cohort intervals are Wilson's for one step, delta-method over more", {
  counts <- two_states(c(8, 2, 0, 5), c(10, 5))
  one_step <- confint(transitions_from_totals(counts, "cohort"), method = "analytic")
  # Wilson's interval for 8 of 10 and for 2 of 10 at 95%.
  expect_equal(one_step$probabilities$lower["A", ], c(A = 0.4902, D = 0.0567), tolerance = 1e-3)
  expect_equal(one_step$probabilities$upper["A", ], c(A = 0.9433, D = 0.5098), tolerance = 1e-3)
  expect_equal(one_step$probabilities$se["A", "A"], sqrt(0.8 * 0.2 / 10))
  expect_null(one_step$one_step)
  # Two steps: P^2_AD = 1 - p^2, so its standard error is 2 p sd(p).
  two_steps <- confint(transitions_from_totals(counts, "cohort", snapshots_per_year = 2),
                       method = "analytic")
  expect_equal(two_steps$probabilities$se["A", "D"], 2 * 0.8 * sqrt(0.016), tolerance = 1e-12)
  expect_equal(two_steps$one_step$lower, one_step$probabilities$lower)
})

test_that("bootstrap intervals are reproducible, leave the session's stream alone and agree with the analytic ones", {
  h <- rating_histories(rating_actions)
  for (method in c("duration", "cohort")) {
    fit <- estimate_transitions(h, method, keep_obligor_totals = TRUE)
    set.seed(99)
    before <- runif(1)
    set.seed(99)
    boot <- confint(fit, replicates = 300, seed = 4)
    expect_identical(runif(1), before)
    expect_identical(confint(fit, replicates = 300, seed = 4), boot)
    analytic <- confint(fit, method = "analytic")
    informative <- analytic$probabilities$se > 0
    ratio <- boot$probabilities$se[informative] / analytic$probabilities$se[informative]
    expect_gt(median(ratio), 0.93)
    expect_lt(median(ratio), 1.07)
    expect_true(all(ratio > 0.7 & ratio < 1.4))
    inside <- boot$probabilities$lower <= fit$probabilities & fit$probabilities <= boot$probabilities$upper
    expect_true(all(inside))
  }
  expect_identical(dimnames(boot$probabilities$upper), dimnames(fit$probabilities))
})

test_that("intervals print their kind and bounds", {
  fit <- transitions_from_totals(two_states(c(0, 5, 0, 0), c(50, 10)), "duration")
  shown <- capture.output(print(confint(fit, method = "analytic")))
  expect_match(shown[1], "^95% analytic intervals")
  expect_true(any(grepl("Lower bounds \\(%\\)", shown)) && any(grepl("Upper bounds", shown)))
})

test_that("interval settings and missing per-obligor totals are refused clearly", {
  fit <- transitions_from_totals(two_states(c(0, 5, 0, 0), c(50, 10)), "duration")
  cases <- list(
    list(list(method = "normal"), "`method` must be \"bootstrap\" or \"analytic\""),
    list(list(level = 95), "`level` must be one number between 0 and 1"),
    list(list(replicates = 1.5), "`replicates` must be a whole number"),
    list(list(), "keep_obligor_totals = TRUE")
  )
  for (case in cases) expect_error(do.call(confint, c(list(fit), case[[1]])), case[[2]])
  expect_error(with_seed("a", 1), "`seed` must be one number or NULL")
})

# Coverage on data simulated from a known 3-rating generator: 300 obligors
# over five years. Analytic intervals of both methods over 200 repetitions,
# bootstrap intervals (200 replicates) over 100. Each cell of the two rated
# rows must be covered in 88% to 99% of the analytic repetitions (85% to
# 100% for the bootstrap), and all cells together in 92.5% to 97% (90% to
# 98%). At a true 95%, a single cell falls below 88% of 200 with chance
# 3e-5 and above 99% with chance 4e-4.
test_that("95% intervals cover the true matrix in about 95% of simulated samples", {
  skip_on_cran()
  labels <- c("A", "B", "D")
  truth_generator <- matrix(c(-0.3, 0.2, 0.1, 0.25, -0.4, 0.15, 0, 0, 0), 3, byrow = TRUE,
                            dimnames = list(from = labels, to = labels))
  truth <- expm_eigen(truth_generator)
  rated <- 1:2
  covers <- function(ci) {
    (ci$probabilities$lower <= truth & truth <= ci$probabilities$upper)[rated, ]
  }
  set.seed(42)
  analytic <- list(duration = 0, cohort = 0)
  bootstrap <- 0
  repetitions <- 200
  for (repetition in seq_len(repetitions)) {
    actions <- simulate_actions(truth_generator, sample.int(2, 300, replace = TRUE), period = 5)
    h <- rating_histories(actions, labels = labels)
    duration <- estimate_transitions(h, start = "2000-01-01", end = "2004-12-31",
                                     keep_obligor_totals = repetition <= 100)
    cohort <- estimate_transitions(h, "cohort", start = "2000-01-01", end = "2004-12-31")
    analytic$duration <- analytic$duration + covers(confint(duration, method = "analytic"))
    analytic$cohort <- analytic$cohort + covers(confint(cohort, method = "analytic"))
    if (repetition <= 100) bootstrap <- bootstrap + covers(confint(duration, replicates = 200))
  }
  for (method in names(analytic)) {
    share <- analytic[[method]] / repetitions
    expect_true(all(share >= 0.88 & share <= 0.99), label = method)
    expect_true(mean(share) >= 0.925 && mean(share) <= 0.97, label = method)
  }
  share <- bootstrap / 100
  expect_true(all(share >= 0.85))
  expect_true(mean(share) >= 0.90 && mean(share) <= 0.98)
})
