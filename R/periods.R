#' Transition matrices per period
#'
#' Estimates one transition matrix per period (calendar years, quarters or
#' months, or the periods between given break dates) over the same rating
#' scale, so that migration can be followed through time, averaged, chained
#' ([transition_chain()]) and tested for homogeneity ([homogeneity_test()]).
#'
#' Each period is a window of its own for [estimate_transitions()]: the
#' ratings held at the period's start are carried into it, and a change on a
#' period's last day belongs to that period, so the moves of consecutive
#' periods add up to those of the whole window, and so do the duration
#' method's exposures (exactly, as long as no leap year is met: a spell's year
#' fraction counts its last days over the length of the year it ends in). Every period's totals are counted once, in chunks of obligors as
#' [estimate_transitions()] counts them. With the cohort method the snapshots
#' of each period step back from its end, so a period shorter than one step
#' has no transitions and is refused; but a calendar first or last period
#' that the window cuts short (data that end on 29 December, say) and that
#' holds fewer than two snapshot dates is left out with a warning naming it,
#' and the other periods are estimated.
#'
#' Progress is reported per period through the progressr package: wrap the
#' call in [progressr::with_progress()] (or set [progressr::handlers()]) to
#' see it.
#'
#' @inheritParams estimate_transitions
#' @param by the periods: `"year"`, `"quarter"` or `"month"` (calendar periods;
#'   the first and the last may be cut short by the window), or a vector of at
#'   least two increasing break dates (`Date` or ISO-8601 text), period k
#'   running from the k-th to the (k + 1)-th.
#' @param start,end the window that the calendar periods cover; by default the
#'   earliest and the latest date in the histories. Not used with break dates.
#' @param ... further arguments for [estimate_transitions()], such as
#'   `chunk_size` or `workers`.
#' @return An object of class `"period_estimates"`: a list with `estimates`
#'   (one `"transition_estimate"` per period, named by the period, whose
#'   settings give the period's own numbers of `obligors`, those holding a
#'   rating at its start or with a record inside it, and of `records`, the
#'   ratings held at its start and the records inside it), `periods`
#'   (a data frame with the columns `period`, `start` and `end`), `labels`,
#'   `method`, `horizon`, `snapshots_per_year`, `withdrawn_as` and the
#'   `histories` (used by [default_rates()]). `x[[k]]` is the k-th period's
#'   estimate and `length(x)` the number of periods.
#' @seealso [average_matrix()], [default_rates()], [transition_chain()],
#'   [homogeneity_test()], [plot.period_estimates()]
#' @examples
#' h <- rating_histories(rating_actions)
#' yearly <- estimate_by_period(h, by = "year", start = "2000-01-01", end = "2005-01-01")
#' yearly
#' yearly[["2003"]]
#' head(as.data.frame(yearly))
#' @export
estimate_by_period <- function(histories, by = "year", method = c("duration", "cohort"),
                               start = NULL, end = NULL, snapshots_per_year = 1,
                               horizon = 1, withdrawn_as = c("competing", "censor", "state", "default", "actuarial"),
                               ...) {
  check_histories(histories)
  method <- choose_method(method)
  withdrawn_as <- choose_withdrawn_treatment(withdrawn_as)
  periods <- period_table(histories, by, start, end)
  if (method == "cohort") {
    periods <- drop_short_partial_periods(periods, check_snapshots_per_year(snapshots_per_year))
  }
  periods$partial <- NULL
  rownames(periods) <- NULL
  progress <- progressr::progressor(steps = nrow(periods))
  columns <- history_rows(histories)
  estimates <- lapply(seq_len(nrow(periods)), function(k) {
    fit <- tryCatch(
      estimate_transitions(histories, method, start = periods$start[k], end = periods$end[k],
                           snapshots_per_year = snapshots_per_year, horizon = horizon,
                           withdrawn_as = withdrawn_as, ...),
      error = function(e) {
        stop(sprintf("period %s: %s", periods$period[k], conditionMessage(e)), call. = FALSE)
      })
    fit$settings[c("obligors", "records")] <-
      period_sample(columns, periods$start[k], periods$end[k], length(histories$labels))
    progress(message = periods$period[k])
    fit
  })
  names(estimates) <- periods$period
  first <- estimates[[1L]]
  structure(list(estimates = estimates, periods = periods,
                 labels = rownames(first$probabilities), method = method,
                 horizon = first$settings$horizon,
                 snapshots_per_year = first$settings$snapshots_per_year,
                 withdrawn_as = first$settings$withdrawn_as, histories = histories),
            class = "period_estimates")
}

