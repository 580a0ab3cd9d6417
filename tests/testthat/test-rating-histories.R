scale <- c("AAA", "AA", "A", "D")
unsorted <- data.frame(
  id = c("b", "a", "b", "a", "c"),
  date = c("2001-03-01", "2000-01-01", "1999-12-31", "1970-01-01", "2000-01-01"),
  rating = c("A", "AA", "AAA", "A", "D")
)

test_that("rows are grouped by obligor and ordered by date, with engine columns", {
  h <- rating_histories(unsorted, labels = scale)
  expect_s3_class(h, "rating_histories")
  expect_identical(h$ids, c("a", "b", "c"))
  expect_identical(h$startPositions, c(1L, 3L, 5L, 6L))
  expect_identical(h$dates, c(719529L, 730486L, 730485L, 730911L, 730486L))
  expect_identical(h$ratings, c(3L, 2L, 1L, 3L, 4L))
  expect_identical(h$labels, scale)
  expect_identical(h$not_rated, 5L)
  expect_identical(h$range, as.Date(c("1970-01-01", "2001-03-01")))
})

test_that("dates and ratings of every accepted kind give the same histories", {
  reference <- rating_histories(unsorted, labels = scale)
  posix <- as.POSIXct(paste(unsorted$date, "23:30"), tz = "Asia/Tokyo")
  variants <- list(
    dates_as_Date = transform(unsorted, date = as.Date(date)),
    dates_as_POSIXct = transform(unsorted, date = posix),
    dates_with_time = transform(unsorted, date = paste0(date, "T10:00:00Z")),
    dates_as_factor = transform(unsorted, date = factor(date)),
    ratings_as_factor = transform(unsorted, rating = factor(rating, levels = scale)),
    ratings_as_codes = transform(unsorted, rating = match(rating, scale)),
    ratings_as_doubles = transform(unsorted, rating = as.numeric(match(rating, scale))),
    numeric_ids = transform(unsorted, id = match(id, c("a", "b", "c")))
  )
  for (name in names(variants)) {
    h <- rating_histories(variants[[name]], labels = if (name == "ratings_as_factor") NULL else scale)
    expect_identical(h[c("dates", "ratings", "startPositions")],
                     reference[c("dates", "ratings", "startPositions")], label = name)
  }
})

test_that("default labels follow factor levels, sorted text or the largest code", {
  expect_warning(h <- rating_histories(transform(unsorted, rating = factor(rating, rev(scale)))),
                 "grades of the scale \"letters\" in another order")
  expect_identical(h$labels, rev(scale))
  expect_warning(h <- rating_histories(unsorted), "alphabetical order): A, AA, AAA, D; 'D'", fixed = TRUE)
  expect_identical(h$labels, c("A", "AA", "AAA", "D"))
  expect_warning(h <- rating_histories(transform(unsorted, rating = c(1, 3, 2, 3, 5))),
                 "the codes 1 to 5): 1, 2, 3, 4, 5; '5'", fixed = TRUE)
  expect_identical(h$labels, as.character(1:5))
})

test_that("other column names and a tibble-like list are accepted", {
  renamed <- list(firm = unsorted$id, when = unsorted$date, grade = unsorted$rating)
  h <- rating_histories(renamed, id = "firm", date = "when", rating = "grade", labels = scale)
  expect_identical(h$dates, rating_histories(unsorted, labels = scale)$dates)
})

test_that("of several rows of an obligor on one day only the last counts", {
  same_day <- data.frame(id = c("a", "a", "a", "b"),
                         date = c("2000-01-01", "2000-05-01", "2000-05-01", "2000-05-01"),
                         rating = c("AAA", "D", "AA", "A"))
  h <- rating_histories(same_day, labels = scale)
  expect_identical(h$ratings, c(1L, 2L, 3L))
  expect_identical(h$startPositions, c(1L, 3L, 4L))
  expect_identical(h$superseded, 1L)
  expect_output(print(h), "Left out: 1 row replaced later on the same day")
})

