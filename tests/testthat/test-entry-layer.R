# Argument conversion and registration, shown on the transition-matrix entry.
counts <- matrix(c(3, 1, 1, 5), 2, 2)

tp <- function(...) call_entry("getTransitionProbability", ...)

test_that("scalars convert with R's coercion or fail with Rcpp's messages", {
  base <- tp(counts, c(4, 6), "duration", 0L, 2L)
  expect_identical(tp(counts, c(4, 6), "duration", 0L, 2.9), base)
  expect_identical(tp(counts, c(4, 6), "duration", 0L, TRUE)$transMat,
                   tp(counts, c(4, 6), "duration", 0L, 1L)$transMat)
  expect_entry_error("getTransitionProbability",
                     list(counts, c(4, 6), "duration", 0L, c(1, 2)),
                     "Expecting a single value: [extent=2].")
  expect_entry_error("getTransitionProbability",
                     list(counts, c(4, 6), "duration", 0L, "2"),
                     "Not compatible with requested type: [type=character; target=integer].")
})

test_that("text takes the first element and rejects non-text and empty vectors", {
  expect_identical(tp(counts, c(4, 6), c("cohort", "duration"), 0L, 1L),
                   tp(counts, c(4, 6), "cohort", 0L, 1L))
  expect_entry_error("getTransitionProbability", list(counts, c(4, 6), 1, 0L, 1L),
                     "Expecting a single string value: [type=double; extent=1].")
  expect_entry_error("getTransitionProbability",
                     list(counts, c(4, 6), character(0), 0L, 1L),
                     "Expecting a single string value: [type=character; extent=0].")
})

test_that("matrices need a dim attribute; integer and logical ones convert", {
  for (bad in list(c(3, 1, 1, 5), data.frame(a = 1:2, b = 1:2),
                   Matrix::Matrix(counts, sparse = TRUE))) {
    expect_entry_error("getTransitionProbability", list(bad, c(4, 6), "cohort", 0L, 1L),
                       "Not a matrix.")
  }
  expect_identical(tp(matrix(c(3L, 1L, 1L, 5L), 2, 2), c(4L, 6L), "cohort", 0L, 1L),
                   tp(counts, c(4, 6), "cohort", 0L, 1L))
  expect_identical(tp(matrix(TRUE, 2, 2), c(TRUE, TRUE), "cohort", 0L, 1L)$transMat,
                   matrix(1, 2, 2))
})

test_that("failures become ordinary R errors with Rcpp's condition classes", {
  err <- entry_error("getTransitionProbability", matrix(1, 2, 3), c(1, 2), "cohort", 0L, 1L)
  expect_identical(class(err), c("std::logic_error", "C++Error", "error", "condition"))
})

test_that("routines are registered in their fixed order with dynamic lookup off", {
  fixed <- c(getTransitionProbability = 5L, getTransitionProbabilityTNH = 3L,
             getCategoriesLocal = 6L, getRatingsSnapshotsLocal = 5L,
             getidTotCntCohortRCPP = 6L, getidTotCntDurationRCPP = 8L,
             getSampleTotals = 6L, getExpandTransData = 10L)
  routines <- getDLLRegisteredRoutines("Velmora")$.Call
  expect_identical(names(routines), paste0("_Velmora_", names(fixed)))
  expect_identical(vapply(routines, `[[`, 1L, "numParameters"), 
                   stats::setNames(unname(fixed), paste0("_Velmora_", names(fixed))))
  expect_error(getNativeSymbolInfo("R_init_Velmora", "Velmora"))
  expect_error(tp(counts, c(4, 6), "cohort", 0L), "Incorrect number of arguments")
})
