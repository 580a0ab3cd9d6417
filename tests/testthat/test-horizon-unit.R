unit_histories <- rating_histories(random_actions(60, seed = 3))

test_that("a horizon in months is the same length in years, shown in months", {
  cases <- list(
    list(months = 3, years = 0.25, method = "duration", per_year = 1),
    list(months = 12, years = 1, method = "duration", per_year = 1),
    list(months = 30, years = 2.5, method = "duration", per_year = 1),
    list(months = 1, years = 1 / 12, method = "cohort", per_year = 12),
    list(months = 6, years = 0.5, method = "cohort", per_year = 4)
  )
  for (case in cases) {
    label <- sprintf("%s, %s months", case$method, case$months)
    monthly <- estimate_transitions(unit_histories, case$method, snapshots_per_year = case$per_year,
                                    horizon = case$months, unit = "month")
    yearly <- estimate_transitions(unit_histories, case$method, snapshots_per_year = case$per_year,
                                   horizon = case$years)
    expect_identical(monthly$probabilities, yearly$probabilities, label = label)
    expect_identical(monthly$settings$horizon, yearly$settings$horizon, label = label)
    expect_identical(monthly$settings$unit, "month", label = label)
    header <- suppressWarnings(capture.output(print(monthly)))[1L]
    expect_match(header, sprintf("horizon %s month%s$", case$months,
                                 if (case$months == 1) "" else "s"), label = label)
    refit <- transitions_from_totals(yearly$totals, horizon = case$months, unit = "month",
                                     snapshots_per_year = case$per_year)
    expect_identical(refit$probabilities, yearly$probabilities, label = label)
  }
  expect_match(suppressWarnings(capture.output(print(estimate_transitions(unit_histories))))[1L],
               "horizon 1 year$")
})

test_that("curves take horizons in months and name their rows by them", {
  fit <- estimate_transitions(unit_histories)
  monthly <- pd_term_structure(fit, horizons = c(1, 2, 3, 18), unit = "month")
  yearly <- pd_term_structure(fit, horizons = c(1, 2, 3, 18) / 12)
  expect_identical(monthly$horizons, c(1, 2, 3, 18))
  expect_identical(dimnames(monthly$cumulative)$horizon, c(" 1", " 2", " 3", "18"))
  expect_identical(rownames(monthly$pd$cumulative), c(" 1", " 2", " 3", "18"))
  expect_identical(unname(monthly$cumulative), unname(yearly$cumulative))
  expect_identical(monthly$unit, "month")
  expect_output(print(monthly), "horizons in months", fixed = TRUE)
  # By default an estimate's curve runs over whole years, shown in months.
  expect_identical(pd_term_structure(fit, unit = "month")$horizons, 12 * (1:10))
  # A monthly matrix: its period is one month, and its twelfth power is the
  # generator's curve at one year.
  q <- fit$generator
  q["D", ] <- 0
  one_month <- matrix_exponential(q / 12)
  dimnames(one_month) <- dimnames(q)
  by_steps <- pd_term_structure(one_month, horizons = c(6, 12), horizon = 1, unit = "month")
  expect_equal(unname(by_steps$cumulative["12", , ]),
               unname(pd_term_structure(q, horizons = 1)$cumulative[1, , ]), tolerance = 1e-10)
})

test_that("units and horizons in months are checked in the user's terms", {
  fit <- estimate_transitions(unit_histories)
  cases <- list(
    list(quote(estimate_transitions(unit_histories, unit = "week")),
         "`unit` must be \"year\" or \"month\""),
    list(quote(estimate_transitions(unit_histories, horizon = -3, unit = "month")),
         "`horizon` must be one positive number of months"),
    list(quote(pd_term_structure(fit, horizons = c(6, 3), unit = "month")),
         "`horizons` must be positive numbers of months in increasing order"),
    list(quote(transitions_from_totals(fit, horizon = 0, unit = "month")),
         "`horizon` must be one positive number of months"),
    list(quote(estimate_transitions(unit_histories, "cohort", horizon = 1, unit = "month")),
         "the cohort horizon must be a whole number of snapshot steps")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE)
})
