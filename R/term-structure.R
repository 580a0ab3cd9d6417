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
#'   estimate (horizons whole numbers of steps);
#' * a generator matrix (rows summing to 0): exp(t Q); a transition matrix
#'   (rows summing to 1) over one `period_length`: its powers;
#' * a list of per-period matrices, or of generators, one for each period of
#'   `period_length` years (one number, or one for each): M(t_k) = P_1 ...
#'   P_k with P_m = exp(length_m Q_m) for a generator, and the horizons are
#'   the ends of the periods;
#' * with `weights`, a list of scenarios, each any of the above: the
#'   probability-weighted cumulative probabilities sum_s w_s F_a^s(t), the
#'   lifetime PD that IFRS 9 asks for, from which survival, marginal and
#'   conditional probabilities follow. Each scenario's own curves are kept.
#'
#' The states named in `absorbing` are made absorbing (their rows replaced by
#' staying there), so the curves are the probabilities of having reached them
#' at least once. By default they are the states that are absorbing in the
#' source (a zero row of a generator, a unit row of a transition matrix, in
#' every period of a list), or the last rating when none is. A rating without
#' data in an estimate (no exposure: nobody was ever rated there) has a unit
#' row only for want of data and is never taken as absorbing by default. When
#' the states taken by default include others than the last rating (for
#' instance prepayment and default in loan data, or a rating whose obligors
#' were all withdrawn), they are all kept, with a warning that names them:
#' name the absorbing states with `absorbing` to choose them.
#'
#' Survival and cumulative probabilities are kept within \[0, 1\], where
#' rounding at long horizons would push them just outside.
#'
#' With `level`, an estimate from rating histories gets pointwise intervals
#' of the same first-passage curves: the absorbing states are made absorbing
#' in the estimate's totals too (no moves out of them and no exposure in
#' them, so that no move out of them adds to the uncertainty) before the
#' intervals are computed. `"analytic"` intervals are those of the cumulative
#' probabilities, from [confint.transition_estimate()] at each horizon;
#' `"bootstrap"` ones of all three measures, from the same replicates of whole
#' obligors (the estimate must keep its obligors' totals), percentile
#' intervals, with the estimate's prior (see [transition_prior()]) added to
#' the totals of every replicate as to those of the estimate.
#'
#' @param x the source (see Details).
#' @param horizons the horizons in years, increasing; by default 1 to 10 years,
#'   or the ends of the periods of a list.
#' @param absorbing the absorbing states' labels (see Details).
#' @param weights for scenarios, their weights (positive, summing to 1); the
#'   names of `x` name the scenarios.
#' @param period_length the length in years of each period of a list, or of a
#'   transition matrix's period.
#' @param level a confidence level for intervals, or `NULL`.
#' @param interval `"analytic"` or `"bootstrap"`.
#' @param replicates,seed the bootstrap's replicates and seed.
#' @return An object of class `"pd_term_structure"`: a list with `cumulative`,
#'   `marginal` and `conditional` (horizons x starting ratings x absorbing
#'   states arrays), `survival` (horizons x starting ratings), `lower` and
#'   `upper` (lists of such arrays by measure, or `NULL`), `horizons`,
#'   `absorbing`, `weights` and `scenarios` (each scenario's curves, or
#'   `NULL`).
#' @seealso [default_curve()], [generator_from_matrix()], [ttc_to_pit()]
#' @examples
#' fit <- estimate_transitions(rating_histories(rating_actions))
#' pd <- pd_term_structure(fit, horizons = 1:5)
#' pd
#' head(as.data.frame(pd))
#'
#' # Scenario-weighted: a downturn, a base and an upturn one-year matrix.
#' ttc <- as.matrix(fit)
#' paths <- ttc_to_pit(ttc, z = c(downturn = -1.5, base = 0, upturn = 1), rho = 0.05)
#' weighted <- pd_term_structure(paths, horizons = 1:5, weights = c(0.3, 0.5, 0.2))
#' round(100 * weighted$cumulative[, , "D"], 2)
#' @export
pd_term_structure <- function(x, horizons = NULL, absorbing = NULL, weights = NULL,
                              period_length = 1, level = NULL,
                              interval = c("analytic", "bootstrap"), replicates = 200,
                              seed = NULL) {
  if (!is.null(weights)) {
    return(scenario_term_structure(x, horizons, absorbing, weights, period_length))
  }
  source <- term_source(x, period_length)
  horizons <- source_horizons(source, horizons)
  absorbing <- absorbing_states(source, absorbing)
  curves <- curves_from_matrices(source_matrices(source, horizons, absorbing), absorbing,
                                 source$labels)
  result <- term_structure(curves, horizons, absorbing)
  if (!is.null(level)) {
    if (!inherits(x, "transition_estimate") || inherits(x, "matrix_generator")) {
      stop("intervals need an estimate from rating histories", call. = FALSE)
    }
    level <- check_level(level)
    interval <- if (identical(interval, c("analytic", "bootstrap"))) "analytic" else interval
    result[c("lower", "upper")] <- if (identical(interval, "bootstrap")) {
      bootstrap_term_intervals(x, horizons, absorbing, level, check_replicates(replicates), seed)
    } else if (identical(interval, "analytic")) {
      analytic_term_intervals(x, horizons, absorbing, level)
    } else {
      stop("`interval` must be \"analytic\" or \"bootstrap\"", call. = FALSE)
    }
    result$level <- level
  }
  name_horizons(result)
}

