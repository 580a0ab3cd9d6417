labels3 <- c("A", "B", "D")
totals_of <- function(years, counts, method) {
  list(vector = setNames(years, labels3),
       matrix = matrix(counts, 3, byrow = TRUE, dimnames = list(labels3, labels3)), method = method)
}
first <- totals_of(c(100, 50, 5), c(0, 8, 1, 6, 0, 4, 0, 0, 0), "duration")
second <- totals_of(c(80, 70, 5), c(0, 12, 1, 3, 0, 9, 0, 0, 0), "duration")

test_that("distances between matrices are those computed by hand", {
  x <- matrix(c(0.9, 0.1, 0.2, 0.8), 2, byrow = TRUE)
  y <- matrix(c(0.8, 0.2, 0.25, 0.75), 2, byrow = TRUE)
  # D = (0.1, -0.05)' (1, -1): rank one, singular values sqrt(0.0125 * 2) and 0.
  comparison <- compare_matrices(x, y)
  expect_equal(comparison$distances[["mean_singular_value"]], sqrt(0.0125 * 2) / 2, tolerance = 1e-14)
  expect_equal(comparison$distances[["mean_absolute_row"]], 0.15, tolerance = 1e-14)
  expect_equal(comparison$distances[["largest_difference"]], 0.1, tolerance = 1e-14)
  expect_equal(comparison$mobility[, "shorrocks"], c(x = 0.3, y = 0.45), tolerance = 1e-14)
  expect_output(print(comparison), "Mobility of each")
  expect_error(compare_matrices(x, diag(3)), "`x` and `y` must have the same ratings in the same order",
               fixed = TRUE)
})

test_that("the duration likelihood ratio is the Poisson deviance that glm finds", {
  a <- transitions_from_totals(first, "duration")
  b <- transitions_from_totals(second, "duration")
  # A to D (one move each) and B to A (expected 3.75 in the first sample) are thin.
  expect_warning(test <- test_same_transitions(a, b, p_value = "asymptotic"),
                 "Chi-squared approximation may be incorrect: 2 of the 4 cells compared", fixed = TRUE)
  cells <- data.frame(n = c(8, 1, 6, 4, 12, 1, 3, 9), years = c(100, 100, 50, 50, 80, 80, 70, 70),
                      cell = factor(rep(c("AB", "AD", "BA", "BD"), 2)), sample = factor(rep(1:2, each = 4)))
  separate <- glm(n ~ cell * sample + offset(log(years)), poisson, data = cells)
  pooled <- glm(n ~ cell + offset(log(years)), poisson, data = cells)
  expect_equal(unname(test$statistic), deviance(pooled) - deviance(separate), tolerance = 1e-8)
  expect_equal(unname(test$parameter), 4)
  expect_equal(test$p.value, pchisq(unname(test$statistic), 4, lower.tail = FALSE))
  # Row B alone: two cells.
  expect_warning(row_b <- test_same_transitions(a, b, rows = "B", p_value = "asymptotic"), "1 of the 2 cells", fixed = TRUE)
  keep <- cells$cell %in% c("BA", "BD")
  separate <- glm(n ~ cell * sample + offset(log(years)), poisson, data = cells[keep, ])
  pooled <- glm(n ~ cell + offset(log(years)), poisson, data = cells[keep, ])
  expect_equal(unname(row_b$statistic), deviance(pooled) - deviance(separate), tolerance = 1e-8)
})

test_that("the cohort likelihood ratio is the G statistic of each row's two-way table", {
  cohort1 <- totals_of(c(0, 0, 0), c(80, 15, 5, 10, 60, 10, 0, 0, 7), "cohort")
  cohort2 <- totals_of(c(0, 0, 0), c(70, 25, 5, 20, 45, 15, 0, 0, 9), "cohort")
  cohort1$vector <- setNames(rowSums(cohort1$matrix), labels3)
  cohort2$vector <- setNames(rowSums(cohort2$matrix), labels3)
  a <- transitions_from_totals(cohort1, "cohort")
  b <- transitions_from_totals(cohort2, "cohort")
  test <- test_same_transitions(a, b, rows = c("A", "B"), p_value = "asymptotic")
  g <- function(row) {
    table <- rbind(cohort1$matrix[row, ], cohort2$matrix[row, ])
    expected <- outer(rowSums(table), colSums(table)) / sum(table)
    2 * sum(ifelse(table > 0, table * log(table / expected), 0))
  }
  expect_equal(unname(test$statistic), g("A") + g("B"), tolerance = 1e-12)
  expect_equal(unname(test$parameter), 4)
})

