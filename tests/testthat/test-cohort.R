# Cohort counts, and the cohort road end to end.

cohort <- function(numElements, dates, ratings, startPositions, snapshotDates, notRatedCode) {
  call_entry("getidTotCntCohortRCPP", numElements, dates, ratings, startPositions,
             snapshotDates, notRatedCode)
}

# Four obligors, ratings 1 = A, 2 = B, 3 = C, 4 = D (D absorbing), so the
# not-rated code is 5; yearly snapshots on days 0, 365, 730 and 1095.
#   obligor 0: A on day 0, B on day 400        -> A A B B: A->A, A->B, B->B
#   obligor 1: C on day 800, B on day 100       -> NaN B B C: (skipped), B->B, B->C
#              (given out of date order)
#   obligor 2: C on day 0, D on 700, D on 1000 -> C C D D: C->C, C->D, D->D
#   obligor 3: A on day 2000                    -> NaN NaN NaN NaN: nothing
hand <- list(
  dates = c(0L, 400L, 800L, 100L, 0L, 700L, 1000L, 2000L),
  ratings = c(1L, 2L, 3L, 2L, 3L, 4L, 4L, 1L),
  startPositions = c(1L, 3L, 5L, 8L, 9L),
  snapshotDates = c(0L, 365L, 730L, 1095L)
)
labels <- c("A", "B", "C", "D")

cells <- function(...) {
  m <- matrix(0, 4, 4, dimnames = list(labels, labels))
  entries <- list(...)
  for (name in names(entries)) {
    m[substr(name, 1, 1), substr(name, 2, 2)] <- entries[[name]]
  }
  m
}

test_that("the cohort road runs end to end on a hand-made data set", {
  rec <- do.call(cohort, c(list(5L), hand, list(5L)))

  # Per obligor, worked out by hand above.
  expected_vec <- list(c(2, 1, 0, 0), c(0, 2, 0, 0), c(0, 0, 2, 1), c(0, 0, 0, 0))
  expected_mat <- list(cells(AA = 1, AB = 1, BB = 1), cells(BB = 1, BC = 1),
                       cells(CC = 1, CD = 1, DD = 1), cells())
  for (k in 1:4) {
    obligor <- paste("obligor", k - 1)
    expect_identical(dense(rec$idTotCnt_totalsVec[[k]]), matrix(expected_vec[[k]], 4, 1), info = obligor)
    expect_identical(dense(rec$idTotCnt_totalsMat[[k]]), unname(expected_mat[[k]]), info = obligor)
    expect_identical(rec$idTotCnt_methods[k, 1], "cohort", info = obligor)
  }
  expect_identical(rec$idTotCnt_methods[5, 1], "")

  # Summed over all obligors: the record's own lists with its numElements.
  all <- call_entry("getSampleTotals", rec$idTotCnt_totalsMat, rec$idTotCnt_totalsVec,
                    "cohort", 5L, 4L, 4L)
  expect_identical(names(all), c("totalsVec", "totalsMat", "method"))
  expect_identical(dense(all$totalsVec), matrix(c(2, 3, 2, 1), 4, 1))
  expect_identical(dense(all$totalsMat),
                   unname(cells(AA = 1, AB = 1, BB = 2, BC = 1, CC = 1, CD = 1, DD = 1)))
  expect_identical(all$method, "cohort")

  trans <- call_entry("getTransitionProbability", dense(all$totalsMat),
                      as.vector(dense(all$totalsVec)), "cohort", 0L, 1L)
  expect_equal(trans$transMat,
               unname(cells(AA = 1 / 2, AB = 1 / 2, BB = 2 / 3, BC = 1 / 3,
                            CC = 1 / 2, CD = 1 / 2, DD = 1)))

  # A chosen sample: obligors 0 and 2 (numElements 3 sums the 2 elements given).
  pick <- c(1, 3)
  some <- call_entry("getSampleTotals", rec$idTotCnt_totalsMat[pick],
                     rec$idTotCnt_totalsVec[pick], "cohort", 3L, 4L, 4L)
  expect_identical(dense(some$totalsVec), matrix(c(2, 1, 2, 1), 4, 1))
  expect_identical(dense(some$totalsMat),
                   unname(cells(AA = 1, AB = 1, BB = 1, CC = 1, CD = 1, DD = 1)))
  trans <- call_entry("getTransitionProbability", dense(some$totalsMat),
                      as.vector(dense(some$totalsVec)), "cohort", 0L, 1L)
  expect_equal(trans$transMat,
               unname(cells(AA = 1 / 2, AB = 1 / 2, BB = 1, CC = 1 / 2, CD = 1 / 2, DD = 1)))
})

