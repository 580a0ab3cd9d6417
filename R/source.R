# Sources of rating actions that are read in blocks: a delimited file
# (R/source-file.R) or a database (R/source-db.R). A source is an object of
# class "rating_source" with the methods below; the streamed estimate
# (R/stream.R) sees sources only through them.

# A reader gives the next rows (a list of the columns id, date and rating,
# as the source holds them) until it gives NULL, and closes.
open_rows <- function(source) UseMethod("open_rows")

# The first pass: the date range and the distinct ratings; NULL for a source
# without rows.
source_overview <- function(source) UseMethod("source_overview")

# Where the rows come from, in the user's words.
source_description <- function(source) UseMethod("source_description")

# The parts a source is read and counted in, each a source of one part
# read on its own; a source of one part is its own part.
source_parts <- function(source) UseMethod("source_parts")

#' @exportS3Method source_parts rating_source
#' @noRd
source_parts.rating_source <- function(source) list(source)

# The source as it can be read in another process, or an error saying why
# it cannot (a database connection belongs to the process that opened it).
portable_source <- function(source) UseMethod("portable_source")

#' @exportS3Method portable_source rating_source
#' @noRd
portable_source.rating_source <- function(source) invisible(source)

# Stops when an obligor is found in two parts, given the first and last id
# read from each part (NA for a part without rows) and the rows read from it.
check_one_part_each <- function(source, first_ids, last_ids, rows) {
  UseMethod("check_one_part_each")
}

#' @exportS3Method check_one_part_each rating_source
#' @noRd
check_one_part_each.rating_source <- function(source, first_ids, last_ids, rows) invisible()

#' @rdname rating_source_file
#' @param x a source, for `print()`.
#' @param ... not used.
#' @exportS3Method print rating_source
print.rating_source <- function(x, ...) {
  cat(sprintf("Rating actions from %s: obligor '%s', date '%s', rating '%s'\n",
              source_description(x), x$id, x$date, x$rating))
  invisible(x)
}


overview_of <- function(days, ratings, source) {
  check_no_missing(ratings, source$rating)
  list(range = as.Date(days - day_number_origin, origin = "1970-01-01"),
       ratings = if (is.numeric(ratings)) ratings else sort(ratings, method = "radix"))
}

no_rating_actions <- function(source) {
  stop(sprintf("%s holds no rating actions", source_description(source)), call. = FALSE)
}

dates_out_of_order <- function(source, found) {
  stop(sprintf(paste("the dates of column '%s' %s: a database orders text dates as text, right",
                     "only for ISO days such as 2024-03-31; store the dates as dates or ISO",
                     "days, or give `start` and `end`"), source$date, found), call. = FALSE)
}

# "... in row n ..." of a block, as the row of the source.
at_source_row <- function(message, first_row) {
  at <- regexpr(" in row [0-9]+", message)
  if (at < 0L) return(message)
  found <- regmatches(message, at)
  row <- as.numeric(sub(" in row ", "", found, fixed = TRUE)) + first_row - 1
  regmatches(message, at) <- paste0(" in row ", format(row, scientific = FALSE))
  message
}