test_that("the likelihood ratio test warns when over a fifth of the cells expect under five moves", {
  estimate_of <- function(counts, years, method) {
    totals <- totals_of(years, counts, method)
    if (method == "cohort") totals$vector <- setNames(rowSums(totals$matrix), labels3)
    transitions_from_totals(totals, method)
  }
  # Expected counts come from the pooled estimate and each sample's exposure,
  # not from the counts seen: 5 and 5 moves over 20 and 80 years expect 2 and
  # 8, while 0 and 12 over equal years expect 6 and 6. Cohort rows A and B
  # compare five cells (B to D is never seen; D alone is not compared).
  cases <- list(
    list(method = "duration", years1 = c(20, 50, 1), years2 = c(80, 50, 1),
         counts1 = c(0, 5, 20, 30, 0, 30, 0, 0, 0), counts2 = c(0, 5, 80, 30, 0, 30, 0, 0, 0),
         warns = "1 of the 4 cells compared"),
    list(method = "duration", years1 = c(50, 50, 1), years2 = c(50, 50, 1),
         counts1 = c(0, 0, 20, 30, 0, 30, 0, 0, 0), counts2 = c(0, 12, 20, 30, 0, 30, 0, 0, 0),
         warns = NA),
    list(method = "cohort", years1 = c(0, 0, 0), years2 = c(0, 0, 0),
         counts1 = c(50, 40, 4, 30, 60, 0, 0, 0, 7), counts2 = c(50, 40, 4, 30, 60, 0, 0, 0, 9),
         warns = NA),
    list(method = "cohort", years1 = c(0, 0, 0), years2 = c(0, 0, 0),
         counts1 = c(50, 40, 4, 4, 60, 0, 0, 0, 7), counts2 = c(50, 40, 4, 4, 60, 0, 0, 0, 9),
         warns = "2 of the 5 cells compared"))
  for (case in cases) {
    a <- estimate_of(case$counts1, case$years1, case$method)
    b <- estimate_of(case$counts2, case$years2, case$method)
    if (is.na(case$warns)) {
      expect_no_warning(test_same_transitions(a, b, p_value = "asymptotic"))
    } else {
      expect_warning(test_same_transitions(a, b, p_value = "asymptotic"), case$warns, fixed = TRUE)
    }
  }
  # The warning tells how to run the test that keeps its level.
  a <- estimate_of(cases[[1]]$counts1, cases[[1]]$years1, "duration")
  b <- estimate_of(cases[[1]]$counts2, cases[[1]]$years2, "duration")
  expect_warning(test_same_transitions(a, b, p_value = "asymptotic"),
                 "the permutation p-value (p_value = \"permutation\", the default) keeps its level",
                 fixed = TRUE)
  # Rows left out are not counted.
  expect_no_warning(test_same_transitions(a, b, rows = "B", p_value = "asymptotic"))
})

test_that("the permutation test is reproducible and refuses what it cannot use", {
  h <- rating_histories(rating_actions)
  early <- estimate_transitions(h, end = "2011-12-31", keep_obligor_totals = TRUE)
  late <- estimate_transitions(h, start = "2012-01-01", keep_obligor_totals = TRUE)
  expect_no_warning(boot <- test_same_transitions(early, late, replicates = 99, seed = 4))
  expect_identical(boot, test_same_transitions(early, late, replicates = 99, seed = 4))
  expect_s3_class(boot, "htest")
  expect_identical(boot$replicates, 99L)
  expect_identical(boot$p_value_reference, "permutation")
  expect_identical(boot$counting_method, "duration")
  expect_identical(boot$data.name, "early and late")
  expect_match(boot$method, "(duration method, permutation p-value, 99 replicates)", fixed = TRUE)
  expect_warning(chi_squared <- test_same_transitions(early, late, p_value = "asymptotic"),
                 "10 of the 39 cells compared", fixed = TRUE)
  expect_identical(boot$statistic, chi_squared$statistic)
  expect_identical(chi_squared$replicates, NA_integer_)
  cohort <- estimate_transitions(h, "cohort")
  expect_error(test_same_transitions(early, cohort),
               "`x` and `y` must be estimated by the same method and snapshots per year", fixed = TRUE)
  expect_error(test_same_transitions(early, late, rows = "X"),
               "`rows` must be ratings of the estimates: AAA, AA, A, BBB, BB, B, CCC, D", fixed = TRUE)
  for (p_value in c("asymptotic", "permutation")) {
    expect_error(test_same_transitions(early, late, rows = "D", p_value = p_value),
                 "the rows compared hold no moves in either sample", fixed = TRUE, info = p_value)
  }
  expect_error(test_same_transitions(early, late, p_value = "exact"), "'arg' should be one of")
  expect_error(test_same_transitions(early, late, p_value = "asymptotic", replicates = 99),
               "`replicates` and `seed` set a resampled p-value; p_value = \"asymptotic\" draws none",
               fixed = TRUE)
  expect_error(test_same_transitions(early, late, p_value = "asymptotic", seed = 1),
               "`replicates` and `seed` set a resampled p-value", fixed = TRUE)
  expect_error(test_same_transitions(early, late, replicates = 0), "`replicates` must be a whole number",
               fixed = TRUE)
  plain <- estimate_transitions(h, end = "2011-12-31")
  expect_error(test_same_transitions(plain, late),
               paste("the permutation p-value needs both estimates made with keep_obligor_totals = TRUE;",
                     "p_value = \"asymptotic\" gives the chi-squared one"), fixed = TRUE)
})

