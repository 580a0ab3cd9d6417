#' Cumulative default probabilities (deprecated)
#'
#' `default_curve()` is deprecated: [pd_term_structure()] takes every source
#' it took (estimates, per-period estimates, chains, lists of generators or
#' transition matrices) and gives the same curves, with marginal and
#' conditional probabilities, survival and intervals beside them.
#' `default_curve()` warns and returns the result of [pd_term_structure()]
#' with the default rating as the one absorbing state; so that older scripts
#' keep working, that result also holds `probabilities`, the horizons x
#' starting ratings matrix of the cumulative probabilities
#' (`cumulative[, , default]`). Its `lower` and `upper` are those of
#' [pd_term_structure()], by measure.
#'
#' @param estimate the source: an estimate, per-period estimates, a chain or
#'   a list of generators or transition matrices, one per year.
#' @param horizons the horizons in years; by default as in
#'   [pd_term_structure()].
#' @param default the default rating; by default the last rating of the
#'   scale. It is `absorbing` in [pd_term_structure()].
#' @param discretised,steps_per_year as in [pd_term_structure()].
#' @param level a confidence level for pointwise analytic intervals, or
#'   `NULL` for none.
#' @param non_homogeneous deprecated: the former name of `discretised`, which
#'   never made a non-homogeneous curve.
#' @return An object of class `"pd_term_structure"` (see
#'   [pd_term_structure()]) that also holds `probabilities`.
#' @seealso [pd_term_structure()]
#' @examples
#' fit <- estimate_transitions(rating_histories(rating_actions))
#' # Instead of default_curve(fit, horizons = 1:5, level = 0.95):
#' pd_term_structure(fit, horizons = 1:5, absorbing = "D", interval = "analytic")
#' @export
default_curve <- function(estimate, horizons = NULL, default = NULL, discretised = FALSE,
                          steps_per_year = 12, level = NULL, non_homogeneous = NULL) {
  replaced <- "`default_curve()` is deprecated: use `pd_term_structure()`, whose `cumulative[, , default]` is `probabilities` here and whose `absorbing` is `default`"
  if (!is.null(non_homogeneous)) {
    discretised <- check_flag(non_homogeneous, "non_homogeneous")
    replaced <- paste(replaced, "(and `non_homogeneous`, a misnomer: the curve it chains is the homogeneous one in discrete steps, is `discretised`)")
  }
  .Deprecated(msg = replaced)
  source <- curve_source(estimate, 1, FALSE)
  default <- default_label(default, source$labels)
  arguments <- list(estimate, horizons = horizons, absorbing = default, discretised = discretised)
  if (!missing(steps_per_year)) arguments$steps_per_year <- steps_per_year
  if (!is.null(level)) arguments$level <- level
  result <- do.call(pd_term_structure, arguments)
  result$probabilities <- matrix(result$cumulative[, , default], length(result$horizons),
                                 dimnames = dimnames(result$cumulative)[1:2])
  result
}
