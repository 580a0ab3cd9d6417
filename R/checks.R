# Argument checks shared by the estimating functions. Each returns the value
# in the form the callers use, or stops with a message for the user.

check_histories <- function(histories) {
  if (!inherits(histories, "rating_histories")) {
    stop("`histories` must be made by rating_histories()", call. = FALSE)
  }
}

choose_method <- function(method) {
  if (is.character(method) && identical(method, c("duration", "cohort"))) return("duration")
  if (!is.character(method) || length(method) != 1L || !method %in% c("duration", "cohort")) {
    stop("`method` must be \"duration\" or \"cohort\"", call. = FALSE)
  }
  method
}

choose_withdrawn_treatment <- function(treatment) {
  choices <- c("censor", "state", "default", "actuarial")
  if (identical(treatment, choices)) return("censor")
  if (!is.character(treatment) || length(treatment) != 1L || !treatment %in% choices) {
    stop("`withdrawn_as` must be \"censor\", \"state\", \"default\" or \"actuarial\"",
         call. = FALSE)
  }
  treatment
}

check_horizon <- function(horizon) {
  if (!is.numeric(horizon) || length(horizon) != 1L || !is.finite(horizon) || horizon <= 0) {
    stop("`horizon` must be one positive number of years", call. = FALSE)
  }
  as.numeric(horizon)
}

check_chunk_size <- function(chunk_size) {
  if (!is.numeric(chunk_size) || length(chunk_size) != 1L || !is.finite(chunk_size) ||
      chunk_size < 1 || chunk_size != round(chunk_size)) {
    stop("`chunk_size` must be a whole number of obligors, at least 1", call. = FALSE)
  }
  min(chunk_size, .Machine$integer.max)
}

check_flag <- function(flag, name) {
  if (!is.logical(flag) || length(flag) != 1L || is.na(flag)) {
    stop(sprintf("`%s` must be TRUE or FALSE", name), call. = FALSE)
  }
  flag
}

snapshot_frequencies <- c(1L, 2L, 3L, 4L, 6L, 12L)

check_snapshots_per_year <- function(per_year) {
  if (!is.numeric(per_year) || length(per_year) != 1L || !per_year %in% snapshot_frequencies) {
    stop("`snapshots_per_year` must be one of ",
         paste(snapshot_frequencies, collapse = ", "), call. = FALSE)
  }
  as.integer(per_year)
}

