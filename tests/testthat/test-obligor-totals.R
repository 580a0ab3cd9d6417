small <- random_actions()
small_histories <- rating_histories(small)

# Two obligors on the scale A, B, D over 2001 to 2004 (whole years):
# "p" is A for a year, then B; "q" is B for two years, then D.
two_obligors <- rating_histories(data.frame(
  id = c("p", "p", "q", "q"),
  date = c("2001-01-01", "2002-01-01", "2001-01-01", "2003-01-01"),
  rating = c("A", "B", "B", "D")
), labels = c("A", "B", "D"))

test_that("per-obligor totals are laid out as exposure cells, then count cells by column", {
  expect_warning(fit <- estimate_transitions(two_obligors, end = "2005-01-01",
                                             keep_obligor_totals = TRUE),
                 "after the last rating action")
  per_obligor <- obligor_totals(fit)
  expect_s4_class(per_obligor, "dgCMatrix")
  expect_identical(dimnames(per_obligor)[[1]], c("p", "q"))
  expect_identical(colnames(per_obligor)[c(1, 3, 4, 5, 12)],
                   c("exposure:A", "exposure:D", "A->A", "B->A", "D->D"))
  expected <- matrix(0, 2, 12)
  expected[1, c(1, 2)] <- c(1, 3)       # p: a year in A, three in B
  expected[2, c(2, 3)] <- c(2, 2)       # q: two years in B, two in D
  expected[1, 3 + (2 - 1) * 3 + 1] <- 1 # p: A -> B
  expected[2, 3 + (3 - 1) * 3 + 2] <- 1 # q: B -> D
  expect_equal(as.matrix(per_obligor), expected, ignore_attr = TRUE, tolerance = 1e-14)

  expect_warning(cohort <- estimate_transitions(two_obligors, "cohort", end = "2005-01-01",
                                                keep_obligor_totals = TRUE),
                 "after the last rating action")
  expect_identical(unname(as.matrix(obligor_totals(cohort))[2, 1:3]), c(0, 2, 2))
})

test_that("the per-obligor totals add up to the sample totals", {
  for (method in c("duration", "cohort")) {
    fit <- estimate_transitions(small_histories, method, keep_obligor_totals = TRUE)
    all_once <- weighted_totals(fit, rep(1, length(small_histories$ids)))
    expect_equal(all_once, fit$totals, tolerance = 1e-12)
  }
})

test_that("a resample's totals are the sample-totals entry on its repeated records", {
  set.seed(5)
  n <- length(small_histories$ids)
  drawn <- sample.int(n, n, replace = TRUE)
  for (method in c("duration", "cohort")) {
    fit <- estimate_transitions(small_histories, method, keep_obligor_totals = TRUE,
                                snapshots_per_year = 4)
    counting <- if (method == "cohort") {
      cohort_counting(fit$settings$snapshot_dates, small_histories$not_rated)
    } else {
      duration_counting(fit$settings[c("start", "end")], small_histories$not_rated)
    }
    record <- counting$record(small_histories, 1L, n)
    repeated <- c(drawn, n + 1L)
    summed <- call_entry("getSampleTotals", record$idTotCnt_totalsMat[repeated],
                         record$idTotCnt_totalsVec[repeated], method, n + 1L, 4L, 4L)
    weighted <- weighted_totals(fit, tabulate(drawn, n))
    expect_equal(weighted$vector, as.vector(as.matrix(summed$totalsVec)),
                 ignore_attr = TRUE, tolerance = 1e-12)
    expect_equal(weighted$matrix, as.matrix(summed$totalsMat), ignore_attr = TRUE,
                 tolerance = 1e-12)
    by_name <- weighted_totals(fit, stats::setNames(rep(1, n), small_histories$ids[drawn]))
    expect_equal(by_name, weighted, tolerance = 1e-12)
  }
})

test_that("weights and missing per-obligor totals are refused clearly", {
  fit <- estimate_transitions(small_histories, keep_obligor_totals = TRUE)
  n <- length(small_histories$ids)
  cases <- list(
    list(rep(1, n - 1), sprintf("`weights` has %d entries for %d obligors", n - 1, n)),
    list(c(-1, rep(1, n - 1)), "`weights` must be non-negative numbers"),
    list(c(NA, rep(1, n - 1)), "`weights` must be non-negative numbers"),
    list(c(nobody = 1), "'nobody' is not an obligor of the estimate")
  )
  for (case in cases) expect_error(weighted_totals(fit, case[[1]]), case[[2]], info = case[[2]])
  expect_error(obligor_totals(estimate_transitions(small_histories)),
               "keep_obligor_totals = TRUE")
  expect_error(weighted_totals(matrix(1, 2, 2), 1:2), "per-obligor totals")
})
