#' Calibration tests of the PDs per grade
#'
#' Tests whether the probabilities of default (PD) of a master scale are
#' high enough for the defaults observed, grade by grade and for the whole
#' portfolio, as the supervisory instructions for reporting the validation of
#' internal models ask. Both tests are one-sided: the null hypothesis is that
#' the PD is not below the true default rate, and a small p-value says the
#' PD is too low.
#'
#' **Jeffreys test.** With D defaults among N obligors, the p-value is the
#' Beta(D + 1/2, N - D + 1/2) distribution function at the PD: the posterior
#' probability, under the Jeffreys prior, that the default rate is at most
#' the PD.
#'
#' **Binomial test.** Without correlation, the p-value is P(X >= D) for X
#' binomial(N, PD). With a `correlation` rho > 0, defaults are binomial given
#' a common factor Z ~ N(0, 1) with the one-factor (Vasicek) conditional PD
#' Phi((Phi^-1(PD) - sqrt(rho) Z) / sqrt(1 - rho)), and the p-value
#' integrates P(X >= D | Z) over the law of Z numerically
#' ([stats::integrate()]). Correlated defaults make a high count less
#' surprising, so the p-value grows with rho.
#'
#' **Portfolio.** All grades together: D and N summed, and the PD their
#' obligor-weighted mean, sum N_g PD_g / N.
#'
#' **From histories.** Given rating histories (or their [yearly_cohorts()])
#' and a master scale, `pd` named by grade, the obligors are those rated in a
#' grade at the start of each year of the window and the defaults those of
#' them that reach the default state within the year; the years are pooled,
#' so N counts obligor-years. For the test of one year give a window of one
#' year.
#'
#' **Size.** Both tests count defaults, so their size at 5% depends on the
#' expected defaults N PD (`bench/validation-size.R` in the sources, summed
#' exactly over the binomial law, the same at 300 and 20,000 obligors): the
#' binomial test never exceeds 0.05 (0.005 to 0.049, often near 0.02 below 2
#' expected defaults); the Jeffreys test lies within 0.033 to 0.068 from 2
#' expected defaults on, but below 1 it swings from 0.017 to 0.139 (at 0.15
#' expected defaults a single default rejects). Pooling years of the same
#' obligors whose PDs differ within a grade (a Beta frailty with the grade's
#' PD as its mean) makes the defaults overdispersed and both tests reject a
#' true PD 0.08 to 0.13 of the time; defaults correlated through one factor
#' (rho 0.12) make the tests without correlation reject up to 0.37 of the
#' time, and the binomial test with the true correlation 0.009 to 0.060.
#'
#' @param defaults the numbers of defaults, one per grade (named by grade, or
#'   in the order of `pd`); or rating histories, or one-year cohorts from
#'   [yearly_cohorts()], from which obligors and defaults are counted.
#' @param obligors the numbers of obligors at the start, one per grade.
#' @param pd the PDs, one per grade, each in (0, 1); from histories, a
#'   master scale named by grade that covers every grade with obligors.
#' @param correlation for the binomial test, the asset correlation rho of the
#'   one-factor model, in \[0, 1).
#' @param start,end for histories, the window of [yearly_cohorts()].
#' @param ... further arguments for the methods.
#' @return For one grade (numbers of length one), an object of class
#'   `"htest"` with `statistic` (the defaults D), `parameter` (the obligors
#'   N), `p.value`, `estimate` (the default rate D / N), `null.value` (the
#'   PD, as the default rate of the null hypothesis), `alternative`
#'   ("greater": the true default rate is above the PD), `method` and
#'   `data.name`. For several grades, an object of class `"calibration_test"`:
#'   a list with `grades`, a data frame of `grade`, `obligors`, `defaults`,
#'   `default_rate`, `pd` and `p.value` per grade, `portfolio`, the test of
#'   the portfolio as an `"htest"`, the `test` ("jeffreys" or "binomial") and
#'   the `correlation`. `as.data.frame()` gives the grades and then the
#'   portfolio, one row each.
#' @examples
#' jeffreys_test(defaults = 7, obligors = 250, pd = 0.015)
#' binomial_test(defaults = 7, obligors = 250, pd = 0.015, correlation = 0.12)
#'
#' master <- c(AAA = 0.0003, AA = 0.0005, A = 0.001, BBB = 0.003, BB = 0.01,
#'             B = 0.04, CCC = 0.2)
#' h <- rating_histories(subset(rating_actions, id %in% unique(id)[1:800]))
#' jeffreys_test(h, pd = master, start = "2010-01-01", end = "2015-01-01")
#' @export
jeffreys_test <- function(defaults, ...) UseMethod("jeffreys_test")

#' @rdname jeffreys_test
#' @exportS3Method jeffreys_test default
jeffreys_test.default <- function(defaults, obligors, pd, ...) {
  no_extra_arguments(...)
  calibration_test(calibration_input(defaults, obligors, pd), "jeffreys", 0,
                   calibration_data_name(substitute(defaults), substitute(obligors), substitute(pd)))
}

