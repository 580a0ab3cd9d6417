#' Lifetime PD term structures per starting grade
#'
#' The probabilities of default over a lifetime, per starting rating: with
#' M(t) the transition matrix from 0 to t and a an absorbing state (default,
#' or for instance prepayment in loan data), the cumulative probability is
#' F_a(t) = M(t)_ia, the probability of having been absorbed in a by t (with
#' several absorbing states, the cumulative incidence of each). Survival is
#' S(t) = 1 - sum_a F_a(t). For the horizons t_1 < t_2 < ..., the marginal
#' (unconditional) probability of period k is F_a(t_k) - F_a(t_(k-1)) and the
#' conditional one, given survival to its start, that difference over
#' S(t_(k-1)), with t_0 = 0.
#'
#' M(t) comes from the source:
#'
#' * an estimate, or a generator from [generator_from_matrix()]: exp(t Q) for
#'   a generator, the power P^(s t) of the one-step matrix for a cohort
#'   estimate, s its snapshots per year (horizons whole numbers of steps);
#' * a generator matrix (rows summing to 0): exp(t Q); a transition matrix
#'   (rows summing to 1) over `horizon` years: its powers;
#' * a chain of periods with rates of their own, which makes the curve
#'   non-homogeneous: per-period estimates ([estimate_by_period()]), a
#'   [transition_chain()], or a list of generators or transition matrices,
#'   one for each period of `horizon` years (one number, or one for each).
#'   M(t) is the product of the periods' matrices from the start to t (see
#'   [chain_matrix()]); a horizon inside a period needs that period's
#'   generator. By default the horizons of a list are the ends of its
#'   periods, those of a chain its whole years (or its end, when it is shorter
#'   than a year);
#' * with `weights`, a list of scenarios, each any of the above: the
#'   probability-weighted cumulative probabilities sum_s w_s F_a^s(t), the
#'   lifetime PD that IFRS 9 asks for, from which survival, marginal and
#'   conditional probabilities follow. Each scenario's own curves are kept.
#'
#' **Default states.** The default states of an estimate (several labels,
#' such as SD, RD and D: see the `default` argument of [rating_histories()])
#' are states of one default event: by default they are all absorbing,
#' whether or not obligors left them, and the result's `pd` holds the
#' probability of default per rating, the sum of their cumulative, marginal
#' and conditional probabilities (each state's own share stays in
#' `cumulative`, as the probability of reaching that state first). The
#' print shows that one table. With one default state `pd` is its curves.
#'
#' The states named in `absorbing` are made absorbing (their rows of a
#' generator set to zero, of a transition matrix to the unit row, in every
#' period), so the curves are the probabilities of having reached them at
#' least once: where obligors do leave default, the curve differs from the
#' default column of the estimate's matrix, the probability of being in
#' default at the horizon. By default the absorbing states are those that are
#' absorbing in the source (a zero row of a generator, a unit row of a
#' transition matrix, in every period of a chain), or the last rating when
#' none is. A rating without data in an estimate (no exposure: nobody was
#' ever rated there) has a unit row only for want of data and is never taken
#' as absorbing by default. When the states taken by default include others
#' than the last rating (for instance prepayment and default in loan data, or
#' a rating whose obligors were all withdrawn), they are all kept, with a
#' warning that names them: name the absorbing states with `absorbing` to
#' choose them.
#'
#' **Discretised.** With `discretised = TRUE` the matrix over t years of a
#' homogeneous source is the product of one-step matrices I + G over the
#' n = s t steps of 1 / s years each, (I + G)^n, with G = Q / s for a
#' generator (s = `steps_per_year`) and G = P - I for a one-step matrix (s
#' its steps per year, where the product equals the power). For a generator
#' this is a discrete-time approximation of the same chain, which tends to
#' exp(t Q) as s grows; it is refused when a rating's exit rate exceeds s,
#' since I + Q / s then has a negative entry, and when the steps would take
#' more than a few seconds (about 2^32 / k^3 steps for k ratings). The rates
#' of G are rounded to multiples of 2^-44 so that its entries sum to exactly
#' zero.
#'
#' Survival and cumulative probabilities are kept within \[0, 1\], where
#' rounding at long horizons would push them just outside.
#'
#' **Intervals.** An estimate from rating histories gets pointwise intervals
#' of the same first-passage curves: the absorbing states are made absorbing
#' in the estimate's totals too (no moves out of them and no exposure in
#' them, so that no move out of them adds to the uncertainty).
#' `interval = "analytic"` gives intervals of the cumulative probabilities,
#' from [confint.transition_estimate()] at each horizon; giving `level` alone
#' asks for these. `interval = "bootstrap"` gives intervals of all three
#' measures from the same replicates of whole obligors (the estimate must
#' keep its obligors' totals), each refitted with the estimate's prior (see
#' [transition_prior()]). A percentile interval of the replicates falls short
#' on the side of more defaults where few moves make the probability (the
#' replicates' counts are centred on the sample's, as the sample's are not on
#' the truth): each value gets instead the Wilson interval with the effective
#' number of trials p (1 - p) / se^2 of the replicates' standard error se, the
#' form of the analytic interval with the spread that resampling measures
#' (which follows obligors who differ in their rates, where the analytic one
#' assumes they do not). A move that the sample never shows from a rating
#' with data appears in no replicate: each such move is added at its
#' zero-count bound (z^2 moves, as in the analytic intervals) and the bounds
#' are pushed out to the curves it gives, where those lie beyond them.
#' `bench/term-structure-coverage.R` in the sources measures the coverage.
#' Curves of chains, of scenarios, of matrices and discretised curves have no
#' intervals: asking for them is refused.
#'
#' @param x the source (see Details), or another class with a method.
#' @param horizons the horizons in years (or in months with
#'   `unit = "month"`), increasing; by default 1 to 10 years, or those of a
#'   chain (see Details).
#' @param absorbing the absorbing states' labels (see Details).
#' @param weights for scenarios, their weights (positive, summing to 1); the
#'   names of `x` name the scenarios.
#' @param horizon the length in years (or months) of a transition matrix's
#'   period, or of each period of a list (one number, or one for each); only
#'   for those.
#' @param unit the unit of `horizons` and `horizon`: `"year"` or `"month"`,
#'   as in [estimate_transitions()]. The result's `horizons`, and the names
#'   of its curves' rows, are in that unit (1, 2, 3 months rather than
#'   0.0833, 0.1667, 0.25 years); everything else is as with the same
#'   horizons in years.
#' @param discretised whether to chain one-step matrices of a homogeneous
#'   source (see Details).
#' @param steps_per_year for a generator with `discretised = TRUE`, the
#'   number of steps per year.
#' @param interval `"none"`, `"analytic"` or `"bootstrap"` (see Details).
#' @param level the confidence level of the intervals.
#' @param replicates,seed for `interval = "bootstrap"`, the number of
#'   replicates and a seed for them (`NULL` uses and moves on the session's
#'   random numbers; with a seed they are left as they were).
#' @param period_length deprecated: the former name of `horizon`.
#' @param ... further arguments of the methods.
#' @return An object of class `"pd_term_structure"`: a list with `cumulative`,
#'   `marginal` and `conditional` (horizons x starting ratings x absorbing
#'   states arrays), `survival` (horizons x starting ratings), `lower` and
#'   `upper` (lists of such arrays by measure, or `NULL`), `interval`,
#'   `level` and `replicates` (`NULL` without intervals), `horizons` (in the
#'   `unit`), `absorbing`, `weights` and `scenarios` (each scenario's curves,
#'   or `NULL`), `source`, a line that says where the curves come from,
#'   `unit`, `default` (the default states among the absorbing ones) and
#'   `pd`, the probability of default per rating: a list with `cumulative`,
#'   `marginal` and `conditional` (horizons x starting ratings), summed over
#'   the `default` states (`NULL` when none of them is absorbing).
#' @seealso [generator_from_matrix()], [ttc_to_pit()], [transition_chain()]
#' @examples
#' fit <- estimate_transitions(rating_histories(rating_actions))
#' pd <- pd_term_structure(fit, horizons = 1:5, interval = "analytic")
#' pd
#' head(as.data.frame(pd))
#' plot(pd)
#' pd_term_structure(fit, horizons = 1:2, discretised = TRUE, steps_per_year = 4)
#'
#' # A scenario: two years at the estimate's rates, then one at twice them.
#' q <- fit$generator
#' pd_term_structure(list(q, q, 2 * q))
#'
#' # Scenario-weighted: a downturn, a base and an upturn one-year matrix.
#' ttc <- as.matrix(fit)
#' paths <- ttc_to_pit(ttc, z = c(downturn = -1.5, base = 0, upturn = 1), rho = 0.05)
#' weighted <- pd_term_structure(paths, horizons = 1:5, weights = c(0.3, 0.5, 0.2))
#' round(100 * weighted$cumulative[, , "D"], 2)
#'
#' # Monthly horizons, labelled in months.
#' pd_term_structure(fit, horizons = c(1, 3, 6, 12), unit = "month")
#' @export
pd_term_structure <- function(x, ...) UseMethod("pd_term_structure")

