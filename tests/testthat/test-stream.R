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
               paste0("'", basename(file), "' has no column 'grade' (the rating column); its ",
                      "columns are 'note', 'id', 'when', 'rating'"), fixed = TRUE)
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
               "the database's `empty` holds no rating actions", fixed = TRUE)
  DBI::dbWriteTable(conn, "numeric_dates", data.frame(id = "A", date = 18000, rating = "B"))
  expect_error(estimate_transitions_streamed(rating_source_db(conn, "numeric_dates")),
               "column 'date' of the database's `numeric_dates` holds numbers, not dates",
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

test_that("a file streams as it reads in memory, or stops where it cannot", {
  lines <- c("id,date,rating", "1,2000-01-01,A", "1,2001-01-01,B", "2,2000-01-01,B",
             "2,2002-01-01,D", "3,2000-01-01,A")
  stream_file <- function(lines, ...) {
    file <- tempfile(fileext = ".csv")
    writeBin(charToRaw(paste0(paste(lines, collapse = "\n"), "\n")), file)
    file
  }
  scale <- c("A", "B", "D")
  both <- function(lines, source = list(), read = list()) {
    file <- stream_file(lines)
    on.exit(unlink(file))
    memory <- tryCatch({
      actions <- do.call(read_rating_actions, c(list(file), read))
      h <- do.call(rating_histories, c(list(actions, labels = scale),
                                       source[names(source) == "date_format"]))
      estimate_transitions(h)$probabilities
    }, error = conditionMessage)
    stream <- tryCatch(
      estimate_transitions_streamed(do.call(rating_source_file, c(list(file), source)),
                                    labels = scale)$probabilities,
      error = conditionMessage)
    list(memory = memory, stream = stream, name = basename(file))
  }
  # fread starts a text at the line from which the number of fields holds:
  # a short or long line among a block's first ones once cost its obligor.
  ragged <- list(
    list(replace(lines, 3, "1,2001-01-01"), "row 2 has 2 fields where its header names 3 columns"),
    list(append(lines, "0,1999-01-01,A,x", after = 1), "row 1 has 4 fields where its header names 3"),
    list(c(lines, sprintf("%d,2000-01-01,A", 4:200), "201,2001-01-01", "202,2000-01-01,A"),
         "row 203 ('201,2001-01-01') has 2 fields where the rows before it have 3")
  )
  for (case in ragged) {
    got <- both(case[[1]])
    expect_match(got$stream, paste0("cannot read '", got$name, "': ", case[[2]]), fixed = TRUE)
    expect_type(got$memory, "character")  # refused in memory too
  }
  # The same rows read the same way: a quoted header name with the separator,
  # empty fields missing, text that is not valid in the session's encoding.
  quoted <- both(c('"Name, legal",id,date,rating', paste0('"Firm, ', c(1, 1, 2, 2, 3), '",',
                                                          lines[-1])))
  expect_identical(quoted$stream, quoted$memory)
  expect_equal(quoted$stream["A", "B"], both(lines)$memory["A", "B"])
  latin1 <- both(c(lines[1], paste0("Soci\xe9t\xe9", lines[-1])))
  expect_identical(latin1$stream, latin1$memory)
  missing <- both(replace(lines, 4, ",2000-01-01,B"))
  expect_identical(missing$stream, "column 'id' has a missing value in row 3")
  expect_match(missing$memory, "column 'id' has a missing value in row 3", fixed = TRUE)
  day_first <- c(lines[1], "1,31/01/2000,A", "1,28/02/2001,B", "2,31/01/2000,B")
  dated <- both(day_first, source = list(date_format = "%d/%m/%Y"))
  expect_identical(dated$stream, dated$memory)
  twice <- both(c("id,date,rating,rating", "1,2000-01-01,A,B"))
  expect_identical(twice$stream, sprintf(
    "'%s' has 2 columns named 'rating' (the rating column); rename all but one", twice$name))

  # A failed read once left fread unable to read the next file.
  footer <- stream_file(c(lines, "end"))
  packed <- tempfile(fileext = ".csv.gz")
  on.exit(unlink(c(footer, packed)))
  expect_error(estimate_transitions_streamed(rating_source_file(footer), labels = scale),
               "row 6 has 1 field where its header names 3 columns", fixed = TRUE)
  expect_identical(nrow(read_rating_actions(footer, nrows = 5)), 5L)
  connection <- gzfile(packed, "w")
  writeLines(lines, connection)
  close(connection)
  # A packed file is unpacked as it is read.
  expect_identical(estimate_transitions_streamed(rating_source_file(packed), labels = scale),
                   estimate_transitions_streamed(rating_source_file(stream_file(lines)),
                                                 labels = scale))
})

test_that("a database's text dates in another order than the days' stop the estimate", {
  skip_if_not_installed("RSQLite")
  conn <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
  on.exit(DBI::dbDisconnect(conn))
  # MIN() and MAX() compare text: 01-Jan-2001 comes first, though 2000 has
  # a record, which a window from 2001 would leave out.
  DBI::dbWriteTable(conn, "actions", data.frame(
    id = c("1", "1", "2", "2"), date = c("01-Jan-2001", "20-Jun-2002", "15-Mar-2000", "01-Jun-2001"),
    rating = c("A", "B", "A", "D")))
  source <- rating_source_db(conn, "actions")
  expect_error(estimate_transitions_streamed(source, labels = c("A", "B", "D")),
               paste("the dates of column 'date' run from 2000-03-15 to 2002-06-20, but the first",
                     "pass found 2001-01-01 to 2002-06-20: a database orders text dates as text"),
               fixed = TRUE)
  DBI::dbExecute(conn, "UPDATE actions SET date = '30-Dec-1999' WHERE date = '15-Mar-2000'")
  expect_error(estimate_transitions_streamed(source, labels = c("A", "B", "D")),
               "come with 01-Jan-2001 as the earliest and 30-Dec-1999 as the latest", fixed = TRUE)
  # With the window given, every record is counted in it.
  given <- estimate_transitions_streamed(source, labels = c("A", "B", "D"),
                                         start = "1999-12-30", end = "2002-06-20")
  expect_identical(given$settings[c("obligors", "records")], list(obligors = 2L, records = 4L))
})

test_that("a database collation that mixes obligors' rows stops the estimate", {
  skip_if_not_installed("RSQLite")
  conn <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
  on.exit(DBI::dbDisconnect(conn))
  DBI::dbExecute(conn, "CREATE TABLE actions (id TEXT COLLATE NOCASE, date TEXT, rating TEXT)")
  actions <- data.frame(id = c("a", "A", "a", "A"),
                        date = c("2000-01-01", "2001-01-01", "2002-01-01", "2003-01-01"),
                        rating = c("A", "B", "B", "A"))
  DBI::dbAppendTable(conn, "actions", actions)
  scale <- c("A", "B", "D")
  # Blocks of one obligor counted "a" and "A" twice each, and no move.
  expect_error(estimate_transitions_streamed(rating_source_db(conn, "actions"), labels = scale,
                                             block_obligors = 1, chunk_size = 1),
               "obligor 'A' has rows in two blocks", fixed = TRUE)
  query <- "SELECT id COLLATE BINARY AS id, date, rating FROM actions"
  expect_identical(
    estimate_transitions_streamed(rating_source_db(conn, query = query), labels = scale,
                                  block_obligors = 1, chunk_size = 1)$totals,
    estimate_transitions(rating_histories(actions, labels = scale))$totals)
})

test_that("a streamed estimate takes the in-memory road's scale, prior and workers", {
  # Agency grades with modifiers, folded onto their letters; SD as a
  # default written apart.
  graded <- stream_actions
  graded$rating <- unname(c(A = "A+", B = "BBB-", C = "B", D = "D", NR = "NR")[graded$rating])
  file <- write_actions(graded)
  on.exit(unlink(file))
  prior <- transition_prior(0.5, 1)
  cases <- list(
    folded = list(scale = "letters", fold_modifiers = TRUE),
    folded_prior = list(scale = "letters", fold_modifiers = TRUE, prior = prior),
    default_named = list(default = "D", prior = prior),
    two_workers = list(scale = "letters", fold_modifiers = TRUE, workers = 2)
  )
  # An inferred scale and re-ratings after default draw the same warnings on
  # both roads; the numbers are what is compared here.
  for (name in names(cases)) {
    arguments <- cases[[name]]
    for (method in c("duration", "cohort")) suppressWarnings({
      h <- do.call(rating_histories, c(list(graded, withdrawn = "NR"),
                                       arguments[intersect(names(arguments),
                                                           c("scale", "fold_modifiers", "default"))]))
      expected <- estimate_transitions(h, method, chunk_size = 7, keep_obligor_totals = TRUE,
                                       prior = arguments$prior)
      got <- do.call(estimate_transitions_streamed,
                     c(list(rating_source_file(file), method, withdrawn = "NR", chunk_size = 7,
                            block_obligors = 20, keep_obligor_totals = TRUE), arguments))
      expect_identical(got$probabilities, expected$probabilities, info = paste(name, method))
      expect_identical(got$totals, expected$totals, info = paste(name, method))
      expect_equal(got$obligor_totals, expected$obligor_totals, info = paste(name, method))
      expect_identical(got$settings$counted_totals, expected$settings$counted_totals,
                       info = paste(name, method))
    })
  }
  expect_error(estimate_transitions_streamed(rating_source_file(file), withdrawn = "NR",
                                             fold_modifiers = TRUE),
               "needs a built-in `scale`")
})

test_that("a streamed estimate keeps several default states and a horizon in months", {
  graded <- stream_actions
  graded$rating <- unname(c(A = "A+", B = "BBB-", C = "SD", D = "D", NR = "NR")[graded$rating])
  file <- write_actions(graded)
  on.exit(unlink(file))
  h <- suppressWarnings(rating_histories(graded, withdrawn = "NR", scale = "letters",
                                         fold_modifiers = TRUE))
  expect_identical(h$default_labels, c("SD", "D"))
  for (method in c("duration", "cohort")) {
    expected <- suppressWarnings(estimate_transitions(h, method, snapshots_per_year = 4,
                                                      horizon = 6, unit = "month"))
    got <- suppressWarnings(estimate_transitions_streamed(
      rating_source_file(file), method, withdrawn = "NR", scale = "letters",
      fold_modifiers = TRUE, snapshots_per_year = 4, horizon = 6, unit = "month",
      block_obligors = 20, chunk_size = 7))
    expect_identical(got$probabilities, expected$probabilities, info = method)
    expect_identical(got$settings$default_labels, c("SD", "D"), info = method)
    expect_identical(got$settings[c("horizon", "unit")], expected$settings[c("horizon", "unit")],
                     info = method)
  }
})
