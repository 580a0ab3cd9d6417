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
#' **The statistic.** For the duration method the moves N_sij of sample s
#' from i to j are Poisson with mean T_si q_ij given the years T_si; under the
#' null both samples share q_ij, estimated by (N_1ij + N_2ij) / (T_1i +
#' T_2i), and the likelihood ratio statistic is 2 sum_ij sum_s N_sij
#' log(N_sij T_i / (N_ij T_si)) over j != i, with N_ij, T_i the pooled
#' values. For the cohort method the rows are multinomial and the statistic
#' is the same with the steps n_si out of i in place of the years (Anderson
#' and Goodman, 1957). The degrees of freedom are the number of moves seen in
#' either sample (duration) or, per row, the cells seen less one (cohort),
#' over the rows with exposure in both samples.
#'
#' **Permutation p-value (the default).** The obligors of both samples are
#' pooled, and each replicate splits the pool at random into two samples of
#' the original sizes, which makes the null true, and computes the same
#' statistic; the p-value is (1 + the number of replicates at or above the
#' statistic) / (1 + replicates). Under the null that the obligors of both
#' samples follow one law, the split samples are exchangeable and the test
#' keeps its level whatever the counts; it also keeps the dependence between
#' the moves of one obligor, such as obligors that move faster than others.
#' It needs both estimates made with `keep_obligor_totals = TRUE`.
#'
#' **Chi-squared p-value** (`p_value = "asymptotic"`). The reference is
#' asymptotic: with many thinly populated cells (a move seen once or twice)
#' the statistic runs large and the test rejects too often. The test
#' therefore warns, as [stats::chisq.test()] does, that the "Chi-squared
#' approximation may be incorrect" when more than a fifth of the cells
#' compared expect fewer than 5 moves in one of the samples (Cochran's rule).
#' A sample's expected moves in a cell are those of the null: the pooled rate
#' times the sample's years in the row (duration), or the pooled row
#' frequency times the sample's steps out of the row (cohort). The cells
#' compared are those the degrees of freedom count (a cohort row with a
#' single cell seen, such as default, compares none).
#'
#' In `bench/test-size.R` (in the sources: two samples of 150 to 10,000
#' obligors on seven ratings with rare moves, a rating that never defaults,
#' withdrawal, late entry, and with or without obligors that differ in their
#' rates; 400 runs, 200 at the largest size) the chi-squared p-value rejects
#' a true null at the 5% level 10% to 16% of the time on the smaller
#' samples, the permutation p-value 1.5% to 9% (3.5% to 6.5% with frailty);
#' the figures are in the bench's notes.
#'
#' @param x,y two estimates of class `"transition_estimate"` by the same
#'   method on the same ratings.
#' @param rows the ratings whose rows are compared; by default all.
#' @param p_value `"permutation"` (the default) or `"asymptotic"` (the
#'   chi-squared reference).
#' @param replicates the number of random splits.
#' @param seed a seed for the splits, or `NULL` (see
#'   [confint.transition_estimate()]).
#' @param method deprecated: `"likelihood_ratio"` is `p_value = "asymptotic"`
#'   and `"permutation"` is `p_value = "permutation"` (the counting method is
#'   that of the estimates).
#' @return An object of class `c("same_transitions_test", "htest")` with
#'   `statistic` (LR), `parameter` (its degrees of freedom), `p.value`,
#'   `method` (a description of the test), `data.name`, and
#'   `counting_method`, `p_value_reference`, `replicates` (`NA` for the
#'   chi-squared p-value) and `rows`. `as.data.frame()` gives the cells
#'   compared, one row per rating, destination and sample, with the sample's
#'   exposure in the row (years, or steps), the count observed, the count
#'   expected under the null and the cell's share of LR, 2 (n log(n / e) -
#'   (n - e)), which sum to LR.
#' @seealso [compare_matrices()]
#' @examples
#' h <- rating_histories(rating_actions)
#' early <- estimate_transitions(h, end = "2011-12-31", keep_obligor_totals = TRUE)
#' late <- estimate_transitions(h, start = "2012-01-01", keep_obligor_totals = TRUE)
#' test_same_transitions(early, late, replicates = 199, seed = 1)
#' # The well populated rows: the chi-squared reference holds.
#' test_same_transitions(early, late, rows = c("BBB", "BB", "B"), p_value = "asymptotic")
#' head(as.data.frame(test_same_transitions(early, late, rows = "BBB", p_value = "asymptotic")))
#' @export
test_same_transitions <- function(x, y, rows = NULL, p_value = c("permutation", "asymptotic"),
                                  replicates = 999, seed = NULL, method) {
  data_name <- paste(deparse1(substitute(x)), "and", deparse1(substitute(y)))
  p_value <- if (missing(method)) match.arg(p_value)
             else p_value_from_test_method(method, !missing(p_value))
  check_comparable(x, y)
  labels <- names(x$totals$vector)
  if (is.null(rows)) rows <- labels
  if (!is.character(rows) || !length(rows) || !all(rows %in% labels)) {
    stop(sprintf("`rows` must be ratings of the estimates: %s", paste(labels, collapse = ", ")),
         call. = FALSE)
  }
  replicates <- p_value_replicates(p_value, replicates, !missing(replicates), seed)
  tested <- labels %in% rows
  counting <- x$settings$method
  duration <- counting == "duration"
  # The counts as seen: a prior's pseudo-moves are no data to compare.
  refuse_competing_counts(x$settings$method, c(x$settings$withdrawn_as, y$settings$withdrawn_as),
                          "sample")
  counted_x <- counted_totals(x)
  counted_y <- counted_totals(y)
  observed <- likelihood_ratio(counted_x, counted_y, tested, duration)
  what <- if (duration) "generator" else "one-step matrix"
  if (observed$df == 0) stop("the rows compared hold no moves in either sample", call. = FALSE)
  if (p_value == "asymptotic") {
    warn_if_thin_cells(counted_x, counted_y, tested, duration)
    p <- stats::pchisq(observed$statistic, observed$df, lower.tail = FALSE)
  } else {
    if (is.null(x$obligor_totals) || is.null(y$obligor_totals)) {
      stop(paste("the permutation p-value needs both estimates made with keep_obligor_totals = TRUE;",
                 "p_value = \"asymptotic\" gives the chi-squared one"), call. = FALSE)
    }
    draws <- pooled_permutations(x, y, replicates, seed, function(t1, t2) {
      likelihood_ratio(t1, t2, tested, duration)$statistic
    })
    p <- (1 + sum(draws >= observed$statistic - 1e-10 * abs(observed$statistic))) / (1 + replicates)
  }
  structure(list(
    statistic = c(LR = observed$statistic), parameter = c(df = observed$df), p.value = p,
    method = sprintf("Likelihood ratio test of the same %s (%s method, %s)", what, counting,
                     reference_label(p_value, replicates, "permutation")),
    data.name = data_name, counting_method = counting, p_value_reference = p_value,
    replicates = replicates, rows = labels[tested],
    cells = same_transitions_cells(counted_x, counted_y, tested, duration, labels)),
    class = c("same_transitions_test", "htest"))
}