test_that("bad input is named by column and first offending row", {
  with_row <- function(column, row, value) {
    bad <- unsorted
    bad[[column]][row] <- value
    bad
  }
  cases <- list(
    list(unsorted[c("id", "date")], scale, "column 'rating' \\(the rating column\\) is not in the data"),
    list(with_row("id", 4, NA), scale, "column 'id' has a missing value in row 4"),
    list(with_row("date", 2, NA), scale, "column 'date' has a missing value in row 2"),
    list(with_row("date", 3, "2001-02-30"), scale, "column 'date' has '2001-02-30' in row 3, which is not a date in a form such as 2024-03-31"),
    list(with_row("date", 5, "31/12/2000"), scale, "column 'date' has '31/12/2000' in row 5, a form in which day and month come in either order"),
    list(with_row("date", 2, "1899-12-31"), scale, "column 'date' has a date before 1900-01-01 in row 2"),
    list(with_row("rating", 3, "BBB"), scale, "column 'rating' has 'BBB', which is not one of the labels in row 3"),
    list(with_row("rating", 1, NA), scale, "column 'rating' has a missing value in row 1"),
    list(transform(unsorted, rating = c(1, 2, 5, 1, 1)), scale, "column 'rating' has code 5, but the scale has only 4 labels in row 3"),
    list(transform(unsorted, rating = c(1, 2.5, 3, 1, 1)), scale, "column 'rating' has 2.5, which is not a rating code"),
    list(transform(unsorted, rating = TRUE), scale, "column 'rating' must hold text, a factor or whole-number codes, not logical"),
    list(transform(unsorted, date = 1:5), scale, "column 'date' must hold dates .*, not integer"),
    list(unsorted, c("A", "A", "D"), "`labels` must name at least two ratings"),
    # more pairs of ratings than integers count: refused before any count
    list(unsorted, c(sprintf("R%05d", 1:46340), "A", "B", "C", "D"),
         "`labels` names 46,344 ratings: a scale's totals have a cell for every pair"),
    list(unsorted[0, ], scale, "`data` has no rows")
  )
  for (case in cases) expect_error(rating_histories(case[[1]], labels = case[[2]]), case[[3]])
  expect_error(rating_histories(unsorted, rating = c("a", "b")), "`rating` must be one column name")
  expect_error(rating_histories(function(x) x), "`data` must be a data frame")
})

test_that("a million rows are prepared in a few seconds", {
  skip_on_cran()
  set.seed(3)
  n <- 1e6
  big <- data.frame(
    id = sprintf("OB%06d", sample.int(2e5, n, replace = TRUE)),
    date = format(as.Date("2000-01-01") + sample.int(9000, n, replace = TRUE)),
    rating = sample(scale, n, replace = TRUE)
  )
  elapsed <- system.time(h <- rating_histories(big, labels = scale))[["elapsed"]]
  expect_lt(elapsed, 5)
  expect_identical(length(h$startPositions), length(h$ids) + 1L)
  expect_identical(tail(h$startPositions, 1), length(h$dates) + 1L)
})

test_that("identifiers equal to R are one obligor however they are stored", {
  # 0 and -0 compare equal but differ in their bits.
  actions <- data.frame(id = c(0, -0, 1), date = c("2001-01-01", "2002-01-01", "2001-06-30"),
                        rating = c("A", "B", "A"))
  h <- rating_histories(actions, labels = c("A", "B", "D"))
  expect_identical(h$startPositions, c(1L, 3L, 4L))
  expect_identical(h$ratings, c(1L, 2L, 1L))

  # One id in UTF-8 and in latin1, with an id whose bytes sort between its
  # two forms: the obligor's history must not be cut around that id.
  utf8 <- "Soci\u00e9t\u00e9"
  latin1 <- iconv(utf8, "UTF-8", "latin1")
  expect_identical(Encoding(c(utf8, latin1)), c("UTF-8", "latin1"))
  actions <- data.frame(id = c(utf8, "Soci\u00ff", latin1),
                        date = c("2001-01-01", "2001-06-30", "2002-01-01"),
                        rating = c("A", "A", "B"))
  h <- rating_histories(actions, labels = c("A", "B", "D"))
  expect_length(h$ids, 2L)
  expect_identical(h$startPositions, c(1L, 3L, 4L))
  expect_identical(h$ratings[1:2], c(1L, 2L))

  # fread() reads large whole numbers as 64-bit integers, held in doubles'
  # bits: negative ones were all NaN as doubles, and every row its own obligor.
  skip_if_not_installed("bit64")
  wide <- data.table::fread(text = paste0("id,date,rating\n-5000000001,2020-01-01,A\n",
                                          "-5000000001,2021-01-01,B\n"), data.table = FALSE)
  expect_s3_class(wide$id, "integer64")
  expect_error(rating_histories(wide, labels = c("A", "B", "D")),
               "column 'id' holds 64-bit integers (integer64): read the ids as text", fixed = TRUE)
})
