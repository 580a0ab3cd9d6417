categories <- function(dates, ratings, windowStart, windowEnd,
                       startPositions = c(1L, length(dates) + 1L), obligor = 0L) {
  call_entry("getCategoriesLocal", obligor, dates, ratings, startPositions,
             windowStart, windowEnd)
}

# The rows as a stable sort of the records between two window markers gives
# them, step by step: an independent statement of what the entry returns.
categories_by_markers <- function(dates, ratings, windowStart, windowEnd) {
  n <- length(dates)
  day <- c(windowStart, dates, windowEnd)
  rating <- c(NaN, ratings, NaN)
  ord <- order(day, method = "radix")
  day <- day[ord]
  rating <- rating[ord]
  ps <- which(ord == 1L)
  pe <- which(ord == n + 2L)
  if (ps + 1L < pe && day[ps + 1L] == day[ps]) {
    ps <- ps + 1L
  } else if (ps > 1L) {
    rating[ps] <- rating[ps - 1L]
  }
  if (day[pe] == day[pe - 1L]) pe <- pe - 1L else rating[pe] <- rating[pe - 1L]
  list(mdate = matrix(as.integer(day[ps:pe])), rating = matrix(rating[ps:pe]))
}

test_that("the window cuts the history: an opening row, the records inside, a closing row", {
  cases <- list(
    window_from_inside = list(d = c(10L, 20L), r = c(2, 3), w = c(15L, 30L), day = c(15, 20, 30), rating = c(2, 3, 3)),
    window_around = list(d = c(10L, 20L), r = c(2, 3), w = c(5L, 25L), day = c(5, 10, 20, 25), rating = c(NaN, 2, 3, 3)),
    window_on_the_records = list(d = c(10L, 20L), r = c(2, 3), w = c(10L, 20L), day = c(10, 20), rating = c(2, 3)),
    one_day_on_a_record = list(d = 10L, r = 2, w = c(10L, 10L), day = 10, rating = 2),
    one_day_after_a_record = list(d = 10L, r = 2, w = c(12L, 12L), day = 12, rating = 2),
    window_before_the_record = list(d = 50L, r = 2, w = c(10L, 20L), day = c(10, 20), rating = c(NaN, NaN)),
    window_after_the_record = list(d = 5L, r = 4, w = c(10L, 20L), day = c(10, 20), rating = c(4, 4)),
    records_out_of_order = list(d = c(20L, 10L), r = c(3, 2), w = c(15L, 30L), day = c(15, 20, 30), rating = c(2, 3, 3)),
    # both rows, in input order; the later one holds on
    two_records_on_one_day = list(d = c(12L, 12L, 8L), r = c(5, 6, 1), w = c(10L, 20L),
                                  day = c(10, 12, 12, 20), rating = c(1, 5, 6, 6)),
    # the later of the two opens the window
    two_records_on_the_day_before = list(d = c(8L, 8L, 3L), r = c(5, 6, 1), w = c(10L, 20L),
                                         day = c(10, 20), rating = c(6, 6)),
    unrated_first_record = list(d = c(10L, 20L), r = c(NaN, 3), w = c(10L, 20L), day = c(10, 20), rating = c(NaN, 3))
  )
  for (case in names(cases)) {
    x <- cases[[case]]
    got <- categories(x$d, x$r, x$w[1], x$w[2])
    expected <- list(mdate = matrix(as.integer(x$day)), rating = matrix(x$rating))
    expect_identical(got, expected, info = case)
  }
})

test_that("rows of other obligors are never read", {
  dates <- c(1L, 2L, 10L, 20L, 15L, 16L)
  ratings <- c(7, 7, 2, 3, 9, 9)
  got <- categories(dates, ratings, 5L, 25L, startPositions = c(1L, 3L, 5L, 7L), obligor = 1L)
  expect_identical(got, categories(c(10L, 20L), c(2, 3), 5L, 25L))
})

test_that("random histories, long ones with ties included, match the marker sort", {
  set.seed(11)
  for (n in c(1:6, 31:34, 200)) {
    for (rep in 1:20) {
      dates <- sample(0:40, n, replace = TRUE)
      ratings <- sample(c(1:5, NaN), n, replace = TRUE)
      window <- sort(sample(c(-1:41, dates), 2, replace = TRUE))
      expect_identical(categories(dates, ratings, window[1], window[2]),
                       categories_by_markers(dates, ratings, window[1], window[2]),
                       info = paste(n, "records, repetition", rep))
    }
  }
})

test_that("failures carry the vector type's messages", {
  subvec <- "Col::subvec(): indices out of bounds or incorrectly used"
  cases <- list(
    no_records = list(c(10L, 20L), c(2, 3), c(1L, 1L), 5L, 25L),
    start_below_one = list(c(10L, 20L), c(2, 3), c(0L, 2L), 5L, 25L),
    past_the_dates = list(c(10L, 20L), c(2, 3, 4), c(1L, 4L), 5L, 25L),
    past_the_ratings = list(c(10L, 20L, 30L), c(2, 3), c(1L, 4L), 5L, 25L),
    window_reversed = list(c(10L, 20L), c(2, 3), c(1L, 3L), 25L, 24L),
    missing_start = list(c(10L, 20L), c(2, 3), c(NA, 3L), 5L, 25L),
    missing_end = list(c(10L, 20L), c(2, 3), c(1L, NA), 5L, 25L),
    largest_start = list(c(10L, 20L), c(2, 3), c(.Machine$integer.max, 3L), 5L, 25L),
    largest_end = list(c(10L, 20L), c(2, 3), c(1L, .Machine$integer.max), 5L, 25L)
  )
  for (case in names(cases)) {
    a <- cases[[case]]
    expect_entry_error("getCategoriesLocal", c(list(0L), a), subvec, "std::out_of_range", info = case)
  }
})

test_that("an obligor index without two start positions is rejected", {
  cases <- list(
    list(-1L, c(1L, 3L), "obligor index -1 is out of range: startPositions has 2 entries, which hold obligors 0 to 0."),
    list(1L, c(1L, 3L), "obligor index 1 is out of range: startPositions has 2 entries, which hold obligors 0 to 0."),
    list(NA_integer_, c(1L, 2L, 3L), "obligor index -2147483648 is out of range: startPositions has 3 entries, which hold obligors 0 to 1."),
    list(.Machine$integer.max, c(1L, 3L), "obligor index 2147483647 is out of range: startPositions has 2 entries, which hold obligors 0 to 0."),
    list(0L, 1L, "obligor index 0 is out of range: startPositions has 1 entry, which holds no obligor."),
    list(0L, integer(0), "obligor index 0 is out of range: startPositions has 0 entries, which hold no obligor.")
  )
  for (case in cases) {
    expect_entry_error("getCategoriesLocal",
                       list(case[[1]], c(10L, 20L), c(2, 3), case[[2]], 5L, 25L),
                       case[[3]], "std::out_of_range", info = paste("index", case[[1]], "of", length(case[[2]]), "start positions"))
  }
})
