#' A database table or query of rating actions, read in blocks
#'
#' Describes rating actions held in a database behind a DBI connection, for
#' [estimate_transitions_streamed()]: a table, or the rows of a query. The
#' rows are fetched in one query ordered by obligor (and `order_by`), `fetch_rows`
#' rows at a time, so that memory stays bounded whatever the size of the
#' table; the first pass that finds the window and the rating scale, when
#' they are not given, is two aggregate queries (`MIN`, `MAX` and
#' `DISTINCT`).
#'
#' Any DBI backend whose driver can fetch a result in parts (`DBI::dbFetch()`
#' with `n`) will do; it was tested on SQLite through RSQLite. Dates must come
#' back as `Date` values, ISO-8601 text, which orders them as their calendar
#' does, text in the form of `date_format`, or numbers of days with
#' `date_format = "days"` (see "Dates"; text in other forms is ordered as
#' text: when the window
#' found by `MIN` and `MAX` is not that of the days counted, the estimate
#' stops and says so); ratings as text or whole-number codes. The estimate
#' equals the in-memory one to the last bit under any collation that tells
#' the identifiers apart; one that takes `"a"` and `"A"` for the same (the
#' default of several servers) mixes their rows, and an obligor found in two
#' blocks stops the estimate, which names a query that compares the ids'
#' bytes instead. A warning of the driver while it fetches the rows is an
#' error, since it tells of values changed on the way (RSQLite turns the text
#' of a column that also holds integers into numbers, and warns). Kept
#' per-obligor totals come in the database's order of
#' the obligors. Rows of one
#' obligor on the same day are taken in the order of the source, and the
#' last one counts, as on the other roads (see [rating_histories()]): here
#' the order of `order_by`. SQL gives rows in no set order without it, so
#' same-day rows of one obligor with different ratings then stop the
#' estimate; a sequence number breaks such ties, and so does the date column
#' itself when its values hold times (`order_by = "date"`).
#'
#' @section Dates:
#' What a driver gives for a date column differs by backend. SQLite has no
#' type of dates: a `Date` column written by [DBI::dbWriteTable()] is stored
#' as its number of days since 1970-01-01, and RSQLite gives back that number
#' (a `Date` only on a connection made with `extended_types = TRUE`, from a
#' column declared `DATE`); give `date_format = "days"` to read such numbers
#' as days. DuckDB (duckdb) and PostgreSQL (RPostgres) store a `Date` column
#' as `DATE` and give back `Date` values, read as they come. A column of
#' numbers is never taken for days unless `date_format = "days"` says so,
#' since numbers such as 20240331 or a spreadsheet's serial days would be
#' misread; without it such a column is refused.
#'
#' @param conn a connection made by [DBI::dbConnect()]; or a function of no
#'   arguments that makes a new one each time it is called, which a source
#'   read by futures needs, since a connection belongs to the process that
#'   opened it. The function travels to the futures with its own environment:
#'   write the values it needs into it (a path, a host), as in
#'   `function() DBI::dbConnect(RSQLite::SQLite(), "ratings.sqlite")`.
#' @param table the name of a table (text, or made by [DBI::Id()] for a table
#'   in a schema); or give `query`.
#' @param query the text of a `SELECT` query whose rows are the rating
#'   actions.
#' @param id,date,rating the names of the columns, as in [rating_histories()].
#' @param order_by names of further columns that order the rows of one
#'   obligor, and so of one day, such as a sequence number.
#' @param fetch_rows how many rows are fetched at a time.
#' @param parts into how many ranges of ids the rows are split, each read by a
#'   query of its own (and, with `workers = "future"`, by a future of its
#'   own); the bounds are the ids at the quantiles of the distinct ids, found
#'   with `LIMIT` and `OFFSET` queries, which SQLite, PostgreSQL, MySQL and
#'   DuckDB take. Or give `breaks`.
#' @param breaks ids, in increasing order of the database's ordering of the
#'   id column, at which a new range starts: `length(breaks) + 1` parts. The
#'   ranges are compared by the database, so each row is in one of them; that
#'   the parts' rows add up to the table's is checked once they are counted.
#' @param date_format the format of text dates, as in [rating_histories()]
#'   (the window is then found from the distinct dates, which `MIN` and `MAX`
#'   would compare as text); or `"days"` for a column of numbers of days
#'   since 1970-01-01, see "Dates".
#' @return An object of class `"rating_source"`; of several parts, also of
#'   class `"rating_source_parts"`.
#' @seealso [estimate_transitions_streamed()], [rating_source_file()]
#' @examples
#' if (requireNamespace("RSQLite", quietly = TRUE)) {
#'   conn <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
#'   # a sequence number orders the rows of one obligor and day
#'   actions <- transform(rating_actions, date = as.character(date),
#'                        rating = as.character(rating), seq = seq_along(id))
#'   DBI::dbWriteTable(conn, "actions", actions)
#'   source <- rating_source_db(conn, "actions", order_by = "seq")
#'   fit <- estimate_transitions_streamed(source, labels = levels(rating_actions$rating))
#'   print(fit, digits = 1)
#'   DBI::dbDisconnect(conn)
#'
#'   # the same book in three ranges of ids, each opened on its own connection
#'   path <- tempfile(fileext = ".sqlite")
#'   conn <- DBI::dbConnect(RSQLite::SQLite(), path)
#'   DBI::dbWriteTable(conn, "actions", actions)
#'   DBI::dbDisconnect(conn)
#'   connect <- local({
#'     path <- path
#'     function() DBI::dbConnect(RSQLite::SQLite(), path)
#'   })
#'   ranges <- rating_source_db(connect, "actions", order_by = "seq", parts = 3)
#'   ranges
#'   by_ranges <- estimate_transitions_streamed(ranges, labels = levels(rating_actions$rating))
#'   identical(by_ranges$probabilities, fit$probabilities)
#'   unlink(path)
#' }
#' @export
rating_source_db <- function(conn, table = NULL, query = NULL, id = "id", date = "date",
                             rating = "rating", order_by = NULL, fetch_rows = 1e5,
                             parts = 1, breaks = NULL, date_format = NULL) {
  if (!requireNamespace("DBI", quietly = TRUE)) {
    stop("rating_source_db() needs the DBI package", call. = FALSE)
  }
  connect <- NULL
  if (is.function(conn)) {
    connect <- conn
    conn <- open_connection(connect)
    on.exit(DBI::dbDisconnect(conn))
  } else if (!inherits(conn, "DBIConnection")) {
    stop("`conn` must be a database connection made by DBI::dbConnect(), ",
         "or a function that makes one", call. = FALSE)
  }
  if (is.null(table) == is.null(query)) {
    stop("give either `table` or `query`", call. = FALSE)
  }
  if (!is.null(query) && (!is.character(query) || length(query) != 1L || is.na(query))) {
    stop("`query` must be the text of one query", call. = FALSE)
  }
  for (role in c("id", "date", "rating")) check_column_name(get(role), role)
  if (!is.null(order_by) && (!is.character(order_by) || anyNA(order_by))) {
    stop("`order_by` must name columns", call. = FALSE)
  }
  if (!is.numeric(fetch_rows) || length(fetch_rows) != 1L || !is.finite(fetch_rows) ||
      fetch_rows < 1) {
    stop("`fetch_rows` must be a number of rows, at least 1", call. = FALSE)
  }
  if (!is.null(breaks) && !missing(parts)) {
    stop("give `parts` or `breaks`, not both: `breaks` makes length(breaks) + 1 parts",
         call. = FALSE)
  }
  if (!is.numeric(parts) || length(parts) != 1L || !is.finite(parts) || parts < 1 ||
      parts != round(parts)) {
    stop("`parts` must be a whole number of id ranges, at least 1", call. = FALSE)
  }
  from <- if (is.null(query)) {
    as.character(DBI::dbQuoteIdentifier(conn, if (inherits(table, "Id")) table else as.character(table)))
  } else {
    paste0("(", query, ") velmora_rows")
  }
  dates <- check_db_date_format(date_format)
  quote <- function(columns) {
    if (!length(columns)) return(character(0))
    as.character(DBI::dbQuoteIdentifier(conn, columns))
  }
  whole <- structure(list(conn = if (is.null(connect)) conn, connect = connect, from = from,
                          id = id, date = date, rating = rating, order_by = order_by,
                          quoted = list(columns = quote(c(id, date, rating)),
                                        order_by = quote(order_by)),
                          fetch_rows = as.integer(min(fetch_rows, 1e9)), where = NULL,
                          date_format = dates$date_format, days = dates$days,
                          grouped = FALSE),
                     class = c("rating_source_db", "rating_source"))
  if (is.null(breaks) && parts == 1) return(whole)
  breaks <- if (is.null(breaks)) id_quantiles(conn, whole, parts) else check_breaks(breaks)
  if (!length(breaks)) return(whole)
  id_ranges(whole, breaks, conn)
}

