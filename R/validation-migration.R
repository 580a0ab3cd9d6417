#' Matrix weighted bandwidth of a migration matrix
#'
#' The upper and lower matrix weighted bandwidth (MWB) of a one-year
#' migration matrix, as the supervisory instructions for reporting the
#' validation of internal models define them: how far, in grades, the
#' obligors that change grade move, relative to the farthest they could be
#' said to move.
#'
#' The grades 1, ..., K are taken in scale order (best first), and the
#' default state is left out, as are withdrawn obligors. With N_i the
#' obligors in grade i at the start of the year and p_ij the share of them
#' in grade j at its end (so N_i p_ij = n_ij, the obligors moving from i to
#' j):
#'
#' * MWB_upper = (1 / M_upper) sum_{i = 1}^{K - 1} sum_{j = i + 1}^{K}
#'   |i - j| N_i p_ij, over the moves to worse grades (the upper triangle),
#'   with M_upper = sum_{i = 1}^{K - 1} max(|i - K|, |i - 1|) N_i
#'   sum_{j = i + 1}^{K} p_ij;
#' * MWB_lower = (1 / M_lower) sum_{i = 2}^{K} sum_{j = 1}^{i - 1}
#'   |i - j| N_i p_ij, over the moves to better grades, with
#'   M_lower = sum_{i = 2}^{K} max(|i - K|, |i - 1|) N_i
#'   sum_{j = 1}^{i - 1} p_ij.
#'
#' Each lies in \[0, 1\]: near 0 when the moves are to neighbouring grades,
#' larger when they skip grades. A triangle without moves has no bandwidth
#' (`NA`). The normaliser weighs every grade's moves by the larger of its
#' distances to the best and to the worst grade, as the instructions write
#' it, so a matrix whose obligors all jump to the farthest grade reaches 1
#' only at the ends of the scale.
#'
#' @param x a K x K matrix of counts between grades (best first, no default
#'   state), a cohort estimate from [estimate_transitions()] (its counts as
#'   counted, without a prior's pseudo-moves), one-year cohorts from
#'   [yearly_cohorts()], or rating histories.
#' @param weight `"obligors"`, or `"exposure"` to weigh every move by the
#'   obligor's exposure (cohorts or histories with an exposure).
#' @param start,end,exposure for histories, the window and the exposures of
#'   [yearly_cohorts()].
#' @param ... further arguments for the methods.
#' @return An object of class `"matrix_weighted_bandwidth"`: a list with
#'   `upper` and `lower`, their normalisers `m_upper` and `m_lower`, the
#'   `counts` they come from and the `weight`. `as.data.frame()` gives one
#'   row per triangle: `triangle`, `bandwidth`, `normaliser`, `moves`.
#' @seealso [migration_stability_test()], [yearly_cohorts()]
#' @examples
#' moves <- matrix(c(80, 10, 2,
#'                    5, 70, 8,
#'                    1,  6, 60), 3, byrow = TRUE,
#'                 dimnames = list(c("A", "B", "C"), c("A", "B", "C")))
#' matrix_weighted_bandwidth(moves)
#'
#' h <- rating_histories(subset(rating_actions, id %in% unique(id)[1:500]))
#' matrix_weighted_bandwidth(h, start = "2010-01-01", end = "2015-01-01")
#' @export
matrix_weighted_bandwidth <- function(x, ...) UseMethod("matrix_weighted_bandwidth")

#' @rdname matrix_weighted_bandwidth
#' @exportS3Method matrix_weighted_bandwidth default
matrix_weighted_bandwidth.default <- function(x, ...) {
  no_extra_arguments(...)
  bandwidth_of(grade_counts(x), "obligors")
}

#' @rdname matrix_weighted_bandwidth
#' @exportS3Method matrix_weighted_bandwidth transition_estimate
matrix_weighted_bandwidth.transition_estimate <- function(x, ...) {
  no_extra_arguments(...)
  bandwidth_of(estimate_grade_counts(x), "obligors")
}

