#' A database table or query of rating actions, read in blocks
#'
#' Describes rating actions held in a database behind a DBI connection, for
#' [estimate_transitions_streamed()]: a table, or the rows of a query. The
#' rows are fetched in one query ordered by obligor and date, `fetch_rows`
#' rows at a time, so that memory stays bounded whatever the size of the
#' table; the first pass that finds the window and the rating scale, when
#' they are not given, is two aggregate queries (`MIN`, `MAX` and
#' `DISTINCT`).
#'
#' Any DBI backend whose driver can fetch a result in parts (`DBI::dbFetch()`
#' with `n`) will do; it was tested on SQLite through RSQLite. Dates must come
#' back as `Date` values or ISO-8601 text, which orders them as their
#' calendar does (text in other forms is ordered as text: when the window
#' found by `MIN` and `MAX` is not that of the days counted, the estimate
#' stops and says so); ratings as text or whole-number codes. The estimate
#' equals the in-memory one to the last bit under any collation that tells
#' the identifiers apart; one that takes `"a"` and `"A"` for the same (the
#' default of several servers) mixes their rows, and an obligor found in two
#' blocks stops the estimate, which names a query that compares the ids'
#' bytes instead. Kept per-obligor totals come in the database's order of
#' the obligors. Rows of one
#' obligor on the same day are kept in the order of `order_by` (the last
#' one counts), which should therefore break such ties.
#'
#' @param conn a connection made by [DBI::dbConnect()].
#' @param table the name of a table (text, or made by [DBI::Id()] for a table
#'   in a schema); or give `query`.
#' @param query the text of a `SELECT` query whose rows are the rating
#'   actions.
#' @param id,date,rating the names of the columns, as in [rating_histories()].
#' @param order_by names of further columns that order the rows of one
#'   obligor and day, such as a sequence number.
#' @param fetch_rows how many rows are fetched at a time.
#' @return An object of class `"rating_source"`.
#' @seealso [estimate_transitions_streamed()], [rating_source_file()]
#' @examples
#' if (requireNamespace("RSQLite", quietly = TRUE)) {
#'   conn <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
#'   actions <- transform(rating_actions, date = as.character(date),
#'                        rating = as.character(rating))
#'   DBI::dbWriteTable(conn, "actions", actions)
#'   source <- rating_source_db(conn, "actions")
#'   fit <- estimate_transitions_streamed(source, labels = levels(rating_actions$rating))
#'   print(fit, digits = 1)
#'   DBI::dbDisconnect(conn)
#' }
#' @export
rating_source_db <- function(conn, table = NULL, query = NULL, id = "id", date = "date",
                             rating = "rating", order_by = NULL, fetch_rows = 1e5) {
  if (!requireNamespace("DBI", quietly = TRUE)) {
    stop("rating_source_db() needs the DBI package", call. = FALSE)
  }
  if (!inherits(conn, "DBIConnection")) {
    stop("`conn` must be a database connection made by DBI::dbConnect()", call. = FALSE)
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
  from <- if (is.null(query)) {
    as.character(DBI::dbQuoteIdentifier(conn, if (inherits(table, "Id")) table else as.character(table)))
  } else {
    paste0("(", query, ") velmora_rows")
  }
  structure(list(conn = conn, from = from, id = id, date = date, rating = rating,
                 order_by = order_by, fetch_rows = as.integer(min(fetch_rows, 1e9)),
                 grouped = FALSE),
            class = c("rating_source_db", "rating_source"))
}

quoted <- function(source, columns) {
  if (!length(columns)) return(character(0))
  as.character(DBI::dbQuoteIdentifier(source$conn, columns))
}

#' @exportS3Method open_rows rating_source_db
#' @noRd
open_rows.rating_source_db <- function(source) {
  columns <- quoted(source, c(source$id, source$date, source$rating))
  sql <- sprintf("SELECT %s AS velmora_id, %s AS velmora_date, %s AS velmora_rating FROM %s ORDER BY %s",
                 columns[1L], columns[2L], columns[3L], source$from,
                 paste(c(columns[1L], columns[2L], quoted(source, source$order_by)),
                       collapse = ", "))
  result <- as_user_error(DBI::dbSendQuery(source$conn, sql))
  cleared <- FALSE
  clear <- function() if (!cleared) {
    DBI::dbClearResult(result)
    cleared <<- TRUE
  }
  next_rows <- function() {
    if (DBI::dbHasCompleted(result)) return(NULL)
    rows <- as_user_error(DBI::dbFetch(result, n = source$fetch_rows))
    if (!nrow(rows)) return(NULL)
    names(rows) <- c("id", "date", "rating")
    as.list(rows)
  }
  list(next_rows = next_rows, close = clear)
}

#' @exportS3Method source_overview rating_source_db
#' @noRd
source_overview.rating_source_db <- function(source) {
  columns <- quoted(source, c(source$date, source$rating))
  range <- as_user_error(DBI::dbGetQuery(
    source$conn, sprintf("SELECT MIN(%s) AS first, MAX(%s) AS last FROM %s", columns[1L],
                         columns[1L], source$from)))
  if (is.na(range$first[1L])) no_rating_actions(source)
  ratings <- as_user_error(DBI::dbGetQuery(
    source$conn, sprintf("SELECT DISTINCT %s AS rating FROM %s", columns[2L], source$from)))$rating
  days <- day_numbers(c(range$first[1L], range$last[1L]), source$date)
  if (days[1L] > days[2L]) {
    dates_out_of_order(source, sprintf("come with %s as the earliest and %s as the latest",
                                       range$first[1L], range$last[1L]))
  }
  overview_of(days, ratings, source)
}

#' @exportS3Method source_description rating_source_db
#' @noRd
source_description.rating_source_db <- function(source) {
  sprintf("the database's %s", source$from)
}
