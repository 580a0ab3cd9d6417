# The counting and summing entries take shortcuts: cohort steps counted a run
# of equal snapshots at a time, per-obligor sums in dense buffers (or merged
# cells for many ratings), "dgCMatrix" results built in place, and sample
# totals read straight from "dgCMatrix" slots. Each is held here against a
# plain computation on seeded random data.

dgc <- function(m) Matrix::sparseMatrix(i = row(m)[m != 0], j = col(m)[m != 0], x = m[m != 0],
                                        dims = dim(m))

# Histories with the awkward cases mixed in: records out of order, on the
# same day, dated below 0, obligors with more than 14 records, and (with
# `badRatings`) ratings of 0 or of the not-rated code.
awkward_histories <- function(seed, numObligors, numRatings, badRatings = FALSE) {
  set.seed(seed)
  counts <- sample(c(1:6, 20L), numObligors, replace = TRUE)
  dates <- as.integer(sample(c(-30:400, 100L, 100L), sum(counts), replace = TRUE))
  ratings <- sample(seq_len(numRatings), sum(counts), replace = TRUE)
  if (badRatings) {
    bad <- runif(length(ratings)) < 0.02
    ratings[bad] <- sample(c(0L, numRatings + 1L), sum(bad), replace = TRUE)
  }
  list(dates = dates, ratings = ratings, startPositions = c(1L, cumsum(counts) + 1L),
       numElements = numObligors + 1L)
}

# The plain rule: the snapshot entry's column, then one step at a time.
cohort_expected <- function(h, snapshots, notRatedCode) {
  numRatings <- notRatedCode - 1L
  obligors <- lapply(seq_len(h$numElements - 1L) - 1L, function(k) {
    snap <- call_entry("getRatingsSnapshotsLocal", k, h$dates, h$ratings, h$startPositions, snapshots)
    code <- trunc(ifelse(is.nan(snap), notRatedCode, snap))
    vec <- matrix(0, numRatings, 1); mat <- matrix(0, numRatings, numRatings)
    for (j in seq_along(code)[-1]) {
      prev <- code[j - 1]
      if (prev == notRatedCode) next
      if (prev < 1 || prev > numRatings || code[j] < 1 || code[j] > numRatings) return(NULL)
      vec[prev] <- vec[prev] + 1
      mat[prev, code[j]] <- mat[prev, code[j]] + 1
    }
    list(vec = dgc(vec), mat = dgc(mat))
  })
  if (any(vapply(obligors, is.null, TRUE))) return("SpMat::operator(): out of bounds")
  obligors
}

expect_cohort_record <- function(h, snapshots, notRatedCode, label = NULL) {
  expected <- cohort_expected(h, snapshots, notRatedCode)
  args <- list(h$numElements, h$dates, h$ratings, h$startPositions, snapshots, notRatedCode)
  if (is.character(expected))
    return(expect_entry_error("getidTotCntCohortRCPP", args, expected, info = label))
  record <- do.call(call_entry, c(list("getidTotCntCohortRCPP"), args))
  n <- h$numElements - 1L
  expect_identical(record$idTotCnt_totalsVec[seq_len(n)], lapply(expected, `[[`, "vec"), info = label)
  expect_identical(record$idTotCnt_totalsMat[seq_len(n)], lapply(expected, `[[`, "mat"), info = label)
}

test_that("cohort counts by runs of snapshots agree with stepping through them", {
  snapshotSets <- list(
    quarterly = seq(0L, 400L, by = 30L),
    daily = 0:420,
    repeated = c(0L, 0L, 50L, 50L, 100L, 399L),
    beyond_the_span = c(-45L, -5L, 0L, 50L, 399L, 2000000000L, 2100000000L),
    single = 77L,
    none = integer()
  )
  for (seed in 1:3) {
    h <- awkward_histories(seed, 60, 5)
    for (name in names(snapshotSets))
      expect_cohort_record(h, snapshotSets[[name]], 6L, paste("seed", seed, name))
  }
  # Out-of-range ratings: the record or the error must match.
  for (seed in 4:15) {
    expect_cohort_record(awkward_histories(seed, 6, 5, badRatings = TRUE), snapshotSets$quarterly, 6L,
                         paste("seed", seed, "with ratings out of range"))
  }

  # Histories of 40 shuffled records with ties, and more snapshot dates than
  # a table of run ends can index.
  set.seed(16)
  long <- list(dates = as.integer(sample(c(-30:400, 100L, 100L), 120, replace = TRUE)),
               ratings = sample(1:5, 120, replace = TRUE),
               startPositions = c(1L, 41L, 81L, 121L), numElements = 4L)
  expect_cohort_record(long, snapshotSets$quarterly, 6L, "long histories, quarterly")
  expect_cohort_record(long, -5:69999, 6L, "long histories, 70,005 snapshot dates")
})

