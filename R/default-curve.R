#' Cumulative default probabilities
#'
#' The probability of having reached the default rating within t years, for
#' each starting rating and each horizon t: entry (i, D) of the transition
#' matrix over t years. For the duration method that matrix is exp(t Q), Q the
#' generator; for the cohort method the power P^(s t) of the one-step matrix
#' P, s the snapshots per year, so horizons must be whole numbers of steps.
#' The curves are first-passage probabilities: the default rating is made
#' absorbing before they are computed, whatever the estimate's row of the
#' default rating holds (for the duration method that row of Q is set to zero,
#' for the cohort method that row of P to the unit row). Where obligors do
#' leave the default rating, the curve therefore differs from the default
#' column of the estimate's matrix, which gives the probability of being in
#' default at the horizon.
#'
#' These curves are **homogeneous** in time: one generator or one one-step
#' matrix holds for every year. With `discretised = TRUE` the matrix over t
#' years is instead the product of one-step matrices I + G over the n = s t
#' steps of 1 / s years each, (I + G)^n, with the one-step generator G = Q / s
#' for the duration method (s = `steps_per_year`) and G = P - I for the cohort
#' method (s its snapshots per year, where the product equals the power). For
#' the duration method this is a discrete-time approximation of the same
#' homogeneous chain, which tends to exp(t Q) as s grows; it is refused when a
#' rating's exit rate exceeds s, since I + Q / s then has a negative entry and
#' is no transition matrix. The rates of G are rounded to multiples of 2^-44 so
#' that its entries sum to exactly zero.
#'
#' A **non-homogeneous** curve comes from a chain of periods with rates of
#' their own: per-period estimates ([estimate_by_period()]), a
#' [transition_chain()], or a scenario given as a list of generators or
#' transition matrices, one per year (for other lengths, make the chain with
#' [transition_chain()]). Its probability at horizon h is entry (i, D) of the
#' product of the periods' matrices from the chain's start to h years later
#' (see [chain_matrix()]), with the default rating made absorbing.
#'
#' @param estimate an object of class `"transition_estimate"`, or a chain of
#'   periods: `"period_estimates"`, `"transition_chain"` or a list of
#'   generators or transition matrices, one per year.
#' @param horizons the horizons in years, positive and increasing; for a
#'   chain, by default its whole years (or its end, when it is shorter than a
#'   year).
#' @param default the default rating; by default the last rating of the scale.
#' @param discretised whether to chain one-step matrices of the homogeneous
#'   estimate (see Details).
#' @param steps_per_year for the duration method with `discretised = TRUE`,
#'   the number of steps per year.
#' @param non_homogeneous deprecated: the former name of `discretised`, which
#'   never made a non-homogeneous curve.
#' @param level a confidence level for pointwise analytic intervals of the
#'   curves (those of [confint.transition_estimate()] at each horizon), or
#'   `NULL` for none.
#' @return An object of class `"default_curve"`: a list with `probabilities`,
#'   a horizons x starting ratings matrix (all ratings but the default), the
#'   `lower` and `upper` bounds in the same shape (or `NULL`), the `level`,
#'   the `horizons`, the `default` rating and the `settings` of the estimate.
#' @seealso [estimate_transitions()], [transition_chain()]
#' @examples
#' fit <- estimate_transitions(rating_histories(rating_actions))
#' curve <- default_curve(fit, horizons = 1:5, level = 0.95)
#' curve
#' plot(curve)
#' default_curve(fit, horizons = 1:5, discretised = TRUE, steps_per_year = 4)
#'
#' # A scenario: two years at the estimate's rates, then one at twice them.
#' q <- fit$generator
#' default_curve(list(q, q, 2 * q), horizons = 1:3)
#' @export
default_curve <- function(estimate, horizons = 1:10, default = NULL,
                          discretised = FALSE, steps_per_year = 12, level = NULL,
                          non_homogeneous = NULL) {
  if (!is.null(non_homogeneous)) {
    discretised <- check_flag(non_homogeneous, "non_homogeneous")
    warning("`non_homogeneous` is deprecated and was a misnomer: the curve it chains is the homogeneous one in discrete steps; use `discretised` instead",
            call. = FALSE)
  }
  if (is_chain_like(estimate)) {
    if (!is.null(level)) stop("intervals are not given for the curve of a chain", call. = FALSE)
    return(chain_default_curve(estimate, if (!missing(horizons)) horizons, default))
  }
  if (!inherits(estimate, "transition_estimate")) {
    stop("`estimate` must be a transition estimate", call. = FALSE)
  }
  horizons <- check_horizons(horizons)
  discretised <- check_flag(discretised, "discretised")
  labels <- rownames(estimate$probabilities)
  default <- default_label(default, labels)
  estimate <- with_absorbing_default(estimate, match(default, labels))
  settings <- estimate$settings
  cohort <- settings$method == "cohort"
  per_step <- if (cohort) settings$snapshots_per_year else check_steps_per_year(steps_per_year)
  matrices <- if (cohort || discretised) {
    steps <- vapply(horizons, function(h) whole_steps(per_step, h, curve_horizon_refusal), 0)
    one_step <- if (cohort) cohort_one_step(estimate) else discretised_step(estimate$generator, per_step, labels)
    lapply(steps, function(n) chained_matrix(one_step, n, discretised))
  } else {
    lapply(horizons, function(h) matrix_exponential(h * unname(estimate$generator)))
  }
  starting <- labels != default
  column <- match(default, labels)
  curve_of <- function(matrices) {
    curve <- do.call(rbind, lapply(matrices, function(m) t(m[starting, column, drop = FALSE])))
    dimnames(curve) <- list(horizon = format(horizons), from = labels[starting])
    curve
  }
  bands <- if (!is.null(level)) curve_intervals(estimate, horizons, check_level(level), discretised)
  structure(list(probabilities = curve_of(matrices),
                 lower = if (!is.null(bands)) curve_of(bands$lower),
                 upper = if (!is.null(bands)) curve_of(bands$upper), level = level,
                 horizons = horizons, default = default,
                 discretised = discretised, settings = settings),
            class = "default_curve")
}

