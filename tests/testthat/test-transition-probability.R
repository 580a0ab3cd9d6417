counts <- matrix(c(80, 15, 0,
                   10, 70, 0,
                   10, 15, 50), 3, 3)   # rows: from, columns: to
steps <- c(100, 100, 50)

tp <- function(totalsMat, totalsVec, method, horizon = 1L, ignored = 0L) {
  call_entry("getTransitionProbability", totalsMat, totalsVec, method, ignored, horizon)
}

test_that("the cohort method divides each row by its total", {
  res <- tp(counts, steps, "cohort")
  expect_identical(names(res), c("transMat", "genMat"))
  expect_plain_matrix(res$transMat, c(3, 3))
  expect_plain_matrix(res$genMat, c(0, 0))
  expect_equal(res$transMat, counts / steps)
  expect_equal(res$transMat[3, ], c(0, 0, 1))
})

test_that("the duration method forms the generator and its exponential", {
  years <- c(120.5, 98.25, 40)
  res <- tp(counts, years, "duration", horizon = 3L)
  generator <- counts / years
  diag(generator) <- 0
  diag(generator) <- -rowSums(generator)
  expect_plain_matrix(res$genMat, c(3, 3))
  expect_equal(res$genMat, generator, tolerance = 1e-14)
  expect_equal(res$transMat, expm_eigen(3 * generator), tolerance = 1e-10)
  expect_equal(rowSums(res$transMat), rep(1, 3), tolerance = 1e-12)

  # The diagonal of the totals plays no part; the ignored argument neither.
  other <- counts
  diag(other) <- c(1e6, -5, NA)
  expect_identical(tp(other, years, "duration", 3L, ignored = NA), res)

  # Horizon 0 gives the identity with the generator beside it.
  zero <- tp(counts, years, "duration", horizon = 0L)
  expect_identical(zero$transMat, diag(3))
  expect_identical(zero$genMat, res$genMat)
  expect_equal(tp(counts, years, "duration", horizon = -1L)$transMat,
               expm_eigen(-generator), tolerance = 1e-10)
})

test_that("totals that sum to zero short-cut to the method's neutral matrix", {
  rect <- matrix(1:6, 2, 3)
  cases <- list(
    "cohort, rectangular" = list(method = "cohort", mat = rect, expected = diag(1, 2, 3)),
    "duration, rectangular" = list(method = "duration", mat = rect, expected = matrix(0, 2, 3)),
    "another method" = list(method = "other", mat = rect, expected = matrix(0, 0, 0)),
    "cohort, square" = list(method = "cohort", mat = counts, expected = diag(3))
  )
  for (label in names(cases)) {
    case <- cases[[label]]
    res <- tp(case$mat, c(1, -1), case$method)
    expect_identical(res$transMat, case$expected, info = label)
    expect_identical(res$genMat, matrix(0, 0, 0), info = label)
  }
  expect_identical(tp(counts, numeric(0), "cohort")$transMat, diag(3))
})

test_that("zero divisors give zero rows or infinite entries", {
  mat <- matrix(c(5, 0, 0,  5, 0, 3,  0, 0, 0), 3, 3)
  vec <- c(10, 0, 0)
  cohort <- tp(mat, vec, "cohort")$transMat
  expect_identical(cohort[2, ], c(0, 0, 0))
  expect_identical(cohort[3, ], c(0, Inf, 0))

  dur <- tp(mat[-3, -3], vec[-3], "duration")
  expect_identical(dur$genMat[2, ], c(0, 0))
  expect_identical(dur$transMat[2, ], c(0, 1))
})

test_that("another method text estimates like the cohort method without a generator", {
  res <- tp(counts, steps, "Cohort")
  expect_identical(res$transMat, tp(counts, steps, "cohort")$transMat)
  expect_identical(res$genMat, matrix(0, 0, 0))
})

test_that("a total that is not a number skips the short-cut and zeroes 0/0", {
  res <- tp(counts, c(NA, 100, 0), "cohort")
  expect_identical(res$transMat[1, ], c(0, 0, 0))
  expect_identical(res$transMat[2, ], counts[2, ] / 100)
  expect_identical(res$transMat[3, ], c(0, 0, Inf))
})

test_that("failures carry the linear-algebra messages", {
  expect_entry_error("getTransitionProbability",
                     list(matrix(1, 3, 2), c(1, 1, 1), "duration", 0L, 1L),
                     "Mat::col(): index out of bounds", "std::out_of_range")
  expect_entry_error("getTransitionProbability",
                     list(matrix(0, 0, 2), 1, "duration", 0L, 1L),
                     "Mat::col(): index out of bounds")
  expect_entry_error("getTransitionProbability",
                     list(matrix(1, 2, 3), c(1, 2), "cohort", 0L, 1L),
                     "element-wise division: incompatible matrix dimensions: 2x3 and 2x2",
                     "std::logic_error")
  expect_entry_error("getTransitionProbability",
                     list(matrix(c(0, 0, 1, 0), 2, 2), c(0, 1), "duration", 0L, 1L),
                     "expmat(): given matrix appears ill-conditioned", "std::runtime_error")
})
