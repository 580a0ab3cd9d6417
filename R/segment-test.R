#' Do the segments share one transition matrix?
#'
#' Tests that k segments come from the same generator (duration method) or
#' the same one-step matrix (cohort method), in all rows or in the rows
#' named; [compare_segments()] runs the same test on every pair of segments.
#'
#' The statistic is the likelihood ratio of separate rates (or row
#' frequencies) per segment against pooled ones, as in
#' [test_same_transitions()] with k samples in place of two: 2 sum_s sum_ij
#' N_sij log(N_sij T_i / (N_ij T_si)) over the moves j != i (duration), or
#' the same with the steps n_si out of i in place of the years (cohort), over
#' the rows with exposure in at least two segments, with the counts as
#' counted (a prior's pseudo-moves are no data). Its degrees of freedom are,
#' per row, the cells seen (less one, cohort) times the segments with
#' exposure less one. Three p-values are offered for it:
#'
#' * `"permutation"` (the default): each replicate deals the obligors of all
#'   segments out at random into segments of the original sizes, which makes
#'   the null true, and computes the statistic again. It keeps its level
#'   whatever the counts and whatever the dependence between the moves of one
#'   obligor (obligors whose rates differ, for instance), and needs the
#'   estimates made with `keep_obligor_totals = TRUE`.
#' * `"monte_carlo"`: conditional on the totals alone, for estimates from an
#'   aggregated table ([estimate_aggregated()]), which has no obligors. For
#'   the cohort method each row's table of segments by destinations is drawn
#'   with its margins fixed ([stats::r2dtable()]), that is the steps of the
#'   row dealt out at random to the segments; for the duration method each
#'   cell's moves are split among the segments by a multinomial draw in
#'   proportion to their years. Exact when the steps (moves) are independent;
#'   it needs whole counts.
#' * `"asymptotic"`: the chi-squared distribution. With thinly populated
#'   cells it rejects too often, and it warns, as [stats::chisq.test()] does,
#'   when more than a fifth of the cells compared expect fewer than 5 moves in
#'   a segment.
#'
#' `bench/segment-test-size.R` in the sources measures their size at the 5%
#' level on books of three segments with rare moves, structural zeros, late
#' entry and withdrawals of 0.15 a year (censored), at 300, 3,000 and 20,000
#' obligors, 1,000 books each. The permutation p-value rejected 0.030 to
#' 0.055 of the time by either method, with and without obligors whose rates
#' differ (gamma frailty). Without frailty the Monte Carlo one rejected 0.043
#' to 0.068; with it 0.105 to 0.114 at 300 obligors, 0.069 to 0.070 at 3,000
#' and 0.051 to 0.055 at 20,000, since one obligor's moves go together. The
#' chi-squared reference rejected 0.093 to 0.166.
#'
#' Cohort estimates that count withdrawals as a competing risk
#' (`withdrawn_as = "competing"`) are refused: each segment's withdrawn steps
#' are spread by that segment's own moves, which adds to the differences the
#' test sees (the permutation p-value rejected 0.10 to 0.14 of the time in
#' the bench). Censored withdrawals give the test of the rated steps.
#'
#' @param x estimates per segment, from [estimate_by_segment()] or
#'   [estimate_aggregated()].
#' @param rows the ratings whose rows are compared; by default all.
#' @param p_value `"permutation"`, `"monte_carlo"` or `"asymptotic"`.
#' @param replicates the number of replicates of the permutation or Monte Carlo
#'   p-value.
#' @param seed a seed for the replicates, or `NULL` (see
#'   [confint.transition_estimate()]).
#' @return An object of class `"htest"` with `statistic` (the likelihood
#'   ratio), `parameter` (its degrees of freedom, and the replicates),
#'   `p.value`, `method` (which names the number of segments) and
#'   `data.name`.
#' @seealso [compare_segments()], [test_same_transitions()]
#' @examples
#' by_industry <- estimate_aggregated(industry_transitions, by = "segment")
#' test_same_segments(by_industry, p_value = "monte_carlo", replicates = 199, seed = 1)
#' @export
test_same_segments <- function(x, rows = NULL,
                               p_value = c("permutation", "monte_carlo", "asymptotic"),
                               replicates = 999, seed = NULL) {
  data_name <- deparse1(substitute(x))
  p_value <- match.arg(p_value)
  refuse_unused_resampling(p_value, missing(replicates), missing(seed))
  check_segment_estimates(x)
  tested <- tested_rows(x, rows)
  segment_test(x$estimates, tested, p_value, replicates, seed, data_name)
}

