# Streamed estimates against the in-memory estimate of the same rows: rows
# grouped by obligor in byte order of the ids, the rows of an obligor in
# random order (same-day rows included), and a withdrawn label.
stream_actions <- local({
  a <- random_actions(obligors = 90, seed = 5)
  a$rating <- as.character(a$rating)
  a$rating[seq(4, nrow(a), by = 11)] <- "NR"
  a$date <- as.character(a$date)
  a$note <- sprintf("n%d", seq_len(nrow(a)))  # a column that is not read
  a[order(a$id, method = "radix"), c("note", "id", "date", "rating")]
})
stream_labels <- c("A", "B", "C", "D")

write_actions <- function(actions, sep = ",", eol = "\n", quote = FALSE) {
  file <- tempfile(fileext = ".csv")
  data.table::fwrite(actions, file, sep = sep, eol = eol, quote = quote)
  file
}

in_memory <- function(actions, method, ...) {
  h <- rating_histories(actions, labels = stream_labels, withdrawn = "NR")
  estimate_transitions(h, method, chunk_size = 7, keep_obligor_totals = TRUE, ...)
}

streamed <- function(source, method, labels = stream_labels, ...) {
  estimate_transitions_streamed(source, method, labels = labels, withdrawn = "NR",
                                chunk_size = 7, block_obligors = 20,
                                keep_obligor_totals = TRUE, ...)
}

test_that("a file streamed in small blocks gives the in-memory estimate", {
  expected <- list(duration = in_memory(stream_actions, "duration", withdrawn_as = "state"),
                   cohort = in_memory(stream_actions, "cohort", snapshots_per_year = 4))
  layouts <- list(
    plain = list(),
    crlf_quoted = list(eol = "\r\n", quote = TRUE),
    semicolons = list(sep = ";")
  )
  for (layout in names(layouts)) {
    file <- do.call(write_actions, c(list(stream_actions), layouts[[layout]]))
    sep <- if (is.null(layouts[[layout]]$sep)) "," else layouts[[layout]]$sep
    source <- rating_source_file(file, sep = sep, block_bytes = 1024)
    expect_identical(streamed(source, "duration", withdrawn_as = "state"), expected$duration,
                     label = layout)
    expect_identical(streamed(source, "cohort", snapshots_per_year = 4), expected$cohort,
                     label = layout)
    unlink(file)
  }
})

test_that("the window and the scale found by a first pass are those found in memory", {
  file <- write_actions(stream_actions)
  on.exit(unlink(file))
  # Both roads infer the scale and warn about it and about obligors rated
  # again after default (those warnings are tested with rating_histories());
  # the point here is that they infer the same scale and window.
  h <- suppressWarnings(
    rating_histories(data.table::fread(file, colClasses = "character"), withdrawn = "NR"))
  from_file <- suppressWarnings(
    estimate_transitions_streamed(rating_source_file(file, block_bytes = 2000), "cohort",
                                  withdrawn = "NR", snapshots_per_year = 2, block_obligors = 7,
                                  chunk_size = 7))
  expect_identical(from_file, estimate_transitions(h, "cohort", snapshots_per_year = 2, chunk_size = 7))
})

test_that("a window given in full or reaching past the data streams as in memory", {
  file <- write_actions(stream_actions)
  on.exit(unlink(file))
  source <- rating_source_file(file, block_bytes = 2000)
  # With the scale and the whole window given, the source is never read for
  # its range.
  given <- list(start = as.Date("2002-03-01"), end = as.Date("2007-06-30"))
  expect_identical(do.call(streamed, c(list(source, "duration"), given)),
                   do.call(in_memory, c(list(stream_actions, "duration"), given)))
  # A window past the data warns; the first pass knows the range, not the
  # spells without actions, so a year is the measure.
  early <- as.Date("1995-01-01")
  expect_warning(fit <- streamed(source, "cohort", start = early),
                 "^the window starts on 1995-01-01, 2,197 days before the first rating action \\(2001-01-06\\)$")
  expect_identical(fit, suppressWarnings(in_memory(stream_actions, "cohort", start = early)))
})