#' @rdname matrix_weighted_bandwidth
#' @exportS3Method matrix_weighted_bandwidth yearly_cohorts
matrix_weighted_bandwidth.yearly_cohorts <- function(x, weight = c("obligors", "exposure"), ...) {
  no_extra_arguments(...)
  weight <- choose_weight(weight)
  bandwidth_of(cohort_migrations(x, weight), weight)
}

#' @rdname matrix_weighted_bandwidth
#' @exportS3Method matrix_weighted_bandwidth rating_histories
matrix_weighted_bandwidth.rating_histories <- function(x, start = NULL, end = NULL,
                                                       exposure = NULL,
                                                       weight = c("obligors", "exposure"), ...) {
  no_extra_arguments(...)
  matrix_weighted_bandwidth(yearly_cohorts(x, start, end, exposure), weight = weight)
}

bandwidth_of <- function(counts, weight) {
  k <- nrow(counts)
  i <- row(counts)
  j <- col(counts)
  distance <- abs(i - j)
  farthest <- pmax(abs(i - k), abs(i - 1))
  triangle <- function(cells) {
    normaliser <- sum(farthest[cells] * counts[cells])
    list(bandwidth = if (normaliser > 0) sum(distance[cells] * counts[cells]) / normaliser else NA_real_,
         normaliser = normaliser, moves = sum(counts[cells]))
  }
  upper <- triangle(j > i)
  lower <- triangle(j < i)
  structure(list(upper = upper$bandwidth, lower = lower$bandwidth,
                 m_upper = upper$normaliser, m_lower = lower$normaliser,
                 moves = c(upper = upper$moves, lower = lower$moves),
                 counts = counts, weight = weight),
            class = "matrix_weighted_bandwidth")
}

#' @rdname matrix_weighted_bandwidth
#' @param digits the number of significant digits shown.
#' @exportS3Method print matrix_weighted_bandwidth
print.matrix_weighted_bandwidth <- function(x, digits = 4, ...) {
  cat(sprintf("Matrix weighted bandwidth of %d grades (%s)\n", nrow(x$counts),
              if (x$weight == "exposure") "moves weighted by exposure" else "obligors"))
  cat(sprintf("  upper (to worse grades):  %s\n", format(x$upper, digits = digits)))
  cat(sprintf("  lower (to better grades): %s\n", format(x$lower, digits = digits)))
  invisible(x)
}

#' @rdname matrix_weighted_bandwidth
#' @param row.names,optional not used; there for the generic.
#' @exportS3Method as.data.frame matrix_weighted_bandwidth
as.data.frame.matrix_weighted_bandwidth <- function(x, row.names = NULL, optional = FALSE, ...) {
  data.frame(triangle = c("upper", "lower"), bandwidth = c(x$upper, x$lower),
             normaliser = c(x$m_upper, x$m_lower), moves = unname(x$moves[c("upper", "lower")]))
}

