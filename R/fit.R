# The fit of sample totals: relative frequencies of the cohort steps and
# their powers, or the duration method's generator and its exponential.

#' Transition matrix from sample totals
#'
#' Re-estimates a transition matrix from sample totals alone, for instance
#' from the `totals` of an earlier estimate, from totals stored elsewhere, or
#' from totals that were modified on purpose.
#'
#' @param totals the sample totals: the `totals` element of a
#'   `"transition_estimate"` (or the estimate itself), or a list with the
#'   exposure per rating as `vector` and the transition counts as `matrix`
#'   (also accepted under the names `totalsVec` and `totalsMat`, as dense or
#'   `"dgCMatrix"` matrices). Rating labels come from the names of the vector or
#'   the row names of the matrix.
#' @param method `"duration"` or `"cohort"`; by default the method stored with
#'   the totals.
#' @param horizon the time horizon in years, or in months with
#'   `unit = "month"`.
#' @param unit the unit of `horizon`, `"year"` or `"month"`, as in
#'   [estimate_transitions()].
#' @param snapshots_per_year for the cohort method, the number of steps per
#'   year that the totals were counted with; by default the number stored with
#'   the totals, or 1.
#' @details
#' Totals carry the method they were counted by (exposure in years for the
#' duration method, in snapshot steps for the cohort method); totals of one
#' method are refused for the other.
#'
#' Whole horizons go through the counting engine's exponential as long as the
#' 1-norm of horizon x generator is at most 1000, beyond which it loses
#' accuracy; longer horizons, like fractional ones, go through the package's
#' own exponential (scaling and squaring), with the rows rescaled to sum to 1.
#'
#' @inheritSection estimate_transitions Withdrawn ratings
#'
#' @return An object of class `"transition_estimate"`, as from
#'   [estimate_transitions()], whose window and numbers of obligors and
#'   records are unknown (`NA`).
#' @examples
#' h <- rating_histories(rating_actions[rating_actions$id %in% c("OB0001", "OB0002",
#'                                      "OB0003", "OB0004", "OB0005"), ])
#' fit <- estimate_transitions(h)
#' two_years <- transitions_from_totals(fit$totals, horizon = 2)
#'
#' counts <- matrix(c(0, 2, 1, 0), 2, dimnames = list(c("IG", "HY"), c("IG", "HY")))
#' years <- c(IG = 40, HY = 10)
#' transitions_from_totals(list(vector = years, matrix = counts), "duration")
#' transitions_from_totals(fit, horizon = 6, unit = "month")
#' @export
transitions_from_totals <- function(totals, method = NULL, horizon = 1,
                                    snapshots_per_year = NULL, unit = c("year", "month")) {
  # An estimate's default states come with its totals.
  defaults <- NULL
  if (inherits(totals, "transition_estimate")) {
    defaults <- default_labels(totals)
    totals <- totals$totals
  }
  parts <- totals_parts(totals)
  if (is.null(method)) method <- totals$method
  if (is.null(method)) stop("`method` is needed: the totals do not say which one", call. = FALSE)
  method <- choose_method(method)
  check_totals_method(totals$method, method)
  unit <- choose_unit(unit)
  horizon <- horizon_years(horizon, unit)
  per_year <- NA_integer_
  if (method == "cohort") {
    if (is.null(snapshots_per_year)) snapshots_per_year <- totals$snapshots_per_year
    if (is.null(snapshots_per_year) || is.na(snapshots_per_year)) snapshots_per_year <- 1
    per_year <- check_snapshots_per_year(snapshots_per_year)
  }
  check_totals(parts$vector, parts$matrix, parts$labels, method)

  fitted <- probabilities_from_totals(parts$vector, parts$matrix, method, horizon, per_year)
  label <- function(m) {
    dimnames(m) <- list(from = parts$labels, to = parts$labels)
    m
  }
  structure(list(
    probabilities = label(fitted$probabilities),
    generator = if (is.null(fitted$generator)) NULL else label(fitted$generator),
    totals = labelled_totals(parts$vector, parts$matrix, parts$labels, method, per_year),
    obligor_totals = NULL,
    settings = list(method = method, start = as.Date(NA), end = as.Date(NA),
                    snapshots_per_year = per_year, horizon = horizon,
                    snapshot_dates = NULL, obligors = NA_integer_,
                    records = NA_integer_,
                    default_labels = if (is.null(defaults)) parts$labels[length(parts$labels)] else defaults,
                    unit = unit)
  ), class = "transition_estimate")
}

# The engine works on unlabelled dense totals; the labels are put back by the
# caller.
probabilities_from_totals <- function(vector, matrix, method, horizon, per_year) {
  dimnames(matrix) <- NULL
  vector <- unname(vector)
  if (method == "cohort") {
    one_step <- engine_fit(matrix, vector, "cohort", 1L)$transMat
    one_step <- with_unit_rows(one_step, vector == 0)
    return(list(probabilities = matrix_power(one_step, whole_steps(per_year, horizon)),
                generator = NULL))
  }
  fitted <- engine_fit(matrix, vector, "duration", 1L)
  if (horizon != 1) {
    scaled <- horizon * fitted$genMat
    fitted$transMat <- if (engine_takes_horizon(horizon, scaled)) {
      engine_fit(matrix, vector, "duration", as.integer(horizon))$transMat
    } else if (within_engine_norm(scaled)) {
      matrix_exponential(scaled)
    } else {
      long_horizon_exponential(scaled)
    }
  }
  list(probabilities = with_unit_rows(fitted$transMat, vector == 0), generator = fitted$genMat)
}

# The engine's exponential takes whole horizons only, and loses accuracy once
# the 1-norm of horizon x generator passes a few thousand (and fails from about
# 10^5): beyond this bound every horizon goes through matrix_exponential().
engine_norm_limit <- 1000

engine_takes_horizon <- function(horizon, scaled) {
  horizon == round(horizon) && horizon <= .Machine$integer.max && within_engine_norm(scaled)
}

within_engine_norm <- function(scaled) isTRUE(max(0, colSums(abs(scaled))) <= engine_norm_limit)

# Every squaring doubles the rounding in the rows' sums, which drift from 1 by
# about 1e-10 at a million years; the exact rows sum to 1, so they are
# rescaled to it.
long_horizon_exponential <- function(scaled) {
  probabilities <- matrix_exponential(scaled)
  probabilities / rowSums(probabilities)
}
