#' Per-obligor totals of an estimate
#'
#' `obligor_totals()` returns the totals of every obligor behind an estimate
#' made with `keep_obligor_totals = TRUE`, as one sparse matrix.
#' `weighted_totals()` turns a weight per obligor into the sample totals of the
#' weighted sample, ready for [transitions_from_totals()].
#'
#' The matrix has one row per obligor, named by the obligor ids in the order of
#' [rating_histories()], and K + K^2 columns for a scale of K ratings: first
#' the exposure per rating (column `"exposure:i"`: years for the duration
#' method, snapshot steps that start in i for the cohort method), then the
#' counts per pair of ratings in column-major order, so that the count from
#' rating i to rating j is column K + (j - 1) K + i, named `"i->j"`. Only
#' nonzero totals are stored; it is a `"dgCMatrix"` of the Matrix package.
#'
#' The totals of a sample in which obligor o has weight w_o (how many times it
#' was drawn, for instance) are the weighted column sums `crossprod(totals, w)`:
#' adding whole obligors' totals is all that estimating on a sample takes.
#'
#' @param estimate an object of class `"transition_estimate"`.
#' @param x an estimate with per-obligor totals, or such a matrix.
#' @param weights one non-negative number per obligor (a vector in the order
#'   of the rows), or a named vector whose names are obligor ids (obligors not
#'   named get weight 0; the weights of a repeated name add up).
#' @param labels the rating scale, when `x` is a bare matrix whose column
#'   names do not give it.
#' @param method,snapshots_per_year stored with the totals; by default those of
#'   the estimate.
#' @return `obligor_totals()`: the sparse matrix. `weighted_totals()`: a list
#'   with the exposure `vector`, the count `matrix`, the `method` and the
#'   `snapshots_per_year`, as the `totals` of an estimate.
#' @seealso [estimate_transitions()], [confint.transition_estimate()]
#' @examples
#' h <- rating_histories(subset(rating_actions, id %in% unique(id)[1:100]))
#' fit <- estimate_transitions(h, keep_obligor_totals = TRUE)
#' per_obligor <- obligor_totals(fit)
#' dim(per_obligor)
#' per_obligor[1:3, 1:8]
#'
#' # The first 50 obligors alone, and a sample drawn with replacement:
#' first_half <- weighted_totals(fit, rep(c(1, 0), each = 50))
#' transitions_from_totals(first_half)
#' drawn <- tabulate(sample.int(100, replace = TRUE), 100)
#' weighted_totals(fit, drawn)$vector
#' @export
obligor_totals <- function(estimate) {
  if (!inherits(estimate, "transition_estimate")) {
    stop("`estimate` must be a transition estimate", call. = FALSE)
  }
  if (is.null(estimate$obligor_totals)) {
    stop("the estimate holds no per-obligor totals; estimate again with keep_obligor_totals = TRUE",
         call. = FALSE)
  }
  estimate$obligor_totals
}