test_that("the record is the list of per-obligor dgCMatrix columns the R layer reads", {
  rec <- do.call(cohort, c(list(5L), hand, list(5L)))
  expect_identical(names(rec), c("idTotCnt_totalsVec", "idTotCnt_totalsMat", "idTotCnt_methods"))
  expect_identical(dim(rec$idTotCnt_totalsVec), c(5L, 1L))
  expect_identical(dim(rec$idTotCnt_totalsMat), c(5L, 1L))
  expect_identical(dim(rec$idTotCnt_methods), c(5L, 1L))
  expect_type(rec$idTotCnt_totalsVec, "list")
  expect_type(rec$idTotCnt_methods, "character")
  for (k in 1:5) {
    for (m in list(rec$idTotCnt_totalsVec[[k]], rec$idTotCnt_totalsMat[[k]])) {
      expect_identical(class(m), structure("dgCMatrix", package = "Matrix"))
      expect_identical(m@Dimnames, list(NULL, NULL))
      expect_true(validObject(m))
      expect_false(any(m@x == 0))
    }
  }
  expect_identical(rec$idTotCnt_totalsVec[[1]]@Dim, c(4L, 1L))
  expect_identical(rec$idTotCnt_totalsMat[[1]]@Dim, c(4L, 4L))
  for (m in list(rec$idTotCnt_totalsVec[[5]], rec$idTotCnt_totalsMat[[5]])) {
    expect_identical(m@Dim, c(0L, 0L))
    expect_identical(m@p, 0L)
    expect_identical(m@i, integer(0))
    expect_identical(m@x, numeric(0))
  }
})

test_that("snapshots before the first record count nothing, later ones each step", {
  # Snapshot ratings NaN, NaN, 3, 3, 4 with S = 8: a stay in 3 and a step 3 -> 4.
  rec <- cohort(2L, c(20L, 40L), c(3L, 4L), c(1L, 3L), c(0L, 10L, 20L, 30L, 40L), 8L)
  v <- rec$idTotCnt_totalsVec[[1]]
  m <- rec$idTotCnt_totalsMat[[1]]
  expect_identical(v@i, 2L)
  expect_identical(v@x, 2)
  expect_identical(m@i, c(2L, 2L))
  expect_identical(m@p, c(0L, 0L, 0L, 1L, 2L, 2L, 2L, 2L))
  expect_identical(m@x, c(1, 1))

  # A rating held throughout: every step on the diagonal.
  rec <- cohort(2L, 0L, 3L, c(1L, 2L), c(0L, 1L, 2L, 3L), 5L)
  expect_identical(dense(rec$idTotCnt_totalsMat[[1]])[3, 3], 3)
  expect_identical(dense(rec$idTotCnt_totalsVec[[1]])[3, 1], 3)
})

