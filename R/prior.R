#' A prior for rare moves
#'
#' Describes a conjugate prior that [estimate_transitions()] adds to the
#' counted totals, so that moves seen rarely or never get a small positive
#' estimate instead of 0. For the **duration** method each rate q_ij (i != j)
#' gets a Gamma prior with shape a_ij (`moves`) and rate b_i (`years`), and the
#' estimate is the posterior mean (N_ij + a_ij) / (T_i + b_i). For the
#' **cohort** method each row of the one-step matrix gets a Dirichlet prior with
#' concentrations a_ij (`moves`, the diagonal included; `years` is not used),
#' and the estimate is the posterior mean (N_ij + a_ij) / (n_i + sum_j a_ij).
#' A prior is thus a number of pseudo-moves (and pseudo-years) added to the
#' totals of every rating with data (exposure in the window); a rating without
#' data gets none and keeps its unit row, so that the prior makes up no row
#' and, for the duration method, no moves without exposure. The estimate's `totals` hold the sums, so that the analytic
#' intervals of [confint.transition_estimate()] use the posterior variance
#' (N_ij + a_ij) / (T_i + b_i)^2 of the rates; the bootstrap adds the prior to
#' every replicate. The estimate's `settings` keep the `prior` and the totals
#' as counted (`counted_totals`): tests of the data ([homogeneity_test()],
#' [markov_test()], [test_same_transitions()]) compare those, and the pooled
#' average of [average_matrix()] adds the prior once to the periods' summed
#' counts, as one estimate over the pooled data with that prior would.
#'
#' @param moves the pseudo-moves: one number for every cell of the rows of all
#'   ratings but the last (the default rating stays absorbing; off the diagonal
#'   only, for the duration method), or a K x K matrix on the estimate's scale
#'   (withdrawn state included when `withdrawn_as = "state"`). `0.5` is
#'   Jeffreys' choice for the cohort method.
#' @param years the pseudo-years of the duration method: one number for every
#'   rating but the last, or one per rating.
#' @return An object of class `"transition_prior"`.
#' @seealso [estimate_transitions()]
#' @examples
#' h <- rating_histories(subset(rating_actions, id %in% unique(id)[1:200]))
#' plain <- estimate_transitions(h, method = "cohort")
#' smoothed <- estimate_transitions(h, method = "cohort", prior = transition_prior(0.5))
#' round(100 * cbind(plain = plain$probabilities[, "D"],
#'                   smoothed = smoothed$probabilities[, "D"]), 3)
#' @export
transition_prior <- function(moves = 0.5, years = 0) {
  check_pseudo(moves, "moves")
  check_pseudo(years, "years")
  if (is.matrix(moves) && nrow(moves) != ncol(moves)) {
    stop("`moves` must be one number or a square matrix", call. = FALSE)
  }
  if (!is.matrix(moves) && length(moves) != 1L) {
    stop("`moves` must be one number or a square matrix", call. = FALSE)
  }
  structure(list(moves = moves, years = as.numeric(years)), class = "transition_prior")
}

check_pseudo <- function(x, name) {
  if (!is.numeric(x) || !length(x) || any(!is.finite(x)) || any(x < 0)) {
    stop(sprintf("`%s` must be non-negative numbers", name), call. = FALSE)
  }
}

check_prior <- function(prior) {
  if (!is.null(prior) && !inherits(prior, "transition_prior")) {
    stop("`prior` must be NULL or made by transition_prior()", call. = FALSE)
  }
  prior
}

# The pseudo-moves (`matrix`) and the pseudo-exposure (`vector`: pseudo-years
# for the duration method, pseudo-steps for the cohort method) that the prior
# adds to these totals.
prior_pseudo_totals <- function(totals, prior) {
  k <- length(totals$vector)
  moves <- prior$moves
  if (!is.matrix(moves)) {
    moves <- matrix(moves, k, k)
    moves[k, ] <- 0
  }
  if (nrow(moves) != k) {
    stop(sprintf("the prior's `moves` is %d x %d for a scale of %d ratings", nrow(moves),
                 ncol(moves), k), call. = FALSE)
  }
  years <- prior$years
  if (length(years) == 1L) years <- c(rep(years, k - 1L), 0)
  if (length(years) != k) {
    stop(sprintf("the prior's `years` has %d entries for %d ratings", length(years), k),
         call. = FALSE)
  }
  # A rating without data keeps its unit row: pseudo-moves alone would make
  # up a row (cohort) or moves without exposure (duration).
  no_data <- totals$vector == 0
  moves[no_data, ] <- 0
  years[no_data] <- 0
  if (totals$method == "duration") {
    diag(moves) <- 0
    list(vector = years, matrix = moves)
  } else {
    list(vector = rowSums(moves), matrix = moves)
  }
}

# The totals with the prior's pseudo-moves and pseudo-years added.
with_prior_totals <- function(totals, prior) {
  if (is.null(prior)) return(totals)
  pseudo <- prior_pseudo_totals(totals, prior)
  totals$vector[] <- totals$vector + pseudo$vector
  totals$matrix[] <- totals$matrix + pseudo$matrix
  totals
}

# The totals as counted from the histories, without a prior's pseudo-moves:
# what tests of the data and pooled sums over estimates work on. An estimate
# with a prior keeps them in its settings, beside the prior.
counted_totals <- function(estimate) {
  if (is.null(estimate$settings$prior)) return(estimate$totals)
  counted <- estimate$settings$counted_totals
  if (is.null(counted)) {
    stop(paste("the estimate's totals include the pseudo-moves of a prior and it does not keep",
               "the counted ones: estimate again with estimate_transitions()"), call. = FALSE)
  }
  counted
}

