two_ratings <- list(vector = c(A = 50, D = 10),
                    matrix = matrix(c(45, 0, 5, 10), 2, dimnames = list(c("A", "D"), c("A", "D"))))

test_that("curves are 1 - exp(-q t), 1 - p^(s t) and (1 - q / s)^(s t) by hand", {
  # Duration: q = 5 / 50 = 0.1 a year. Cohort: p = 45 / 50 = 0.9 per step.
  duration <- transitions_from_totals(two_ratings, "duration")
  curve <- pd_term_structure(duration, horizons = c(0.5, 1, 3))
  expect_equal(unname(curve$cumulative[, "A", "D"]), 1 - exp(-0.1 * c(0.5, 1, 3)), tolerance = 1e-12)
  expect_identical(dimnames(curve$cumulative),
                   list(horizon = c("0.5", "1.0", "3.0"), from = "A", state = "D"))
  chained <- pd_term_structure(duration, horizons = 1:2, discretised = TRUE, steps_per_year = 4)
  expect_equal(unname(chained$cumulative[, "A", "D"]), 1 - (1 - 0.1 / 4)^(4 * 1:2), tolerance = 1e-12)

  cohort <- transitions_from_totals(two_ratings, "cohort", snapshots_per_year = 2)
  for (discretised in c(FALSE, TRUE)) {
    curve <- pd_term_structure(cohort, horizons = c(0.5, 2), discretised = discretised)
    expect_equal(unname(curve$cumulative[, "A", "D"]), 1 - 0.9^c(1, 4), tolerance = 1e-12)
  }
})

test_that("curves take another absorbing rating and match the estimate's matrices", {
  fit <- estimate_transitions(rating_histories(rating_actions))
  curve <- pd_term_structure(fit, horizons = 1:3)$cumulative[, , "D"]
  expect_equal(curve["1", ], fit$probabilities[-8, "D"], tolerance = 1e-12)
  three <- estimate_transitions(rating_histories(rating_actions), horizon = 3)
  expect_equal(curve["3", ], three$probabilities[-8, "D"], tolerance = 1e-10)
  expect_true(all(diff(curve) > 0))
  to_ccc <- pd_term_structure(fit, horizons = 1, absorbing = "CCC")
  expect_identical(dimnames(to_ccc$cumulative)$from, c("AAA", "AA", "A", "BBB", "BB", "B", "D"))
})

test_that("curves print, plot and refuse bad settings", {
  fit <- transitions_from_totals(two_ratings, "cohort", snapshots_per_year = 4)
  curve <- pd_term_structure(fit, horizons = 1:2)
  expect_output(print(curve), "reaching D")
  expect_output(print(curve), "Cohort method, 4 snapshots per year, homogeneous")
  file <- tempfile(fileext = ".pdf")
  grDevices::pdf(file)
  expect_identical(plot(curve), curve)
  grDevices::dev.off()
  expect_gt(file.size(file), 1000)
  cases <- list(
    list(list(horizons = c(2, 1)), "`horizons` must be positive numbers of years in increasing order"),
    list(list(horizons = 0.1), "horizon 0.1 is not a whole number of steps of 1/4 year"),
    list(list(discretised = TRUE, steps_per_year = 12), "`steps_per_year` is for a generator; the steps of an estimate are its own (4 a year)")
  )
  for (case in cases) {
    expect_error(do.call(pd_term_structure, c(list(fit), case[[1]])), case[[2]], fixed = TRUE)
  }
})

test_that("analytic curves carry the analytic intervals of each horizon", {
  duration <- transitions_from_totals(two_ratings, "duration")
  curve <- pd_term_structure(duration, horizons = c(1, 2), interval = "analytic", level = 0.9)
  for (h in 1:2) {
    ci <- interval_bounds(confint(transitions_from_totals(two_ratings, "duration", horizon = h),
                                  interval = "analytic", level = 0.9))
    expect_identical(curve$lower$cumulative[h, "A", "D"], ci$lower["A", "D"])
    expect_identical(curve$upper$cumulative[h, "A", "D"], ci$upper["A", "D"])
  }
  expect_null(pd_term_structure(duration)$lower)
  expect_output(print(curve), "Pointwise 90% analytic intervals in `lower` and `upper`", fixed = TRUE)
})