test_that("many ratings sum in merged cells exactly as few ratings do in dense buffers", {
  h <- awkward_histories(11, 80, 6)
  shrink <- function(m, numRows)
    dgc(as.matrix(m[seq_len(numRows), seq_len(min(ncol(m), numRows)), drop = FALSE]))
  few <- call_entry("getidTotCntCohortRCPP", h$numElements, h$dates, h$ratings, h$startPositions,
                    seq(0L, 400L, by = 7L), 7L)
  many <- call_entry("getidTotCntCohortRCPP", h$numElements, h$dates, h$ratings, h$startPositions,
                     seq(0L, 400L, by = 7L), 1100L)
  n <- h$numElements - 1L
  expect_identical(lapply(many$idTotCnt_totalsMat[seq_len(n)], shrink, 6L), few$idTotCnt_totalsMat[seq_len(n)])
  expect_identical(lapply(many$idTotCnt_totalsVec[seq_len(n)], shrink, 6L), few$idTotCnt_totalsVec[seq_len(n)])

  dayOf2000 <- day_number("2000-01-01")
  durationRatings <- as.double(h$ratings) + 0.5
  args <- function(notRatedCode) list(h$numElements, h$dates * 20L + dayOf2000, durationRatings,
                                      h$startPositions, notRatedCode, "", dayOf2000 + 100L, dayOf2000 + 7000L)
  few <- do.call(call_entry, c(list("getidTotCntDurationRCPP"), args(7L)))
  many <- do.call(call_entry, c(list("getidTotCntDurationRCPP"), args(1100L)))
  expect_identical(lapply(many$idTotCnt_totalsMat[seq_len(n)], shrink, 6L), few$idTotCnt_totalsMat[seq_len(n)])
  expect_identical(lapply(many$idTotCnt_totalsVec[seq_len(n)], shrink, 6L), few$idTotCnt_totalsVec[seq_len(n)])
})

test_that("sample totals read from dgCMatrix slots agree with the general conversion and with dense sums", {
  set.seed(21)
  numRows <- 6L; numCols <- 4L; n <- 30L
  random_sparse <- function(numCols) {
    m <- matrix(0, numRows, numCols)
    cells <- sample(length(m), min(length(m), sample(0:8, 1)))
    m[cells] <- round(rnorm(length(cells)), 3)
    m
  }
  mats <- replicate(n, random_sparse(numCols), simplify = FALSE)
  vecs <- replicate(n, random_sparse(1L), simplify = FALSE)
  # A cell that sums back to zero is dropped, as a sparse addition drops it.
  mats[[1]][2, 3] <- 0.25; mats[[2]][2, 3] <- -0.25
  asDgC <- lapply(mats, dgc); vecsDgC <- lapply(vecs, dgc)
  asTriplet <- lapply(asDgC, function(m) as(m, "TsparseMatrix"))
  mixed <- asDgC; mixed[c(TRUE, FALSE, FALSE)] <- asTriplet[c(TRUE, FALSE, FALSE)]

  fast <- call_entry("getSampleTotals", asDgC, vecsDgC, "duration", n + 1L, numRows, numCols)
  general <- call_entry("getSampleTotals", asTriplet, lapply(vecsDgC, as, "TsparseMatrix"),
                        "duration", n + 1L, numRows, numCols)
  expect_identical(fast, general)
  expect_identical(call_entry("getSampleTotals", mixed, vecsDgC, "duration", n + 1L, numRows, numCols), fast)

  # Dense sums in list order, from zero, as the sparse additions add.
  expect_identical(unname(as.matrix(fast$totalsMat)), Reduce(`+`, mats, matrix(0, numRows, numCols)))
  expect_identical(unname(as.matrix(fast$totalsVec)), Reduce(`+`, vecs, matrix(0, numRows, 1L)))
  expect_identical(fast$totalsMat, dgc(Reduce(`+`, mats, matrix(0, numRows, numCols))))
  expect_false(any(fast$totalsMat@x == 0))
})
