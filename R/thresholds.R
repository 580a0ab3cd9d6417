#' Credit-quality thresholds of a transition matrix
#'
#' Reads each row of a transition matrix as the outcome of a standard normal
#' credit-quality variable X: an obligor of rating i ends in rating j or worse
#' when X falls below the threshold t_ij = qnorm(p_ij + ... + p_iK), the
#' cumulative probability from the default end of the row (ratings best first,
#' default last). So t_i1 = Inf, t_iK = qnorm(p_iK) is the default threshold,
#' and p_ij = pnorm(t_ij) - pnorm(t_i(j+1)) with t_i(K+1) = -Inf.
#' `matrix_from_thresholds()` makes the matrix back from the thresholds.
#'
#' Near 1 a cumulative probability loses the digits of its small complement,
#' so a threshold above zero is computed from the cumulative probability of the
#' better ratings, 1 - (p_ij + ... + p_iK), and turned back with the upper tail:
#' the round trip keeps every probability to about 1e-16.
#'
#' @param x a square transition matrix with rows summing to 1 (ratings best
#'   first, the default last), or an object of class `"transition_estimate"`.
#' @return `credit_thresholds()`: a matrix of the same shape and labels, entry
#'   (i, j) the threshold below which rating i moves to rating j or worse.
#'   `matrix_from_thresholds()`: the transition matrix.
#' @seealso [ttc_to_pit()]
#' @examples
#' p <- matrix(c(0.90, 0.08, 0.02,
#'               0.10, 0.80, 0.10,
#'               0,    0,    1), 3, byrow = TRUE,
#'             dimnames = list(c("A", "B", "D"), c("A", "B", "D")))
#' t <- credit_thresholds(p)
#' t
#' matrix_from_thresholds(t)
#' @export
credit_thresholds <- function(x) {
  p <- probability_matrix(x)
  k <- ncol(p)
  # worse[i, j]: the probability of j or worse; better[i, j]: of better than j.
  worse <- t(apply(p, 1L, function(row) rev(cumsum(rev(row)))))
  better <- t(apply(p, 1L, function(row) c(0, cumsum(row[-k]))))
  worse <- pmin(pmax(worse, 0), 1)
  better <- pmin(pmax(better, 0), 1)
  thresholds <- ifelse(worse <= 0.5, stats::qnorm(worse), stats::qnorm(better, lower.tail = FALSE))
  thresholds[, 1L] <- Inf
  dimnames(thresholds) <- dimnames(p)
  thresholds
}

#' @rdname credit_thresholds
#' @param thresholds a matrix of thresholds as `credit_thresholds()` makes
#'   them: decreasing along each row, the first column `Inf`.
#' @export
matrix_from_thresholds <- function(thresholds) {
  if (!is.matrix(thresholds) || !is.numeric(thresholds) || nrow(thresholds) != ncol(thresholds) ||
      nrow(thresholds) < 2L || anyNA(thresholds)) {
    stop("`thresholds` must be a square numeric matrix of thresholds", call. = FALSE)
  }
  k <- ncol(thresholds)
  if (any(thresholds[, 1L] != Inf) || any(thresholds[, -1L] > thresholds[, -k])) {
    stop("each row of `thresholds` must start at Inf and decrease", call. = FALSE)
  }
  p <- band_probabilities(thresholds)
  dimnames(p) <- dimnames(thresholds)
  p
}

# P(t_(j+1) <= X < t_j) for each row, with t_(K+1) = -Inf, from the tail
# on the side of zero where both bounds lie (both tails when they straddle it).
band_probabilities <- function(thresholds) {
  upper <- thresholds
  lower <- cbind(thresholds[, -1L, drop = FALSE], -Inf)
  above <- lower >= 0
  below <- upper <= 0
  ifelse(above, stats::pnorm(lower, lower.tail = FALSE) - stats::pnorm(upper, lower.tail = FALSE),
         ifelse(below, stats::pnorm(upper) - stats::pnorm(lower),
                1 - stats::pnorm(upper, lower.tail = FALSE) - stats::pnorm(lower)))
}

# A labelled transition matrix from a matrix or an estimate.
probability_matrix <- function(x, name = "x") {
  p <- if (inherits(x, "transition_estimate")) x$probabilities else labelled_square(x, name)
  if (!isTRUE(is_stochastic(p, 1e-6))) {
    stop(sprintf("`%s` must be a transition matrix: entries from 0 to 1 and rows summing to 1",
                 name), call. = FALSE)
  }
  p
}
