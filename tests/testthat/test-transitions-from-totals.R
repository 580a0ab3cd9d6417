scale <- c("IG", "HY", "D")
counts <- matrix(c(0, 3, 0, 4, 0, 0, 1, 6, 0), 3, dimnames = list(scale, scale))
years <- c(IG = 200, HY = 50, D = 10)

test_that("a duration estimate is the exponential of the rates per year", {
  fit <- transitions_from_totals(list(vector = years, matrix = counts), "duration", horizon = 3)
  rates <- unname(counts / years)
  diag(rates) <- -rowSums(rates)
  expect_equal(unname(fit$generator), rates, tolerance = 1e-15)
  expect_equal(unname(fit$probabilities), expm_eigen(3 * rates), tolerance = 1e-12)
  expect_identical(dimnames(fit$probabilities), list(from = scale, to = scale))
  expect_true(is.na(fit$settings$start))
})

test_that("the totals of an estimate, in any form, give the estimate back", {
  fitted <- estimate_transitions(rating_histories(random_actions()), "cohort",
                                 snapshots_per_year = 4, horizon = 2)
  again <- transitions_from_totals(fitted, horizon = 2)
  expect_identical(again$probabilities, fitted$probabilities)
  expect_identical(again$totals, fitted$totals)
  expect_identical(again$settings$snapshots_per_year, 4L)
  sparse <- list(totalsVec = methods::as(matrix(fitted$totals$vector), "CsparseMatrix"),
                 totalsMat = methods::as(unname(fitted$totals$matrix), "CsparseMatrix"))
  from_sparse <- transitions_from_totals(sparse, "cohort", horizon = 2, snapshots_per_year = 4)
  expect_equal(unname(from_sparse$probabilities), unname(fitted$probabilities), tolerance = 0)
  expect_identical(rownames(from_sparse$probabilities), as.character(1:4))
})

test_that("cohort totals give relative frequencies and their powers", {
  steps <- matrix(c(90, 5, 0, 10, 40, 0, 0, 5, 20), 3, dimnames = list(scale, scale))
  fit <- transitions_from_totals(list(vector = rowSums(steps), matrix = steps), "cohort",
                                 horizon = 3)
  one <- unname(steps / rowSums(steps))
  expect_equal(unname(fit$probabilities), one %*% one %*% one, tolerance = 1e-15)
})

test_that("totals that cannot give an estimate are refused", {
  cases <- list(
    list(list(vector = years), "duration", "must hold the exposure `vector` and the count `matrix`"),
    list(list(vector = years, matrix = counts), NULL, "`method` is needed"),
    list(list(vector = years[1:2], matrix = counts), "duration", "the count matrix is 3 x 3 but the exposure vector has 2 entries"),
    list(list(vector = c(IG = 0, HY = 50, D = 10), matrix = counts), "duration", "rating 'IG' has transitions out of it but no exposure"),
    list(list(vector = 0 * years, matrix = 0 * counts), "cohort", "the totals hold no exposure"),
    list(list(vector = -years, matrix = counts), "duration", "must hold finite numbers, none negative"),
    list(list(vector = years, matrix = as.data.frame(counts)), "duration", "must be numeric"),
    list(1:3, "duration", "`totals` must be a list")
  )
  for (case in cases) expect_error(transitions_from_totals(case[[1]], case[[2]]), case[[3]])
})

test_that("totals counted by one method are refused for the other", {
  cohort <- estimate_transitions(rating_histories(random_actions()), "cohort", snapshots_per_year = 4)
  expect_error(transitions_from_totals(cohort, "duration"),
               paste("the totals were counted by the cohort method, so their exposure is in",
                     "snapshot steps; they cannot give a duration estimate. Count the histories",
                     "again with method = \"duration\""), fixed = TRUE)
  duration <- transitions_from_totals(list(vector = years, matrix = counts), "duration")
  expect_error(transitions_from_totals(duration$totals, "cohort"),
               "counted by the duration method, so their exposure is in years", fixed = TRUE)
  expect_identical(transitions_from_totals(cohort$totals, "cohort")$probabilities,
                   cohort$probabilities)
})

test_that("a rating without exposure gets the unit row in both methods", {
  # Nobody is in D: the cohort engine leaves its row at zero, which loses the
  # mass that reaches D over several steps.
  steps <- matrix(c(8, 1, 0, 2, 8, 0, 0, 1, 0), 3, dimnames = list(scale, scale))
  unit_d <- c(IG = 0, HY = 0, D = 1)
  for (method in c("cohort", "duration")) {
    fit <- transitions_from_totals(list(vector = c(rowSums(steps)[1:2], D = 0), matrix = steps),
                                   method, horizon = 3)
    expect_identical(fit$probabilities["D", ], unit_d, label = method)
    expect_equal(unname(rowSums(fit$probabilities)), rep(1, 3), tolerance = 1e-14, label = method)
  }
  one <- unname(steps / c(rowSums(steps)[1:2], 1))
  one[3, 3] <- 1
  cohort <- transitions_from_totals(list(vector = c(rowSums(steps)[1:2], D = 0), matrix = steps),
                                    "cohort", horizon = 3)
  expect_equal(unname(cohort$probabilities), one %*% one %*% one, tolerance = 1e-15)
})

test_that("long whole horizons of the duration method reach the stationary distribution", {
  # An irreducible chain of three ratings: P(t) tends to rows pi with pi Q = 0.
  moves <- matrix(c(0, 2, 1, 3, 0, 4, 1, 2, 0), 3, dimnames = list(scale, scale))
  totals <- list(vector = c(IG = 10, HY = 5, D = 4), matrix = moves)
  q <- unname(moves / totals$vector)
  diag(q) <- -rowSums(q)
  stationary <- qr.solve(rbind(t(q), 1), c(0, 0, 0, 1))
  for (horizon in c(1e5, 1e6, 1e6 + 0.5, 2e9)) {
    p <- transitions_from_totals(totals, "duration", horizon = horizon)$probabilities
    expect_equal(unname(p), matrix(stationary, 3, 3, byrow = TRUE), tolerance = 1e-13,
                 label = format(horizon))
  }
})

test_that("whole horizons stay accurate where fast and slow rates meet", {
  # IG and HY swap at 100 a year, D is reached and left at 1 in 1,000 years:
  # at 300 years the engine's own exponential was off by 0.12.
  moves <- matrix(c(0, 500, 1, 500, 0, 1, 0, 1, 0), 3, dimnames = list(scale, scale))
  exposure <- c(IG = 5, HY = 5, D = 1000)
  q <- unname(moves / exposure)
  diag(q) <- -rowSums(q)
  for (horizon in c(10, 50, 300)) {
    p <- transitions_from_totals(list(vector = exposure, matrix = moves), "duration",
                                 horizon = horizon)$probabilities
    expect_equal(unname(p), expm_eigen(horizon * q), tolerance = 1e-10, label = format(horizon))
  }
})