#' @rdname pd_term_structure
#' @exportS3Method pd_term_structure default
pd_term_structure.default <- function(x, horizons = NULL, absorbing = NULL, weights = NULL,
                                      horizon = 1, discretised = FALSE, steps_per_year = 12,
                                      interval = c("none", "analytic", "bootstrap"),
                                      level = 0.95, replicates = 1000, seed = NULL,
                                      unit = c("year", "month"), period_length = NULL, ...) {
  chkDots(...)
  horizon_given <- !missing(horizon)
  if (!is.null(period_length)) {
    warning("`period_length` is deprecated: give the periods' length as `horizon`", call. = FALSE)
    if (horizon_given) stop("give `horizon` only, not `period_length` too", call. = FALSE)
    horizon <- period_length
    horizon_given <- TRUE
  }
  unit <- choose_unit(unit)
  shown <- NULL
  if (unit != "year") {
    if (!is.null(horizons)) {
      shown <- as.numeric(horizons)
      horizons <- horizons_years(horizons, unit)
    }
    if (is.numeric(horizon)) horizon <- horizon / 12
  }
  interval <- if (missing(interval) && !missing(level)) "analytic" else choose_interval(interval)
  check_interval_arguments(interval, !missing(level), !missing(replicates) || !missing(seed))
  if (interval != "none") level <- check_level(level)
  if (interval == "bootstrap") {
    replicates <- check_replicates(replicates)
    check_seed(seed)
  }
  discretised <- check_flag(discretised, "discretised")
  if (!discretised && !missing(steps_per_year)) {
    stop("`steps_per_year` is for discretised = TRUE; without it the curve is exp(t Q)",
         call. = FALSE)
  }
  if (!is.null(weights)) {
    if (interval != "none") {
      stop(paste("intervals are not given for curves weighted over scenarios: the scenarios'",
                 "matrices carry no sampling error known here"), call. = FALSE)
    }
    if (discretised) stop("`discretised` is for one homogeneous source, not for scenarios",
                          call. = FALSE)
    result <- scenario_term_structure(x, horizons, absorbing, weights, horizon, horizon_given)
    defaults <- if (is.list(x) && length(x)) {
      source_defaults(curve_source(x[[1L]], horizon, horizon_given))
    }
    return(in_unit_horizons(name_horizons(with_default_event(result, defaults)), unit, shown))
  }
  source <- curve_source(x, horizon, horizon_given)
  if (interval != "none") {
    if (is.null(source$estimate)) {
      stop(sprintf("intervals need an estimate from rating histories, not %s", source$what),
           call. = FALSE)
    }
    if (discretised) {
      stop(paste("intervals are given for the exponential or the power, not for chained",
                 "one-step matrices"), call. = FALSE)
    }
  }
  per_step <- discretised_per_step(source, discretised, steps_per_year, !missing(steps_per_year))
  horizons <- source_horizons(source, horizons)
  absorbing <- absorbing_states(source, absorbing)
  curves <- curves_from_matrices(source_matrices(source, horizons, absorbing, per_step),
                                 absorbing, source$labels)
  described <- if (source$kind == "chain") source$describe else {
    paste0(source$describe, if (discretised) ", homogeneous chain in discrete steps" else ", homogeneous")
  }
  result <- term_structure(curves, horizons, absorbing, source = described)
  if (interval != "none") {
    result[c("lower", "upper")] <- if (interval == "bootstrap") {
      bootstrap_term_intervals(source$estimate, horizons, absorbing, level, replicates, seed)
    } else {
      analytic_term_intervals(source$estimate, horizons, absorbing, level)
    }
    result$interval <- interval
    result$level <- level
    if (interval == "bootstrap") result$replicates <- replicates
  }
  in_unit_horizons(name_horizons(with_default_event(result, source_defaults(source))), unit, shown)
}