#' Stability test of a migration matrix
#'
#' Tests, cell by cell, that the migration rates fall away from the
#' diagonal, as the supervisory instructions for reporting the validation of
#' internal models ask: every off-diagonal cell is compared with its
#' neighbour nearer the diagonal in the same row, (i, j - 1) above the
#' diagonal and (i, j + 1) below it.
#'
#' With N_i the obligors in grade i at the start of the year (those still in
#' a grade at its end; default and withdrawn obligors left out, as in
#' [matrix_weighted_bandwidth()]), p_ij = n_ij / N_i and c the neighbour
#' nearer the diagonal, the statistic is
#'
#' z_ij = (p_ij - p_ic) / sqrt((p_ij (1 - p_ij) + p_ic (1 - p_ic) +
#' 2 p_ij p_ic) / N_i),
#'
#' the difference of two shares of one multinomial row over its standard
#' error. The null hypothesis is that the cell is not below its neighbour
#' (p_ij >= p_ic); the p-value is Phi(z_ij), so a small p-value confirms that
#' the rates fall away from the diagonal there. A cell whose observed share
#' is above its neighbour's breaks monotonicity and is flagged; it is a
#' significant break when 1 - Phi(z_ij) < 1 - `level`. A row without
#' obligors, or a pair of cells that are both empty, gives no statistic.
#'
#' The test is one of counts, so the cells are never weighted by exposure.
#' On two cells of equal probability (the boundary of the null) it rejects
#' 0.046 to 0.060 of the time at 5% when the cells expect 3 moves or more
#' (`bench/validation-size.R` in the sources; 0.052 to 0.057 when five years
#' of obligors with a gamma frailty on their moves are pooled), and almost
#' never (0.002) when they expect 0.3 moves.
#'
#' @inheritParams matrix_weighted_bandwidth
#' @param level the confidence level: a cell's monotonicity is confirmed
#'   when its p-value is below 1 - `level`.
#' @param start,end for histories, the window cut into one-year cohorts, as
#'   in [yearly_cohorts()].
#' @return An object of class `"migration_stability_test"`: a list with
#'   `cells`, a data frame with one row per off-diagonal cell (`from`, `to`,
#'   `neighbour`, `obligors` (N_i), `rate`, `neighbour_rate`, `statistic`,
#'   `p.value`, `confirmed`, `breaks`, `significant_break`), the `level` and
#'   the `counts`. `as.data.frame()` returns the cells.
#' @seealso [matrix_weighted_bandwidth()]
#' @examples
#' moves <- matrix(c(80, 10, 12,
#'                    5, 70, 8,
#'                    1,  6, 60), 3, byrow = TRUE,
#'                 dimnames = list(c("A", "B", "C"), c("A", "B", "C")))
#' migration_stability_test(moves)
#' @export
migration_stability_test <- function(x, level = 0.95, ...) UseMethod("migration_stability_test")

#' @rdname migration_stability_test
#' @exportS3Method migration_stability_test default
migration_stability_test.default <- function(x, level = 0.95, ...) {
  no_extra_arguments(...)
  stability_of(grade_counts(x), check_level(level))
}

#' @rdname migration_stability_test
#' @exportS3Method migration_stability_test transition_estimate
migration_stability_test.transition_estimate <- function(x, level = 0.95, ...) {
  no_extra_arguments(...)
  stability_of(estimate_grade_counts(x), check_level(level))
}

#' @rdname migration_stability_test
#' @exportS3Method migration_stability_test yearly_cohorts
migration_stability_test.yearly_cohorts <- function(x, level = 0.95, ...) {
  no_extra_arguments(...)
  stability_of(cohort_migrations(x), check_level(level))
}

#' @rdname migration_stability_test
#' @exportS3Method migration_stability_test rating_histories
migration_stability_test.rating_histories <- function(x, level = 0.95, start = NULL, end = NULL,
                                                      ...) {
  no_extra_arguments(...)
  migration_stability_test(yearly_cohorts(x, start, end), level = level)
}

stability_of <- function(counts, level) {
  k <- nrow(counts)
  obligors <- rowSums(counts)
  share <- counts / ifelse(obligors > 0, obligors, NA_real_)
  cells <- which(row(counts) != col(counts), arr.ind = TRUE)
  cells <- cells[order(cells[, 1L], cells[, 2L]), , drop = FALSE]
  i <- cells[, 1L]
  j <- cells[, 2L]
  neighbour <- ifelse(j > i, j - 1L, j + 1L)
  p <- share[cbind(i, j)]
  q <- share[cbind(i, neighbour)]
  se <- sqrt((p * (1 - p) + q * (1 - q) + 2 * p * q) / obligors[i])
  z <- ifelse(!is.na(se) & se > 0, (p - q) / se, NA_real_)
  labels <- rownames(counts)
  grade <- function(codes) factor(labels[codes], levels = labels)
  table <- data.frame(from = grade(i), to = grade(j), neighbour = grade(neighbour),
                      obligors = unname(obligors[i]), rate = p, neighbour_rate = q,
                      statistic = z, p.value = stats::pnorm(z))
  table$confirmed <- !is.na(z) & table$p.value < 1 - level
  table$breaks <- !is.na(p) & p > q
  table$significant_break <- !is.na(z) & stats::pnorm(z, lower.tail = FALSE) < 1 - level
  structure(list(cells = table, level = level, counts = counts),
            class = "migration_stability_test")
}

