#' Rating histories of obligors
#'
#' Validates a table of rating actions (one row per obligor, date and rating)
#' and prepares it for [estimate_transitions()]: the rows of each obligor are
#' grouped together, dates become day numbers and ratings become codes on the
#' rating scale.
#'
#' The rows need not be sorted. They are ordered by obligor and, within an
#' obligor, by date; rows of one obligor on the same day keep their input
#' order, and only the last of them is kept, since a rating that was replaced
#' on the day it was given was never in force.
#'
#' Dates may be of class `Date`, `POSIXct` (the calendar day in the object's
#' own time zone) or text. Text in the forms that cannot be misread is
#' recognised: ISO-8601 (`"2024-03-31"`, optionally followed by a time, which
#' is ignored), day, English month name and year (`"31-Mar-2024"`, in any
#' locale) and `"20240331"`. Other forms need `date_format`; day and month in
#' either order (`"03/04/2005"`) are refused without it. Ratings may be text, a factor or whole-number codes;
#' a code `r` stands for `labels[r]`.
#'
#' @param data a data frame, or anything [as.data.frame()] accepts, with one
#'   row per rating action.
#' @param id,date,rating names of the columns holding the obligor identifier,
#'   the date of the action and the rating assigned.
#' @param labels the rating scale, best rating first and default last. By
#'   default the levels of a factor rating column, the sorted unique values of
#'   a text column, or `"1"` up to the largest code of a numeric column
#'   (leaving out the `withdrawn` labels in each case).
#' @param withdrawn labels of the rating column, such as `"NR"` or `"WR"`, that
#'   mean the rating was withdrawn; they are not part of the scale. All of them
#'   stand for one withdrawn state, named after the first. How the estimate
#'   treats a withdrawal is chosen by the `withdrawn_as` argument of
#'   [estimate_transitions()]. Needs a text or factor rating column.
#' @param date_format the format of text dates for [strptime()], such as
#'   `"%d/%m/%Y"` or `"%m/%d/%Y %H:%M"` (a time is ignored); month names
#'   (`%b`, `%B`) are read in English. By default the form is recognised, see
#'   Details.
#' @return An object of class `"rating_histories"`: a list with the columns
#'   `dates` (integer day numbers on which 1970-01-01 is day 719529),
#'   `ratings` (integer codes 1 to K, and K + 1 for a withdrawn rating) and
#'   `startPositions` (the first row of each obligor, followed by one past the
#'   last row), the rating `labels`, the `withdrawn` labels (empty without
#'   them), the `not_rated` code (K + 1, or K + 2 with withdrawn labels), the
#'   obligor `ids` in the order of their rows, the date `range`, and the number
#'   of same-day rows that were `superseded`.
#' @seealso [estimate_transitions()]
#' @examples
#' actions <- data.frame(
#'   firm = c("B", "A", "A", "B"),
#'   when = c("2021-06-30", "2020-01-01", "2022-03-15", "2020-01-01"),
#'   grade = c("BB", "A", "BBB", "BBB")
#' )
#' h <- rating_histories(actions, id = "firm", date = "when", rating = "grade",
#'                       labels = c("A", "BBB", "BB", "D"))
#' h
#' h$startPositions
#' @export
rating_histories <- function(data, id = "id", date = "date", rating = "rating",
                             labels = NULL, withdrawn = NULL, date_format = NULL) {
  data <- as_table(data)
  columns <- list(id = id, date = date, rating = rating)
  for (role in names(columns)) check_column(data, columns[[role]], role)

  ids <- data[[id]]
  check_ids(ids, id)
  days <- day_numbers(data[[date]], date, date_format)
  withdrawn <- check_withdrawn(withdrawn, data[[rating]], rating, labels)
  scale <- rating_codes(data[[rating]], rating, labels, withdrawn)

  rows <- order(ids, days, method = "radix")
  ids <- ids[rows]
  days <- days[rows]
  codes <- scale$codes[rows]

  kept <- last_of_each_day(ids, days)
  histories <- group_rows(ids[kept], days[kept], codes[kept])
  histories$labels <- scale$labels
  histories$withdrawn <- withdrawn
  histories$not_rated <- length(scale$labels) + 1L + (length(withdrawn) > 0L)
  histories$superseded <- sum(!kept)
  class(histories) <- "rating_histories"
  histories
}

as_table <- function(data) {
  table <- tryCatch(as.data.frame(data, stringsAsFactors = FALSE),
                    error = function(e) NULL)
  if (is.null(table)) stop("`data` must be a data frame or convertible to one", call. = FALSE)
  if (nrow(table) == 0L) stop("`data` has no rows", call. = FALSE)
  table
}

check_column <- function(data, column, role) {
  check_column_name(column, role)
  if (!column %in% names(data)) {
    stop(sprintf("column '%s' (the %s column) is not in the data", column, role),
         call. = FALSE)
  }
}

