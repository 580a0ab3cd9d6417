# Checks of arguments and small helpers that several layers share. Nothing
# here calls a function of another file of the package, so any file may call
# these without tying the layers into a circle.

choose_method <- function(method) choose_one(method, c("duration", "cohort"), "method")

withdrawn_treatments <- c("competing", "censor", "state", "default", "actuarial")

choose_withdrawn_treatment <- function(treatment) {
  choose_one(treatment, withdrawn_treatments, "withdrawn_as")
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

as_user_error <- function(expr) {
  tryCatch(expr, error = function(e) stop(conditionMessage(e), call. = FALSE))
}

dense_matrix <- function(sparse) {
  size <- sparse@Dim
  dense <- matrix(0, size[1L], size[2L])
  columns <- rep.int(seq_len(size[2L]), diff(sparse@p))
  dense[cbind(sparse@i + 1L, columns)] <- sparse@x
  dense
}

check_column_name <- function(column, role) {
  if (!is.character(column) || length(column) != 1L || is.na(column)) {
    stop(sprintf("`%s` must be one column name", role), call. = FALSE)
  }
}

check_no_missing <- function(values, column) {
  if (!anyNA(values)) return(invisible())
  missing <- which(is.na(values))
  if (length(missing)) {
    stop(sprintf("column '%s' has a missing value in row %d", column, missing[1L]),
         call. = FALSE)
  }
}

# Text columns repeat a few values (days, ratings) millions of times; each
# distinct value is looked at once. `position` gives each row's value in
# `distinct`; `present` says which of them occur (unused factor levels do
# not).
distinct_values <- function(values) {
  if (is.factor(values)) {
    distinct <- levels(values)
    position <- as.integer(values)
    return(list(distinct = distinct, position = position,
                present = tabulate(position, length(distinct)) > 0L))
  }
  # The first rows hold most of the distinct values: only the rows that are
  # not among them are searched for more, which keeps the order of first
  # appearance that unique() gives.
  distinct <- unique(values[seq_len(min(length(values), 10000L))])
  position <- data.table::chmatch(values, distinct)
  if (anyNA(position)) {
    later <- which(is.na(position))
    more <- unique(values[later])
    position[later] <- length(distinct) + data.table::chmatch(values[later], more)
    distinct <- c(distinct, more)
  }
  list(distinct = distinct, position = position, present = rep.int(TRUE, length(distinct)))
}

first_bad_row <- function(column, row, problem) {
  stop(sprintf("column '%s' %s in row %d", column, problem, row), call. = FALSE)
}

check_labels <- function(labels) {
  labels <- as.character(labels)
  if (length(labels) < 2L || anyNA(labels) || anyDuplicated(labels)) {
    stop("`labels` must name at least two ratings, each once and none missing",
         call. = FALSE)
  }
  # Totals are k + k^2 cells (one more state for withdrawn ratings), indexed
  # by R integers.
  if ((length(labels) + 1) * (length(labels) + 2) > .Machine$integer.max) {
    stop(sprintf(paste("`labels` names %s ratings: a scale's totals have a cell for every pair",
                       "of ratings, and %s ratings have more pairs than can be counted"),
                 format(length(labels), big.mark = ","), format(length(labels), big.mark = ",")),
         call. = FALSE)
  }
  labels
}

# The value of each record's next record of the same obligor; the obligors'
# last records (`last_rows`, as positions or as a logical column) get
# `after_last` instead.
next_in_obligor <- function(x, last_rows, after_last) {
  following <- c(x[-1L], after_last)
  following[last_rows] <- after_last
  following
}

split_evenly <- function(x, size) unname(split(x, (seq_along(x) - 1L) %/% size))

# A rating that no obligor held in the window has no data to move by: it
# keeps itself, so that every row is a distribution.
with_unit_rows <- function(probabilities, rows) {
  probabilities[rows, ] <- 0
  probabilities[cbind(which(rows), which(rows))] <- 1
  probabilities
}

# A square numeric matrix with rating labels on both sides (1, 2, ... when
# it has none); the row labels name both sides.
labelled_square <- function(x, name) {
  if (!is.matrix(x) || !is.numeric(x) || nrow(x) != ncol(x) || nrow(x) < 2L) {
    stop(sprintf("`%s` must be a square numeric matrix with at least two ratings", name),
         call. = FALSE)
  }
  if (any(!is.finite(x))) stop(sprintf("`%s` has entries that are not finite numbers", name),
                               call. = FALSE)
  labels <- rownames(x)
  if (is.null(labels)) labels <- colnames(x)
  if (is.null(labels)) labels <- as.character(seq_len(nrow(x)))
  if (!is.null(colnames(x)) && !is.null(rownames(x)) && !identical(colnames(x), rownames(x))) {
    stop(sprintf("`%s` must have the same ratings in its rows and columns", name), call. = FALSE)
  }
  storage.mode(x) <- "double"
  dimnames(x) <- list(from = labels, to = labels)
  x
}

# One of `choices`, spelt out in full; the whole vector of choices (the
# function's default) gives the first. Abbreviations are refused alike for
# every choice of the package.
choose_one <- function(value, choices, name) {
  if (identical(value, choices)) return(choices[1L])
  if (!is.character(value) || length(value) != 1L || is.na(value) || !value %in% choices) {
    stop(sprintf("`%s` must be %s", name, either_of(choices)), call. = FALSE)
  }
  value
}

either_of <- function(choices) {
  shown <- sprintf("\"%s\"", choices)
  if (length(shown) == 1L) return(shown)
  paste(paste(shown[-length(shown)], collapse = ", "), "or", shown[length(shown)])
}

# Arguments given by the names they had before a rename (`renamed` maps old
# names to new ones) come back under their new names, each with a warning,
# so that older scripts keep running; anything else in `dots` is refused as
# R refuses an unused argument. `given` names the new arguments the caller
# gave, which an old name may not repeat.
renamed_arguments <- function(dots, renamed, given = character(0)) {
  if (!length(dots)) return(list())
  names_given <- names(dots)
  if (is.null(names_given)) names_given <- rep("", length(dots))
  unknown <- names_given[!names_given %in% names(renamed)]
  if (length(unknown)) {
    stop(sprintf("unused argument %s", if (nzchar(unknown[1L])) paste0("`", unknown[1L], "`")
                 else "given without a name"), call. = FALSE)
  }
  values <- list()
  for (old in names_given) {
    new <- renamed[[old]]
    if (new %in% given) {
      stop(sprintf("give `%s` only: `%s` is its former name", new, old), call. = FALSE)
    }
    warning(sprintf("`%s` is now called `%s`; the former name will go in a later version",
                    old, new), call. = FALSE)
    values[[new]] <- dots[[old]]
  }
  values
}

# A labelled square matrix in long form, row by row: from, to and the value.
long_matrix <- function(m, value) {
  labels <- rownames(m)
  k <- length(labels)
  long <- data.frame(from = factor(rep(labels, each = k), levels = labels),
                     to = factor(rep(labels, times = k), levels = labels))
  long[[value]] <- as.vector(t(m))
  long
}