#' Pairwise comparison of segments
#'
#' Compares every pair of segments: the distance between their matrices
#' (`mean_absolute_row` of [compare_matrices()]) and the test of
#' [test_same_segments()] on the two, with p-values adjusted for the number
#' of pairs.
#'
#' @inheritParams test_same_segments
#' @param adjust the adjustment of the p-values for the pairs, one of
#'   [stats::p.adjust.methods].
#' @return An object of class `"segment_comparisons"`: a data frame with a row
#'   per pair and the columns `first`, `second`, `distance`, `statistic`, `df`,
#'   `p_value` and `p_adjusted`; `as.data.frame()` gives it as a plain data
#'   frame. Pairs without a move in the rows compared get `NA`.
#' @examples
#' by_industry <- estimate_aggregated(industry_transitions, by = "segment")
#' compare_segments(by_industry, p_value = "monte_carlo", replicates = 99, seed = 1)
#' @export
compare_segments <- function(x, rows = NULL,
                             p_value = c("permutation", "monte_carlo", "asymptotic"),
                             replicates = 999, seed = NULL, adjust = "holm") {
  p_value <- match.arg(p_value)
  adjust <- match.arg(adjust, stats::p.adjust.methods)
  refuse_unused_resampling(p_value, missing(replicates), missing(seed))
  check_segment_estimates(x)
  tested <- tested_rows(x, rows)
  if (p_value != "asymptotic") replicates <- check_replicates(replicates)
  pairs <- utils::combn(length(x$estimates), 2L)
  tests <- with_seed(seed, lapply(seq_len(ncol(pairs)), function(p) {
    pair <- x$estimates[pairs[, p]]
    tryCatch(suppressWarnings(segment_test(pair, tested, p_value, replicates, NULL, "")),
             no_moves = function(e) NULL)
  }))
  value <- function(name) vapply(tests, function(t) if (is.null(t)) NA_real_ else unname(t[[name]][1L]), 0)
  segments <- names(x$estimates)
  table <- data.frame(
    first = segments[pairs[1L, ]], second = segments[pairs[2L, ]],
    distance = vapply(seq_len(ncol(pairs)), function(p) {
      compare_matrices(x$estimates[[pairs[1L, p]]],
                       x$estimates[[pairs[2L, p]]])$distances[["mean_absolute_row"]]
    }, 0),
    statistic = value("statistic"), df = value("parameter"), p_value = value("p.value"),
    stringsAsFactors = FALSE)
  table$p_adjusted <- stats::p.adjust(table$p_value, adjust)
  structure(table, p_value = p_value, adjust = adjust, class = c("segment_comparisons", "data.frame"))
}

#' @rdname compare_segments
#' @param row.names,optional not used; there for the generic.
#' @param ... not used.
#' @exportS3Method as.data.frame segment_comparisons
as.data.frame.segment_comparisons <- function(x, row.names = NULL, optional = FALSE, ...) {
  attr(x, "p_value") <- NULL
  attr(x, "adjust") <- NULL
  class(x) <- "data.frame"
  x
}

#' @rdname compare_segments
#' @param digits the number of significant digits shown.
#' @exportS3Method print segment_comparisons
print.segment_comparisons <- function(x, digits = 4, ...) {
  cat(sprintf("Pairwise comparison of segments (%s p-values, %s adjustment):\n",
              attr(x, "p_value"), attr(x, "adjust")))
  shown <- as.data.frame(x)
  for (column in c("distance", "statistic", "p_value", "p_adjusted")) {
    shown[[column]] <- signif(shown[[column]], digits)
  }
  print(shown, row.names = FALSE)
  invisible(x)
}

refuse_unused_resampling <- function(test, no_replicates, no_seed) {
  if (test == "asymptotic" && !(no_replicates && no_seed)) {
    stop("`replicates` and `seed` are not used by the asymptotic test", call. = FALSE)
  }
}

