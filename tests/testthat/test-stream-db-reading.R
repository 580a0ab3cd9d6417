# What a database road reads must be the rows as the user holds them: a
# driver's coercion, a date stored as a number and the order of same-day
# rows are settled as they are on the file and memory roads.
skip_if_not_installed("RSQLite")

db_labels <- c("A", "B", "D")

sqlite <- function() DBI::dbConnect(RSQLite::SQLite(), ":memory:")

# A table whose columns have no declared type: SQLite keeps each value's
# own type.
untyped_table <- function(conn, name, rows) {
  DBI::dbExecute(conn, sprintf("CREATE TABLE %s (id, date, rating)", name))
  for (i in seq_len(nrow(rows))) {
    DBI::dbExecute(conn, sprintf("INSERT INTO %s VALUES (?, ?, ?)", name),
                   params = unname(lapply(rows[i, ], function(x) x[[1L]])))
  }
}

test_that("a column of integers and text is refused, naming the column", {
  conn <- sqlite()
  on.exit(DBI::dbDisconnect(conn))
  cases <- list(
    ids = list(rows = list(id = list(1L, 1L, "x", "y"), rating = list("A", "B", "A", "B")),
               column = "id"),
    ratings = list(rows = list(id = list("a", "a", "b", "b"), rating = list(1L, 2L, "B", "D")),
                   column = "rating")
  )
  for (name in names(cases)) {
    rows <- cases[[name]]$rows
    table <- data.frame(id = I(rows$id), date = c("2001-01-01", "2002-01-01", "2001-01-01", "2003-01-01"),
                        rating = I(rows$rating))
    untyped_table(conn, name, table)
    for (fetch_rows in c(1, 1000)) {
      expect_error(
        estimate_transitions_streamed(rating_source_db(conn, name, fetch_rows = fetch_rows),
                                      labels = db_labels),
        sprintf(paste0("cannot read column '%s' of the database's `%s`: it holds values of ",
                       "several types (integer and string), which the driver turns into one"),
                cases[[name]]$column, name), fixed = TRUE, label = paste(name, fetch_rows))
    }
  }
  # labels inferred: the first pass reads the distinct ratings, and refuses too
  expect_error(estimate_transitions_streamed(rating_source_db(conn, "ratings")),
               "cannot read column 'rating' of the database's `ratings`", fixed = TRUE)
})

test_that("a column fetched as one type and later as another is refused", {
  conn <- sqlite()
  on.exit(DBI::dbDisconnect(conn))
  source <- rating_source_db(conn, query = "SELECT 1 AS id, '2001-01-01' AS date, 'A' AS rating")
  first <- list(id = c("a", NA), date = c("2001-01-01", "2002-01-01"), rating = c(NA, NA))
  types <- check_fetched_types(first, NULL, source)
  # a column of missing values only takes the type of a later fetch
  types <- check_fetched_types(list(id = "b", date = "2001-01-01", rating = 1L), types, source)
  expect_identical(unname(types), c("character", "character", "integer"))
  expect_error(check_fetched_types(list(id = 7L, date = "2001-01-01", rating = 2L), types, source),
               paste0("cannot read column 'id' of the database's (SELECT 1 AS id, '2001-01-01' ",
                      "AS date, 'A' AS rating) velmora_rows: the driver gives it as character ",
                      "in some rows and as integer in others"), fixed = TRUE)
})