test_that("a file not grouped by obligor, or with a bad row, stops with the row", {
  ungrouped <- stream_actions[c(seq(2, nrow(stream_actions)), 1L), ]
  file <- write_actions(ungrouped)
  expect_error(streamed(rating_source_file(file, block_bytes = 1024), "duration"),
               paste0("the rows must be grouped by obligor, the obligors in increasing order ",
                      "of their ids (byte by byte, as LC_ALL=C sort orders them): obligor '",
                      ungrouped$id[nrow(ungrouped)], "' in row ", nrow(ungrouped),
                      " comes after '", ungrouped$id[nrow(ungrouped) - 1L], "'"),
               fixed = TRUE)
  unlink(file)

  bad <- stream_actions
  bad$date[300] <- "2020-13-45"
  names(bad)[3] <- "when"
  file <- write_actions(bad)
  on.exit(unlink(file))
  in_memory_error <- tryCatch(
    rating_histories(data.table::fread(file, colClasses = "character"), date = "when",
                     labels = stream_labels, withdrawn = "NR"),
    error = conditionMessage)
  expect_match(in_memory_error, "in row 300", fixed = TRUE)
  expect_error(streamed(rating_source_file(file, date = "when", block_bytes = 1024), "duration"),
               in_memory_error, fixed = TRUE)
  expect_error(streamed(rating_source_file(file, date = "when", rating = "grade"), "duration"),
               "column 'grade' (the rating column) is not in the file", fixed = TRUE)
})

test_that("a table or a query in SQLite gives the in-memory estimate", {
  skip_if_not_installed("RSQLite")
  conn <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
  on.exit(DBI::dbDisconnect(conn))
  # rows in random order, with a sequence number that keeps the file's
  # order of same-day rows
  table <- transform(stream_actions, seq = seq_len(nrow(stream_actions)))
  DBI::dbWriteTable(conn, "actions", table[sample(nrow(table)), ])
  from_table <- rating_source_db(conn, "actions", order_by = "seq", fetch_rows = 50)
  expect_identical(streamed(from_table, "duration", withdrawn_as = "default"),
                   in_memory(stream_actions, "duration", withdrawn_as = "default"))
  # labels = NULL: the database's first pass infers the scale (and warns).
  expect_identical(suppressWarnings(streamed(from_table, "cohort", labels = NULL,
                                             snapshots_per_year = 4)),
                   in_memory(stream_actions, "cohort", snapshots_per_year = 4))

  names(table)[names(table) == "rating"] <- "grade"
  DBI::dbWriteTable(conn, "graded", table)
  query <- "SELECT id AS obligor, date, grade, seq FROM graded WHERE date >= '2003-01-01'"
  later <- stream_actions[stream_actions$date >= "2003-01-01", ]
  expect_identical(
    streamed(rating_source_db(conn, query = query, id = "obligor", rating = "grade",
                              order_by = "seq", fetch_rows = 37), "duration"),
    in_memory(later, "duration"))
})

test_that("sources refuse what they cannot read", {
  expect_error(rating_source_file(tempfile()), "`file` must be the path of an existing file",
               fixed = TRUE)
  expect_error(estimate_transitions_streamed(stream_actions),
               "`source` must be made by rating_source_file() or rating_source_db()",
               fixed = TRUE)
  skip_if_not_installed("RSQLite")
  conn <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
  on.exit(DBI::dbDisconnect(conn))
  expect_error(rating_source_db(conn), "give either `table` or `query`", fixed = TRUE)
  DBI::dbWriteTable(conn, "empty", stream_actions[0, ])
  expect_error(estimate_transitions_streamed(rating_source_db(conn, "empty")),
               "the source holds no rating actions", fixed = TRUE)
  DBI::dbWriteTable(conn, "numeric_dates", data.frame(id = "A", date = 18000, rating = "B"))
  expect_error(estimate_transitions_streamed(rating_source_db(conn, "numeric_dates")),
               "column 'date' must hold dates (Date, POSIXct or text), not numeric",
               fixed = TRUE)
})

test_that("a streamed estimate treats withdrawals as the in-memory one does", {
  # The actuarial treatment counts half a step for a withdrawal, which a
  # streamed estimate once dropped, giving the censored matrix instead.
  file <- write_actions(stream_actions)
  on.exit(unlink(file))
  for (treatment in c("censor", "state", "default", "actuarial")) {
    expect_identical(streamed(rating_source_file(file), "cohort", withdrawn_as = treatment),
                     in_memory(stream_actions, "cohort", withdrawn_as = treatment),
                     label = treatment)
  }
})
