#' Distances between two transition matrices
#'
#' Measures how far apart two transition matrices on the same scale are
#' (two periods, two portfolios, two methods), with D = P1 - P2:
#' `mean_singular_value`, the mean singular value of D (the metric of Jafry
#' and Schuermann, 2004, as the identity cancels from the mobility matrices
#' P - I), `mean_absolute_row`, the mean over rows of sum_j |d_ij| (twice the
#' mean total variation distance of the rows), `largest_difference`,
#' max |d_ij|, and `root_mean_square`; and the mobility of each matrix (see
#' [mobility()]).
#'
#' @param x,y two transition matrices with the same ratings, or objects of
#'   class `"transition_estimate"`.
#' @return An object of class `"matrix_comparison"`: a list with `distances`
#'   (a named vector), `mobility` (a 2 x 2 matrix, a row per matrix) and
#'   `difference` (D, labelled).
#' @seealso [test_same_transitions()], [mobility()]
#' @examples
#' h <- rating_histories(rating_actions)
#' early <- estimate_transitions(h, end = "2011-12-31")
#' late <- estimate_transitions(h, start = "2012-01-01")
#' compare_matrices(early, late)
#' @export
compare_matrices <- function(x, y) {
  p1 <- probability_matrix(x, "x")
  p2 <- probability_matrix(y, "y")
  if (!identical(rownames(p1), rownames(p2))) {
    stop("`x` and `y` must have the same ratings in the same order", call. = FALSE)
  }
  d <- p1 - p2
  distances <- c(mean_singular_value = mean(svd(d)$d),
                 mean_absolute_row = mean(rowSums(abs(d))),
                 largest_difference = max(abs(d)),
                 root_mean_square = sqrt(mean(d^2)))
  mobilities <- rbind(x = mobility(p1), y = mobility(p2))
  structure(list(distances = distances, mobility = mobilities, difference = d),
            class = "matrix_comparison")
}

#' @rdname compare_matrices
#' @param digits the number of significant digits shown.
#' @param ... not used.
#' @exportS3Method print matrix_comparison
print.matrix_comparison <- function(x, digits = 4, ...) {
  cat("Distances between the matrices:\n")
  print(signif(x$distances, digits))
  cat("\nMobility of each:\n")
  print(signif(x$mobility, digits))
  invisible(x)
}