test_that("obligors without a counted step get empty columns of the full size", {
  expect_empty_obligor <- function(rec, k, S, info) {
    expect_identical(rec$idTotCnt_totalsVec[[k]]@Dim, c(S - 1L, 1L), info = info)
    expect_identical(rec$idTotCnt_totalsMat[[k]]@Dim, c(S - 1L, S - 1L), info = info)
    expect_length(rec$idTotCnt_totalsVec[[k]]@x, 0)
    expect_length(rec$idTotCnt_totalsMat[[k]]@x, 0)
    expect_identical(rec$idTotCnt_methods[k, 1], "cohort", info = info)
  }
  # Each case: the entry's arguments; every obligor of the record is empty.
  # With a single snapshot date, or none at all, nothing is counted for any
  # obligor.
  cases <- list(
    "all snapshots before the first record" = list(2L, 100L, 2L, c(1L, 2L), c(10L, 20L, 30L), 5L),
    "a record rated S starts no counts" = list(2L, c(0L, 500L), c(5L, 2L), c(1L, 3L), c(0L, 365L, 730L), 5L),
    "a single snapshot date" = c(list(5L), hand[1:3], list(50L, 5L)),
    "no snapshot date" = c(list(5L), hand[1:3], list(integer(0), 5L))
  )
  for (case in names(cases)) {
    args <- cases[[case]]
    rec <- do.call(cohort, args)
    for (k in seq_len(args[[1]] - 1L)) expect_empty_obligor(rec, k, args[[6]], paste(case, k))
    expect_identical(rec$idTotCnt_methods[args[[1]], 1], "", info = case)
  }

  # numElements 0 and 1: nothing is read, every entry is empty.
  for (n in 0:1) {
    rec <- cohort(n, integer(0), integer(0), integer(0), 1:3, 8L)
    expect_identical(dim(rec$idTotCnt_totalsVec), c(n, 1L))
    expect_identical(as.vector(rec$idTotCnt_methods), rep("", n))
    for (m in c(rec$idTotCnt_totalsVec, rec$idTotCnt_totalsMat)) expect_identical(m@Dim, c(0L, 0L))
  }
  # Without snapshot dates the obligors are still read: one without records fails.
  expect_entry_error("getidTotCntCohortRCPP",
                     list(3L, 10L, 2L, c(1L, 2L, 2L), integer(0), 5L),
                     "Col::subvec(): indices out of bounds or incorrectly used", "std::out_of_range")
  # Numeric arguments are converted.
  expect_identical(cohort(5, as.numeric(hand$dates), as.numeric(hand$ratings),
                          as.numeric(hand$startPositions), as.numeric(hand$snapshotDates), 5),
                   do.call(cohort, c(list(5L), hand, list(5L))))
})

test_that("each failure of the cohort counts has its message and class", {
  sp <- "SpMat::operator(): out of bounds"
  range <- "std::out_of_range"
  cases <- list(
    # The snapshot routine's failures.
    obligor_without_records = list(list(4L, c(10L, 20L), c(1L, 2L), c(1L, 2L, 2L, 3L), c(0L, 30L), 5L),
         "Col::subvec(): indices out of bounds or incorrectly used", range),
    obligor_past_the_starts = list(list(6L, hand$dates, hand$ratings, hand$startPositions,
                                        hand$snapshotDates, 5L),
         "Mat::operator(): index out of bounds", range),
    record_after_2e9 = list(list(2L, c(10L, 2000000001L), c(1L, 2L), c(1L, 3L), c(0L, 30L), 5L),
         "Mat::elem(): index out of bounds", range),
    step_from_code_0 = list(list(2L, 0L, 0L, c(1L, 2L), c(0L, 1L), 5L), sp, range),
    step_from_code_above_S = list(list(2L, 0L, 7L, c(1L, 2L), c(0L, 1L), 5L), sp, range),
    # A snapshot outside the span reads 0, before or after it.
    step_from_before_the_span = list(list(2L, 0L, 2L, c(1L, 2L), c(-1L, 1L), 5L), sp, range),
    step_to_after_the_span = list(list(2L, 0L, 2L, c(1L, 2L), c(1L, 2000000000L), 5L), sp, range),
    step_into_S = list(list(2L, c(0L, 5L), c(2L, 5L), c(1L, 3L), c(1L, 6L), 5L), sp, range),
    step_above_S = list(list(2L, c(0L, 5L), c(2L, 9L), c(1L, 3L), c(1L, 6L), 5L), sp, range),
    # The shared record builder.
    negative_numElements = list(list(-1L, 0L, 2L, c(1L, 2L), c(0L, 1L), 5L),
         "numElements must be 0 or more, not -1.", "std::invalid_argument")
  )
  for (case in names(cases)) {
    x <- cases[[case]]
    expect_entry_error("getidTotCntCohortRCPP", x[[1]], x[[2]], x[[3]], info = case)
  }
})