check_segment_estimates <- function(x) {
  if (!inherits(x, "segment_estimates")) {
    stop("`x` must be estimates per segment, from estimate_by_segment() or estimate_aggregated()",
         call. = FALSE)
  }
  if (length(x$estimates) < 2L) stop("`x` holds one segment: there is nothing to compare",
                                     call. = FALSE)
  refuse_competing_counts(x$method, x$withdrawn_as, "segment")
}

tested_rows <- function(x, rows) {
  if (is.null(rows)) return(rep(TRUE, length(x$labels)))
  if (!is.character(rows) || !length(rows) || !all(rows %in% x$labels)) {
    stop(sprintf("`rows` must be ratings of the estimates: %s", paste(x$labels, collapse = ", ")),
         call. = FALSE)
  }
  x$labels %in% rows
}

segment_test <- function(estimates, tested, test, replicates, seed, data_name) {
  duration <- estimates[[1L]]$settings$method == "duration"
  k <- length(tested)
  cells <- vapply(estimates, function(e) {
    counted <- counted_totals(e)
    cells_from_totals(counted$vector, counted$matrix)
  }, numeric(k + k * k))
  observed <- segments_likelihood_ratio(cells, k, tested, duration)
  if (observed$df == 0) {
    stop(structure(class = c("no_moves", "error", "condition"), list(
      message = "the rows compared hold no moves in two segments", call = NULL)))
  }
  what <- if (duration) "generator" else "one-step matrix"
  result <- list(statistic = c(LR = observed$statistic), parameter = c(df = observed$df),
                 method = NULL, data.name = data_name)
  if (test == "asymptotic") {
    warn_if_thin_segment_cells(cells, k, tested, duration)
    result$p.value <- stats::pchisq(observed$statistic, observed$df, lower.tail = FALSE)
    result$method <- sprintf("Likelihood ratio test of one %s for %d segments", what,
                             length(estimates))
  } else {
    replicates <- check_replicates(replicates)
    draws <- with_seed(seed, if (test == "permutation") {
      permuted_segment_statistics(estimates, replicates, tested, duration)
    } else {
      conditional_segment_statistics(cells, k, tested, duration, replicates)
    })
    result$parameter <- c(result$parameter, replicates = as.numeric(replicates))
    result$p.value <- (1 + sum(draws >= observed$statistic - 1e-10 * abs(observed$statistic))) /
      (1 + replicates)
    result$method <- sprintf("%s test of one %s for %d segments",
                             if (test == "permutation") "Permutation (pooled obligors)"
                             else "Monte Carlo (conditional on the totals)",
                             what, length(estimates))
  }
  structure(result[c("statistic", "parameter", "p.value", "method", "data.name")],
            class = "htest")
}

# The cells compared: the counts (from x to x segment), each segment's share
# of the exposure of the row (years, or steps out of the row), and which
# cells and rows take part.
segment_cells <- function(cells, k, tested, duration) {
  g <- ncol(cells)
  counts <- array(cells[-seq_len(k), , drop = FALSE], c(k, k, g))
  if (duration) {
    for (s in seq_len(g)) diag(counts[, , s]) <- 0
    exposure <- cells[seq_len(k), , drop = FALSE]
  } else {
    exposure <- apply(counts, c(1L, 3L), sum)
  }
  exposed <- exposure > 0
  usable <- tested & rowSums(exposed) >= 2L
  pooled <- apply(counts, c(1L, 2L), sum)
  seen <- pooled > 0
  seen[!usable, ] <- FALSE
  # A cohort row with one cell seen (an absorbing grade) fixes that cell.
  if (!duration) seen[rowSums(seen) < 2L, ] <- FALSE
  share <- exposure / pmax(rowSums(exposure), .Machine$double.xmin)
  list(counts = counts, pooled = pooled, share = share, exposed = exposed, usable = usable,
       seen = seen)
}

segments_likelihood_ratio <- function(cells, k, tested, duration) {
  parts <- segment_cells(cells, k, tested, duration)
  expected <- as.vector(parts$pooled) * parts$share[rep.int(seq_len(k), k), , drop = FALSE]
  n <- matrix(parts$counts, k * k)
  terms <- ifelse(n > 0, n * log(n / expected), 0)
  terms[!rep.int(parts$usable, k), ] <- 0
  cells_seen <- rowSums(parts$seen)
  per_row <- if (duration) cells_seen else pmax(cells_seen - 1, 0)
  df <- sum((per_row * (rowSums(parts$exposed) - 1))[parts$usable])
  list(statistic = max(0, 2 * sum(terms)), df = as.numeric(df))
}

