#' One-year cohorts of a rating system
#'
#' The counts that validation works on: for every year of a window, the
#' obligors rated in a grade on the year's first day (a static pool), and
#' where each of them is at the year's end: in a grade, in default, or
#' withdrawn. An obligor whose default rating falls within the year counts as
#' a default, whatever it is rated afterwards, as [default_rates()] counts it;
#' one that is withdrawn at the year's end without defaulting is neither a
#' migration nor a default and is kept apart.
#'
#' The years run from `start`, one after another, as long as they end on or
#' before `end`; a remainder shorter than a year is left out with a warning.
#' Obligors in default or withdrawn on a year's first day, or not yet rated,
#' are not in that year's pool.
#'
#' With `exposure`, every count is also kept as the sum of the obligors'
#' exposures (balances) at the start of the year, so that migrations and
#' default rates can be weighted by exposure as portfolio reports show them.
#'
#' @param histories rating histories made by [rating_histories()].
#' @param start,end the window, as `Date` objects or ISO-8601 text; by
#'   default the earliest and the latest date in the histories.
#' @param exposure `NULL`, or each obligor's exposure: a numeric vector named
#'   by obligor id (one balance throughout), or a data frame with the columns
#'   `id`, `date` and `exposure` (balances as reported; each year takes the
#'   latest on or before its first day, and an obligor without one weighs 0).
#'   Exposures must be finite and not negative.
#' @return An object of class `"yearly_cohorts"`: a list with `periods` (a
#'   data frame of `period`, `start`, `end`), `grades` (the scale without the
#'   default state), `default` (its label), `counts` (an array periods x
#'   grades at the start x destinations: the grades, then `default` and
#'   `withdrawn`), `exposure` (the same array of summed exposures, or `NULL`)
#'   and `withdrawn` (the histories' withdrawn labels). `as.data.frame()` gives
#'   it in long form: `period`, `from`, `to`, `count` and, with exposures,
#'   `exposure`.
#' @seealso [matrix_weighted_bandwidth()], [jeffreys_test()],
#'   [herfindahl_index()], [rating_auc()], [validation_report()]
#' @examples
#' h <- rating_histories(subset(rating_actions, id %in% unique(id)[1:500]))
#' cohorts <- yearly_cohorts(h, start = "2010-01-01", end = "2015-01-01")
#' cohorts
#' head(as.data.frame(cohorts))
#' @export
yearly_cohorts <- function(histories, start = NULL, end = NULL, exposure = NULL) {
  check_histories(histories)
  window <- observation_window(histories, start, end)
  periods <- whole_years(window)
  labels <- histories$labels
  k <- length(labels)
  grades <- labels[-k]
  destinations <- c(grades, labels[k], "withdrawn")
  columns <- history_rows(histories)
  balances <- cohort_balances(exposure, histories)
  in_default <- columns$rating == k
  shape <- c(nrow(periods), k - 1L, k + 1L)
  names <- list(period = periods$period, from = grades, to = destinations)
  counts <- array(0, shape, names)
  weighted <- if (!is.null(balances)) array(0, shape, names)
  for (p in seq_len(nrow(periods))) {
    first <- as.integer(periods$start[p]) + day_number_origin
    last <- as.integer(periods$end[p]) + day_number_origin
    from <- rating_on(columns, first)
    to <- rating_on(columns, last)
    defaulted <- unique(columns$obligor[in_default & columns$date > first & columns$date <= last])
    to[defaulted] <- k
    pooled <- which(!is.na(from) & from < k)
    # Withdrawn codes are k + 1 on the counting scale: they land in the last
    # destination as they are.
    cell <- (to[pooled] - 1L) * (k - 1L) + from[pooled]
    counts[p, , ] <- tabulate(cell, (k - 1L) * (k + 1L))
    if (!is.null(balances)) {
      weights <- balances(first)[pooled]
      weighted[p, , ] <- vapply(split(weights, factor(cell, seq_len((k - 1L) * (k + 1L)))),
                                sum, 0)
    }
  }
  structure(list(periods = periods, grades = grades, default = labels[k], counts = counts,
                 exposure = weighted, withdrawn = histories$withdrawn),
            class = "yearly_cohorts")
}

# Years from the window's start; a year that would end past the window is no
# one-year cohort and is left out.
whole_years <- function(window) {
  starts <- seq(window$start, by = "year", length.out = 2L)
  if (starts[2L] > window$end) {
    stop(sprintf("the window from %s to %s is shorter than a year: one-year cohorts need a year",
                 window$start, window$end), call. = FALSE)
  }
  bounds <- seq(window$start, window$end, by = "year")
  if (bounds[length(bounds)] < window$end) {
    warning(sprintf("left out the last %d days of the window (%s to %s), less than a year",
                    as.integer(window$end - bounds[length(bounds)]), bounds[length(bounds)],
                    window$end), call. = FALSE)
  }
  data.frame(period = format(bounds[-length(bounds)]), start = bounds[-length(bounds)],
             end = bounds[-1L], stringsAsFactors = FALSE)
}