test_that("the counts match the pure-R counter on seeded random data sets", {
  compare <- function(h, snaps, S, label) {
    N <- length(h$startPositions)
    ref <- tryCatch(ref_cohort_counts(N, h$dates, h$ratings, h$startPositions, snaps, S),
                    error = conditionMessage)
    if (is.character(ref)) {
      # A step into an unrated snapshot (possible with dates out of order).
      expect_entry_error("getidTotCntCohortRCPP",
                         list(N, h$dates, h$ratings, h$startPositions, snaps, S), ref, info = label)
      return(invisible(FALSE))
    }
    rec <- cohort(N, h$dates, h$ratings, h$startPositions, snaps, S)
    for (k in seq_len(N - 1)) {
      expect_identical(dense(rec$idTotCnt_totalsVec[[k]]), ref$vec[[k]], info = paste(label, k))
      expect_identical(dense(rec$idTotCnt_totalsMat[[k]]), ref$mat[[k]], info = paste(label, k))
    }
    # Every row sum of a matrix equals the column's entry.
    expect_identical(Reduce(`+`, lapply(ref$mat, rowSums)),
                     Reduce(`+`, lapply(ref$vec, as.vector)), info = label)
    invisible(TRUE)
  }
  counted <- 0
  for (seed in c(11, 12, 13, 14)) {
    S <- 6L + as.integer(seed) %% 3L
    yearly <- seq(0L, 3650L, by = 365L)
    h <- random_histories(seed, numObligors = 40, maxRecords = 20, S = S)
    counted <- counted + compare(h, yearly, S, paste(seed, "yearly"))
    counted <- counted + compare(h, yearly + 100L, S, paste(seed, "shifted"))
    compare(h, sample(yearly), S, paste(seed, "shuffled"))
    # Snapshot dates out of order on histories rated from day 0 (the literal rule).
    h0 <- random_histories(seed, numObligors = 40, maxRecords = 20, S = S, fromDayZero = TRUE)
    counted <- counted + compare(h0, sample(yearly), S, paste(seed, "day 0, shuffled"))
    counted <- counted + compare(h0, rev(yearly), S, paste(seed, "day 0, reversed"))
  }
  expect_identical(counted, 16)
})

test_that("the bundled example histories run the cohort road", {
  path <- system.file("extdata", "example_histories.csv", package = "Velmora")
  skip_if(path == "")
  h <- read.csv(path)
  h <- h[order(h$id), ]
  labels <- c("AAA", "AA", "A", "BBB", "BB", "B", "CCC", "D")
  dates <- day_number(h$date)
  ratings <- match(h$rating, labels)
  expect_false(anyNA(ratings))
  start <- c(1L, cumsum(rle(h$id)$lengths) + 1L)
  snaps <- day_number(sprintf("%d-01-01", 2010:2019))
  rec <- cohort(length(start), dates, ratings, start, snaps, 9L)
  ref <- ref_cohort_counts(length(start), dates, ratings, start, snaps, 9L)
  tot <- call_entry("getSampleTotals", rec$idTotCnt_totalsMat, rec$idTotCnt_totalsVec,
                    "cohort", length(start), 8L, 8L)
  expect_identical(dense(tot$totalsMat), Reduce(`+`, ref$mat))
  trans <- call_entry("getTransitionProbability", dense(tot$totalsMat),
                      as.vector(dense(tot$totalsVec)), "cohort", 0L, 1L)$transMat
  expect_equal(rowSums(trans), rep(1, 8))
  expect_identical(trans[8, ], c(rep(0, 7), 1))
})