# The numbers of obligors and records a period's estimate reads, rather than
# the whole sample's: an obligor counts when it holds a rating at the
# period's start or has a record inside it (after the start, up to and
# including the end, where the period's changes fall); the records are those
# ratings held at the start and the records inside. An obligor withdrawn
# before the period and not rated again in it is not part of it.
period_sample <- function(columns, start, end, ratings) {
  start <- as.integer(start) + day_number_origin
  end <- as.integer(end) + day_number_origin
  held <- rating_on(columns, start)
  held <- !is.na(held) & held <= ratings
  inside <- columns$date > start & columns$date <= end
  present <- held
  present[columns$obligor[inside]] <- TRUE
  list(obligors = sum(present), records = sum(held) + sum(inside))
}

period_table <- function(histories, by, start, end) {
  if (is.character(by) && length(by) == 1L && by %in% c("year", "quarter", "month")) {
    window <- observation_window(histories, start, end)
    if (window$end == window$start) {
      stop("the window must be longer than a day to be cut into periods", call. = FALSE)
    }
    calendar <- seq(as.Date(cut(window$start, by)), window$end, by = by)
    breaks <- c(window$start, calendar[calendar > window$start & calendar < window$end],
                window$end)
    label <- switch(by,
      year = format(breaks[-length(breaks)], "%Y"),
      quarter = sprintf("%sQ%d", format(breaks[-length(breaks)], "%Y"),
                        (as.POSIXlt(breaks[-length(breaks)])$mon %/% 3L) + 1L),
      month = format(breaks[-length(breaks)], "%Y-%m"))
  } else {
    breaks <- break_dates(by)
    label <- format(breaks[-length(breaks)])
  }
  periods <- data.frame(period = label, start = breaks[-length(breaks)], end = breaks[-1L],
                        stringsAsFactors = FALSE)
  periods$partial <- FALSE
  if (is.character(by) && length(by) == 1L) {
    n <- nrow(periods)
    periods$partial[1L] <- as.Date(cut(window$start, by)) != window$start
    periods$partial[n] <- periods$partial[n] || as.Date(cut(window$end, by)) != window$end
  }
  periods
}

# A calendar window rarely starts and ends on period bounds, and a cut-short
# first or last period may hold fewer than two snapshots: it is left out, with
# a warning, rather than refusing the whole call. Whole periods that are too
# short for a step (quarters at one snapshot a year, say) are still refused.
drop_short_partial_periods <- function(periods, per_year) {
  too_short <- vapply(seq_len(nrow(periods)), function(k) {
    periods$partial[k] && length(tryCatch(
      snapshot_dates(list(start = periods$start[k], end = periods$end[k]), per_year),
      error = function(e) NULL)) < 2L
  }, TRUE)
  # With nothing left, the estimate's own message says what is wrong.
  if (!any(too_short) || all(too_short)) return(periods)
  warning(sprintf("left out the partial period%s %s: fewer than two snapshot dates at %d per year",
                  if (sum(too_short) > 1L) "s" else "",
                  paste(sprintf("%s (%s to %s)", periods$period[too_short], periods$start[too_short],
                                periods$end[too_short]), collapse = " and "), per_year),
          call. = FALSE)
  periods[!too_short, , drop = FALSE]
}

break_dates <- function(by) {
  problem <- "`by` must be \"year\", \"quarter\", \"month\" or at least two increasing break dates"
  if (!(inherits(by, "Date") || is.character(by)) || length(by) < 2L) stop(problem, call. = FALSE)
  dates <- tryCatch(as.Date(by), error = function(e) as.Date(rep(NA, length(by))))
  if (anyNA(dates) || is.unsorted(dates, strictly = TRUE)) stop(problem, call. = FALSE)
  dates
}