#' @exportS3Method portable_source rating_source_db
#' @noRd
portable_source.rating_source_db <- function(source) {
  if (is.null(source$connect)) {
    stop(paste("a database source read by futures needs `conn` to be a function that opens a",
               "connection, such as function() DBI::dbConnect(RSQLite::SQLite(), \"ratings.sqlite\"):",
               "a connection belongs to the process that opened it and cannot be used by",
               "another"), call. = FALSE)
  }
  invisible(source)
}

#' @exportS3Method open_rows rating_source_db
#' @noRd
open_rows.rating_source_db <- function(source) {
  columns <- source$quoted$columns
  sql <- sprintf("SELECT %s AS velmora_id, %s AS velmora_date, %s AS velmora_rating FROM %s ORDER BY %s",
                 columns[1L], columns[2L], columns[3L], rows_from(source),
                 paste(c(columns[1L], source$quoted$order_by), collapse = ", "))
  connection <- source_connection(source)
  result <- tryCatch(DBI::dbSendQuery(connection$conn, sql), error = function(e) {
    connection$close()
    stop(conditionMessage(e), call. = FALSE)
  })
  cleared <- FALSE
  clear <- function() if (!cleared) {
    cleared <<- TRUE
    on.exit(connection$close())
    DBI::dbClearResult(result)
  }
  types <- NULL
  last_rows <- NULL
  next_rows <- function() {
    if (DBI::dbHasCompleted(result)) return(NULL)
    rows <- fetch_strictly(source, function() DBI::dbFetch(result, n = source$fetch_rows))
    if (!nrow(rows)) return(NULL)
    names(rows) <- c("id", "date", "rating")
    types <<- check_fetched_types(rows, types, source)
    rows$date <- db_dates(rows$date, source)
    if (is.null(source$order_by)) last_rows <<- check_same_day_order(rows, last_rows, source)
    as.list(rows)
  }
  list(next_rows = next_rows, close = clear)
}

