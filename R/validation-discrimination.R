#' Discriminatory power: the area under the ROC curve of the grades
#'
#' The area under the receiver operating characteristic curve (AUC) of the
#' grades at the start of the year against default within it, with its
#' variance, a confidence interval and a test, as the supervisory
#' instructions for reporting the validation of internal models ask.
#'
#' With the grades in scale order (best first, so a worse grade is a higher
#' score), the AUC is the Mann-Whitney statistic
#' P(S_D > S_N) + P(S_D = S_N) / 2 over all pairs of a defaulted obligor D
#' and a performing one N. All of it is computed from the grades x
#' (default, not) table, so it costs nothing per obligor. Two estimates of
#' its variance are offered:
#'
#' * `"delong"` (DeLong, DeLong and Clarke-Pearson 1988): with
#'   V_D(x) = P(S_N < x) + P(S_N = x) / 2 for each defaulted obligor and
#'   V_N(y) = P(S_D > y) + P(S_D = y) / 2 for each performing one,
#'   var = s^2(V_D) / n_D + s^2(V_N) / n_N, the sample variances with
#'   n - 1 in their denominators;
#' * `"mann_whitney"`, the unbiased estimate of the variance of the
#'   Mann-Whitney statistic (Bamber 1975) that the instructions give:
#'   var = (P(D != N) + (n_D - 1) P_DDN + (n_N - 1) P_NND -
#'   4 (n_D + n_N - 1) (AUC - 1/2)^2) / (4 (n_D - 1) (n_N - 1)), with
#'   P_DDN = P(D1, D2 < N) + P(N < D1, D2) - P(D1 < N < D2) - P(D2 < N < D1)
#'   for two defaulted obligors drawn independently and one performing one,
#'   and P_NND likewise with the roles swapped.
#'
#' The interval is AUC +- z sd at `level`. With `initial`, the AUC at the
#' initial validation, the test is of the null hypothesis that the AUC has
#' not fallen (AUC >= initial): z = (AUC - initial) / sd and the p-value
#' Phi(z). Without it, the test is of no discrimination (AUC <= 1/2, p-value
#' 1 - Phi(z) with z = (AUC - 1/2) / sd).
#'
#' From histories (or their [yearly_cohorts()]) the obligors rated in a
#' grade at the start of each year of the window are the cases and those
#' that default within the year the defaulted ones; the years are pooled.
#' The variance treats the obligor-years as independent. On simulated
#' portfolios whose AUC is the initial one (`bench/validation-size.R` in the
#' sources) the test of a fall rejects 0.022, 0.031 and 0.049 of the time at
#' 300, 3,000 and 20,000 obligors (about 10 to 670 defaults) with either
#' variance; pooling five years of obligors whose PDs differ within a grade
#' raises that to 0.08 to 0.10, as the years of one obligor are not
#' independent.
#'
#' With `weight = "exposure"` every obligor weighs its exposure in the AUC
#' (the exposure-weighted ROC curve); the variance is then still that of the
#' obligor counts.
#'
#' @param x the grades at the start (a factor in scale order, or codes,
#'   higher meaning worse); or rating histories, or one-year cohorts from
#'   [yearly_cohorts()].
#' @param defaulted for grades, whether each obligor defaulted within the year.
#' @param initial the AUC at the initial validation, or `NULL`.
#' @param variance `"delong"` or `"mann_whitney"`.
#' @param level the confidence level of the interval.
#' @param weight for cohorts or histories, `"obligors"` or `"exposure"`.
#' @param start,end,exposure for histories, the window and the exposures of
#'   [yearly_cohorts()].
#' @param ... further arguments for the methods.
#' @return An object of class `"htest"`: `statistic` (z), `p.value`,
#'   `estimate` (the AUC), `null.value` (the initial AUC or 1/2),
#'   `alternative`, `conf.int`, `method`, `data.name`, and also `sd` (the
#'   standard deviation of the AUC) and `table` (grades x default counts).
#' @examples
#' grades <- factor(c("A", "A", "B", "B", "B", "C", "C", "C"), levels = c("A", "B", "C"))
#' defaulted <- c(FALSE, FALSE, FALSE, TRUE, FALSE, TRUE, TRUE, FALSE)
#' rating_auc(grades, defaulted)
#'
#' h <- rating_histories(subset(rating_actions, id %in% unique(id)[1:800]))
#' rating_auc(h, start = "2010-01-01", end = "2015-01-01", initial = 0.85)
#' @export
rating_auc <- function(x, ...) UseMethod("rating_auc")

#' @rdname rating_auc
#' @exportS3Method rating_auc default
rating_auc.default <- function(x, defaulted, initial = NULL, variance = c("delong", "mann_whitney"),
                               level = 0.95, ...) {
  no_extra_arguments(...)
  grades <- if (is.factor(x)) x else {
    if (!is.numeric(x) || anyNA(x)) {
      stop("`x` must be grades: a factor in scale order or numeric codes", call. = FALSE)
    }
    factor(x, levels = sort(unique(x)))
  }
  if (anyNA(grades)) stop("`x` has missing grades", call. = FALSE)
  if (!is.logical(defaulted) || length(defaulted) != length(grades) || anyNA(defaulted)) {
    stop("`defaulted` must be TRUE or FALSE for each grade in `x`", call. = FALSE)
  }
  table <- cbind(performing = tabulate(grades[!defaulted], nlevels(grades)),
                 defaulted = tabulate(grades[defaulted], nlevels(grades)))
  rownames(table) <- levels(grades)
  auc_test(table, table, initial, choose_variance(variance), check_level(level),
           sprintf("%s against %s", deparse1(substitute(x)), deparse1(substitute(defaulted))))
}

