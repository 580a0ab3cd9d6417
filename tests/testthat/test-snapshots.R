# Rating snapshots.

snapshots <- function(obligorIndex, dates, ratings, startPositions, snapshotDates) {
  call_entry("getRatingsSnapshotsLocal", obligorIndex, dates, ratings, startPositions,
             snapshotDates)
}

test_that("the result is a double n x 1 matrix with NaN before the first rating", {
  # One obligor: rated 3 on day 10 and 4 on day 20.
  res <- snapshots(0L, c(10L, 20L), c(3L, 4L), c(1L, 3L),
                   c(-1L, 0L, 9L, 10L, 15L, 20L, 1999999999L, 2000000000L))
  expect_identical(typeof(res), "double")
  expect_identical(dim(res), c(8L, 1L))
  expect_null(dimnames(res))
  expect_identical(res[, 1], c(0, NaN, NaN, 3, 3, 4, 4, 0))
  expect_true(all(is.nan(res[2:3, 1])))
  expect_false(any(is.na(res[2:3, 1]) & !is.nan(res[2:3, 1])))
})

test_that("the edge cases hold", {
  # Each case: one obligor's dates and ratings, the snapshot dates, the column.
  cases <- list(
    "a snapshot on the earliest record date takes its rating" =
      list(c(10L, 20L), c(3L, 4L), 10L, 3),
    "a single record holds from its date up to, not including, 2e9" =
      list(7L, 5L, c(6L, 7L, 1000L, 1999999999L, 2000000000L, 2147483647L), c(NaN, 5, 5, 5, 0, 0)),
    "records out of date order give what the sorted records give" =
      list(c(20L, 10L, 30L), c(4L, 3L, 5L), c(5L, 15L, 25L, 35L), c(NaN, 3, 4, 5)),
    "a record dated below 0 applies from its date up to -1 only" =
      list(c(-5L, 10L), c(2L, 3L), c(-6L, -5L, -1L, 0L, 9L, 10L), c(0, 2, 2, NaN, NaN, 3)),
    "snapshot dates out of order" = list(10L, 3L, c(15L, 5L, 16L), c(3, 3, 3))
  )
  for (case in names(cases)) {
    x <- cases[[case]]
    res <- snapshots(0L, x[[1]], x[[2]], c(1L, length(x[[1]]) + 1L), x[[3]])
    expect_identical(res, matrix(x[[4]]), info = case)
  }
  # Empty snapshot dates: a 0 x 1 double matrix.
  expect_identical(snapshots(0L, 10L, 3L, c(1L, 2L), integer(0)), matrix(numeric(0), 0, 1))
  # Numeric (double) arguments are converted.
  expect_identical(snapshots(0, c(10, 20), c(3, 4), c(1, 3), c(15, 25))[, 1], c(3, 4))
})

test_that("rows of other obligors are never read", {
  # Obligors 0 and 2 have records dated after 2e9, which would fail if read.
  dates <- c(2100000000L, 10L, 20L, 2100000000L)
  ratings <- c(1L, 3L, 4L, 1L)
  start <- c(1L, 2L, 4L, 5L)
  expect_identical(snapshots(1L, dates, ratings, start, c(5L, 10L, 25L))[, 1], c(NaN, 3, 4))
})

test_that("of two records on one date the later row wins, for short and long histories", {
  # 3 records, two of them on day 10.
  expect_identical(snapshots(0L, c(10L, 10L, 20L), c(2L, 5L, 4L), c(1L, 4L), c(10L, 15L))[, 1],
                   c(5, 5))
  # 40 records, all on day 10, rated 1, 2, ..., 40: the last row wins.
  n <- 40L
  expect_identical(snapshots(0L, rep(10L, n), seq_len(n), c(1L, n + 1L), c(10L, 11L))[, 1],
                   c(40, 40))
  # Snapshot dates out of order take the literal road: the same winner.
  expect_identical(snapshots(0L, rep(10L, n), seq_len(n), c(1L, n + 1L), c(11L, 10L))[, 1],
                   c(40, 40))
  # A record on day 0 wins over the lower sentinel, however long the history.
  long <- c(0L, 50L + seq_len(30))
  expect_identical(snapshots(0L, long, rep(6L, 31), c(1L, 32L), c(0L, 1L))[, 1], c(6, 6))
})

