#' Most prudent upper bounds of default probabilities
#'
#' Upper confidence bounds for the default probabilities of grades with few or
#' no defaults, assuming only that the grades are ordered: the default
#' probability does not fall from a better grade to a worse one. The bound of
#' grade g is the one-sided upper bound, at `level`, of a common default
#' probability of grades g, g + 1, ..., G pooled: the p for which at most
#' d = d_g + ... + d_G defaults among n = n_g + ... + n_G obligors have
#' chance 1 - `level`. Under independence that is the Clopper-Pearson bound
#' `qbeta(level, d + 1, n - d)`, 1 - (1 - level)^(1 / n) without defaults.
#' With an asset `correlation` rho > 0 the defaults are those of a one-factor
#' model, an obligor defaulting when sqrt(rho) Y + sqrt(1 - rho) e falls below
#' qnorm(p), and the chance is integrated over the common factor Y.
#'
#' @param x a cohort estimate (the grades are all its ratings but the last,
#'   the obligors of a grade the steps that start in it and the defaults the
#'   steps from it into the last rating, as counted, without the
#'   pseudo-steps of a [transition_prior()], so the bounds are per step of
#'   1 / `snapshots_per_year` year), or the numbers of obligors per grade,
#'   best grade first. The withdrawn state of an estimate made with
#'   `withdrawn_as = "state"` is no grade: a step into it counts as a step of
#'   its grade without default, and its own moves are left out. With
#'   `withdrawn_as = "actuarial"` a step that ends withdrawn counts as half an
#'   obligor, so the numbers of obligors (and the bounds' n) may be fractional;
#'   they are kept as they are.
#'   Every grade needs obligors: an empty grade is refused, naming it (give
#'   the numbers, with that grade merged into a neighbour, instead).
#' @param defaults the numbers of defaults per grade, when `x` is a vector.
#' @param level the confidence level of the one-sided bounds, 0.95 as wherever
#'   the package makes intervals (it was 0.9).
#' @param correlation the asset correlation, from 0 (independence) to below 1.
#' @return A data frame with a row per grade: `grade`, `obligors`, `defaults`,
#'   the pooled numbers `pooled_obligors` and `pooled_defaults` of the grade
#'   and all worse grades, the observed default rate `estimate` and the bound
#'   `upper`.
#' @seealso [confint.transition_estimate()]
#' @examples
#' prudent_bounds(c(A = 100, B = 400, C = 300), defaults = c(0, 0, 0))
#' prudent_bounds(c(A = 100, B = 400, C = 300), defaults = c(0, 2, 5), correlation = 0.12)
#' @export
prudent_bounds <- function(x, defaults = NULL, level = 0.95, correlation = 0) {
  if (inherits(x, c("period_estimates", "transition_chain"))) {
    stop("prudent bounds take one cohort estimate (one period's, x[[k]]), or obligors and defaults",
         call. = FALSE)
  }
  grades <- prudent_grades(x, defaults)
  level <- check_level(level)
  if (!is.numeric(correlation) || length(correlation) != 1L || !is.finite(correlation) ||
      correlation < 0 || correlation >= 1) {
    stop("`correlation` must be one number from 0 to below 1", call. = FALSE)
  }
  pooled_n <- rev(cumsum(rev(grades$obligors)))
  pooled_d <- rev(cumsum(rev(grades$defaults)))
  upper <- mapply(pooled_bound, pooled_n, pooled_d, MoreArgs = list(level = level,
                                                                     rho = correlation))
  data.frame(grade = grades$names, obligors = grades$obligors, defaults = grades$defaults,
             pooled_obligors = pooled_n, pooled_defaults = pooled_d,
             estimate = grades$defaults / grades$obligors, upper = upper,
             stringsAsFactors = FALSE)
}

prudent_grades <- function(x, defaults) {
  if (inherits(x, "transition_estimate")) {
    if (x$settings$method != "cohort") {
      stop("prudent bounds count obligors: give a cohort estimate, or obligors and defaults",
           call. = FALSE)
    }
    # Obligors and defaults as counted: a prior's pseudo-steps are neither.
    totals <- counted_totals(x)
    k <- length(totals$vector)
    # The withdrawn state, kept as a state, sits just before the default
    # rating; it is no grade.
    withdrawn <- if (identical(x$settings$withdrawn_as, "state")) k - 1L else integer()
    grades <- setdiff(seq_len(k - 1L), withdrawn)
    defaults <- unname(totals$matrix[grades, k])
    names <- names(totals$vector)[grades]
    x <- unname(totals$vector[grades])
  } else {
    names <- if (is.null(names(x))) as.character(seq_along(x)) else names(x)
  }
  valid <- function(v) is.numeric(v) && length(v) && all(is.finite(v)) && all(v >= 0)
  if (!valid(x) || !valid(defaults) || length(defaults) != length(x) || any(defaults > x)) {
    stop("`x` and `defaults` must be as many non-negative numbers, no more defaults than obligors",
         call. = FALSE)
  }
  if (any(x == 0)) {
    stop(sprintf("every grade needs obligors: %s has none", paste(names[x == 0], collapse = ", ")),
         call. = FALSE)
  }
  list(names = names, obligors = as.numeric(x), defaults = as.numeric(defaults))
}

pooled_bound <- function(n, d, level, rho) {
  if (d >= n) return(1)
  if (rho == 0) return(stats::qbeta(level, d + 1, n - d))
  chance <- function(p) {
    threshold <- stats::qnorm(p)
    stats::integrate(function(y) {
      stats::pbinom(d, n, stats::pnorm((threshold - sqrt(rho) * y) / sqrt(1 - rho))) *
        stats::dnorm(y)
    }, -Inf, Inf, rel.tol = 1e-10)$value
  }
  target <- 1 - level
  root <- stats::uniroot(function(logit) chance(stats::plogis(logit)) - target, c(-30, 10),
                 tol = 1e-12)$root
  stats::plogis(root)
}