# Horizons name the first dimension of every curve and bound.
name_horizons <- function(x) {
  name <- function(values) {
    if (is.null(values)) return(NULL)
    dimnames(values)[[1L]] <- format(x$horizons)
    values
  }
  for (part in c("cumulative", "marginal", "conditional", "survival")) x[[part]] <- name(x[[part]])
  for (side in c("lower", "upper")) if (!is.null(x[[side]])) x[[side]] <- lapply(x[[side]], name)
  x
}

term_structure <- function(curves, horizons, absorbing, weights = NULL, scenarios = NULL) {
  structure(c(curves, list(lower = NULL, upper = NULL, level = NULL, horizons = horizons,
                           absorbing = absorbing, weights = weights, scenarios = scenarios)),
            class = "pd_term_structure")
}

# A source is either a function of time (a generator, or powers of one
# step) or a fixed list of period matrices.
term_source <- function(x, period_length) {
  if (inherits(x, "transition_estimate")) {
    labels <- rownames(x$probabilities)
    if (identical(x$settings$method, "cohort")) {
      return(list(kind = "steps", one_step = cohort_one_step(x),
                  step = 1 / x$settings$snapshots_per_year, labels = labels,
                  exposure = unname(x$totals$vector)))
    }
    return(list(kind = "generator", generator = unname(x$generator), labels = labels,
                exposure = unname(x$totals$vector)))
  }
  if (is.matrix(x)) return(matrix_source(x, period_length))
  if (is.list(x) && length(x) && all(vapply(x, is.matrix, TRUE))) {
    lengths <- check_period_lengths(period_length, length(x))
    parts <- lapply(x, matrix_source, period_length = 1)
    labels <- parts[[1L]]$labels
    if (!all(vapply(parts, function(p) identical(p$labels, labels), TRUE))) {
      stop("the matrices of the periods must all have the same ratings", call. = FALSE)
    }
    periods <- Map(function(part, length) {
      if (part$kind == "generator") matrix_exponential(length * part$generator) else part$one_step
    }, parts, lengths)
    return(list(kind = "periods", periods = periods, ends = cumsum(lengths), labels = labels,
                generators = vapply(parts, function(p) p$kind == "generator", TRUE)))
  }
  stop(paste("`x` must be an estimate, a generator or transition matrix, or a list of",
             "per-period matrices"), call. = FALSE)
}

matrix_source <- function(x, period_length) {
  m <- labelled_square(x, "x")
  labels <- rownames(m)
  if (isTRUE(is_generator(m, 1e-8))) {
    return(list(kind = "generator", generator = unname(m), labels = labels))
  }
  if (isTRUE(is_stochastic(m, 1e-6))) {
    return(list(kind = "steps", one_step = unname(m),
                step = check_period_lengths(period_length, 1L), labels = labels))
  }
  stop("a matrix of `x` must be a generator (rows summing to 0) or a transition matrix",
       call. = FALSE)
}

check_period_lengths <- function(period_length, n) {
  if (!is.numeric(period_length) || !length(period_length) %in% c(1L, n) ||
      any(!is.finite(period_length)) || any(period_length <= 0)) {
    stop("`period_length` must be positive years: one number, or one for each period",
         call. = FALSE)
  }
  rep_len(as.numeric(period_length), n)
}

source_horizons <- function(source, horizons) {
  if (source$kind == "periods") {
    if (is.null(horizons)) return(source$ends)
    horizons <- check_horizons(horizons)
    if (!all(is_close(horizons, source$ends))) {
      stop("the horizons of a list of periods must be ends of its periods", call. = FALSE)
    }
    return(horizons)
  }
  if (is.null(horizons)) horizons <- 1:10
  check_horizons(horizons)
}