#' @rdname rating_auc
#' @exportS3Method rating_auc yearly_cohorts
rating_auc.yearly_cohorts <- function(x, initial = NULL, variance = c("delong", "mann_whitney"),
                                      level = 0.95, weight = c("obligors", "exposure"), ...) {
  no_extra_arguments(...)
  weight <- choose_weight(weight)
  table_of <- function(w) {
    pools <- cohort_table(x, w)
    table <- cbind(performing = colSums(pools$obligors) - colSums(pools$defaults),
                   defaulted = colSums(pools$defaults))
    rownames(table) <- x$grades
    table
  }
  counts <- table_of("obligors")
  auc_test(if (weight == "exposure") table_of("exposure") else counts, counts, initial,
           choose_variance(variance), check_level(level),
           sprintf("grades at the start of %d year%s against default within the year%s",
                   nrow(x$periods), if (nrow(x$periods) == 1L) "" else "s",
                   if (weight == "exposure") ", weighted by exposure" else ""))
}

#' @rdname rating_auc
#' @exportS3Method rating_auc rating_histories
rating_auc.rating_histories <- function(x, start = NULL, end = NULL, initial = NULL,
                                        variance = c("delong", "mann_whitney"), level = 0.95,
                                        exposure = NULL, weight = c("obligors", "exposure"), ...) {
  no_extra_arguments(...)
  rating_auc(yearly_cohorts(x, start, end, exposure), initial = initial, variance = variance,
             level = level, weight = weight)
}

choose_variance <- function(variance) {
  choose_one(variance, c("delong", "mann_whitney"), "variance")
}

# `table` (grades x performing/defaulted, weights or counts) gives the AUC;
# `counts`, the obligors, give its variance.
auc_test <- function(table, counts, initial, variance, level, data_name) {
  if (!is.null(initial) && (!is.numeric(initial) || length(initial) != 1L ||
                            !is.finite(initial) || initial < 0 || initial > 1)) {
    stop("`initial` must be the AUC at the initial validation, from 0 to 1", call. = FALSE)
  }
  if (sum(counts[, "defaulted"]) < 1 || sum(counts[, "performing"]) < 1) {
    stop("the AUC needs defaulted and performing obligors, at least one of each", call. = FALSE)
  }
  auc <- auc_of(table[, "defaulted"], table[, "performing"])
  sd <- sqrt(switch(variance,
    delong = delong_variance(counts[, "defaulted"], counts[, "performing"]),
    mann_whitney = mann_whitney_variance(counts[, "defaulted"], counts[, "performing"])))
  null <- if (is.null(initial)) 0.5 else initial
  z <- (auc - null) / sd
  half <- stats::qnorm((1 + level) / 2) * sd
  interval <- c(max(auc - half, 0), min(auc + half, 1))
  attr(interval, "conf.level") <- level
  structure(list(statistic = c(z = z),
                 p.value = if (is.null(initial)) stats::pnorm(z, lower.tail = FALSE) else
                   stats::pnorm(z),
                 estimate = c(AUC = auc), null.value = c(AUC = null),
                 alternative = if (is.null(initial)) "greater" else "less",
                 conf.int = interval,
                 method = sprintf("AUC of the grades, %s variance%s",
                                  if (variance == "delong") "DeLong" else "Mann-Whitney",
                                  if (is.null(initial)) "" else
                                    ", test of a fall since the initial validation"),
                 data.name = data_name, sd = sd, table = counts),
            class = "htest")
}

# P(S_D > S_N) + P(S_D = S_N) / 2 from the weights per grade, worst last.
auc_of <- function(defaulted, performing) {
  below <- cumsum(performing) - performing
  sum(defaulted * (below + performing / 2)) / (sum(defaulted) * sum(performing))
}

delong_variance <- function(defaulted, performing) {
  n_d <- sum(defaulted)
  n_n <- sum(performing)
  # Each defaulted obligor's share of performing ones it outranks, and each
  # performing one's share of defaulted ones that outrank it.
  v_d <- (cumsum(performing) - performing / 2) / n_n
  v_n <- (rev(cumsum(rev(defaulted))) - defaulted / 2) / n_d
  spread <- function(v, w, n) if (n > 1) sum(w * (v - sum(w * v) / n)^2) / (n - 1) else 0
  spread(v_d, defaulted, n_d) / n_d + spread(v_n, performing, n_n) / n_n
}

mann_whitney_variance <- function(defaulted, performing) {
  n_d <- sum(defaulted)
  n_n <- sum(performing)
  if (n_d < 2 || n_n < 2) {
    stop("the Mann-Whitney variance needs two defaulted and two performing obligors or more",
         call. = FALSE)
  }
  f <- defaulted / n_d
  g <- performing / n_n
  below <- function(p) cumsum(p) - p
  above <- function(p) rev(cumsum(rev(p))) - p
  auc <- sum(f * (below(g) + g / 2))
  differ <- 1 - sum(f * g)
  # Two draws of one kind on the same side of a draw of the other, less
  # the chances that they straddle it.
  both_sides <- function(p, q) {
    sum(q * (below(p)^2 + above(p)^2 - 2 * below(p) * above(p)))
  }
  p_ddn <- both_sides(f, g)
  p_nnd <- both_sides(g, f)
  (differ + (n_d - 1) * p_ddn + (n_n - 1) * p_nnd - 4 * (n_d + n_n - 1) * (auc - 0.5)^2) /
    (4 * (n_d - 1) * (n_n - 1))
}