# Older calls chose the p-value with `method`, which is the counting method
# everywhere else; the estimates carry that one.
p_value_from_test_method <- function(method, p_value_given) {
  if (p_value_given) {
    stop("give `p_value` alone: `method` is its older, deprecated form", call. = FALSE)
  }
  if (!is.character(method) || length(method) != 1L ||
      !method %in% c("likelihood_ratio", "permutation")) {
    stop("`method` must be \"likelihood_ratio\" or \"permutation\"", call. = FALSE)
  }
  replacement <- if (method == "permutation") "permutation" else "asymptotic"
  warning(sprintf(paste("`method = \"%s\"` is deprecated: use p_value = \"%s\" (the counting",
                        "method is that of the estimates)"), method, replacement), call. = FALSE)
  replacement
}

#' @rdname test_same_transitions
#' @param row.names,optional,... not used.
#' @exportS3Method as.data.frame same_transitions_test
as.data.frame.same_transitions_test <- function(x, row.names = NULL, optional = FALSE, ...) {
  x$cells
}

# The cells compared, for each sample: a row per rating, destination and
# sample. The n - e of the two samples cancel in each cell, so the deviance
# terms add up to LR.
same_transitions_cells <- function(t1, t2, tested, duration, labels) {
  cells <- compared_cells(t1, t2, tested, duration)
  exposure1 <- if (duration) unname(t1$vector) else rowSums(cells$n1)
  exposure2 <- if (duration) unname(t2$vector) else rowSums(cells$n2)
  at <- which(cells$seen, arr.ind = TRUE)
  at <- at[order(at[, 1L], at[, 2L]), , drop = FALSE]
  one <- function(n, share, exposure, sample) {
    data.frame(from = factor(labels[at[, 1L]], levels = labels),
               to = factor(labels[at[, 2L]], levels = labels),
               sample = factor(sample, levels = c("x", "y")),
               exposure = exposure[at[, 1L]], observed = n[at],
               expected = cells$pooled[at] * share[at[, 1L]])
  }
  long <- rbind(one(cells$n1, cells$share1, exposure1, "x"),
                one(cells$n2, 1 - cells$share1, exposure2, "y"))
  long <- long[order(as.integer(long$from), as.integer(long$to), long$sample), ]
  long$contribution <- 2 * (ifelse(long$observed > 0, long$observed * log(long$observed / long$expected), 0) -
                              (long$observed - long$expected))
  rownames(long) <- NULL
  long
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
  warn_if_thin(fewest[cells$seen], " in a sample", paste(
    "the permutation p-value (p_value = \"permutation\", the default) keeps its level",
    "(both estimates made with keep_obligor_totals = TRUE)"))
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