# The cohort matrix over the horizon is a power of the one-step matrix.
cohort_steps <- function(per_year, horizon) {
  steps <- per_year * horizon
  if (abs(steps - round(steps)) > 1e-9 * steps) {
    stop(sprintf(paste("the cohort horizon must be a whole number of snapshot steps:",
                       "%s years at %d snapshots a year make %s steps"),
                 format(horizon), per_year, format(steps)), call. = FALSE)
  }
  round(steps)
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

observation_window <- function(histories, start, end) {
  start <- if (is.null(start)) histories$range[1L] else as_window_date(start, "start")
  end <- if (is.null(end)) histories$range[2L] else as_window_date(end, "end")
  if (end < start) {
    stop(sprintf("the window ends (%s) before it starts (%s)", end, start), call. = FALSE)
  }
  warn_window_beyond_data(start, end, histories)
  list(start = start, end = end)
}

# Past the last action every obligor's last rating is carried forward, which
# adds exposure that nothing was observed in; before the first action the
# window holds nothing at all. A window that ends a little after the last
# action is the rule, not a mistake (a sample's observation ends some time
# after its last action), so a reach is reported only when it is longer than
# a year and than any spell without actions inside the data.
warn_window_beyond_data <- function(start, end, histories) {
  range <- histories$range
  before <- as.numeric(range[1L] - start)
  after <- as.numeric(end - range[2L])
  if (max(before, after) <= 0) return(invisible())
  quiet <- longest_spell_without_actions(histories$dates)
  allowed <- max(quiet, days_in_a_year)
  beyond <- c(
    if (before > allowed) sprintf("starts on %s, %s before the first rating action (%s)",
                                start, day_count(before), range[1L]),
    if (after > allowed) sprintf(paste("ends on %s, %s after the last rating action (%s), so every",
                                     "obligor's last rating is carried forward to the end"),
                               end, day_count(after), range[2L])
  )
  if (length(beyond)) {
    warning(sprintf("the window %s; the longest spell without any rating action in the data is %s",
                    paste(beyond, collapse = ", and "), day_count(quiet)), call. = FALSE)
  }
}

days_in_a_year <- 366

longest_spell_without_actions <- function(days) {
  first <- min(days)
  active <- which(tabulate(days - first + 1L, max(days) - first + 1L) > 0L)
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
  dates <- as.Date(sprintf("%04d-%02d-%02d", year, month, day))
  dates <- rev(dates[dates >= window$start])
  if (length(dates) < 2L) {
    stop(sprintf(paste("the window from %s to %s holds fewer than two snapshot dates",
                       "at %d per year; widen it or take more snapshots per year"),
                 window$start, window$end, per_year), call. = FALSE)
  }
  dates
}

days_in_month <- function(year, month) {
  following <- year * 12L + month
  first_of_next <- as.Date(sprintf("%04d-%02d-01", following %/% 12L, following %% 12L + 1L))
  as.integer(format(first_of_next - 1L, "%d"))
}

# Sample totals in the forms users hold them: dense or "dgCMatrix", under
# this package's names or the counting engine's.
totals_parts <- function(totals) {
  if (!is.list(totals)) {
    stop("`totals` must be a list with the exposure `vector` and the count `matrix`",
         call. = FALSE)
  }
  vector <- if (!is.null(totals$vector)) totals$vector else totals$totalsVec
  matrix <- if (!is.null(totals$matrix)) totals$matrix else totals$totalsMat
  if (is.null(vector) || is.null(matrix)) {
    stop("`totals` must hold the exposure `vector` and the count `matrix`", call. = FALSE)
  }
  vector_names <- names(vector)
  vector <- totals_values(vector, "vector")
  matrix <- totals_values(matrix, "matrix")
  k <- length(vector)
  if (!identical(dim(matrix), c(k, k))) {
    stop(sprintf("the count matrix is %s but the exposure vector has %d entries",
                 paste(dim(matrix), collapse = " x "), k), call. = FALSE)
  }
  labels <- if (!is.null(vector_names)) vector_names else rownames(matrix)
  if (is.null(labels)) labels <- as.character(seq_len(k))
  list(vector = as.numeric(vector), matrix = matrix, labels = check_labels(labels))
}

totals_values <- function(x, name) {
  if (methods::is(x, "dgCMatrix")) {
    x <- dense_matrix(x)
  }
  if (!is.numeric(x)) stop(sprintf("the totals' %s must be numeric", name), call. = FALSE)
  if (name == "matrix" && !is.matrix(x)) stop("the totals' matrix must be a matrix", call. = FALSE)
  if (any(!is.finite(x) | x < 0)) {
    stop(sprintf("the totals' %s must hold finite numbers, none negative", name), call. = FALSE)
  }
  if (name == "matrix") {
    storage.mode(x) <- "double"
    return(x)
  }
  as.numeric(x)
}

# A rating with transitions out of it but no exposure would make infinite
# rates or frequencies.
check_totals <- function(vector, matrix, labels, method) {
  if (sum(vector) == 0) stop("the totals hold no exposure in any rating", call. = FALSE)
  counts <- matrix
  if (method == "duration") diag(counts) <- 0
  unexposed <- which(vector == 0 & rowSums(counts) > 0)
  if (length(unexposed)) {
    stop(sprintf("rating '%s' has transitions out of it but no exposure",
                 labels[unexposed[1L]]), call. = FALSE)
  }
}