is_close <- function(values, table) {
  vapply(values, function(v) any(abs(v - table) < 1e-9 * max(1, v)), TRUE)
}

absorbing_states <- function(source, absorbing) {
  labels <- source$labels
  if (!is.null(absorbing)) {
    if (!is.character(absorbing) || !length(absorbing) || !all(absorbing %in% labels) ||
        anyDuplicated(absorbing) || length(absorbing) >= length(labels)) {
      stop(sprintf("`absorbing` must be some of the ratings, not all: %s",
                   paste(labels, collapse = ", ")), call. = FALSE)
    }
    return(labels[labels %in% absorbing])
  }
  stays <- switch(source$kind,
    generator = rowSums(abs(source$generator)) == 0,
    steps = diag(source$one_step) == 1,
    periods = Reduce(`&`, lapply(source$periods, function(p) diag(p) == 1))
  )
  # An estimate's rating without exposure has a unit row for want of data.
  exposed <- if (is.null(source$exposure)) rep(TRUE, length(labels)) else source$exposure > 0
  stays <- stays & exposed
  last <- labels[length(labels)]
  if (!any(stays) || all(stays | !exposed)) return(last)
  chosen <- labels[stays]
  others <- setdiff(chosen, last)
  if (length(others)) {
    one <- length(others) == 1L
    warning(sprintf(paste("%s %s absorbing in the source and so taken as %s, %s the last",
                          "rating (%s); name the absorbing states with `absorbing` to choose",
                          "them"),
                    paste(others, collapse = ", "), if (one) "is" else "are",
                    if (one) "an absorbing state" else "absorbing states",
                    if (last %in% chosen) "besides" else "in place of", last),
            call. = FALSE)
  }
  chosen
}

# The matrices from 0 to each horizon, with the absorbing states' rows made
# absorbing.
source_matrices <- function(source, horizons, absorbing) {
  states <- match(absorbing, source$labels)
  absorb <- function(p) {
    p[states, ] <- 0
    p[cbind(states, states)] <- 1
    p
  }
  switch(source$kind,
    generator = {
      q <- source$generator
      q[states, ] <- 0
      lapply(horizons, function(h) matrix_exponential(h * q))
    },
    steps = {
      one_step <- absorb(source$one_step)
      lapply(horizons, function(h) matrix_power(one_step, whole_steps(1 / source$step, h, curve_horizon_refusal)))
    },
    periods = {
      running <- diag(length(source$labels))
      cumulative <- lapply(source$periods, function(p) running <<- running %*% absorb(p))
      cumulative[vapply(horizons, function(h) which.min(abs(source$ends - h)), 1L)]
    }
  )
}

curves_from_matrices <- function(matrices, absorbing, labels) {
  starting <- setdiff(labels, absorbing)
  from <- match(starting, labels)
  to <- match(absorbing, labels)
  n <- length(matrices)
  cumulative <- array(0, c(n, length(from), length(to)),
                      dimnames = list(horizon = NULL, from = starting, state = absorbing))
  for (k in seq_len(n)) cumulative[k, , ] <- matrices[[k]][from, to, drop = FALSE]
  curves_from_cumulative(cumulative)
}

curves_from_cumulative <- function(cumulative) {
  n <- dim(cumulative)[1L]
  cumulative <- within_unit(cumulative)
  survival <- within_unit(1 - apply(cumulative, c(1L, 2L), sum))
  dim(survival) <- dim(cumulative)[1:2]
  dimnames(survival) <- dimnames(cumulative)[1:2]
  previous <- cumulative
  previous[] <- 0
  if (n > 1L) previous[-1L, , ] <- cumulative[-n, , , drop = FALSE]
  marginal <- cumulative - previous
  surviving <- rbind(1, survival[-n, , drop = FALSE])
  conditional <- marginal / array(surviving, dim(marginal))
  conditional[array(surviving, dim(marginal)) <= 0] <- NA
  list(cumulative = cumulative, marginal = marginal, conditional = conditional,
       survival = survival)
}

# Probabilities that rounding has pushed just below 0 or above 1 put back;
# the others are left as they are.
within_unit <- function(values) {
  values[values < 0] <- 0
  values[values > 1] <- 1
  values
}