test_that("dates stored as days or as text of a format read as the in-memory dates", {
  actions <- data.frame(id = c("1", "1", "2", "2", "3"),
                        date = as.Date(c("2001-02-10", "2003-11-30", "2000-12-31", "2002-01-05",
                                         "2001-07-01")),
                        rating = c("A", "B", "A", "D", "B"))
  expected <- estimate_transitions(rating_histories(actions, labels = db_labels))
  conn <- sqlite()
  on.exit(DBI::dbDisconnect(conn))
  DBI::dbWriteTable(conn, "days", actions)
  expect_type(DBI::dbGetQuery(conn, "SELECT date FROM days")$date, "double")
  expect_identical(estimate_transitions_streamed(rating_source_db(conn, "days", date_format = "days",
                                                                  fetch_rows = 2),
                                                 labels = db_labels),
                   expected)
  expect_error(estimate_transitions_streamed(rating_source_db(conn, "days"), labels = db_labels),
               paste("column 'date' of the database's `days` holds numbers, not dates: RSQLite",
                     "gives a Date that DBI::dbWriteTable() stored as its number of days since",
                     "1970-01-01; give `date_format = \"days\"` to read the numbers so"),
               fixed = TRUE)
  # A connection with extended types gives Dates, read without being told.
  typed <- DBI::dbConnect(RSQLite::SQLite(), ":memory:", extended_types = TRUE)
  on.exit(DBI::dbDisconnect(typed), add = TRUE)
  DBI::dbWriteTable(typed, "dates", actions)
  expect_identical(estimate_transitions_streamed(rating_source_db(typed, "dates"),
                                                 labels = db_labels),
                   expected)

  # Day-first text: MIN() and MAX() of the text would give another window.
  day_first <- transform(actions, date = format(date, "%d/%m/%Y"))
  DBI::dbWriteTable(conn, "day_first", day_first)
  for (method in c("duration", "cohort")) {
    expect_identical(
      estimate_transitions_streamed(rating_source_db(conn, "day_first", date_format = "%d/%m/%Y",
                                                   fetch_rows = 2),
                                    method, labels = db_labels),
      estimate_transitions(rating_histories(day_first, labels = db_labels,
                                            date_format = "%d/%m/%Y"), method),
      label = method)
  }
  expect_error(estimate_transitions_streamed(rating_source_db(conn, "day_first", date_format = "days"),
                                             labels = db_labels),
               "column 'date' of the database's `day_first` holds character, not numbers",
               fixed = TRUE)
  expect_error(rating_source_db(conn, "days", date_format = "julian"),
               "`date_format` must be one format of text dates such as \"%d/%m/%Y\", or \"days\"",
               fixed = TRUE)
})

test_that("same-day rows count in the order of the source on every road", {
  # Obligor 1 is rated B then D on one day, obligor 2 D then B: the last row
  # of each day counts, wherever the rows come from.
  actions <- data.frame(id = c("1", "1", "1", "2", "2", "2", "3"),
                        date = c("2001-01-01", "2002-03-01", "2002-03-01", "2001-01-01",
                                 "2002-03-01", "2002-03-01", "2001-06-01"),
                        rating = c("A", "B", "D", "A", "D", "B", "A"),
                        seq = 1:7)
  h <- rating_histories(actions, labels = db_labels)
  expect_identical(h$ratings[h$startPositions[2:3] - 1L], c(3L, 2L))
  expected <- estimate_transitions(h)
  file <- tempfile(fileext = ".csv")
  on.exit(unlink(file))
  data.table::fwrite(actions, file)
  expect_identical(estimate_transitions_streamed(rating_source_file(file), labels = db_labels),
                   expected)
  conn <- sqlite()
  on.exit(DBI::dbDisconnect(conn), add = TRUE)
  # stored in another order than the rows were made, and the same-day rows
  # in reverse
  DBI::dbWriteTable(conn, "actions", actions[c(7, 3, 2, 6, 5, 1, 4), ])
  for (fetch_rows in c(1, 2, 100)) {
    expect_identical(
      estimate_transitions_streamed(rating_source_db(conn, "actions", order_by = "seq",
                                                     fetch_rows = fetch_rows),
                                    labels = db_labels),
      expected, label = paste("fetches of", fetch_rows))
    # SQL gives same-day rows in no set order without `order_by`.
    expect_error(
      estimate_transitions_streamed(rating_source_db(conn, "actions", fetch_rows = fetch_rows),
                                    labels = db_labels),
      paste("obligor '1' has rows of one day (2002-03-01) with different ratings, which a",
            "database gives in no set order: give `order_by`"), fixed = TRUE,
      label = paste("fetches of", fetch_rows))
  }
  # Times after the days order the rows when `order_by` names the dates.
  timed <- transform(actions, date = paste(date, sprintf("%02d:00", seq)))
  DBI::dbWriteTable(conn, "timed", timed[c(7, 3, 2, 6, 5, 1, 4), ])
  expect_identical(estimate_transitions_streamed(rating_source_db(conn, "timed", order_by = "date"),
                                                 labels = db_labels),
                   estimate_transitions(rating_histories(timed, labels = db_labels)))
  # Same-day rows of one rating need no order.
  DBI::dbWriteTable(conn, "repeated", transform(actions, rating = c("A", "B", "B", "A", "D", "D", "A")))
  expect_s3_class(estimate_transitions_streamed(rating_source_db(conn, "repeated"),
                                                labels = db_labels), "transition_estimate")
})