# Each case runs through the merge (ascending snapshot dates), the literal
# interval rule (the same dates behind a leading 2147483647, which no interval
# holds, so it changes nothing else), the pure-R transcription of the rule and,
# for ascending dates, the pure-R "rating in force" rule.
snapshot_cases <- list(
  list(label = "records in order", dates = c(10L, 20L, 30L), ratings = c(1L, 2L, 3L),
       snaps = c(0L, 5L, 10L, 25L, 30L, 40L)),
  list(label = "records out of date order", dates = c(30L, 10L, 20L), ratings = c(3L, 1L, 2L),
       snaps = c(0L, 5L, 10L, 25L, 30L, 40L)),
  list(label = "equal record dates", dates = c(20L, 10L, 20L, 20L), ratings = c(2L, 1L, 3L, 4L),
       snaps = c(9L, 10L, 19L, 20L, 21L)),
  list(label = "equal dates in a history of 20 records",
       dates = c(rep(5L, 10), rep(15L, 10)), ratings = c(1:10, 11:20),
       snaps = c(4L, 5L, 14L, 15L, 100L)),
  list(label = "shuffled history of 25 records with ties",
       dates = c(3L, 9L, 3L, 7L, 1L, 9L, 3L, 12L, 7L, 1L, 20L, 18L, 3L, 9L, 11L,
                 5L, 5L, 2L, 20L, 14L, 16L, 3L, 8L, 13L, 6L),
       ratings = 1:25, snaps = c(0L, 1L, 2L, 3L, 4L, 5L, 6L, 7L, 8L, 9L, 10L, 12L, 15L, 20L, 21L)),
  list(label = "a record on day 0", dates = c(0L, 10L), ratings = c(5L, 6L),
       snaps = c(-1L, 0L, 1L, 10L)),
  list(label = "records dated below 0", dates = c(-10L, 5L, -3L), ratings = c(1L, 2L, 3L),
       snaps = c(-11L, -10L, -4L, -3L, -1L, 0L, 4L, 5L, 6L)),
  list(label = "only records below 0", dates = c(-10L, -3L), ratings = c(1L, 2L),
       snaps = c(-20L, -10L, -3L, -1L, 0L, 100L)),
  list(label = "a record dated 2e9", dates = c(10L, 2000000000L), ratings = c(1L, 2L),
       snaps = c(10L, 1999999999L, 2000000000L, 2000000001L)),
  list(label = "a record at 2e9 among 20", dates = c(2000000000L, seq_len(19)),
       ratings = c(7L, rep(1L, 19)), snaps = c(0L, 1L, 1999999999L, 2000000000L)),
  list(label = "a record dated after 2e9", dates = c(10L, 2000000001L), ratings = c(1L, 2L),
       snaps = c(10L, 20L), error = "Mat::elem(): index out of bounds"),
  list(label = "a record dated after 2e9, no snapshots", dates = 2147483647L, ratings = 1L,
       snaps = integer(0), error = "Mat::elem(): index out of bounds"),
  list(label = "snapshots out of order", dates = 10L, ratings = 3L, snaps = c(15L, 5L, 16L)),
  list(label = "snapshots out of order across records", dates = c(10L, 20L, 30L),
       ratings = c(1L, 2L, 3L), snaps = c(25L, 5L, 35L, 15L, 12L, 40L, 0L)),
  list(label = "a single snapshot", dates = c(10L, 20L), ratings = c(1L, 2L), snaps = 15L),
  list(label = "equal snapshot dates", dates = c(10L, 20L), ratings = c(1L, 2L),
       snaps = c(10L, 10L, 20L, 20L)),
  list(label = "no snapshots", dates = c(10L, 20L), ratings = c(1L, 2L), snaps = integer(0))
)

test_that("the merge and the literal interval rule agree on every case", {
  for (case in snapshot_cases) {
    n <- length(case$dates)
    start <- c(1L, n + 1L)
    run <- function(snaps) snapshots(0L, case$dates, case$ratings, start, snaps)
    ascending <- !is.unsorted(case$snaps)
    behind <- c(.Machine$integer.max, case$snaps)
    if (!is.null(case$error)) {
      expect_entry_error("getRatingsSnapshotsLocal",
                         list(0L, case$dates, case$ratings, start, case$snaps),
                         case$error, "std::out_of_range", info = case$label)
      expect_entry_error("getRatingsSnapshotsLocal",
                         list(0L, case$dates, case$ratings, start, behind),
                         case$error, "std::out_of_range", info = case$label)
      expect_error(ref_snapshots(0L, case$dates, case$ratings, start, case$snaps),
                   case$error, fixed = TRUE, info = case$label)
      next
    }
    res <- run(case$snaps)[, 1]
    expect_identical(res, ref_snapshots(0L, case$dates, case$ratings, start, case$snaps),
                     info = case$label)
    if (ascending) {
      expect_identical(res, ref_in_force(0L, case$dates, case$ratings, start, case$snaps),
                       info = case$label)
      literal <- run(behind)[, 1]
      expect_identical(literal, c(0, res), info = case$label)
    }
  }
})

test_that("each failure of the snapshots has its message and class", {
  bounds <- "Mat::operator(): index out of bounds"
  rows <- "Col::subvec(): indices out of bounds or incorrectly used"
  cases <- list(
    negative_obligor = list(list(-1L, 10L, 3L, c(1L, 2L), 5L), bounds),
    obligor_past_the_starts = list(list(1L, 10L, 3L, c(1L, 2L), 5L), bounds),
    obligor_far_past_the_starts = list(list(5L, 10L, 3L, c(1L, 2L), 5L), bounds),
    no_start_positions = list(list(0L, 10L, 3L, integer(0), 5L), bounds),
    no_records = list(list(0L, 10L, 3L, c(1L, 1L), 5L), rows),
    starts_decreasing = list(list(0L, c(10L, 20L), c(3L, 4L), c(2L, 1L), 5L), rows),
    start_0 = list(list(0L, 10L, 3L, c(0L, 2L), 5L), rows),
    start_negative = list(list(0L, 10L, 3L, c(-3L, 2L), 5L), rows),
    past_the_dates = list(list(0L, 10L, 3L, c(1L, 3L), 5L), rows),
    past_the_ratings = list(list(0L, c(10L, 20L), 3L, c(1L, 3L), 5L), rows),
    record_after_2e9 = list(list(0L, c(10L, 2000000001L), c(3L, 4L), c(1L, 3L), 5L),
                            "Mat::elem(): index out of bounds")
  )
  for (case in names(cases)) {
    expect_entry_error("getRatingsSnapshotsLocal", cases[[case]][[1]], cases[[case]][[2]],
                       "std::out_of_range", info = case)
  }
})