#' @rdname estimate_by_period
#' @param x an object of class `"period_estimates"`.
#' @param i a period, by number or by name.
#' @exportS3Method "[[" period_estimates
`[[.period_estimates` <- function(x, i) {
  one_of_estimates(.subset2(x, "estimates"), i, "period")
}

#' @rdname estimate_by_period
#' @exportS3Method length period_estimates
length.period_estimates <- function(x) length(.subset2(x, "estimates"))

#' @rdname estimate_by_period
#' @param digits the number of decimals of the percentages.
#' @exportS3Method print period_estimates
print.period_estimates <- function(x, digits = 2, ...) {
  periods <- x$periods
  cat(sprintf("%s estimates for %d periods, %s to %s; horizon %s year%s\n",
              period_method_name(x), nrow(periods), periods$start[1L],
              periods$end[nrow(periods)], format(x$horizon), if (x$horizon == 1) "" else "s"))
  cat("Rating scale:", paste(x$labels, collapse = ", "), "\n")
  cat(sprintf("\nProbabilities (%%) of moving to %s, by period and starting rating:\n",
              x$labels[length(x$labels)]))
  cells <- period_cells(x, to = length(x$labels))[, -length(x$labels), drop = FALSE]
  shown <- formatC(100 * cells, format = "f", digits = digits)
  unobserved <- !period_exposed(x)[, -length(x$labels), drop = FALSE]
  shown[unobserved] <- ""
  dim(shown) <- dim(cells)
  dimnames(shown) <- dimnames(cells)
  print(shown, quote = FALSE, right = TRUE)
  if (any(unobserved)) cat("Blank: nobody held the rating in the period.\n")
  invisible(x)
}

period_method_name <- function(x) {
  if (x$method == "duration") return("Duration")
  sprintf("Cohort (%d snapshot%s per year)", x$snapshots_per_year,
          if (x$snapshots_per_year == 1L) "" else "s")
}

# A periods x starting ratings matrix of the probabilities of moving to `to`.
period_cells <- function(x, to) {
  cells <- vapply(x$estimates, function(e) e$probabilities[, to], numeric(length(x$labels)))
  cells <- t(matrix(cells, nrow = length(x$labels)))
  dimnames(cells) <- list(period = x$periods$period, from = x$labels)
  cells
}

# A periods x ratings matrix: whether anyone held the rating in the period.
period_exposed <- function(x) {
  exposed <- vapply(x$estimates, function(e) e$totals$vector > 0, logical(length(x$labels)))
  t(matrix(exposed, nrow = length(x$labels)))
}

#' @rdname estimate_by_period
#' @param object an object of class `"period_estimates"`.
#' @return `summary()` gives per period the `exposure` of the ratings before
#'   the default rating, the `transitions` out of them, and of those the
#'   `defaults`, `downgrades` and `upgrades`, all as counted (without a prior's
#'   pseudo-moves). With `withdrawn_as = "state"` the withdrawn state is none
#'   of the ratings: moves into it are counted as `withdrawals` and moves out
#'   of it as `reinstatements`, and time in it is no exposure.
#' @exportS3Method summary period_estimates
summary.period_estimates <- function(object, ...) {
  k <- length(object$labels)
  # With withdrawn_as = "state" the withdrawn state sits among the ratings:
  # moves into and out of it are withdrawals and reinstatements, neither
  # downgrades nor upgrades, and time in it is no exposure of a rating.
  w <- if (identical(object$withdrawn_as, "state")) {
    match(object$histories$withdrawn[1L], object$labels, nomatch = 0L)
  } else 0L
  rated <- setdiff(seq_len(k - 1L), w)
  rows <- lapply(object$estimates, function(e) {
    counted <- counted_totals(e)
    moves <- counted$matrix
    diag(moves) <- 0
    between <- moves[rated, c(rated, k), drop = FALSE]
    c(exposure = sum(counted$vector[rated]), transitions = sum(moves[rated, c(rated, k)]),
      defaults = sum(moves[rated, k]), downgrades = sum(between[upper.tri(between)]),
      upgrades = sum(between[lower.tri(between)]),
      if (w > 0L) c(withdrawals = sum(moves[rated, w]), reinstatements = sum(moves[w, ])))
  })
  table <- data.frame(object$periods, do.call(rbind, rows), row.names = NULL)
  structure(list(periods = table, method = object$method, labels = object$labels,
                 snapshots_per_year = object$snapshots_per_year,
                 withdrawn = if (w > 0L) object$labels[w]),
            class = "summary.period_estimates")
}

