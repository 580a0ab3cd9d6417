# Dates of rating actions: from the forms they arrive in (Date, POSIXct, text)
# to the counting engine's integer day numbers.

# ISO-8601 text: the day alone, or (with `time = TRUE`) followed by a time,
# which is ignored.
iso_date_pattern <- function(time = FALSE) {
  paste0("^[0-9]{4}-[0-9]{2}-[0-9]{2}", if (time) "([T ].*)?", "$")
}

is_iso_text <- function(values, time = FALSE) grepl(iso_date_pattern(time), values)

# The calendar day of a POSIXct in the object's own time zone, not the
# session's.
posix_to_date <- function(values) {
  zone <- attr(values, "tzone")
  as.Date(values, tz = if (is.null(zone)) "" else zone[[1L]])
}

# Text forms whose reading is certain without being told: each `parse` turns
# the values that match `pattern` into Dates, NA for impossible days.
unambiguous_date_forms <- list(
  list(pattern = iso_date_pattern(time = TRUE),
       parse = function(values) as.Date(substr(values, 1L, 10L), format = "%Y-%m-%d")),
  list(pattern = "^[0-9]{1,2}-[A-Za-z]{3,9}-[0-9]{4}$",
       parse = function(values) {
         parts <- strsplit(values, "-", fixed = TRUE)
         field <- function(i) vapply(parts, `[[`, "", i)
         month <- english_month_number(field(2L))
         as.Date(sprintf("%s-%02d-%02d", field(3L), month, as.integer(field(1L))),
                 format = "%Y-%m-%d")
       }),
  list(pattern = "^[0-9]{8}$",
       parse = function(values) as.Date(values, format = "%Y%m%d"))
)

# Day and month in either order: 03/04/2005 is March or April.
ambiguous_date_form <- "^[0-9]{1,2}([/.-])[0-9]{1,2}\\1[0-9]{4}$"

# Month names in English whatever the session's locale; NA for others.
english_month_number <- function(names) {
  names <- tolower(names)
  number <- match(names, tolower(month.abb))
  by_name <- match(names, tolower(month.name))
  number[is.na(number)] <- by_name[is.na(number)]
  number
}

check_date_format <- function(date_format) {
  if (is.null(date_format)) return(NULL)
  if (!is.character(date_format) || length(date_format) != 1L || is.na(date_format) ||
      !grepl("%", date_format, fixed = TRUE)) {
    stop("`date_format` must be one format of dates such as \"%d/%m/%Y\"", call. = FALSE)
  }
  date_format
}

# Dates as the engine's integer day numbers. Text is parsed once per distinct
# value: rating logs repeat the same days many times over.
day_numbers <- function(values, column, date_format = NULL) {
  date_format <- check_date_format(date_format)
  check_no_missing(values, column)
  if (!is.null(date_format) && (inherits(values, "Date") || inherits(values, "POSIXct"))) {
    warning(sprintf(paste("`date_format` is not used: column '%s' holds dates, not text",
                          "(read_rating_actions() keeps them as text with",
                          "`dates_as_text = TRUE`)"), column), call. = FALSE)
  }
  days <- if (inherits(values, "Date")) {
    # Days held as whole numbers (integer, as fread's IDate) need no rounding.
    if (is.integer(values)) unclass(values) else floor(unclass(values))
  } else if (inherits(values, "POSIXct")) {
    unclass(posix_to_date(values))
  } else if (is.character(values) || is.factor(values)) {
    text_day_numbers(values, column, date_format)
  } else {
    stop(sprintf("column '%s' must hold dates (Date, POSIXct or text), not %s",
                 column, class(values)[1L]), call. = FALSE)
  }
  # The rows at fault are looked for only when needed; range() would copy.
  span <- c(min(days), max(days))
  if (span[1L] < unclass(earliest_date)) {
    first_bad_row(column, which(days < unclass(earliest_date))[1L], "has a date before 1900-01-01")
  }
  if (span[2L] > unclass(latest_date)) {
    stop(sprintf("column '%s' has a date after %s in row %d; later days cannot be counted",
                 column, format(latest_date), which(days > unclass(latest_date))[1L]),
         call. = FALSE)
  }
  as.integer(days) + day_number_origin
}

text_day_numbers <- function(values, column, date_format) {
  text <- distinct_values(values)
  distinct <- text$distinct
  position <- text$position
  parsed <- if (is.null(date_format)) {
    detect_and_parse_dates(distinct, position, text$present, column)
  } else {
    parse_dates_in_format(distinct, date_format)
  }
  days <- unclass(parsed)[position]
  if (anyNA(days)) {
    bad <- which(is.na(days))
    expected <- if (is.null(date_format)) {
      "a date in a form such as 2024-03-31, 31-Mar-2024 or 20240331 (other forms need `date_format`)"
    } else {
      sprintf("a date in the format \"%s\" of `date_format`", date_format)
    }
    bad_date(column, values[bad[1L]], bad[1L], paste("which is not", expected))
  }
  days
}

bad_date <- function(column, value, row, problem) {
  stop(sprintf("column '%s' has '%s' in row %d, %s", column, value, row, problem), call. = FALSE)
}

detect_and_parse_dates <- function(distinct, position, present, column) {
  # Unused levels of a factor do not count.
  ambiguous <- which(grepl(ambiguous_date_form, distinct) & present)
  if (length(ambiguous)) {
    value <- distinct[ambiguous[1L]]
    separator <- sub(ambiguous_date_form, "\\1", value)
    bad_date(column, value, match(ambiguous[1L], position),
             sprintf(paste("a form in which day and month come in either order; set `date_format` to",
                           "\"%%d%s%%m%s%%Y\" (day first) or \"%%m%s%%d%s%%Y\" (month first)"),
                     separator, separator, separator, separator))
  }
  parsed <- rep(as.Date(NA), length(distinct))
  for (form in unambiguous_date_forms) {
    matching <- grepl(form$pattern, distinct)
    if (any(matching)) parsed[matching] <- form$parse(distinct[matching])
  }
  parsed
}

# strptime reads month names in the session's language; English names are
# turned into month numbers first, so that they read the same everywhere.
parse_dates_in_format <- function(distinct, date_format) {
  if (grepl("%[bBh]", date_format)) {
    for (month in 12:1) {
      number <- sprintf("%02d", month)
      distinct <- gsub(month.name[month], number, distinct, ignore.case = TRUE)
      distinct <- gsub(month.abb[month], number, distinct, ignore.case = TRUE)
    }
    date_format <- gsub("%[bBh]", "%m", date_format)
  }
  as.Date(as.character(distinct), format = date_format)
}

# Serial day number of 1970-01-01 on the counting engine's scale.
day_number_origin <- 719529L

# The engine's year fractions rest on the Gregorian calendar from here on.
earliest_date <- as.Date("1900-01-01")

# Day numbers are the engine's integers; later days cannot be counted.
latest_date <- as.Date(.Machine$integer.max - day_number_origin, origin = "1970-01-01")