# The probability of default per rating: the curves of the default states
# among the absorbing ones, summed. Their conditional probabilities share
# one denominator (survival to the period's start), so they add up too.
with_default_event <- function(result, defaults) {
  states <- intersect(result$absorbing, defaults)
  result$default <- states
  result$pd <- if (length(states)) {
    lapply(result[c("cumulative", "marginal", "conditional")], function(values) {
      summed <- apply(values[, , states, drop = FALSE], c(1L, 2L), sum)
      dim(summed) <- dim(values)[1:2]
      dimnames(summed) <- dimnames(values)[1:2]
      summed
    })
  }
  result
}

# Horizons in months are shown as given (or, taken by default in whole
# years, as those years in months), the curves' rows named by them.
in_unit_horizons <- function(result, unit, shown) {
  result$unit <- unit
  if (unit == "year") return(result)
  relabel <- function(x) {
    x$horizons <- if (is.null(shown)) in_unit(x$horizons, unit) else shown
    x$unit <- unit
    name_horizons(x)
  }
  result <- relabel(result)
  if (!is.null(result$scenarios)) result$scenarios <- lapply(result$scenarios, relabel)
  result
}

choose_interval <- function(interval) {
  choices <- c("none", "analytic", "bootstrap")
  tryCatch(match.arg(interval, choices), error = function(e) {
    stop(sprintf("`interval` must be one of %s", paste0("\"", choices, "\"", collapse = ", ")),
         call. = FALSE)
  })
}

