#' Mobility of a transition matrix
#'
#' Two summaries of how much ratings move: the Shorrocks index
#' (K - trace P) / (K - 1), and the mean singular value of P - I, which also
#' weighs how far the moves go. The Shorrocks index is 0 when every rating
#' stays and 1 when the trace is 1, as for a matrix whose rows are all the
#' same; it reaches K / (K - 1) when the diagonal is empty, so that
#' `mobility(matrix(c(0, 1, 1, 0), 2))` gives 2.
#'
#' @param x an object of class `"transition_estimate"`, or a square transition
#'   matrix.
#' @return A named numeric vector: `shorrocks` and `mean_singular_value`.
#' @examples
#' fit <- estimate_transitions(rating_histories(rating_actions))
#' mobility(fit)
#' mobility(diag(3))
#' mobility(matrix(c(0, 1, 1, 0), 2))
#' @export
mobility <- function(x) {
  p <- square_matrix(x, "probabilities")
  k <- nrow(p)
  if (k < 2L) stop("a mobility index needs at least two ratings", call. = FALSE)
  c(shorrocks = (k - sum(diag(p))) / (k - 1),
    mean_singular_value = mean(svd(p - diag(k))$d))
}

#' Validity of generator and transition matrices
#'
#' `is_generator()` tells whether a matrix is a generator: square, no negative
#' entry off the diagonal, no positive entry on it, and every row summing to
#' 0. `is_stochastic()` tells whether it is a transition matrix: square,
#' entries from 0 to 1, and every row summing to 1. Both allow `tolerance` for
#' rounding. When the answer is `FALSE`, the attribute `"reason"` says why.
#'
#' @param x a numeric matrix, or an object of class `"transition_estimate"`
#'   (its generator, or its transition matrix).
#' @param tolerance the largest departure allowed.
#' @return `TRUE` or `FALSE` (with the attribute `"reason"`).
#' @examples
#' q <- matrix(c(-0.2, 0.1, 0, 0.2, -0.1, 0, 0, 0, 0), 3)
#' is_generator(q)
#' is_stochastic(q)
#' fit <- estimate_transitions(rating_histories(rating_actions))
#' is_generator(fit)
#' is_stochastic(fit)
#' @export
is_generator <- function(x, tolerance = 1e-8) {
  m <- square_matrix(x, "generator")
  tolerance <- check_tolerance(tolerance)
  off <- row(m) != col(m)
  validity(c(
    "an entry off the diagonal is negative" = any(m[off] < -tolerance),
    "an entry on the diagonal is positive" = any(diag(m) > tolerance),
    "a row does not sum to 0" = any(abs(rowSums(m)) > tolerance)
  ))
}

#' @rdname is_generator
#' @export
is_stochastic <- function(x, tolerance = 1e-8) {
  m <- square_matrix(x, "probabilities")
  tolerance <- check_tolerance(tolerance)
  validity(c(
    "an entry is negative" = any(m < -tolerance),
    "an entry is above 1" = any(m > 1 + tolerance),
    "a row does not sum to 1" = any(abs(rowSums(m) - 1) > tolerance)
  ))
}

validity <- function(failures) {
  if (!any(failures)) return(TRUE)
  structure(FALSE, reason = names(failures)[failures][1L])
}

square_matrix <- function(x, part) {
  if (inherits(x, "transition_estimate")) {
    x <- x[[part]]
    if (is.null(x)) stop("the cohort method's estimate has no generator", call. = FALSE)
  }
  if (!is.matrix(x) || !is.numeric(x) || nrow(x) != ncol(x) || !nrow(x)) {
    stop("`x` must be a square numeric matrix or a transition estimate", call. = FALSE)
  }
  if (any(!is.finite(x))) stop("`x` has entries that are not finite numbers", call. = FALSE)
  x
}

check_tolerance <- function(tolerance) {
  if (!is.numeric(tolerance) || length(tolerance) != 1L || !is.finite(tolerance) || tolerance < 0) {
    stop("`tolerance` must be one non-negative number", call. = FALSE)
  }
  tolerance
}