#' @rdname migration_stability_test
#' @param digits the number of significant digits shown.
#' @exportS3Method print migration_stability_test
print.migration_stability_test <- function(x, digits = 3, ...) {
  cells <- x$cells
  cat(sprintf("Stability of the migration matrix: %d grades, %d off-diagonal cells\n",
              nrow(x$counts), nrow(cells)))
  cat(sprintf(paste("H0 per cell: its rate is not below that of its neighbour nearer the",
                    "diagonal; confirmed at %s%%: %d, breaks: %d (significant: %d)\n"),
              format(100 * x$level), sum(cells$confirmed), sum(cells$breaks),
              sum(cells$significant_break)))
  shown <- cells[c("from", "to", "neighbour", "obligors", "rate", "neighbour_rate",
                   "statistic", "p.value")]
  for (column in c("rate", "neighbour_rate", "statistic", "p.value")) {
    shown[[column]] <- signif(shown[[column]], digits)
  }
  shown$flag <- ifelse(cells$significant_break, "break*",
                       ifelse(cells$breaks, "break", ""))
  print(shown, row.names = FALSE)
  cat("break: the rate is above its neighbour's; *: significantly\n")
  invisible(x)
}

#' @rdname migration_stability_test
#' @param row.names,optional not used; there for the generic.
#' @exportS3Method as.data.frame migration_stability_test
as.data.frame.migration_stability_test <- function(x, row.names = NULL, optional = FALSE, ...) {
  x$cells
}

# A square matrix of counts between grades, labelled.
grade_counts <- function(x) {
  if (!is.matrix(x) || !is.numeric(x) || nrow(x) != ncol(x) || nrow(x) < 2L) {
    stop(paste("`x` must be a square matrix of counts between two grades or more, a cohort",
               "estimate, one-year cohorts or rating histories"), call. = FALSE)
  }
  if (any(!is.finite(x) | x < 0)) {
    stop("the counts must be finite numbers, none negative", call. = FALSE)
  }
  labels <- rownames(x)
  if (is.null(labels)) labels <- colnames(x)
  if (is.null(labels)) labels <- as.character(seq_len(nrow(x)))
  storage.mode(x) <- "double"
  dimnames(x) <- list(from = labels, to = labels)
  x
}

# The grades of an estimate: the scale without its last (default) state and,
# when withdrawals were kept as a state, without that state, which sits just
# before the default.
estimate_grade_counts <- function(x) {
  if (!identical(x$settings$method, "cohort")) {
    stop("migration measures need a cohort estimate (method = \"cohort\"): they count obligors",
         call. = FALSE)
  }
  counts <- counted_totals(x)$matrix
  k <- nrow(counts)
  dropped <- c(if (identical(x$settings$withdrawn_as, "state")) k - 1L, k)
  grade_counts(counts[-dropped, -dropped, drop = FALSE])
}

no_extra_arguments <- function(...) {
  extra <- list(...)
  if (length(extra)) {
    named <- names(extra)
    shown <- if (is.null(named) || !nzchar(named[1L])) "an unnamed argument" else
      sprintf("`%s`", named[1L])
    stop(sprintf("%s is not used here: see the help for the arguments this input takes", shown),
         call. = FALSE)
  }
}