check_interval_arguments <- function(interval, level_given, resampling_given) {
  if (interval == "none" && level_given) {
    stop("`level` is for intervals, and interval = \"none\" asks for none", call. = FALSE)
  }
  if (interval != "bootstrap" && resampling_given) {
    stop(sprintf("`replicates` and `seed` are for interval = \"bootstrap\"; %s",
                 if (interval == "none") "interval = \"none\" asks for no intervals" else
                   "analytic intervals do not resample"), call. = FALSE)
  }
}

check_seed <- function(seed) {
  if (!is.null(seed) && (!is.numeric(seed) || length(seed) != 1L || !is.finite(seed))) {
    stop("`seed` must be one number or NULL", call. = FALSE)
  }
  invisible(seed)
}

# The steps a year of the discretised curve, or NULL for none.
discretised_per_step <- function(source, discretised, steps_per_year, given) {
  if (!discretised) return(NULL)
  if (source$kind == "chain") {
    stop(paste("`discretised` chains the one-step matrices of a homogeneous source; a chain is",
               "chained period by period already"), call. = FALSE)
  }
  if (source$kind == "steps") {
    if (given) {
      stop(sprintf(paste("`steps_per_year` is for a generator; the steps of %s are its own",
                         "(%s a year)"), source$what, format(1 / source$step)), call. = FALSE)
    }
    return(1 / source$step)
  }
  check_steps_per_year(steps_per_year)
}

# Horizons name the first dimension of every curve and bound.
name_horizons <- function(x) {
  name <- function(values) {
    if (is.null(values)) return(NULL)
    dimnames(values)[[1L]] <- format(x$horizons)
    values
  }
  for (part in c("cumulative", "marginal", "conditional", "survival")) x[[part]] <- name(x[[part]])
  for (side in c("lower", "upper", "pd")) if (!is.null(x[[side]])) x[[side]] <- lapply(x[[side]], name)
  x
}

term_structure <- function(curves, horizons, absorbing, weights = NULL, scenarios = NULL,
                           source = NULL) {
  structure(c(curves, list(lower = NULL, upper = NULL, interval = "none", level = NULL,
                           replicates = NULL, horizons = horizons, absorbing = absorbing,
                           weights = weights, scenarios = scenarios, source = source)),
            class = "pd_term_structure")
}

scenario_term_structure <- function(x, horizons, absorbing, weights, horizon, horizon_given) {
  if (!is.list(x) || is.object(x) || length(x) != length(weights)) {
    stop("with `weights`, `x` must be a list of scenarios, one for each weight", call. = FALSE)
  }
  if (!is.numeric(weights) || any(!is.finite(weights)) || any(weights < 0) ||
      abs(sum(weights) - 1) > 1e-9) {
    stop("`weights` must be non-negative numbers summing to 1", call. = FALSE)
  }
  scenario_names <- names(x)
  if (is.null(scenario_names)) scenario_names <- paste("scenario", seq_along(x))
  sources <- lapply(x, function(s) curve_source(s, horizon, horizon_given))
  horizons <- source_horizons(sources[[1L]], horizons)
  if (is.null(absorbing)) absorbing <- absorbing_states(sources[[1L]], NULL)
  labels <- sources[[1L]]$labels
  scenarios <- lapply(sources, function(source) {
    if (!identical(source$labels, labels)) {
      stop("the scenarios must all have the same ratings", call. = FALSE)
    }
    curves <- curves_from_matrices(source_matrices(source, source_horizons(source, horizons),
                                                   absorbing_states(source, absorbing)),
                                   absorbing, labels)
    term_structure(curves, horizons, absorbing, source = source$describe)
  })
  names(scenarios) <- scenario_names
  cumulative <- Reduce(`+`, Map(function(s, w) w * s$cumulative, scenarios, weights))
  name_horizons(term_structure(curves_from_cumulative(cumulative), horizons, absorbing,
                               weights = stats::setNames(weights, scenario_names),
                               scenarios = lapply(scenarios, name_horizons)))
}

