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
