#' Concentration of a portfolio in its grades
#'
#' The Herfindahl index of the distribution of obligors (or of exposure)
#' over the K grades, in the form the supervisory instructions for reporting
#' the validation of internal models give it, and their test of a rise in
#' concentration since the initial validation.
#'
#' With R_i the share of grade i, the coefficient of variation of the shares
#' is CV = sqrt(K sum_i (R_i - 1/K)^2), 0 for equal shares and sqrt(K - 1)
#' when all obligors are in one grade, and the index is
#' HI = 1 + log((CV^2 + 1) / K) / log(K), which runs from 0 (equal shares) to
#' 1 (one grade). Since CV^2 + 1 = K sum_i R_i^2, HI = 1 + log_K(sum_i R_i^2),
#' the classical index sum_i R_i^2 on a logarithmic scale from 1/K to 1.
#'
#' `herfindahl_test()` tests the null hypothesis that the concentration has
#' not risen, CV <= CV_init, with the statistic
#' z = sqrt(K - 1) (CV - CV_init) / sqrt(CV^2 (0.5 + CV^2)) and the p-value
#' 1 - Phi(z). The initial value is given as the index HI_init, from which
#' CV_init = sqrt(K^HI_init - 1) for the same K. The test's standard error
#' is that of a coefficient of variation of K values, which does not shrink
#' with the number of obligors: on portfolios drawn from the initial shares
#' it rejected none of 2,000 at 300, 3,000 or 20,000 obligors
#' (`bench/validation-size.R` in the sources), so it flags only large shifts.
#'
#' @param x the obligors (or exposure) per grade, a numeric vector named by
#'   grade; one-year cohorts from [yearly_cohorts()] or rating histories, whose
#'   grade distribution at the start of the last year is taken; or, for
#'   `herfindahl_test()`, also a `"herfindahl_index"`.
#' @param weight for cohorts or histories, `"obligors"` or `"exposure"`.
#' @param start,end,exposure for histories, the window and the exposures of
#'   [yearly_cohorts()].
#' @param initial the index HI at the initial validation, in \[0, 1\].
#' @param ... further arguments for the methods.
#' @return `herfindahl_index()`: an object of class `"herfindahl_index"`, a
#'   list with `index` (HI), `cv`, `classical` (sum R_i^2), `shares` (named
#'   by grade), `grades` (K) and the `weight`; `as.data.frame()` gives the
#'   shares, one row per grade. `herfindahl_test()`: an `"htest"` with
#'   `statistic` z, `parameter` K, `p.value`, `estimate` (HI and CV) and
#'   `null.value` (the initial CV).
#' @examples
#' grades <- c(A = 120, B = 300, C = 260, D = 90)
#' herfindahl_index(grades)
#' herfindahl_test(grades, initial = 0.05)
#' @export
herfindahl_index <- function(x, ...) UseMethod("herfindahl_index")

#' @rdname herfindahl_index
#' @exportS3Method herfindahl_index default
herfindahl_index.default <- function(x, ...) {
  no_extra_arguments(...)
  concentration_of(grade_amounts(x), "obligors")
}

#' @rdname herfindahl_index
#' @exportS3Method herfindahl_index yearly_cohorts
herfindahl_index.yearly_cohorts <- function(x, weight = c("obligors", "exposure"), ...) {
  no_extra_arguments(...)
  weight <- choose_weight(weight)
  pools <- cohort_table(x, weight)$obligors
  concentration_of(pools[nrow(pools), ], weight)
}

#' @rdname herfindahl_index
#' @exportS3Method herfindahl_index rating_histories
herfindahl_index.rating_histories <- function(x, start = NULL, end = NULL, exposure = NULL,
                                              weight = c("obligors", "exposure"), ...) {
  no_extra_arguments(...)
  herfindahl_index(yearly_cohorts(x, start, end, exposure), weight = weight)
}

concentration_of <- function(amounts, weight) {
  k <- length(amounts)
  if (k < 2L) stop("concentration needs two grades or more", call. = FALSE)
  if (sum(amounts) <= 0) stop("no grade holds any obligor or exposure", call. = FALSE)
  shares <- amounts / sum(amounts)
  cv <- sqrt(k * sum((shares - 1 / k)^2))
  structure(list(index = 1 + log((cv^2 + 1) / k) / log(k), cv = cv, classical = sum(shares^2),
                 shares = shares, grades = k, weight = weight),
            class = "herfindahl_index")
}

grade_amounts <- function(x) {
  if (!is.numeric(x) || length(x) < 2L || anyNA(x) || any(!is.finite(x) | x < 0)) {
    stop("`x` must give the obligors or exposure of two grades or more, none negative",
         call. = FALSE)
  }
  if (is.null(names(x))) names(x) <- as.character(seq_along(x))
  x
}

#' @rdname herfindahl_index
#' @export
herfindahl_test <- function(x, initial, ...) {
  index <- if (inherits(x, "herfindahl_index")) x else herfindahl_index(x, ...)
  if (!is.numeric(initial) || length(initial) != 1L || !is.finite(initial) ||
      initial < 0 || initial > 1) {
    stop("`initial` must be the Herfindahl index at the initial validation, from 0 to 1",
         call. = FALSE)
  }
  k <- index$grades
  cv_initial <- sqrt(max(k^initial - 1, 0))
  cv <- index$cv
  z <- if (cv > 0) sqrt(k - 1) * (cv - cv_initial) / sqrt(cv^2 * (0.5 + cv^2)) else -Inf
  structure(list(statistic = c(z = z), parameter = c(grades = k),
                 p.value = stats::pnorm(z, lower.tail = FALSE),
                 estimate = c(HI = index$index, CV = cv), null.value = c(CV = cv_initial),
                 alternative = "greater",
                 method = "Test of a rise in concentration (Herfindahl index) since the initial validation",
                 data.name = sprintf("%s over %d grades, initial HI %s",
                                     if (index$weight == "exposure") "exposure" else "obligors",
                                     k, format(initial))),
            class = "htest")
}

#' @rdname herfindahl_index
#' @param digits the number of significant digits shown.
#' @exportS3Method print herfindahl_index
print.herfindahl_index <- function(x, digits = 4, ...) {
  cat(sprintf("Herfindahl index of %s over %d grades: HI = %s, CV = %s (sum of squared shares %s)\n",
              if (x$weight == "exposure") "exposure" else "obligors", x$grades,
              format(x$index, digits = digits), format(x$cv, digits = digits),
              format(x$classical, digits = digits)))
  invisible(x)
}

#' @rdname herfindahl_index
#' @param row.names,optional not used; there for the generic.
#' @exportS3Method as.data.frame herfindahl_index
as.data.frame.herfindahl_index <- function(x, row.names = NULL, optional = FALSE, ...) {
  data.frame(grade = factor(names(x$shares), levels = names(x$shares)),
             share = unname(x$shares))
}