curve_intervals <- function(estimate, horizons, level, discretised) {
  if (discretised) {
    stop("intervals are given for the exponential or the power, not for chained one-step matrices",
         call. = FALSE)
  }
  intervals <- lapply(horizons, function(h) {
    stats::confint(with_horizon(estimate, h), method = "analytic", level = level)$probabilities
  })
  list(lower = lapply(intervals, `[[`, "lower"), upper = lapply(intervals, `[[`, "upper"))
}

check_horizons <- function(horizons) {
  if (!is.numeric(horizons) || !length(horizons) || any(!is.finite(horizons)) ||
      any(horizons <= 0) || is.unsorted(horizons, strictly = TRUE)) {
    stop("`horizons` must be positive numbers of years in increasing order", call. = FALSE)
  }
  as.numeric(horizons)
}

is_chain_like <- function(x) {
  inherits(x, c("period_estimates", "transition_chain")) ||
    (is.list(x) && !is.object(x) && length(x) && all(vapply(x, is.matrix, TRUE)))
}

# I + Q / s is a transition matrix only while no exit rate exceeds s.
discretised_step <- function(generator, per_step, labels) {
  exit <- -diag(unname(generator))
  fastest <- which.max(exit)
  if (exit[fastest] > per_step) {
    stop(sprintf("with `steps_per_year = %s` the step matrix I + Q/%s has a negative entry (%s leaves at %s a year); use `steps_per_year = %d` or more",
                 format(per_step), format(per_step), labels[fastest],
                 format(signif(exit[fastest], 4)), as.integer(ceiling(exit[fastest]))),
         call. = FALSE)
  }
  unname(generator) / per_step + diag(length(labels))
}

check_steps_per_year <- function(steps) {
  if (!is.numeric(steps) || length(steps) != 1L || !is.finite(steps) || steps < 1 ||
      steps != round(steps)) {
    stop("`steps_per_year` must be a whole number, at least 1", call. = FALSE)
  }
  steps
}

default_label <- function(default, labels) {
  if (is.null(default)) return(labels[length(labels)])
  if (!is.character(default) || length(default) != 1L || !default %in% labels) {
    stop(sprintf("`default` must be one of the ratings: %s", paste(labels, collapse = ", ")),
         call. = FALSE)
  }
  default
}

cohort_one_step <- function(estimate) {
  counts <- unname(estimate$totals$matrix)
  steps <- rowSums(counts)
  one_step <- counts / ifelse(steps > 0, steps, 1)
  with_unit_rows(one_step, steps == 0)
}

# First passage into the default rating: no moves out of it. Changing the
# totals (rather than only the matrices) keeps the intervals, which are
# computed from the totals, about the same curves.
with_absorbing_default <- function(estimate, default) {
  if (!is.null(estimate$generator)) estimate$generator[default, ] <- 0
  # A generator fitted to a matrix carries no totals.
  counts <- estimate$totals$matrix
  if (is.null(counts)) return(estimate)
  if (estimate$settings$method == "cohort") counts[default, default] <- sum(counts[default, ])
  counts[default, -default] <- 0
  estimate$totals$matrix <- counts
  estimate
}

# One-step matrix over n steps: by squaring, or through the engine's
# chained products of I + G.
chained_matrix <- function(one_step, steps, through_engine) {
  if (!through_engine) return(matrix_power(one_step, steps))
  generator <- dyadic_generator(one_step - diag(nrow(one_step)))
  engine_chained_steps(generator, steps)
}

# The engine chains steps only for a generator whose entries sum to exactly
# zero. Off-diagonal rates on a grid of 2^-44 have exact sums in any order
# (for rows of fewer than 2^8 ratings), and so do the diagonal entries made
# from them.
dyadic_generator <- function(generator) {
  grid <- 2^44
  rounded <- round(generator * grid) / grid
  diag(rounded) <- 0
  diag(rounded) <- -rowSums(rounded)
  rounded
}

#' @rdname default_curve
#' @param x an object of class `"default_curve"`.
#' @param digits the number of decimals of the percentages.
#' @param ... for `plot()`, further arguments for [graphics::matplot()].
#' @exportS3Method print default_curve
print.default_curve <- function(x, digits = 2, ...) {
  cat(sprintf("Cumulative probabilities (%%) of reaching %s, by starting rating\n", x$default))
  if (!is.null(x$chain)) {
    cat(sprintf("Non-homogeneous: a chain of %d periods\n", length(x$chain$pieces)))
  } else {
    method <- sub(", horizon .*$", "", estimate_header(x$settings)[1L])
    cat(method, if (isTRUE(x$discretised)) ", homogeneous chain in discrete steps" else ", homogeneous",
        "\n", sep = "")
  }
  print_percent(x$probabilities, digits)
  invisible(x)
}