# Cochran's rule, as for two samples: at most a fifth of the cells compared
# may expect fewer than five moves in a segment with exposure in the row.
warn_if_thin_segment_cells <- function(cells, k, tested, duration) {
  parts <- segment_cells(cells, k, tested, duration)
  expected <- as.vector(parts$pooled) * parts$share[rep.int(seq_len(k), k), , drop = FALSE]
  compared <- as.vector(parts$seen) & parts$exposed[rep.int(seq_len(k), k), , drop = FALSE]
  thin <- sum(expected[compared] < 5)
  if (thin > sum(compared) / 5) {
    warning(sprintf(paste("Chi-squared approximation may be incorrect: %d of the %d cells compared",
                          "expect fewer than 5 moves in a segment; p_value = \"permutation\" keeps",
                          "its level"), thin, sum(compared)), call. = FALSE)
  }
}

# Memberships held at a time, as entries of the sparse 0/1 matrix.
deal_block_entries <- 2e6

# The statistic on random deals of the pooled obligors into segments of the
# original sizes; a block of deals is one product of the per-obligor totals
# with their 0/1 membership.
permuted_segment_statistics <- function(estimates, replicates, tested, duration) {
  if (any(vapply(estimates, function(e) is.null(e$obligor_totals), TRUE))) {
    stop(paste("the permutation test needs the per-obligor totals: estimate with",
               "keep_obligor_totals = TRUE, or use p_value = \"monte_carlo\""), call. = FALSE)
  }
  pool <- do.call(rbind, lapply(estimates, function(e) totals_source(e)$compact))
  sizes <- vapply(estimates, function(e) nrow(e$obligor_totals), 0L)
  g <- length(sizes)
  n <- sum(sizes)
  k <- length(tested)
  labels <- rep.int(seq_len(g), sizes)
  block <- max(1L, min(replicates, floor(deal_block_entries / n)))
  values <- numeric(replicates)
  done <- 0L
  while (done < replicates) {
    size <- min(block, replicates - done)
    columns <- as.vector(vapply(seq_len(size), function(r) sample(labels) + (r - 1L) * g,
                                integer(n)))
    membership <- Matrix::sparseMatrix(i = rep.int(seq_len(n), size), j = columns, x = 1,
                                       dims = c(n, size * g))
    dealt <- as.matrix(Matrix::crossprod(pool, membership))
    for (r in seq_len(size)) {
      values[done + r] <- segments_likelihood_ratio(dealt[, (r - 1L) * g + seq_len(g)], k,
                                                    tested, duration)$statistic
    }
    done <- done + size
  }
  values
}

# The statistic on tables drawn from the totals under the null, conditional
# on what the null fixes; the statistic adds up over rows (cohort) or cells
# (duration), which are drawn independently.
conditional_segment_statistics <- function(cells, k, tested, duration, replicates) {
  parts <- segment_cells(cells, k, tested, duration)
  counts <- parts$counts
  if (any(counts != round(counts))) {
    stop(paste("the Monte Carlo test needs whole counts; these totals hold fractions (the",
               "actuarial treatment's half steps): use p_value = \"permutation\""), call. = FALSE)
  }
  deviance <- function(n, expected) 2 * colSums(ifelse(n > 0, n * log(n / expected), 0))
  values <- numeric(replicates)
  for (i in which(parts$usable)) {
    segments <- which(parts$exposed[i, ])
    destinations <- which(parts$seen[i, ])
    if (!length(destinations)) next
    if (duration) {
      for (j in destinations) {
        share <- parts$share[i, segments]
        drawn <- stats::rmultinom(replicates, parts$pooled[i, j], share)
        values <- values + deviance(drawn, parts$pooled[i, j] * share)
      }
    } else {
      table <- matrix(counts[i, destinations, segments], length(destinations))
      margins <- list(rowSums(table), colSums(table))
      expected <- outer(margins[[1L]], margins[[2L]]) / sum(table)
      drawn <- stats::r2dtable(replicates, as.integer(margins[[1L]]), as.integer(margins[[2L]]))
      values <- values + deviance(vapply(drawn, as.vector, numeric(length(table))),
                                  as.vector(expected))
    }
  }
  values
}