test_that("the deprecated `method` still chooses the p-value, and says what replaces it", {
  h <- rating_histories(rating_actions)
  early <- estimate_transitions(h, end = "2011-12-31", keep_obligor_totals = TRUE)
  late <- estimate_transitions(h, start = "2012-01-01", keep_obligor_totals = TRUE)
  expect_warning(old <- test_same_transitions(early, late, method = "permutation", replicates = 49, seed = 3),
                 "`method = \"permutation\"` is deprecated: use p_value = \"permutation\"", fixed = TRUE)
  expect_identical(old, test_same_transitions(early, late, replicates = 49, seed = 3))
  warnings <- character(0)
  old <- withCallingHandlers(test_same_transitions(early, late, method = "likelihood_ratio"),
                             warning = function(w) {
                               warnings <<- c(warnings, conditionMessage(w))
                               invokeRestart("muffleWarning")
                             })
  expect_identical(old$p_value_reference, "asymptotic")
  expect_match(warnings[1], "`method = \"likelihood_ratio\"` is deprecated: use p_value = \"asymptotic\"",
               fixed = TRUE)
  expect_error(test_same_transitions(early, late, method = "exact"),
               "`method` must be \"likelihood_ratio\" or \"permutation\"", fixed = TRUE)
  expect_error(test_same_transitions(early, late, method = "permutation", p_value = "permutation"),
               "give `p_value` alone: `method` is its older, deprecated form", fixed = TRUE)
})

test_that("the cells compared are rows per sample whose deviance terms add up to LR", {
  a <- transitions_from_totals(first, "duration")
  b <- transitions_from_totals(second, "duration")
  test <- suppressWarnings(test_same_transitions(a, b, p_value = "asymptotic"))
  cells <- as.data.frame(test)
  expect_named(cells, c("from", "to", "sample", "exposure", "observed", "expected", "contribution"))
  expect_identical(paste(cells$from, cells$to, cells$sample),
                   paste(rep(c("A", "A", "B", "B"), each = 2), rep(c("B", "D", "A", "D"), each = 2),
                         c("x", "y")))
  # A to B: 8 + 12 moves over 100 + 80 years.
  expect_equal(cells$expected[1:2], 20 * c(100, 80) / 180, tolerance = 1e-14)
  expect_equal(cells$observed, c(8, 12, 1, 1, 6, 3, 4, 9))
  expect_equal(sum(cells$contribution), unname(test$statistic), tolerance = 1e-12)
  h <- rating_histories(rating_actions)
  early <- estimate_transitions(h, "cohort", end = "2011-12-31")
  late <- estimate_transitions(h, "cohort", start = "2012-01-01")
  test <- suppressWarnings(test_same_transitions(early, late, p_value = "asymptotic"))
  expect_equal(sum(as.data.frame(test)$contribution), unname(test$statistic), tolerance = 1e-10)
})

test_that("the likelihood ratio test over-rejects on sparse cells; permutations keep the level (seeded)", {
  skip_on_cran()
  # bench/compare-test.R runs the same simulation at more replications and
  # for the permutation test.
  set.seed(21)
  null <- t(replicate(200, compare_once(1)))
  alternative <- replicate(100, compare_once(1.6)[["likelihood_ratio"]])
  permuted <- replicate(60, compare_once(1, permutations = 99)[["permutation"]])
  expect_lt(mean(permuted < 0.05), 0.12)
  # With many thinly populated cells the chi-squared reference rejects too
  # often at this size (14.7% at the 5% level over 300 runs of the bench),
  # and the test says so.
  expect_gt(mean(null[, "likelihood_ratio"] < 0.05), 0.05)
  expect_lt(mean(null[, "likelihood_ratio"] < 0.05), 0.22)
  expect_gt(mean(null[, "warned"]), 0.9)
  expect_gt(mean(alternative < 0.05), 0.35)
})

test_that("two estimates with a prior are compared on the moves counted", {
  h <- rating_histories(rating_actions)
  prior <- transition_prior(0.5, years = 1)
  early <- estimate_transitions(h, end = "2011-12-31", keep_obligor_totals = TRUE)
  late <- estimate_transitions(h, start = "2012-01-01", keep_obligor_totals = TRUE)
  early_prior <- estimate_transitions(h, end = "2011-12-31", keep_obligor_totals = TRUE, prior = prior)
  late_prior <- estimate_transitions(h, start = "2012-01-01", keep_obligor_totals = TRUE, prior = prior)
  parts <- c("statistic", "parameter", "p.value")
  expect_warning(plain <- test_same_transitions(early, late, p_value = "asymptotic"),
                 "10 of the 39 cells compared", fixed = TRUE)
  expect_warning(smoothed <- test_same_transitions(early_prior, late_prior, p_value = "asymptotic"),
                 "10 of the 39 cells compared", fixed = TRUE)
  expect_equal(smoothed[parts], plain[parts], tolerance = 1e-12)
  permuted <- function(x, y) test_same_transitions(x, y, replicates = 49, seed = 2)
  expect_equal(permuted(early_prior, late_prior)[parts], permuted(early, late)[parts], tolerance = 1e-12)
})