#' @rdname estimate_by_period
#' @exportS3Method print summary.period_estimates
print.summary.period_estimates <- function(x, ...) {
  unit <- if (x$method == "duration") "years" else "snapshot steps"
  cat(sprintf("Exposure (%s, ratings before %s%s) and moves per period:\n", unit,
              x$labels[length(x$labels)],
              if (is.null(x$withdrawn)) "" else sprintf(", %s left out", x$withdrawn)))
  shown <- x$periods
  shown$exposure <- round(shown$exposure, 2)
  print(shown, row.names = FALSE)
  invisible(x)
}

#' @rdname estimate_by_period
#' @param row.names,optional not used; there for the generic.
#' @return `as.data.frame()` gives the long form: one row per period and pair
#'   of ratings with the columns `period` (a factor in time order), `start`,
#'   `end`, `from`, `to` (factors on the rating scale), `probability`, `count`
#'   (the moves, or steps, from `from` to `to` in the period) and `exposure`
#'   (of `from` in the period).
#' @exportS3Method as.data.frame period_estimates
as.data.frame.period_estimates <- function(x, row.names = NULL, optional = FALSE, ...) {
  period <- rep(seq_along(x$estimates), each = length(x$labels)^2)
  data.frame(period = factor(x$periods$period, levels = x$periods$period)[period],
             start = x$periods$start[period], end = x$periods$end[period],
             estimates_long(x$estimates, x$labels))
}

#' @rdname estimate_by_period
#' @param parm,level as for [confint.transition_estimate()].
#' @return `confint()` gives a list of the periods' intervals, named by period:
#'   [confint.transition_estimate()] of each period's estimate, with the same
#'   further arguments.
#' @exportS3Method stats::confint period_estimates
confint.period_estimates <- function(object, parm = NULL, level = 0.95, ...) {
  lapply(object$estimates, stats::confint, parm = parm, level = level, ...)
}

#' Plot transition probabilities through time
#'
#' Draws the probability of one cell of the transition matrix over the
#' periods: with one starting rating `from`, a single panel; otherwise small
#' multiples, one panel per starting rating, each on its own scale. The
#' periods' pooled average (see [average_matrix()]) is drawn as a dashed line.
#' With many periods, the axis labels of some periods are left out.
#'
#' @param x an object of class `"period_estimates"`.
#' @param from the starting ratings, one panel each; by default all but the
#'   last (default) rating.
#' @param to the rating moved to; by default the last (default) rating.
#' @param col the colour of the lines.
#' @param main a title over the panels.
#' @param ... further arguments for [graphics::plot()].
#' @return `x`, invisibly.
#' @examples
#' h <- rating_histories(rating_actions)
#' yearly <- estimate_by_period(h, start = "2000-01-01", end = "2010-01-01")
#' plot(yearly)
#' plot(yearly, from = "BB", to = "B")
#' @exportS3Method plot period_estimates
plot.period_estimates <- function(x, from = NULL, to = NULL, col = "#1F5A96", main = NULL, ...) {
  labels <- x$labels
  to <- if (is.null(to)) labels[length(labels)] else rating_choice(to, labels, "to", 1L)
  from <- if (is.null(from)) setdiff(labels, labels[length(labels)]) else rating_choice(from, labels, "from")
  cells <- 100 * period_cells(x, to)[, from, drop = FALSE]
  pooled <- stats::setNames(100 * average_matrix(x, "pooled")[from, to], from)
  panels <- length(from)
  if (is.null(main)) {
    main <- sprintf("Probability (%%) of moving %sto %s, %s method",
                    if (panels == 1L) paste("from", from, "") else "", to, x$method)
  }
  columns <- ceiling(sqrt(panels))
  old <- graphics::par(mfrow = c(ceiling(panels / columns), columns),
                       mar = c(if (panels > 1L) 2.5 else 4, 3.5, 2, 0.5),
                       oma = c(if (panels > 1L) 1.5 else 0, 0, if (panels > 1L) 2 else 0, 0),
                       mgp = c(2.2, 0.6, 0), las = 1)
  on.exit(graphics::par(old))
  at <- seq_len(nrow(cells))
  for (rating in from) {
    values <- cells[, rating]
    graphics::plot(at, values, type = "b", pch = 19, cex = 0.7, col = col, lwd = 2, xaxt = "n",
                   ylim = range(0, values, pooled[rating], finite = TRUE),
                   xlab = if (panels > 1L) "" else "Period", ylab = if (panels > 1L) "" else "%",
                   main = if (panels > 1L) sprintf("from %s", rating) else main, ...)
    graphics::axis(1, at = at, labels = rownames(cells), cex.axis = 0.8)
    graphics::abline(h = pooled[rating], lty = 2, col = "grey40")
  }
  note <- "Dashed: the average over the periods (pooled totals)"
  if (panels > 1L) {
    graphics::mtext(main, outer = TRUE, cex = 1.1, font = 2)
    graphics::mtext(note, side = 1, outer = TRUE, cex = 0.8, col = "grey30", las = 0)
  } else {
    graphics::legend("topleft", legend = c("per period", "average (pooled totals)"), col = c(col, "grey40"),
                     lty = c(1, 2), lwd = c(2, 1), pch = c(19, NA), bty = "n", cex = 0.85)
  }
  invisible(x)
}

