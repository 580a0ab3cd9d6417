expand_args <- function(mCounts, totalRows, n = length(mCounts), ...) {
  args <- list(industryNames = paste0("ind", seq_len(n)), qtrYears = paste0("q", seq_len(n)),
               endDates = 10000 + seq_len(n), ratingTrans = paste0("t", seq_len(n)),
               startRatings = paste0("s", seq_len(n)), endRatings = paste0("e", seq_len(n)),
               mCounts = mCounts, ignoredText = "unused", ignoredInt = 0L, totalRows = totalRows)
  utils::modifyList(args, list(...))
}
expand <- function(...) do.call(call_entry, c(list("getExpandTransData"), unname(expand_args(...))))
expand_error <- function(message, ...) {
  expect_entry_error("getExpandTransData", unname(expand_args(...)), message)
}
date <- function(days) structure(as.numeric(days), class = "Date")
bounds <- function(index, extent) sprintf("Index out of bounds: [index=%d; extent=%d].", index, extent)

test_that("each row is repeated as often as its whole count", {
  got <- expand(c(2.9, 0, 3), 5)
  expected <- data.frame(
    industryName = c("ind1", "ind1", "ind3", "ind3", "ind3"),
    Qtr_Year = c("q1", "q1", "q3", "q3", "q3"),
    endDate = date(10000 + c(1, 1, 3, 3, 3)),
    Rating_Trans = c("t1", "t1", "t3", "t3", "t3"),
    start_Rating = c("s1", "s1", "s3", "s3", "s3"),
    end_rating = c("e1", "e1", "e3", "e3", "e3"),
    mCount = c(2.9, 2.9, 3, 3, 3), wght = c(2, 2, 3, 3, 3), Id = c(0, 1, 0, 1, 2),
    stringsAsFactors = FALSE)
  expect_identical(got, expected)
})

test_that("counts below one, missing or beyond 32 bits give no rows and read nothing", {
  got <- expand(c(1, 0, 0.5, -2, NA, NaN, 3e9, -Inf, Inf), 1, n = 1,
                endDates = 5, industryNames = "only")
  expect_identical(got$industryName, "only")
  expect_identical(got$endDate, date(5))
  expect_identical(got$mCount, 1)
})

test_that("rows beyond the counts keep their initial values", {
  got <- expand(c(1, 1), 4)
  expect_identical(got$industryName, c("ind1", "ind2", "", ""))
  expect_identical(got$endDate, date(c(10001, 10002, 0, 0)))
  expect_identical(got$Id, c(0, 0, 0, 0))
  expect_identical(got$wght, c(1, 1, 0, 0))
  expect_identical(nrow(expand(c(1, 1), 2.7)), 2L)

  empty <- expand(numeric(0), 2)
  expect_identical(empty$mCount, c(0, 0))
  expect_identical(empty$Qtr_Year, c("", ""))
  none <- expand(numeric(0), 0)
  expect_identical(dim(none), c(0L, 9L))
  expect_identical(class(none$endDate), "Date")
})

test_that("missing strings are copied as missing", {
  got <- expand(c(2, 1), 3, industryNames = c(NA, "b"), endRatings = c("x", NA))
  expect_identical(got$industryName, c(NA, NA, "b"))
  expect_identical(got$end_rating, c("x", "x", NA))
})

test_that("the dates given are neither altered nor required to be doubles", {
  dates <- c(100, 200)
  got <- expand(c(1, 1), 2, endDates = dates)
  expect_null(attributes(dates))
  expect_identical(got$endDate, date(c(100, 200)))
  expect_identical(expand(c(1, 1), 2, endDates = c(100L, 200L))$endDate, date(c(100, 200)))
})

test_that("out-of-bounds accesses report in the order the columns are written", {
  # more rows than totalRows: the first row that does not fit
  expand_error(bounds(3, 3), c(2, 2), 3)
  expand_error(bounds(2, 2), c(2, 1), 2)
  # short inputs at an input row with copies, and how they rank
  expand_error(bounds(1, 1), c(1, 1), 2, industryNames = "a")
  expand_error(bounds(1, 1), c(2, 1), 2, industryNames = "a")      # input before the row
  expand_error(bounds(2, 2), c(2, 1), 2, qtrYears = "a")           # row before the next input
  expand_error(bounds(2, 2), c(2, 1), 2, endDates = 1)             # row before the date input
  # several short inputs at input row 2, told apart by their lengths
  late <- c(0, 0, 1)
  expand_error(bounds(2, 0), late, 1, qtrYears = character(0), endDates = 1)
  expand_error(bounds(2, 1), late, 1, endDates = 1, ratingTrans = character(0))
  expand_error(bounds(2, 0), late, 1, ratingTrans = character(0), startRatings = "a")
  expand_error(bounds(2, 1), late, 1, startRatings = "a", endRatings = character(0))
  expand_error(bounds(2, 1), late, 1, endRatings = "a")
})

test_that("a row count that is not a whole 32-bit size is rejected", {
  cases <- list(list(NaN, "NaN"), list(NA_real_, "NA"), list(-1, "-1"), list(-0.5, "-0.5"),
                list(2^31, "2147483648"), list(Inf, "Inf"), list(-Inf, "-Inf"))
  for (case in cases) {
    expect_entry_error("getExpandTransData", unname(expand_args(1, case[[1]])),
                       paste0("totalRows must be a number from 0 to 2147483647, not ", case[[2]], "."),
                       "std::invalid_argument", info = case[[2]])
  }
})