scenario_term_structure <- function(x, horizons, absorbing, weights, period_length) {
  if (!is.list(x) || inherits(x, "transition_estimate") || length(x) != length(weights)) {
    stop("with `weights`, `x` must be a list of scenarios, one for each weight", call. = FALSE)
  }
  if (!is.numeric(weights) || any(!is.finite(weights)) || any(weights < 0) ||
      abs(sum(weights) - 1) > 1e-9) {
    stop("`weights` must be non-negative numbers summing to 1", call. = FALSE)
  }
  scenario_names <- names(x)
  if (is.null(scenario_names)) scenario_names <- paste("scenario", seq_along(x))
  sources <- lapply(x, term_source, period_length = period_length)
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
    term_structure(curves, horizons, absorbing)
  })
  names(scenarios) <- scenario_names
  cumulative <- Reduce(`+`, Map(function(s, w) w * s$cumulative, scenarios, weights))
  name_horizons(term_structure(curves_from_cumulative(cumulative), horizons, absorbing,
                               weights = stats::setNames(weights, scenario_names),
                               scenarios = lapply(scenarios, name_horizons)))
}

analytic_term_intervals <- function(estimate, horizons, absorbing, level) {
  labels <- rownames(estimate$probabilities)
  from <- setdiff(labels, absorbing)
  estimate <- with_absorbing_totals(estimate, match(absorbing, labels))
  bounds <- lapply(horizons, function(h) {
    stats::confint(with_horizon(estimate, h), method = "analytic", level = level)$probabilities
  })
  stack <- function(part) {
    values <- array(NA_real_, c(length(horizons), length(from), length(absorbing)),
                    dimnames = list(horizon = NULL, from = from, state = absorbing))
    for (k in seq_along(horizons)) values[k, , ] <- bounds[[k]][[part]][from, absorbing]
    list(cumulative = values)
  }
  list(lower = stack("lower"), upper = stack("upper"))
}

# The curves' absorbing states made absorbing in the totals, from which the
# intervals are computed: no moves out of them and no exposure in them, the
# unit rows of ratings without data. The curves from a state the chain never
# leaves do not depend on how long obligors stayed there, and moves out of it
# that nobody made are no uncertainty of those curves. default_curve()'s
# with_absorbing_default() keeps the default's exposure; for the last rating
# the two give the same intervals, but for another state only this one
# leaves out its unseen moves, and default_curve()'s results stay its own.
with_absorbing_totals <- function(estimate, states) {
  if (!is.null(estimate$generator)) estimate$generator[states, ] <- 0
  estimate$totals$matrix[states, ] <- 0
  estimate$totals$vector[states] <- 0
  estimate
}

bootstrap_term_intervals <- function(estimate, horizons, absorbing, level, replicates, seed) {
  settings <- estimate$settings
  source <- totals_source(estimate)
  labels <- source$labels
  statistic <- function(totals) {
    totals <- with_prior_totals(totals, settings$prior)
    refit <- transitions_from_totals(totals, settings$method, 1,
                                     if (is.na(settings$snapshots_per_year)) NULL else settings$snapshots_per_year)
    curves <- curves_from_matrices(source_matrices(term_source(refit, 1), horizons, absorbing),
                                   absorbing, labels)
    values <- unlist(curves[c("cumulative", "marginal", "conditional")], use.names = FALSE)
    values
  }
  draws <- bootstrap_replicates(source, replicates, seed, statistic)
  tails <- c((1 - level) / 2, (1 + level) / 2)
  bounds <- apply(draws, 2L, stats::quantile, probs = tails, na.rm = TRUE, names = FALSE)
  shape <- c(length(horizons), length(setdiff(labels, absorbing)), length(absorbing))
  size <- prod(shape)
  template <- array(0, shape, dimnames = list(horizon = NULL, from = setdiff(labels, absorbing),
                                               state = absorbing))
  side <- function(row) {
    parts <- lapply(0:2, function(m) {
      template[] <- bounds[row, m * size + seq_len(size)]
      template
    })
    stats::setNames(parts, c("cumulative", "marginal", "conditional"))
  }
  list(lower = side(1L), upper = side(2L))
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
  for (state in x$absorbing) {
    cat(sprintf("Cumulative probabilities (%%) of reaching %s, by starting rating%s\n", state, how))
    shown <- formatC(100 * x$cumulative[, , state], format = "f", digits = digits)
    dim(shown) <- dim(x$cumulative)[1:2]
    dimnames(shown) <- list(horizon = format(x$horizons), from = dimnames(x$cumulative)$from)
    print(shown, quote = FALSE, right = TRUE)
  }
  invisible(x)
}