rating_choice <- function(value, labels, name, most = Inf) {
  if (!is.character(value) || !length(value) || length(value) > most || anyNA(value) ||
      !all(value %in% labels)) {
    stop(sprintf("`%s` must name %s of the ratings: %s", name,
                 if (most == 1L) "one" else "some", paste(labels, collapse = ", ")),
         call. = FALSE)
  }
  value
}

#' Average transition matrices over periods
#'
#' The two averages that rating agencies publish, which differ: `"pooled"`
#' adds up the periods' totals (exposures and moves, or snapshot steps) and
#' estimates one matrix from the sums, so that periods with more obligors
#' weigh more (with a prior, [transition_prior()], the periods' counts are
#' summed and the prior added once, as in one estimate over all the periods);
#' `"mean"` is the plain mean of the periods' matrices, each period weighing
#' the same. A period in which no obligor held a rating has no
#' estimate for that rating's row (its matrix shows the identity row there),
#' so the mean of each row is taken only over the periods with exposure in
#' that rating, as [default_rates()] averages over the periods in which a
#' rating has obligors; a rating without exposure in any period keeps the
#' identity row, as in the pooled matrix.
#'
#' @param x an object of class `"period_estimates"`, or another class with a
#'   method.
#' @param type `"pooled"` or `"mean"`.
#' @param ... further arguments of the methods.
#' @return The K x K average transition matrix over the periods' horizon,
#'   labelled by the ratings.
#' @examples
#' h <- rating_histories(rating_actions)
#' yearly <- estimate_by_period(h, method = "cohort", start = "2000-01-01",
#'                              end = "2010-01-01")
#' round(100 * average_matrix(yearly, "pooled"), 2)
#' round(100 * average_matrix(yearly, "mean"), 2)
#' @export
average_matrix <- function(x, ...) UseMethod("average_matrix")

#' @rdname average_matrix
#' @exportS3Method average_matrix default
average_matrix.default <- function(x, ...) {
  stop("`x` must be per-period estimates from estimate_by_period()", call. = FALSE)
}