#' @exportS3Method source_overview rating_source_db
#' @noRd
source_overview.rating_source_db <- function(source) {
  connection <- source_connection(source)
  on.exit(connection$close())
  conn <- connection$conn
  columns <- source$quoted$columns[2:3]
  range <- fetch_strictly(source, function() DBI::dbGetQuery(
    conn, sprintf("SELECT MIN(%s) AS first, MAX(%s) AS last FROM %s", columns[1L],
                  columns[1L], rows_from(source))))
  if (is.na(range$first[1L])) return(NULL)
  range <- c(range_dates(range$first[1L], source, conn), range_dates(range$last[1L], source, conn))
  if (!is.null(source$date_format)) {
    # MIN() and MAX() compare text as text, not as the days of a format:
    # the distinct dates are fewer than the rows, and read in full.
    dates <- fetch_strictly(source, function() DBI::dbGetQuery(
      conn, sprintf("SELECT DISTINCT %s AS first FROM %s", columns[1L], rows_from(source))))
    days <- day_numbers(db_dates(dates$first, source), source$date, source$date_format)
    range <- c(dates$first[which.min(days)], dates$first[which.max(days)])
  }
  ratings <- fetch_strictly(source, function() DBI::dbGetQuery(
    conn, sprintf("SELECT DISTINCT %s AS rating FROM %s", columns[2L], rows_from(source))))$rating
  days <- day_numbers(range, source$date, source$date_format)
  if (days[1L] > days[2L]) {
    dates_out_of_order(source, sprintf("come with %s as the earliest and %s as the latest",
                                       range[1L], range[2L]))
  }
  overview_of(days, ratings, source)
}

#' @exportS3Method source_description rating_source_db
#' @noRd
source_description.rating_source_db <- function(source) {
  if (is.null(source$range)) return(sprintf("the database's %s", source$from))
  sprintf("the database's %s, ids %s", source$from, source$range)
}