#' Do two estimates have the same transitions?
#'
#' Tests that two estimates from independent samples (two periods, two
#' portfolios) come from the same generator (duration method) or the same
#' one-step matrix (cohort method), in all rows or in the rows named.
#'
#' Both tests compare the totals as counted: the pseudo-moves of a prior
#' ([transition_prior()]) given to an estimate are no data and are left out.
#'
#' **Likelihood ratio.** For the duration method the moves N_sij of sample s
#' from i to j are Poisson with mean T_si q_ij given the years T_si; under the
#' null both samples share q_ij, estimated by (N_1ij + N_2ij) / (T_1i +
#' T_2i), and the statistic is 2 sum_ij sum_s N_sij log(N_sij T_i / (N_ij
#' T_si)) over j != i, with N_ij, T_i the pooled values. For the cohort method
#' the rows are multinomial and the statistic is the same with the steps
#' n_si out of i in place of the years (Anderson and Goodman, 1957). The
#' degrees of freedom are the number of moves seen in either sample (duration)
#' or, per row, the cells seen less one (cohort), over the rows with exposure
#' in both samples; the p-value is that of the chi-squared distribution.
#'
#' The chi-squared reference is asymptotic: with many thinly populated cells
#' (a move seen once or twice) the statistic runs large and the test rejects
#' too often. In `bench/compare-test.R` (two samples of 400 obligors over six
#' years) it rejected a true null in 14.7% of 300 runs at the 5% level, and
#' the permutation test below in 6.0% (power against downgrade rates out of
#' BBB and BB raised by 60%: 51.3% and 32.7% of 150 runs).
#'
#' The test therefore warns, as [stats::chisq.test()] does, that the
#' "Chi-squared approximation may be incorrect" when more than a fifth of the
#' cells compared expect fewer than 5 moves in one of the samples (Cochran's
#' rule). A sample's expected moves in a cell are those of the null: the
#' pooled rate times the sample's years in the row (duration), or the pooled
#' row frequency times the sample's steps out of the row (cohort). The cells
#' compared are those the degrees of freedom count (a cohort row with a
#' single cell seen, such as default, compares none). In the bench the
#' warning fired in all 300 null runs. Where it fires, use
#' `method = "permutation"`, which keeps its level.
#'
#' **Permutation.** The obligors of both samples are pooled, and each
#' replicate splits the pool at random into two samples of the original sizes,
#' which makes the null true, and computes the same statistic; the p-value is
#' (1 + the number of replicates at or above the statistic) / (1 +
#' replicates). Under the null that the obligors of both samples follow one
#' law, the split samples are exchangeable and the test keeps its level
#' whatever the counts; it also keeps the dependence between the moves of one
#' obligor. It needs both estimates made with `keep_obligor_totals = TRUE`.
#'
#' @param x,y two estimates of class `"transition_estimate"` by the same
#'   method on the same ratings.
#' @param rows the ratings whose rows are compared; by default all.
#' @param method `"likelihood_ratio"` or `"permutation"`.
#' @param replicates the number of random splits.
#' @param seed a seed for the splits, or `NULL` (see
#'   [confint.transition_estimate()]).
#' @return An object of class `"htest"` with `statistic`, `parameter` (the
#'   degrees of freedom, and for the permutation test the replicates), `p.value`,
#'   `method` and `data.name`.
#' @seealso [compare_matrices()]
#' @examples
#' h <- rating_histories(rating_actions)
#' early <- estimate_transitions(h, end = "2011-12-31", keep_obligor_totals = TRUE)
#' late <- estimate_transitions(h, start = "2012-01-01", keep_obligor_totals = TRUE)
#' # The well populated rows: the chi-squared reference holds.
#' test_same_transitions(early, late, rows = c("BBB", "BB", "B"))
#' # Over all rows many cells are thin: the chi-squared test warns, the
#' # permutation test keeps its level.
#' test_same_transitions(early, late)
#' test_same_transitions(early, late, method = "permutation", replicates = 199, seed = 1)
#' @export
test_same_transitions <- function(x, y, rows = NULL, method = c("likelihood_ratio", "permutation"),
                                  replicates = 999, seed = NULL) {
  data_name <- paste(deparse1(substitute(x)), "and", deparse1(substitute(y)))
  method <- if (identical(method, c("likelihood_ratio", "permutation"))) "likelihood_ratio" else method
  if (!is.character(method) || length(method) != 1L ||
      !method %in% c("likelihood_ratio", "permutation")) {
    stop("`method` must be \"likelihood_ratio\" or \"permutation\"", call. = FALSE)
  }
  check_comparable(x, y)
  labels <- names(x$totals$vector)
  if (is.null(rows)) rows <- labels
  if (!is.character(rows) || !length(rows) || !all(rows %in% labels)) {
    stop(sprintf("`rows` must be ratings of the estimates: %s", paste(labels, collapse = ", ")),
         call. = FALSE)
  }
  tested <- labels %in% rows
  duration <- x$settings$method == "duration"
  # The counts as seen: a prior's pseudo-moves are no data to compare.
  counted_x <- counted_totals(x)
  counted_y <- counted_totals(y)
  observed <- likelihood_ratio(counted_x, counted_y, tested, duration)
  what <- if (duration) "generator" else "one-step matrix"
  if (observed$df == 0) stop("the rows compared hold no moves in either sample", call. = FALSE)
  if (method == "likelihood_ratio") {
    warn_if_thin_cells(counted_x, counted_y, tested, duration)
    return(structure(list(
      statistic = c(LR = observed$statistic), parameter = c(df = observed$df),
      p.value = stats::pchisq(observed$statistic, observed$df, lower.tail = FALSE),
      method = sprintf("Likelihood ratio test of the same %s", what), data.name = data_name),
      class = "htest"))
  }
  replicates <- check_replicates(replicates)
  draws <- pooled_permutations(x, y, replicates, seed, function(t1, t2) {
    likelihood_ratio(t1, t2, tested, duration)$statistic
  })
  structure(list(
    statistic = c(LR = observed$statistic),
    parameter = c(df = observed$df, replicates = as.numeric(replicates)),
    p.value = (1 + sum(draws >= observed$statistic - 1e-10 * abs(observed$statistic))) /
      (1 + replicates),
    method = sprintf("Permutation test of the same %s (pooled obligors)", what),
    data.name = data_name), class = "htest")
}