test_that("curves are first-passage even when obligors leave default", {
  # Duration: A -> D at 5 / 50 a year, and D -> A at 4 / 10 a year. With D
  # absorbing the curve from A is 1 - exp(-0.1 t); being in D at t is not.
  leaving <- list(vector = c(A = 50, D = 10),
                  matrix = matrix(c(0, 4, 5, 0), 2, dimnames = list(c("A", "D"), c("A", "D"))))
  duration <- transitions_from_totals(leaving, "duration", horizon = 10)
  curve <- pd_term_structure(duration, horizons = c(1, 10), absorbing = "D")
  expect_equal(unname(curve$cumulative[, "A", "D"]), 1 - exp(-0.1 * c(1, 10)), tolerance = 1e-12)
  expect_lt(duration$probabilities["A", "D"], curve$cumulative["10", "A", "D"] - 0.3)
  chained <- pd_term_structure(duration, horizons = 1, absorbing = "D", discretised = TRUE,
                               steps_per_year = 4)
  expect_equal(unname(chained$cumulative[, "A", "D"]), 1 - (1 - 0.1 / 4)^4, tolerance = 1e-12)
  banded <- pd_term_structure(duration, horizons = 2, absorbing = "D", level = 0.9)
  absorbing <- leaving
  absorbing$matrix["D", "A"] <- 0
  ci <- interval_bounds(confint(transitions_from_totals(absorbing, "duration", horizon = 2),
                                interval = "analytic", level = 0.9))
  expect_equal(banded$upper$cumulative[1, "A", "D"], ci$upper["A", "D"],
               tolerance = 1e-12)

  # Cohort: 45 of 50 steps stay in A, 5 go to D; 3 of 10 steps go back to A.
  steps <- matrix(c(45, 3, 5, 7), 2, dimnames = list(c("A", "D"), c("A", "D")))
  cohort <- transitions_from_totals(list(vector = rowSums(steps), matrix = steps), "cohort",
                                    snapshots_per_year = 2, horizon = 0.5)
  curve <- pd_term_structure(cohort, horizons = c(0.5, 3), absorbing = "D")
  expect_equal(unname(curve$cumulative[, "A", "D"]), 1 - 0.9^c(1, 6), tolerance = 1e-12)
  expect_identical(cohort$probabilities["D", "A"], 0.3)
})

test_that("another default rating is made absorbing in its turn", {
  # From A: to B at 2 / 20 a year; B leaves to A at 1 / 10 and to D at 1 / 10.
  labels <- c("A", "B", "D")
  counts <- matrix(c(0, 1, 0, 2, 0, 0, 0, 1, 0), 3, dimnames = list(labels, labels))
  fit <- transitions_from_totals(list(vector = c(A = 20, B = 10, D = 5), matrix = counts), "duration")
  to_b <- pd_term_structure(fit, horizons = 3, absorbing = "B")
  expect_equal(unname(to_b$cumulative[, "A", "B"]), 1 - exp(-0.1 * 3), tolerance = 1e-12)
  expect_identical(unname(to_b$cumulative[, "D", "B"]), 0)
})

test_that("default_curve() is a deprecated alias that warns once and returns the new curves", {
  fit <- estimate_transitions(rating_histories(subset(rating_actions, id %in% unique(id)[1:400])))
  calm <- matrix(c(-0.1, 0.08, 0.02, 0.05, -0.15, 0.1, 0, 0, 0), 3, byrow = TRUE,
                 dimnames = list(c("IG", "HY", "D"), c("IG", "HY", "D")))
  cases <- list(
    list(list(fit, horizons = 1:3), list(fit, horizons = 1:3, absorbing = "D")),
    list(list(fit, horizons = 1:2, default = "CCC"), list(fit, horizons = 1:2, absorbing = "CCC")),
    list(list(fit, horizons = 1:2, level = 0.9), list(fit, horizons = 1:2, absorbing = "D", level = 0.9)),
    list(list(fit, horizons = 1, discretised = TRUE, steps_per_year = 24),
         list(fit, horizons = 1, absorbing = "D", discretised = TRUE, steps_per_year = 24)),
    list(list(list(calm, 2 * calm)), list(list(calm, 2 * calm), absorbing = "D"))
  )
  for (case in cases) {
    warnings <- character()
    old <- withCallingHandlers(do.call(default_curve, case[[1]]), warning = function(w) {
      expect_s3_class(w, "deprecatedWarning")
      warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
    expect_length(warnings, 1L)
    expect_match(warnings, "`default_curve()` is deprecated: use `pd_term_structure()`", fixed = TRUE)
    new <- do.call(pd_term_structure, case[[2]])
    expect_s3_class(old, "pd_term_structure")
    expect_identical(unclass(old)[names(new)], unclass(new))
    expect_identical(dimnames(old$probabilities), dimnames(new$cumulative)[1:2])
    expect_identical(as.vector(old$probabilities), as.vector(new$cumulative))
  }
  # The last rating is the default even where the source holds others that
  # are absorbing, as before.
  leaves <- calm
  leaves[1, ] <- 0
  expect_identical(suppressWarnings(default_curve(list(leaves)))$absorbing, "D")
  expect_error(suppressWarnings(default_curve(fit, default = "X")),
               "`default` must be one of the ratings", fixed = TRUE)
})