check_no_missing <- function(values, column) {
  missing <- which(is.na(values))
  if (length(missing)) {
    stop(sprintf("column '%s' has a missing value in row %d", column, missing[1L]),
         call. = FALSE)
  }
}

check_ids <- function(ids, column) {
  if (!is.atomic(ids) || is.null(ids)) {
    stop(sprintf("column '%s' must hold identifiers (text or numbers), not %s",
                 column, class(ids)[1L]), call. = FALSE)
  }
  check_no_missing(ids, column)
}

first_bad_row <- function(column, row, problem) {
  stop(sprintf("column '%s' %s in row %d", column, problem, row), call. = FALSE)
}

check_withdrawn <- function(withdrawn, values, column, labels) {
  if (is.null(withdrawn)) return(character(0))
  if (!is.character(withdrawn) || !length(withdrawn) || anyNA(withdrawn)) {
    stop("`withdrawn` must name the labels of withdrawn ratings, such as \"NR\"", call. = FALSE)
  }
  if (!is.character(values) && !is.factor(values)) {
    stop(sprintf("withdrawn ratings need a text or factor rating column; column '%s' holds %s",
                 column, class(values)[1L]), call. = FALSE)
  }
  both <- intersect(withdrawn, labels)
  if (length(both)) {
    stop(sprintf("'%s' is both a rating of the scale and a withdrawn label", both[1L]),
         call. = FALSE)
  }
  unique(withdrawn)
}

# Withdrawn labels all get the code after the scale.
rating_codes <- function(values, column, labels, withdrawn = character(0)) {
  check_no_missing(values, column)
  if (is.numeric(values)) return(codes_from_numbers(values, column, labels))
  if (!is.character(values) && !is.factor(values)) {
    stop(sprintf("column '%s' must hold text, a factor or whole-number codes, not %s",
                 column, class(values)[1L]), call. = FALSE)
  }
  if (is.null(labels)) {
    labels <- if (is.factor(values)) levels(values) else sort(unique(values), method = "radix")
    labels <- setdiff(labels, withdrawn)
  }
  labels <- check_labels(labels)
  scale <- c(labels, withdrawn)
  codes <- if (is.factor(values)) match(levels(values), scale)[values] else match(values, scale)
  codes <- pmin(codes, length(labels) + 1L)
  unknown <- which(is.na(codes))
  if (length(unknown)) {
    first_bad_row(column, unknown[1L],
                  sprintf("has '%s', which is not one of the labels", values[unknown[1L]]))
  }
  list(codes = codes, labels = labels)
}

codes_from_numbers <- function(values, column, labels) {
  fractional <- which(values != round(values) | values < 1)
  if (length(fractional)) {
    first_bad_row(column, fractional[1L],
                  sprintf("has %s, which is not a rating code (a whole number from 1)",
                          format(values[fractional[1L]])))
  }
  labels <- check_labels(if (is.null(labels)) as.character(seq_len(max(values))) else labels)
  beyond <- which(values > length(labels))
  if (length(beyond)) {
    first_bad_row(column, beyond[1L],
                  sprintf("has code %s, but the scale has only %d labels",
                          format(values[beyond[1L]]), length(labels)))
  }
  list(codes = as.integer(values), labels = labels)
}

check_labels <- function(labels) {
  labels <- as.character(labels)
  if (length(labels) < 2L || anyNA(labels) || anyDuplicated(labels)) {
    stop("`labels` must name at least two ratings, each once and none missing",
         call. = FALSE)
  }
  labels
}

# Rows arrive ordered by obligor and day; a row is kept unless the next row
# belongs to the same obligor and day.
last_of_each_day <- function(ids, days) {
  n <- length(ids)
  replaced <- c(ids[-1L] == ids[-n] & days[-1L] == days[-n], FALSE)
  !replaced
}

group_rows <- function(ids, days, codes) {
  n <- length(ids)
  first <- which(c(TRUE, ids[-1L] != ids[-n]))
  list(
    dates = days,
    ratings = codes,
    startPositions = c(first, n + 1L),
    ids = ids[first],
    range = as.Date(range(days) - day_number_origin, origin = "1970-01-01")
  )
}

#' @rdname rating_histories
#' @param x rating histories, for `print()`.
#' @param ... not used.
#' @exportS3Method print rating_histories
print.rating_histories <- function(x, ...) {
  cat(sprintf("Rating histories: %d obligors, %d records, %s to %s\n",
              length(x$ids), length(x$dates), x$range[1L], x$range[2L]))
  cat("Rating scale:", paste(x$labels, collapse = ", "), "\n")
  if (length(x$withdrawn)) cat("Withdrawn:", paste(x$withdrawn, collapse = ", "), "\n")
  if (x$superseded > 0L) {
    cat(sprintf("Left out: %d row%s replaced later on the same day\n",
                x$superseded, if (x$superseded == 1L) "" else "s"))
  }
  invisible(x)
}
