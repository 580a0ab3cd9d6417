counts_table <- function() {
  data.frame(industry = factor(c("Retail", "Energy", "Energy", "Retail", "Energy")),
             quarter = c(2020.1, 2020.1, 2020.2, 2020.2, 2020.2),
             end_date = as.Date(c("2020-03-31", "2020-03-31", "2020-06-30", "2020-06-30",
                                  "2020-06-30")),
             from = factor(c("A", "A", "B", "B", "A"), levels = c("A", "B", "D")),
             to = c("A", "B", "D", "B", "A"), count = c(2, 0, 3, 1, 1),
             stringsAsFactors = FALSE)
}

test_that("every row is repeated as often as its count, as rep() repeats it", {
  table <- counts_table()
  got <- expand_transition_counts(table)
  times <- table$count
  expected <- data.frame(
    industry = rep(as.character(table$industry), times),
    quarter = rep(as.character(table$quarter), times),
    end_date = rep(table$end_date, times),
    from = rep(as.character(table$from), times), to = rep(table$to, times),
    copies = rep(times, times), copy = unlist(lapply(times, seq_len)) + 0,
    stringsAsFactors = FALSE)
  expect_identical(got, expected)

  # Text end dates are read as dates; the columns keep the caller's names.
  table$end_date <- format(table$end_date)
  names(table) <- c("sector", "q", "day", "r0", "r1", "n")
  renamed <- expand_transition_counts(table, segment = "sector", period = "q", end_date = "day",
                                      from = "r0", to = "r1", count = "n")
  expect_identical(unname(as.list(renamed)), unname(as.list(expected)))
  expect_identical(names(renamed), c("sector", "q", "day", "r0", "r1", "copies", "copy"))
})

test_that("columns left out as NULL are not in the result", {
  got <- expand_transition_counts(counts_table(), segment = NULL, period = NULL, end_date = NULL)
  expect_identical(names(got), c("from", "to", "copies", "copy"))
  expect_identical(got$to, rep(counts_table()$to, counts_table()$count))

  none <- counts_table()
  none$count <- 0
  empty <- expand_transition_counts(none)
  expect_identical(dim(empty), c(0L, 7L))
  expect_identical(class(empty$end_date), "Date")
  expect_type(empty$industry, "character")
})

test_that("bad counts and columns are refused before anything is expanded", {
  with_count <- function(values) {
    table <- counts_table()
    table$count <- values
    table
  }
  cases <- list(
    list(with_count(c(2, NA, 3, 1, 1)), "column 'count' has NA, which is not a count (a whole number from 0); nothing is truncated in row 2"),
    list(with_count(c(2, 0, -1, 1, 1)), "column 'count' has -1, which is not a count (a whole number from 0); nothing is truncated in row 3"),
    list(with_count(c(2, 0, 3, 1.5, 1)), "column 'count' has 1.5, which is not a count (a whole number from 0); nothing is truncated in row 4"),
    list(with_count(c(2, 0, 3, 1, Inf)), "column 'count' has Inf, which is not a count (a whole number from 0); nothing is truncated in row 5"),
    list(with_count(as.character(c(2, 0, 3, 1, 1))), "column 'count' must hold counts (numbers), not character"),
    list(transform(counts_table(), to = c("A", NA, "D", "B", "A")), "column 'to' has a missing value in row 2"),
    list(transform(counts_table(), industry = NULL), "column 'industry' (the segment column) is not in the data")
  )
  for (case in cases) {
    expect_error(expand_transition_counts(case[[1]]), case[[2]], fixed = TRUE, info = case[[2]])
  }
  expect_error(expand_transition_counts(counts_table(), to = "from"),
               "column 'from' is given for two roles", fixed = TRUE)
  named_copy <- counts_table()
  names(named_copy)[5] <- "copy"
  expect_error(expand_transition_counts(named_copy, to = "copy"),
               "column 'copy' cannot be the to column: the result names its own column so",
               fixed = TRUE)
})

test_that("a table larger than max_rows is refused with its size, and the bound can be raised", {
  table <- counts_table()
  table$count <- c(2e5, 0, 3, 1, 1)
  expect_error(expand_transition_counts(table, max_rows = 200004),
               "the table expands to 200,005 rows, more than `max_rows` = 200,004; raise `max_rows` to expand it",
               fixed = TRUE)
  expect_identical(nrow(expand_transition_counts(table, max_rows = 200005)), 200005L)
  # Counts past the engine's 32-bit bound are refused by size, never dropped.
  table$count[1] <- 2^31
  expect_error(expand_transition_counts(table, max_rows = .Machine$integer.max),
               "the table expands to 2,147,483,653 rows", fixed = TRUE)
  for (bad in list(-1, 2^31, 1.5, NA, "10")) {
    expect_error(expand_transition_counts(counts_table(), max_rows = bad),
                 "`max_rows` must be a whole number from 0 to 2147483647", fixed = TRUE)
  }
})