#' @rdname jeffreys_test
#' @exportS3Method jeffreys_test yearly_cohorts
jeffreys_test.yearly_cohorts <- function(defaults, pd, ...) {
  no_extra_arguments(...)
  calibration_test(cohort_calibration_input(defaults, pd), "jeffreys", 0, "one-year cohorts")
}

#' @rdname jeffreys_test
#' @exportS3Method jeffreys_test rating_histories
jeffreys_test.rating_histories <- function(defaults, pd, start = NULL, end = NULL, ...) {
  no_extra_arguments(...)
  jeffreys_test(yearly_cohorts(defaults, start, end), pd = pd)
}

#' @rdname jeffreys_test
#' @export
binomial_test <- function(defaults, ...) UseMethod("binomial_test")

#' @rdname jeffreys_test
#' @exportS3Method binomial_test default
binomial_test.default <- function(defaults, obligors, pd, correlation = 0, ...) {
  no_extra_arguments(...)
  calibration_test(calibration_input(defaults, obligors, pd), "binomial",
                   check_correlation(correlation),
                   calibration_data_name(substitute(defaults), substitute(obligors), substitute(pd)))
}

#' @rdname jeffreys_test
#' @exportS3Method binomial_test yearly_cohorts
binomial_test.yearly_cohorts <- function(defaults, pd, correlation = 0, ...) {
  no_extra_arguments(...)
  calibration_test(cohort_calibration_input(defaults, pd), "binomial",
                   check_correlation(correlation), "one-year cohorts")
}

#' @rdname jeffreys_test
#' @exportS3Method binomial_test rating_histories
binomial_test.rating_histories <- function(defaults, pd, start = NULL, end = NULL,
                                           correlation = 0, ...) {
  no_extra_arguments(...)
  binomial_test(yearly_cohorts(defaults, start, end), pd = pd, correlation = correlation)
}

check_correlation <- function(correlation) {
  if (!is.numeric(correlation) || length(correlation) != 1L || !is.finite(correlation) ||
      correlation < 0 || correlation >= 1) {
    stop("`correlation` must be one number from 0 up to (not including) 1", call. = FALSE)
  }
  correlation
}

calibration_data_name <- function(defaults, obligors, pd) {
  sprintf("%s defaults among %s obligors at PD %s", deparse1(defaults), deparse1(obligors),
          deparse1(pd))
}

# Defaults, obligors and PDs of the grades, checked and named.
calibration_input <- function(defaults, obligors, pd) {
  whole <- function(x, name) {
    if (!is.numeric(x) || !length(x) || anyNA(x) || any(!is.finite(x) | x < 0 | x != round(x))) {
      stop(sprintf("`%s` must be whole numbers, none negative", name), call. = FALSE)
    }
    as.numeric(x)
  }
  grades <- names(pd)
  if (is.null(grades)) grades <- names(defaults)
  if (is.null(grades)) grades <- names(obligors)
  if (is.null(grades)) grades <- if (length(pd) == 1L) "portfolio" else as.character(seq_along(pd))
  d <- whole(defaults, "defaults")
  n <- whole(obligors, "obligors")
  check_pd(pd)
  if (length(d) != length(pd) || length(n) != length(pd)) {
    stop("`defaults`, `obligors` and `pd` must have one value per grade each", call. = FALSE)
  }
  if (any(d > n)) {
    bad <- which(d > n)[1L]
    stop(sprintf("grade '%s' has more defaults (%s) than obligors (%s)", grades[bad],
                 format(d[bad]), format(n[bad])), call. = FALSE)
  }
  data.frame(grade = grades, obligors = n, defaults = d, pd = unname(as.numeric(pd)),
             stringsAsFactors = FALSE)
}

check_pd <- function(pd) {
  if (!is.numeric(pd) || !length(pd) || anyNA(pd) || any(pd <= 0 | pd >= 1)) {
    stop("`pd` must hold probabilities of default above 0 and below 1", call. = FALSE)
  }
}

# Obligor-years and their defaults per grade, pooled over the cohorts' years,
# with the master scale's PD of each grade.
cohort_calibration_input <- function(cohorts, pd) {
  check_pd(pd)
  if (is.null(names(pd))) {
    stop("`pd` must be a master scale named by grade, such as c(A = 0.001, B = 0.01)",
         call. = FALSE)
  }
  table <- cohort_table(cohorts)
  obligors <- colSums(table$obligors)
  defaults <- colSums(table$defaults)
  seen <- cohorts$grades[obligors > 0]
  missing <- setdiff(seen, names(pd))
  if (length(missing)) {
    stop(sprintf("the master scale `pd` has no PD for grade%s %s, which %s obligors",
                 if (length(missing) > 1L) "s" else "", paste0("'", missing, "'", collapse = ", "),
                 if (length(missing) > 1L) "have" else "has"), call. = FALSE)
  }
  input <- calibration_input(defaults[seen], obligors[seen], pd[seen])
  input
}

