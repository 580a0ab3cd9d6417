# Argument checks shared by the estimating functions. Each returns the value
# in the form the callers use, or stops with a message for the user.

check_histories <- function(histories) {
  if (!inherits(histories, "rating_histories")) {
    stop("`histories` must be made by rating_histories()", call. = FALSE)
  }
  problem <- histories_problem(histories)
  if (!is.null(problem)) {
    stop("`histories` is not as rating_histories() made it (", problem,
         "): make it again with rating_histories()", call. = FALSE)
  }
}

# An object edited by hand would otherwise reach the counting entries, which
# refuse it in their own terms (an index out of bounds) or, with a huge
# not-rated code, ask for a matrix of that size. Each look is one pass over
# a column at most.
histories_problem <- function(h) {
  integer_column <- function(x) is.integer(x) && !is.object(x)
  if (!integer_column(h$dates) || !integer_column(h$ratings) ||
      length(h$dates) != length(h$ratings) || length(h$dates) == 0L) {
    return("its dates and ratings must be integer columns of one length")
  }
  codes <- length(h$labels) + (length(h$withdrawn) > 0L)
  if (!identical(h$not_rated, codes + 1L)) {
    return(sprintf("its not-rated code must be %d, one past its ratings", codes + 1L))
  }
  # min() of integers is NA when any is, so two passes look at everything.
  lowest <- min(h$ratings)
  if (is.na(lowest) || lowest < 1L || max(h$ratings) > codes) {
    return(sprintf("its ratings must be codes 1 to %d", codes))
  }
  if (anyNA(h$dates)) return("its dates must not be missing")
  # Days the engine reads as its own bounds, or whose differences overflow,
  # would be counted by one road and not by another.
  if (min(h$dates) < as.integer(earliest_date) + day_number_origin ||
      max(h$dates) > as.integer(latest_date) + day_number_origin) {
    return(sprintf("its dates must be day numbers of %s to %s", earliest_date, latest_date))
  }
  if (!inherits(h$range, "Date") || length(h$range) != 2L || anyNA(h$range)) {
    return("its range must be the first and the last of its dates, as Dates")
  }
  starts <- h$startPositions
  if (!integer_column(starts) || length(starts) != length(h$ids) + 1L || anyNA(starts) ||
      starts[1L] != 1L || starts[length(starts)] != length(h$dates) + 1L ||
      is.unsorted(starts, strictly = TRUE)) {
    return("its start positions must rise from 1 to one past its last record, one per obligor")
  }
  NULL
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

# A matrix over a horizon that is a power of a one-step matrix needs a whole
# number of steps of 1/per_step year; `refusal` words the message in the
# caller's terms.
whole_steps <- function(per_step, horizon, refusal = cohort_horizon_refusal) {
  steps <- per_step * horizon
  # Past 2^53 a double no longer tells one whole number from the next, and
  # the power would not be the one asked for.
  if (steps > 2^53) {
    stop(sprintf(paste("a horizon of %s years makes %s steps of 1/%d year, more than can be",
                       "counted exactly (2^53)"), format(horizon), format(steps), per_step),
         call. = FALSE)
  }
  if (abs(steps - round(steps)) > 1e-9 * steps) {
    stop(refusal(horizon, per_step, steps), call. = FALSE)
  }
  round(steps)
}

cohort_horizon_refusal <- function(horizon, per_year, steps) {
  sprintf(paste("the cohort horizon must be a whole number of snapshot steps:",
                "%s years at %d snapshots a year make %s steps"),
          format(horizon), per_year, format(steps))
}

curve_horizon_refusal <- function(horizon, per_step, steps) {
  sprintf("horizon %s is not a whole number of steps of 1/%d year", format(horizon), per_step)
}