#' @rdname pd_term_structure
#' @param row.names,optional not used; there for the generic.
#' @param ... not used.
#' @return `as.data.frame()`: the long form, one row per horizon, starting
#'   rating, absorbing state and measure, with the columns `horizon`, `from`,
#'   `state`, `measure` (`"cumulative"`, `"marginal"`, `"conditional"` or
#'   `"survival"`, whose `state` is `NA`), `probability`, `lower` and `upper`.
#' @exportS3Method as.data.frame pd_term_structure
as.data.frame.pd_term_structure <- function(x, row.names = NULL, optional = FALSE, ...) {
  from <- dimnames(x$cumulative)$from
  grid <- expand.grid(horizon = x$horizons, from = from, state = x$absorbing,
                      stringsAsFactors = FALSE)
  measure_rows <- function(measure) {
    bound <- function(side) {
      values <- x[[side]][[measure]]
      if (is.null(values)) rep(NA_real_, nrow(grid)) else as.vector(values)
    }
    data.frame(grid, measure = measure, probability = as.vector(x[[measure]]),
               lower = bound("lower"), upper = bound("upper"), stringsAsFactors = FALSE)
  }
  survival <- expand.grid(horizon = x$horizons, from = from, stringsAsFactors = FALSE)
  survival <- data.frame(survival, state = NA_character_, measure = "survival",
                         probability = as.vector(x$survival), lower = NA_real_, upper = NA_real_,
                         stringsAsFactors = FALSE)
  long <- rbind(do.call(rbind, lapply(c("cumulative", "marginal", "conditional"), measure_rows)),
                survival)
  long$from <- factor(long$from, levels = from)
  long$state <- factor(long$state, levels = x$absorbing)
  long$measure <- factor(long$measure, levels = c("cumulative", "marginal", "conditional",
                                                  "survival"))
  rownames(long) <- NULL
  long
}

#' @rdname pd_term_structure
#' @param digits the number of decimals of the percentages.
#' @exportS3Method print pd_term_structure
print.pd_term_structure <- function(x, digits = 2, ...) {
  how <- if (is.null(x$weights)) "" else {
    sprintf(", weighted over %d scenarios (%s)", length(x$weights),
            paste(sprintf("%s %s", names(x$weights), format(x$weights)), collapse = ", "))
  }
  if (identical(x$unit, "month")) how <- paste0(how, ", horizons in months")
  table <- function(values) {
    shown <- formatC(100 * values, format = "f", digits = digits)
    dim(shown) <- dim(x$cumulative)[1:2]
    dimnames(shown) <- list(horizon = format(x$horizons), from = dimnames(x$cumulative)$from)
    print(shown, quote = FALSE, right = TRUE)
  }
  # Several default states are one event: one table of their sum.
  one_event <- length(x$default) > 1L
  if (one_event) {
    cat(sprintf("Cumulative probabilities (%%) of default (%s), by starting rating%s\n",
                paste(x$default, collapse = ", "), how))
    table(x$pd$cumulative)
  }
  for (state in if (one_event) setdiff(x$absorbing, x$default) else x$absorbing) {
    cat(sprintf("Cumulative probabilities (%%) of reaching %s, by starting rating%s\n", state, how))
    table(x$cumulative[, , state])
  }
  if (!is.null(x$source)) cat(x$source, "\n", sep = "")
  if (!identical(x$interval, "none") && !is.null(x$level)) {
    cat(sprintf("Pointwise %s%% %s intervals in `lower` and `upper`%s\n", format(100 * x$level),
                x$interval, if (is.null(x$replicates)) "" else
                  sprintf(", from %d replicates", x$replicates)))
  }
  invisible(x)
}
