# The engine's calendar: the observation window and the cohort method's
# snapshot dates.

observation_window <- function(histories, start, end) {
  start <- if (is.null(start)) histories$range[1L] else as_window_date(start, "start")
  end <- if (is.null(end)) histories$range[2L] else as_window_date(end, "end")
  if (end < start) {
    stop(sprintf("the window ends (%s) before it starts (%s)", end, start), call. = FALSE)
  }
  warn_window_beyond_data(start, end, histories)
  list(start = start, end = end)
}

as_window_date <- function(value, name) {
  if (inherits(value, "POSIXct")) value <- posix_to_date(value)
  if (is.character(value) && length(value) == 1L && is_iso_text(value)) {
    value <- as.Date(value, format = "%Y-%m-%d")
  }
  if (!inherits(value, "Date") || length(value) != 1L || is.na(value)) {
    stop(sprintf("`%s` must be one date (a Date or ISO-8601 text such as \"2020-12-31\")",
                 name), call. = FALSE)
  }
  if (value < earliest_date) stop(sprintf("`%s` must not be before 1900-01-01", name), call. = FALSE)
  if (value > latest_date) {
    stop(sprintf("`%s` must not be after %s", name, format(latest_date)), call. = FALSE)
  }
  as.Date(floor(unclass(value)), origin = "1970-01-01")
}

# Past the last action every obligor's last rating is carried forward, which
# adds exposure that nothing was observed in; before the first action the
# window holds nothing at all. A window that ends a little after the last
# action is the rule, not a mistake (a sample's observation ends some time
# after its last action), so a reach is reported only when it is longer than
# a year and than any spell without actions inside the data. A streamed
# source given its whole window is never read for its range, and its first
# pass gives the range without the dates: then there is nothing to compare,
# or only the year.
warn_window_beyond_data <- function(start, end, histories) {
  range <- histories$range
  if (is.null(range)) return(invisible())
  before <- as.numeric(range[1L] - start)
  after <- as.numeric(end - range[2L])
  if (max(before, after) <= 0) return(invisible())
  quiet <- if (length(histories$dates)) longest_spell_without_actions(histories$dates)
  allowed <- max(quiet, days_in_a_year)
  beyond <- c(
    if (before > allowed) sprintf("starts on %s, %s before the first rating action (%s)",
                                start, day_count(before), range[1L]),
    if (after > allowed) sprintf(paste("ends on %s, %s after the last rating action (%s), so every",
                                     "obligor's last rating is carried forward to the end"),
                               end, day_count(after), range[2L])
  )
  if (length(beyond)) {
    warning(sprintf("the window %s%s", paste(beyond, collapse = ", and "),
                    if (is.null(quiet)) ""
                    else sprintf("; the longest spell without any rating action in the data is %s",
                                 day_count(quiet))), call. = FALSE)
  }
}

days_in_a_year <- 366

longest_spell_without_actions <- function(days) {
  first <- min(days)
  span <- as.double(max(days)) - first + 1
  # A table of the days costs less than sorting them, unless the dates span
  # far more days than there are records.
  active <- if (span <= max(2^16, 4 * length(days))) {
    which(tabulate(days - first + 1L, span) > 0L)
  } else {
    sort(unique(days))
  }
  if (length(active) < 2L) 0 else max(diff(active))
}

day_count <- function(days) sprintf("%s day%s", format(days, big.mark = ","), if (days == 1) "" else "s")

# Snapshots step back from the window's end by whole calendar months; a day
# that a shorter month lacks becomes that month's last day, and a window that
# ends on a month end has month ends throughout.
snapshot_dates <- function(window, per_year) {
  step <- 12L %/% per_year
  end <- as.POSIXlt(window$end)
  start <- as.POSIXlt(window$start)
  end_month <- (end$year + 1900L) * 12L + end$mon
  months_back <- seq.int(0L, end_month - ((start$year + 1900L) * 12L + start$mon), by = step)
  month <- end_month - months_back
  year <- month %/% 12L
  month <- month %% 12L + 1L
  last_day <- days_in_month(year, month)
  day <- if (end$mday == days_in_month(end$year + 1900L, end$mon + 1L)) {
    last_day
  } else {
    pmin(end$mday, last_day)
  }
  dates <- as.Date(days_from_civil(year, month, day), origin = "1970-01-01")
  dates <- rev(dates[dates >= window$start])
  if (length(dates) < 2L) {
    stop(sprintf(paste("the window from %s to %s holds fewer than two snapshot dates",
                       "at %d per year; widen it or take more snapshots per year"),
                 window$start, window$end, per_year), call. = FALSE)
  }
  dates
}

# By arithmetic, not by parsing text: years past 9999 have no four-digit
# form, and a window may end in December 9999 or later.
days_in_month <- function(year, month) {
  leap <- (year %% 4 == 0 & year %% 100 != 0) | year %% 400 == 0
  c(31L, 28L, 31L, 30L, 31L, 30L, 31L, 31L, 30L, 31L, 30L, 31L)[month] + (month == 2L & leap)
}

# Days since 1970-01-01 of a calendar day, in the proleptic Gregorian
# calendar, counting from 1 March so that a leap day ends its year.
days_from_civil <- function(year, month, day) {
  year <- year - (month <= 2L)
  era <- year %/% 400
  year_of_era <- year - era * 400
  day_of_year <- (153 * ((month + 9L) %% 12L) + 2) %/% 5 + day - 1
  era * 146097 + year_of_era * 365 + year_of_era %/% 4 - year_of_era %/% 100 + day_of_year -
    719468
}