calibration_test <- function(input, test, correlation, data_name) {
  p_value <- function(d, n, pd) {
    if (n == 0) return(NA_real_)
    if (test == "jeffreys") return(stats::pbeta(pd, d + 0.5, n - d + 0.5))
    correlated_binomial_p_value(d, n, pd, correlation)
  }
  input$default_rate <- ifelse(input$obligors > 0, input$defaults / input$obligors, NA_real_)
  input$p.value <- mapply(p_value, input$defaults, input$obligors, input$pd)
  pooled_pd <- if (sum(input$obligors) > 0) sum(input$obligors * input$pd) / sum(input$obligors) else
    mean(input$pd)
  portfolio <- calibration_htest(sum(input$defaults), sum(input$obligors), pooled_pd,
                                 p_value(sum(input$defaults), sum(input$obligors), pooled_pd),
                                 test, correlation, data_name)
  if (nrow(input) == 1L) {
    return(calibration_htest(input$defaults, input$obligors, input$pd, input$p.value, test,
                             correlation, data_name))
  }
  structure(list(grades = input[c("grade", "obligors", "defaults", "default_rate", "pd",
                                  "p.value")],
                 portfolio = portfolio, test = test, correlation = correlation),
            class = "calibration_test")
}

calibration_method <- function(test, correlation) {
  if (test == "jeffreys") return("Jeffreys test of the PD (one-sided)")
  if (correlation == 0) return("Binomial test of the PD (one-sided)")
  sprintf("Binomial test of the PD with one-factor correlation %s (one-sided)", format(correlation))
}

calibration_htest <- function(d, n, pd, p_value, test, correlation, data_name) {
  structure(list(statistic = c(defaults = d), parameter = c(obligors = n), p.value = p_value,
                 estimate = c(`default rate` = if (n > 0) d / n else NA_real_),
                 null.value = c(`default rate` = pd), alternative = "greater",
                 method = calibration_method(test, correlation), data.name = data_name),
            class = "htest")
}

# P(X >= d) for X binomial(n, PD(Z)) given the common factor Z, integrated
# over Z ~ N(0, 1). As a function of z the integrand falls from 1 to 0 in a
# step around the z at which the conditional PD is d / n, steep for large n:
# the quadrature is split there and around it, and beyond +-10 the factor's mass (1e-23)
# is left out.
correlated_binomial_p_value <- function(d, n, pd, correlation) {
  if (d == 0) return(1)
  if (correlation == 0) return(stats::pbinom(d - 1, n, pd, lower.tail = FALSE))
  threshold <- stats::qnorm(pd)
  integrand <- function(z) {
    conditional <- stats::pnorm((threshold - sqrt(correlation) * z) / sqrt(1 - correlation))
    stats::pbinom(d - 1, n, conditional, lower.tail = FALSE) * stats::dnorm(z)
  }
  rate <- min(d / n, 1 - 1e-12)
  step <- (threshold - sqrt(1 - correlation) * stats::qnorm(rate)) / sqrt(correlation)
  # The step's width in z: the binomial spread of d / n over the slope of
  # the conditional PD there.
  width <- sqrt(rate * (1 - rate) / n) /
    (stats::dnorm(stats::qnorm(rate)) * sqrt(correlation / (1 - correlation)))
  bounds <- step + c(-16, -4, -1, 0, 1, 4, 16) * width
  bounds <- sort(unique(c(-10, pmin(pmax(bounds[is.finite(bounds)], -10), 10), 10)))
  total <- 0
  for (k in seq_len(length(bounds) - 1L)) {
    total <- total + stats::integrate(integrand, bounds[k], bounds[k + 1L], rel.tol = 1e-10,
                                      abs.tol = 1e-14, subdivisions = 1000L)$value
  }
  min(max(total, 0), 1)
}

#' @rdname jeffreys_test
#' @param x a `"calibration_test"` object.
#' @param digits the number of significant digits shown.
#' @exportS3Method print calibration_test
print.calibration_test <- function(x, digits = 4, ...) {
  cat(calibration_method(x$test, x$correlation), "per grade\n")
  cat("H0: the PD is not below the true default rate\n\n")
  shown <- as.data.frame(x)
  shown$default_rate <- signif(shown$default_rate, digits)
  shown$p.value <- signif(shown$p.value, digits)
  print(shown, row.names = FALSE)
  invisible(x)
}

#' @rdname jeffreys_test
#' @param row.names,optional not used; there for the generic.
#' @exportS3Method as.data.frame calibration_test
as.data.frame.calibration_test <- function(x, row.names = NULL, optional = FALSE, ...) {
  p <- x$portfolio
  portfolio <- data.frame(grade = "portfolio", obligors = unname(p$parameter),
                          defaults = unname(p$statistic), default_rate = unname(p$estimate),
                          pd = unname(p$null.value), p.value = p$p.value, stringsAsFactors = FALSE)
  table <- rbind(x$grades, portfolio)
  table$grade <- factor(table$grade, levels = table$grade)
  rownames(table) <- NULL
  table
}
