two_ratings <- list(vector = c(A = 50, D = 10),
                    matrix = matrix(c(45, 0, 5, 10), 2, dimnames = list(c("A", "D"), c("A", "D"))))

test_that("default curves are 1 - exp(-q t), 1 - p^(s t) and (1 - q / s)^(s t) by hand", {
  # Duration: q = 5 / 50 = 0.1 a year. Cohort: p = 45 / 50 = 0.9 per step.
  duration <- transitions_from_totals(two_ratings, "duration")
  curve <- default_curve(duration, horizons = c(0.5, 1, 3))
  expect_equal(unname(curve$probabilities[, "A"]), 1 - exp(-0.1 * c(0.5, 1, 3)), tolerance = 1e-12)
  expect_identical(dimnames(curve$probabilities), list(horizon = c("0.5", "1.0", "3.0"), from = "A"))
  chained <- default_curve(duration, horizons = 1:2, discretised = TRUE, steps_per_year = 4)
  expect_equal(unname(chained$probabilities[, "A"]), 1 - (1 - 0.1 / 4)^(4 * 1:2), tolerance = 1e-12)

  cohort <- transitions_from_totals(two_ratings, "cohort", snapshots_per_year = 2)
  for (discretised in c(FALSE, TRUE)) {
    curve <- default_curve(cohort, horizons = c(0.5, 2), discretised = discretised)
    expect_equal(unname(curve$probabilities[, "A"]), 1 - 0.9^c(1, 4), tolerance = 1e-12)
  }
})

test_that("default curves take another default rating and match the estimate's matrices", {
  fit <- estimate_transitions(rating_histories(rating_actions))
  curve <- default_curve(fit, horizons = 1:3)
  expect_equal(curve$probabilities["1", ], fit$probabilities[-8, "D"], tolerance = 1e-12)
  three <- estimate_transitions(rating_histories(rating_actions), horizon = 3)
  expect_equal(curve$probabilities["3", ], three$probabilities[-8, "D"], tolerance = 1e-10)
  expect_true(all(diff(curve$probabilities) > 0))
  to_ccc <- default_curve(fit, horizons = 1, default = "CCC")
  expect_identical(colnames(to_ccc$probabilities), c("AAA", "AA", "A", "BBB", "BB", "B", "D"))
})

test_that("default curves print, plot and refuse bad settings", {
  fit <- transitions_from_totals(two_ratings, "cohort", snapshots_per_year = 4)
  curve <- default_curve(fit, horizons = 1:2)
  expect_output(print(curve), "reaching D")
  file <- tempfile(fileext = ".pdf")
  grDevices::pdf(file)
  expect_identical(plot(curve), curve)
  grDevices::dev.off()
  expect_gt(file.size(file), 1000)
  cases <- list(
    list(list(horizons = c(2, 1)), "`horizons` must be positive numbers of years in increasing order"),
    list(list(horizons = 0.1), "horizon 0.1 is not a whole number of steps of 1/4 year"),
    list(list(default = "X"), "`default` must be one of the ratings: A, D"),
    list(list(non_homogeneous = NA), "`non_homogeneous` must be TRUE or FALSE")
  )
  for (case in cases) expect_error(do.call(default_curve, c(list(fit), case[[1]])), case[[2]])
  expect_error(default_curve(two_ratings), "`estimate` must be a transition estimate")
  duration <- transitions_from_totals(two_ratings, "duration")
  expect_error(default_curve(duration, discretised = TRUE, steps_per_year = 0),
               "`steps_per_year` must be a whole number")
})

test_that("default curves carry the analytic intervals of each horizon", {
  duration <- transitions_from_totals(two_ratings, "duration")
  curve <- default_curve(duration, horizons = c(1, 2), level = 0.9)
  for (h in 1:2) {
    ci <- confint(transitions_from_totals(two_ratings, "duration", horizon = h),
                  method = "analytic", level = 0.9)
    expect_identical(curve$lower[h, "A"], ci$probabilities$lower["A", "D"])
    expect_identical(curve$upper[h, "A"], ci$probabilities$upper["A", "D"])
  }
  expect_null(default_curve(duration)$lower)
  expect_error(default_curve(duration, discretised = TRUE, level = 0.9),
               "not for chained one-step matrices")
})

test_that("default curves are first-passage even when obligors leave default", {
  # Duration: A -> D at 5 / 50 a year, and D -> A at 4 / 10 a year. With D
  # absorbing the curve from A is 1 - exp(-0.1 t); being in D at t is not.
  leaving <- list(vector = c(A = 50, D = 10),
                  matrix = matrix(c(0, 4, 5, 0), 2, dimnames = list(c("A", "D"), c("A", "D"))))
  duration <- transitions_from_totals(leaving, "duration", horizon = 10)
  curve <- default_curve(duration, horizons = c(1, 10))
  expect_equal(unname(curve$probabilities[, "A"]), 1 - exp(-0.1 * c(1, 10)), tolerance = 1e-12)
  expect_lt(duration$probabilities["A", "D"], curve$probabilities["10", "A"] - 0.3)
  chained <- default_curve(duration, horizons = 1, discretised = TRUE, steps_per_year = 4)
  expect_equal(unname(chained$probabilities[, "A"]), 1 - (1 - 0.1 / 4)^4, tolerance = 1e-12)
  banded <- default_curve(duration, horizons = 2, level = 0.9)
  absorbing <- leaving
  absorbing$matrix["D", "A"] <- 0
  ci <- confint(transitions_from_totals(absorbing, "duration", horizon = 2), method = "analytic",
                level = 0.9)
  expect_identical(banded$upper[1, "A"], ci$probabilities$upper["A", "D"])

  # Cohort: 45 of 50 steps stay in A, 5 go to D; 3 of 10 steps go back to A.
  steps <- matrix(c(45, 3, 5, 7), 2, dimnames = list(c("A", "D"), c("A", "D")))
  cohort <- transitions_from_totals(list(vector = rowSums(steps), matrix = steps), "cohort",
                                    snapshots_per_year = 2, horizon = 0.5)
  curve <- default_curve(cohort, horizons = c(0.5, 3))
  expect_equal(unname(curve$probabilities[, "A"]), 1 - 0.9^c(1, 6), tolerance = 1e-12)
  expect_identical(cohort$probabilities["D", "A"], 0.3)
})

test_that("another default rating is made absorbing in its turn", {
  # From A: to B at 2 / 20 a year; B leaves to A at 1 / 10 and to D at 1 / 10.
  labels <- c("A", "B", "D")
  counts <- matrix(c(0, 1, 0, 2, 0, 0, 0, 1, 0), 3, dimnames = list(labels, labels))
  fit <- transitions_from_totals(list(vector = c(A = 20, B = 10, D = 5), matrix = counts), "duration")
  to_b <- default_curve(fit, horizons = 3, default = "B")
  expect_equal(unname(to_b$probabilities[, "A"]), 1 - exp(-0.1 * 3), tolerance = 1e-12)
  expect_identical(unname(to_b$probabilities[, "D"]), 0)
})