#' @rdname average_matrix
#' @exportS3Method average_matrix period_estimates
average_matrix.period_estimates <- function(x, type = c("pooled", "mean"), ...) {
  chkDots(...)
  type <- choose_one(type, c("pooled", "mean"), "type")
  if (type == "mean") return(mean_of_observed_rows(x))
  # The periods' counts add up to those of the whole window; a prior is added
  # once to the sums, as one estimate over the window with it would be.
  counted <- lapply(x$estimates, counted_totals)
  pooled <- list(vector = Reduce(`+`, lapply(counted, `[[`, "vector")),
                 matrix = Reduce(`+`, lapply(counted, `[[`, "matrix")), method = x$method)
  pooled <- with_prior_totals(pooled, x$estimates[[1L]]$settings$prior)
  transitions_from_totals(pooled, x$method, x$horizon,
                          if (x$method == "cohort") x$snapshots_per_year)$probabilities
}

# A period in which nobody held rating i has the identity row for i, which is
# no estimate: such rows are left out of the mean of row i.
mean_of_observed_rows <- function(x) {
  observed <- period_exposed(x)
  total <- Reduce(`+`, Map(function(e, seen) e$probabilities * seen, x$estimates,
                           split(observed, row(observed))))
  periods <- colSums(observed)
  average <- total / pmax(periods, 1)
  average[periods == 0, ] <- diag(length(x$labels))[periods == 0, ]
  dimnames(average) <- dimnames(x$estimates[[1L]]$probabilities)
  average
}

#' Default rates per period and rating
#'
#' The annual default-rate table of rating agencies: for each period and each
#' rating, the obligors that hold the rating at the period's start (a static
#' pool), how many of them reach the default rating by the period's end, and
#' the share; then per rating the mean, standard deviation, minimum and
#' maximum of that share over the periods in which the rating has obligors.
#'
#' With several default states (SD, RD and D), reaching any of them is a
#' default, counted once per obligor, and the pool is the ratings before
#' them.
#'
#' Only moves into the default rating count as defaults, whatever the
#' `withdrawn_as` treatment of the estimates: an obligor whose rating is
#' withdrawn during the period stays in its pool and is not a default, so a
#' rate is the share of the pool seen to default. With
#' `withdrawn_as = "default"` the estimates' matrices count withdrawals as
#' defaults and so can show far higher default probabilities than these
#' rates; the print says so.
#'
#' @param x an object of class `"period_estimates"`.
#' @param default the default rating, or several that are one default event
#'   (an obligor's first move into any of them is its one default); by
#'   default the histories' default states (see [rating_histories()]).
#' @return An object of class `"default_rates"`: a list with `rates`, a data
#'   frame with the columns `period`, `rating`, `obligors`, `defaults` and
#'   `rate` (`NA` without obligors), `summary`, a data frame with the columns
#'   `rating`, `periods` (with obligors), `obligors`, `defaults`, `mean`, `sd`,
#'   `min` and `max` of the rates, the `default` ratings and the estimates'
#'   `withdrawn_as`.
#' @examples
#' h <- rating_histories(rating_actions)
#' yearly <- estimate_by_period(h, start = "2000-01-01", end = "2010-01-01")
#' default_rates(yearly)
#' @export
default_rates <- function(x, default = NULL) {
  if (!inherits(x, "period_estimates")) {
    stop("`x` must be per-period estimates from estimate_by_period()", call. = FALSE)
  }
  histories <- x$histories
  labels <- histories$labels
  default <- if (is.null(default)) default_labels(histories) else default_states(default, labels)
  d <- match(default, labels)
  pool <- setdiff(seq_along(labels), d)
  columns <- history_rows(histories)
  rated_default <- columns$rating %in% d
  per_period <- lapply(seq_len(nrow(x$periods)), function(k) {
    start <- as.integer(x$periods$start[k]) + day_number_origin
    end <- as.integer(x$periods$end[k]) + day_number_origin
    at_start <- rating_on(columns, start)
    defaulted <- unique(columns$obligor[rated_default & columns$date > start & columns$date <= end])
    in_pool <- at_start %in% pool
    obligors <- tabulate(at_start[in_pool], length(labels))[pool]
    defaults <- tabulate(at_start[defaulted][at_start[defaulted] %in% pool], length(labels))[pool]
    data.frame(period = x$periods$period[k], rating = labels[pool], obligors = obligors,
               defaults = defaults, rate = ifelse(obligors > 0, defaults / obligors, NA_real_))
  })
  rates <- do.call(rbind, per_period)
  rates$period <- factor(rates$period, levels = x$periods$period)
  rates$rating <- factor(rates$rating, levels = labels[pool])
  by_rating <- split(rates, rates$rating)
  statistic <- function(f) vapply(by_rating, function(r) {
    values <- r$rate[!is.na(r$rate)]
    if (length(values)) f(values) else NA_real_
  }, 0)
  summary <- data.frame(rating = factor(labels[pool], levels = labels[pool]),
                        periods = vapply(by_rating, function(r) sum(r$obligors > 0), 0L),
                        obligors = vapply(by_rating, function(r) sum(r$obligors), 0),
                        defaults = vapply(by_rating, function(r) sum(r$defaults), 0),
                        mean = statistic(mean), sd = statistic(stats::sd),
                        min = statistic(min), max = statistic(max), row.names = NULL)
  structure(list(rates = rates, summary = summary, default = default,
                 withdrawn_as = x$withdrawn_as), class = "default_rates")
}