check_comparable <- function(x, y) {
  if (!inherits(x, "transition_estimate") || !inherits(y, "transition_estimate") ||
      is.null(x$totals) || is.null(y$totals)) {
    stop("`x` and `y` must be transition estimates with their totals", call. = FALSE)
  }
  if (!identical(x$settings$method, y$settings$method) ||
      !identical(x$settings$snapshots_per_year, y$settings$snapshots_per_year)) {
    stop("`x` and `y` must be estimated by the same method and snapshots per year", call. = FALSE)
  }
  if (!identical(names(x$totals$vector), names(y$totals$vector))) {
    stop("`x` and `y` must have the same ratings in the same order", call. = FALSE)
  }
}

# The counts of both samples in the cells the test compares and each sample's
# share of the exposure of the row (years for the duration method, steps out
# of the row for the cohort method): under the null, sample s expects
# pooled * share_s moves in a cell.
compared_cells <- function(t1, t2, tested, duration) {
  n1 <- unname(t1$matrix)
  n2 <- unname(t2$matrix)
  if (duration) {
    diag(n1) <- 0
    diag(n2) <- 0
    e1 <- unname(t1$vector)
    e2 <- unname(t2$vector)
  } else {
    e1 <- rowSums(n1)
    e2 <- rowSums(n2)
  }
  usable <- tested & e1 > 0 & e2 > 0
  pooled <- n1 + n2
  seen <- pooled > 0
  seen[!usable, ] <- FALSE
  # A cohort row with one cell seen (an absorbing grade) fixes that cell's
  # counts: nothing in it is compared.
  if (!duration) seen[rowSums(seen) < 2, ] <- FALSE
  list(n1 = n1, n2 = n2, pooled = pooled, share1 = e1 / (e1 + e2), usable = usable, seen = seen)
}

# Twice the log-likelihood gain of separate rates (or row frequencies) over
# pooled ones, and its degrees of freedom.
likelihood_ratio <- function(t1, t2, tested, duration) {
  cells <- compared_cells(t1, t2, tested, duration)
  gain <- function(n, share) ifelse(n > 0, n * log(n / (cells$pooled * share)), 0)
  terms <- gain(cells$n1, cells$share1) + gain(cells$n2, 1 - cells$share1)
  seen <- cells$seen
  df <- as.numeric(if (duration) sum(seen) else sum(pmax(rowSums(seen) - 1, 0)))
  list(statistic = max(0, 2 * sum(terms[cells$usable, ])), df = df)
}

# Cochran's rule for the chi-squared reference: at most a fifth of the cells
# compared may expect fewer than five moves under the pooled estimate in
# either sample. The cells compared are those the degrees of freedom count:
# an unseen cell has a pooled estimate of zero and adds nothing.
warn_if_thin_cells <- function(t1, t2, tested, duration) {
  cells <- compared_cells(t1, t2, tested, duration)
  fewest <- pmin(cells$share1, 1 - cells$share1) * cells$pooled
  thin <- sum(fewest[cells$seen] < 5)
  compared <- sum(cells$seen)
  if (thin > compared / 5) {
    warning(sprintf(paste(
      "Chi-squared approximation may be incorrect: %d of the %d cells compared expect fewer",
      "than 5 moves in a sample; test_same_transitions(x, y, method = \"permutation\")",
      "keeps its level (both estimates made with keep_obligor_totals = TRUE)"), thin, compared),
      call. = FALSE)
  }
}

# Random splits of the pooled obligors into samples of the original sizes:
# the first n1 of a random order go to the first sample. The replicates'
# totals are one product of the pooled per-obligor totals with the 0/1
# membership of a block of splits.
pooled_permutations <- function(x, y, replicates, seed, statistic) {
  s1 <- totals_source(x)
  s2 <- totals_source(y)
  pool <- rbind(s1$compact, s2$compact)
  n1 <- nrow(s1$compact)
  n <- n1 + nrow(s2$compact)
  all_cells <- as.vector(Matrix::colSums(pool))
  block <- max(1L, min(replicates, floor(bootstrap_block_entries / n)))
  with_seed(seed, {
    values <- numeric(replicates)
    done <- 0L
    while (done < replicates) {
      size <- min(block, replicates - done)
      membership <- matrix(0L, n, size)
      for (r in seq_len(size)) membership[sample.int(n, n1), r] <- 1L
      first <- as.matrix(Matrix::crossprod(pool, membership))
      for (r in seq_len(size)) {
        values[done + r] <- statistic(
          totals_from_cells(first[, r], s1$labels, s1$method, s1$per_year),
          totals_from_cells(all_cells - first[, r], s1$labels, s1$method, s1$per_year))
      }
      done <- done + size
    }
    values
  })
}