# A function of the day that gives every obligor's exposure then, in the
# order of the histories' obligors; NULL without exposures.
cohort_balances <- function(exposure, histories) {
  if (is.null(exposure)) return(NULL)
  ids <- as.character(histories$ids)
  if (is.numeric(exposure) && !is.null(names(exposure))) {
    check_exposure_values(exposure)
    position <- match(ids, names(exposure))
    if (anyNA(position)) {
      stop(sprintf("`exposure` has no value for obligor '%s'", ids[which(is.na(position))[1L]]),
           call. = FALSE)
    }
    values <- unname(as.numeric(exposure))[position]
    return(function(day) values)
  }
  if (!is.data.frame(exposure) || !all(c("id", "date", "exposure") %in% names(exposure))) {
    stop(paste("`exposure` must be a numeric vector named by obligor id, or a data frame with",
               "the columns id, date and exposure"), call. = FALSE)
  }
  check_exposure_values(exposure$exposure)
  obligor <- match(as.character(exposure$id), ids)
  known <- !is.na(obligor)
  days <- day_numbers(exposure$date[known], "date")
  obligor <- obligor[known]
  values <- as.numeric(exposure$exposure[known])
  rows <- order(obligor, days)
  reported <- list(obligor = obligor[rows], date = days[rows], rating = values[rows],
                   obligors = length(ids))
  function(day) {
    balance <- rating_on(reported, day)
    balance[is.na(balance)] <- 0
    balance
  }
}

check_exposure_values <- function(values) {
  if (!is.numeric(values) || anyNA(values) || any(!is.finite(values) | values < 0)) {
    stop("exposures must be finite numbers, none negative", call. = FALSE)
  }
}

#' @rdname yearly_cohorts
#' @param x an object of class `"yearly_cohorts"`.
#' @param ... not used.
#' @exportS3Method print yearly_cohorts
print.yearly_cohorts <- function(x, ...) {
  periods <- x$periods
  cat(sprintf("One-year cohorts: %d year%s from %s to %s; grades %s; default %s\n",
              nrow(periods), if (nrow(periods) == 1L) "" else "s", periods$start[1L],
              periods$end[nrow(periods)], paste(x$grades, collapse = ", "), x$default))
  counts <- cohort_table(x)
  table <- data.frame(year = periods$period, obligors = rowSums(counts$obligors),
                      defaults = rowSums(counts$defaults),
                      withdrawn = apply(x$counts[, , "withdrawn", drop = FALSE], 1L, sum),
                      row.names = NULL)
  if (!is.null(x$exposure)) {
    table$exposure <- rowSums(cohort_table(x, "exposure")$obligors)
    table$defaulted_exposure <- rowSums(cohort_table(x, "exposure")$defaults)
  }
  print(table, row.names = FALSE)
  invisible(x)
}

#' @rdname yearly_cohorts
#' @param row.names,optional not used; there for the generic.
#' @exportS3Method as.data.frame yearly_cohorts
as.data.frame.yearly_cohorts <- function(x, row.names = NULL, optional = FALSE, ...) {
  d <- dim(x$counts)
  names <- dimnames(x$counts)
  table <- data.frame(
    period = factor(names$period, levels = names$period)[slice.index(x$counts, 1L)],
    from = factor(names$from, levels = names$from)[slice.index(x$counts, 2L)],
    to = factor(names$to, levels = names$to)[slice.index(x$counts, 3L)],
    count = as.vector(x$counts))
  if (!is.null(x$exposure)) table$exposure <- as.vector(x$exposure)
  table <- table[order(table$period, table$from, table$to), , drop = FALSE]
  rownames(table) <- NULL
  table
}

# Per period and grade: the pool (obligors, or their exposure) and its
# defaults. Withdrawn obligors stay in the pool, as in default_rates().
cohort_table <- function(x, weight = "obligors") {
  values <- if (weight == "exposure") x$exposure else x$counts
  if (is.null(values)) {
    stop("exposure weights need cohorts counted with an `exposure`", call. = FALSE)
  }
  list(obligors = apply(values, c(1L, 2L), sum), defaults = values[, , x$default])
}

# Grade-to-grade moves over all the years: the default state and the
# withdrawn obligors left out.
cohort_migrations <- function(x, weight = "obligors") {
  values <- if (weight == "exposure") x$exposure else x$counts
  if (is.null(values)) {
    stop("exposure weights need cohorts counted with an `exposure`", call. = FALSE)
  }
  moves <- apply(values[, , x$grades, drop = FALSE], c(2L, 3L), sum)
  dimnames(moves) <- list(from = x$grades, to = x$grades)
  moves
}

choose_weight <- function(weight) choose_one(weight, c("obligors", "exposure"), "weight")

#' @rdname yearly_cohorts
#' @param object an object of class `"yearly_cohorts"`.
#' @return `summary()` gives per grade, over all the years, the `obligors`
#'   (obligor-years), `defaults`, `withdrawn` and the `default_rate`; with
#'   exposures also the `exposure`, the `defaulted_exposure` and the
#'   exposure-weighted default rate `exposure_default_rate`.
#' @exportS3Method summary yearly_cohorts
summary.yearly_cohorts <- function(object, ...) {
  counts <- cohort_table(object)
  obligors <- colSums(counts$obligors)
  defaults <- colSums(counts$defaults)
  table <- data.frame(grade = factor(object$grades, levels = object$grades),
                      obligors = unname(obligors), defaults = unname(defaults),
                      withdrawn = unname(colSums(object$counts[, , "withdrawn", drop = FALSE],
                                                 dims = 1L)[, 1L]),
                      default_rate = unname(ifelse(obligors > 0, defaults / obligors, NA_real_)))
  if (!is.null(object$exposure)) {
    weighted <- cohort_table(object, "exposure")
    exposure <- colSums(weighted$obligors)
    defaulted <- colSums(weighted$defaults)
    table$exposure <- unname(exposure)
    table$defaulted_exposure <- unname(defaulted)
    table$exposure_default_rate <- unname(ifelse(exposure > 0, defaulted / exposure, NA_real_))
  }
  table
}