default_states <- function(default, labels) {
  if (!is.character(default) || !length(default) || anyNA(default) || anyDuplicated(default) ||
      !all(default %in% labels) || all(labels %in% default)) {
    stop(sprintf("`default` must name some of the ratings, not all: %s",
                 paste(labels, collapse = ", ")), call. = FALSE)
  }
  labels[labels %in% default]
}

# The histories' rows with each row's obligor number, for look-ups by date.
history_rows <- function(histories) {
  starts <- histories$startPositions
  list(obligor = rep.int(seq_len(length(starts) - 1L), diff(starts)),
       date = histories$dates, rating = histories$ratings, obligors = length(starts) - 1L)
}

# Each obligor's rating on `day` (its latest row on or before it), NA before
# its first row. Rows are sorted by obligor and date, so one search over keys
# obligor * span + date finds them all.
rating_on <- function(columns, day) {
  span <- max(columns$date, day) + 1
  keys <- columns$obligor * span + columns$date
  latest <- findInterval(seq_len(columns$obligors) * span + day, keys)
  own <- latest > 0L
  own[own] <- columns$obligor[latest[own]] == which(own)
  rating <- rep(NA_integer_, columns$obligors)
  rating[own] <- columns$rating[latest[own]]
  rating
}

#' @rdname default_rates
#' @param digits the number of decimals of the percentages.
#' @param ... not used.
#' @exportS3Method print default_rates
print.default_rates <- function(x, digits = 2, ...) {
  cat(sprintf("Default rates (%%): obligors rated at the start of each period that reach %s by its end\n\n",
              default_phrase(x$default)))
  periods <- levels(x$rates$period)
  ratings <- levels(x$rates$rating)
  rates <- matrix(100 * x$rates$rate, length(periods), byrow = TRUE,
                  dimnames = list(period = periods, rating = ratings))
  shown <- formatC(rates, format = "f", digits = digits)
  shown[is.na(rates)] <- ""
  dim(shown) <- dim(rates)
  dimnames(shown) <- dimnames(rates)
  print(shown, quote = FALSE, right = TRUE)
  cat("\nOver the periods:\n")
  s <- x$summary
  for (column in c("mean", "sd", "min", "max")) s[[column]] <- round(100 * s[[column]], digits)
  print(s, row.names = FALSE)
  if (identical(x$withdrawn_as, "default")) {
    cat(sprintf("\nWithdrawals are not counted as defaults here, unlike in the estimates (withdrawn_as = \"default\"): only moves to %s are.\n",
                default_phrase(x$default)))
  }
  invisible(x)
}

# "D", or "SD, RD or D".
default_phrase <- function(default) {
  if (length(default) == 1L) return(default)
  paste(paste(default[-length(default)], collapse = ", "), "or", default[length(default)])
}

#' @rdname default_rates
#' @param row.names,optional not used.
#' @param what `"rates"` for one row per period and rating, `"summary"` for
#'   one row per rating.
#' @exportS3Method as.data.frame default_rates
as.data.frame.default_rates <- function(x, row.names = NULL, optional = FALSE,
                                        what = c("rates", "summary"), ...) {
  x[[choose_one(what, c("rates", "summary"), "what")]]
}
