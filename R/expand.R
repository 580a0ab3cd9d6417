#' Expand an aggregated table of transitions
#'
#' Turns a table of counted transitions (how many obligors of a segment moved
#' from one rating to another in a period) into one row per transition, as
#' the counting engine's expansion entry writes them: each row of the table is
#' repeated as often as its count.
#'
#' The columns are checked before anything is expanded. The count must be a
#' whole number from 0 (a row counted 0 gives no row); a missing, negative,
#' fractional or infinite count is refused with the row it is in, as nothing
#' is truncated. Segment, period and ratings may be text, factors or numbers
#' and come back as text, whatever the session's defaults; none of them may be
#' missing. The number of rows of the result is the sum of the counts,
#' computed here; a table that would expand to more than `max_rows` rows is
#' refused with its size before any memory is taken for it.
#'
#' @param data a data frame (or anything [as.data.frame()] accepts) with one
#'   row per segment, period and pair of ratings.
#' @param segment,period names of the columns holding the segment (industry,
#'   region, portfolio) and the period of each row, or `NULL` for a table
#'   without them.
#' @param end_date the name of the column holding the last day of each row's
#'   period (`Date` or text, as for [rating_histories()]), or `NULL`.
#' @param from,to names of the columns holding the rating at the start and at
#'   the end of the period.
#' @param count the name of the column holding the number of transitions.
#' @param max_rows the largest number of rows the result may have; at most
#'   2,147,483,647, the engine's bound.
#' @return A data frame with one row per transition: the columns named
#'   `segment`, `period`, `end_date` (those not `NULL`), `from` and `to`, under
#'   the names they have in `data`, then `copies` (the count of the row the
#'   transition comes from) and `copy` (its position among them, from 1). Rows
#'   keep the order of `data`.
#' @seealso [estimate_aggregated()], [rating_histories()]
#' @examples
#' counts <- data.frame(industry = c("Energy", "Energy", "Retail"),
#'                      quarter = "2020Q1", end_date = as.Date("2020-03-31"),
#'                      from = c("A", "A", "B"), to = c("A", "B", "D"),
#'                      count = c(2, 1, 0))
#' expand_transition_counts(counts)
#' head(expand_transition_counts(industry_transitions))
#' @export
expand_transition_counts <- function(data, segment = "industry", period = "quarter",
                                     end_date = "end_date", from = "from", to = "to",
                                     count = "count", max_rows = 1e7) {
  table <- as_table(data)
  roles <- aggregated_columns(table, list(segment = segment, period = period,
                                          end_date = end_date, from = from, to = to,
                                          count = count))
  max_rows <- check_max_rows(max_rows)
  counts <- whole_counts(table[[count]], count)
  total <- sum(counts)
  if (total > max_rows) {
    stop(sprintf(paste("the table expands to %s rows, more than `max_rows` = %s; raise",
                       "`max_rows` to expand it"),
                 format(total, big.mark = ",", scientific = FALSE),
                 format(max_rows, big.mark = ",", scientific = FALSE)), call. = FALSE)
  }
  n <- nrow(table)
  text <- function(role) {
    if (is.null(roles[[role]])) return(character(n))
    aggregated_text(table[[roles[[role]]]], roles[[role]])
  }
  from_text <- text("from")
  to_text <- text("to")
  days <- if (is.null(end_date)) {
    rep(NA_real_, n)
  } else {
    as.numeric(day_numbers(table[[end_date]], end_date) - day_number_origin)
  }
  expanded <- engine_expand(text("segment"), text("period"), structure(days, class = "Date"),
                            paste(from_text, to_text, sep = "->"), from_text, to_text, counts,
                            total)
  columns <- list(expanded$industryName, expanded$Qtr_Year, expanded$endDate,
                  expanded$start_Rating, expanded$end_rating)
  columns <- columns[c(!is.null(segment), !is.null(period), !is.null(end_date), TRUE, TRUE)]
  names(columns) <- c(segment, period, end_date, from, to)
  columns$copies <- expanded$wght
  columns$copy <- expanded$Id + 1
  structure(columns, class = "data.frame", row.names = .set_row_names(length(columns$copy)))
}

# The names of the columns in each role, checked against the table; the
# roles that may be absent are NULL. The result's own columns cannot be
# given a role, as they would be written twice.
aggregated_columns <- function(table, roles, optional = c("segment", "period", "end_date")) {
  for (role in names(roles)) {
    column <- roles[[role]]
    if (is.null(column) && role %in% optional) next
    check_column(table, column, gsub("_", " ", role))
    if (column %in% c("copies", "copy")) {
      stop(sprintf("column '%s' cannot be the %s column: the result names its own column so",
                   column, gsub("_", " ", role)), call. = FALSE)
    }
  }
  given <- unlist(roles)
  if (anyDuplicated(given)) {
    twice <- given[duplicated(given)][1L]
    stop(sprintf("column '%s' is given for two roles", twice), call. = FALSE)
  }
  roles
}

check_max_rows <- function(max_rows) {
  if (!is.numeric(max_rows) || length(max_rows) != 1L || !is.finite(max_rows) ||
      max_rows < 0 || max_rows != round(max_rows) || max_rows > .Machine$integer.max) {
    stop("`max_rows` must be a whole number from 0 to 2147483647", call. = FALSE)
  }
  as.numeric(max_rows)
}

# Counts of transitions: whole numbers from 0. The engine would give a
# fractional count its whole part and a negative or missing one no rows;
# both would change the data without a word.
whole_counts <- function(values, column) {
  if (!is.numeric(values) || is.object(values)) {
    stop(sprintf("column '%s' must hold counts (numbers), not %s", column, class(values)[1L]),
         call. = FALSE)
  }
  bad <- which(is.na(values) | !is.finite(values) | values < 0 | values != round(values))
  if (length(bad)) {
    first_bad_row(column, bad[1L], sprintf(
      "has %s, which is not a count (a whole number from 0); nothing is truncated",
      format(values[bad[1L]])))
  }
  as.numeric(values)
}

# A segment, period or rating as text; a missing one has no place to be
# counted.
aggregated_text <- function(values, column) {
  if (!is.atomic(values) || is.null(values) || is.object(values) && !is.factor(values)) {
    stop(sprintf("column '%s' must hold text, a factor or numbers, not %s", column,
                 class(values)[1L]), call. = FALSE)
  }
  check_no_missing(values, column)
  if (is.factor(values)) levels(values)[values] else as.character(values)
}
