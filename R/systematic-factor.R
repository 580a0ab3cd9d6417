#' Point-in-time and through-the-cycle matrices under one systematic factor
#'
#' The one-factor model of Belkin, Forest and Suchower (1998): an obligor's
#' credit-quality variable is X = sqrt(rho) Z + sqrt(1 - rho) e, with Z the
#' state of the economy (the same for every obligor in a period), e its own
#' standard normal part and rho the asset correlation. The through-the-cycle
#' (TTC) matrix holds the unconditional probabilities, so its thresholds t_ij
#' (see [credit_thresholds()]) are those of X, and given Z = z the
#' point-in-time (PIT) matrix has the thresholds (t_ij - sqrt(rho) z) /
#' sqrt(1 - rho): a positive z, a good year, moves mass towards upgrades and
#' away from default. `pit_to_ttc()` inverts this: t_ij = sqrt(1 - rho) t'_ij
#' + sqrt(rho) z. Averaged over Z ~ N(0, 1) the PIT matrices give the TTC
#' matrix back.
#'
#' @param x a transition matrix (rows summing to 1, the default last) or an
#'   object of class `"transition_estimate"`; for `pit_to_ttc()` also a list
#'   of them, one for each value of `z`.
#' @param z the factor values: one number or a vector (a list of matrices is
#'   returned, named as `z`).
#' @param rho the asset correlation, from 0 to below 1.
#' @return A labelled transition matrix, or a list of them.
#' @seealso [fit_systematic_factor()], [credit_thresholds()]
#' @examples
#' ttc <- matrix(c(0.90, 0.08, 0.02,
#'                 0.10, 0.80, 0.10,
#'                 0,    0,    1), 3, byrow = TRUE,
#'               dimnames = list(c("A", "B", "D"), c("A", "B", "D")))
#' ttc_to_pit(ttc, z = c(downturn = -2, normal = 0, upturn = 1), rho = 0.05)
#' pit <- ttc_to_pit(ttc, z = -2, rho = 0.05)
#' pit_to_ttc(pit, z = -2, rho = 0.05)
#' @export
ttc_to_pit <- function(x, z, rho) {
  thresholds <- credit_thresholds(x)
  z <- check_factor_values(z)
  rho <- check_rho(rho)
  matrices <- lapply(z, function(value) {
    threshold_matrix((thresholds - sqrt(rho) * value) / sqrt(1 - rho), thresholds)
  })
  if (length(z) == 1L && is.null(names(z))) matrices[[1L]] else stats::setNames(matrices, names(z))
}

#' @rdname ttc_to_pit
#' @export
pit_to_ttc <- function(x, z, rho) {
  z <- check_factor_values(z)
  rho <- check_rho(rho)
  single <- is.matrix(x) || inherits(x, "transition_estimate")
  matrices <- if (single) list(x) else x
  if (!is.list(matrices) || length(matrices) != length(z)) {
    stop("`x` must be one matrix or a list of matrices, one for each value of `z`", call. = FALSE)
  }
  converted <- Map(function(m, value) {
    thresholds <- credit_thresholds(m)
    threshold_matrix(sqrt(1 - rho) * thresholds + sqrt(rho) * value, thresholds)
  }, matrices, z)
  if (single) converted[[1L]] else stats::setNames(converted, names(matrices))
}

#' Simulate per-period migration counts under one systematic factor
#'
#' Draws the migrations of a portfolio over a series of periods under the
#' one-factor model of [ttc_to_pit()]: in the period with factor value
#' `z[t]`, the `obligors[i]` obligors rated `i` move independently by row `i`
#' of the point-in-time matrix at `z[t]`, so that row's counts are
#' multinomial. Fitting [fit_systematic_factor()] to the result shows how
#' well rho and the factor values can be recovered from samples of a given
#' size.
#'
#' The draws depend only on the state of the random number generator: set a
#' seed with [set.seed()] to repeat them. They are made period by period and,
#' within a period, rating by rating.
#'
#' @inheritParams ttc_to_pit
#' @param z the factor values, one for each period.
#' @param obligors the number of obligors in each rating at the start of
#'   every period: one whole number of 0 or more for each rating of `x`, in
#'   its order.
#' @return A list with, for each period (named as `z`), `counts`: the matrix
#'   of migration counts (from in rows), and `matrices`: their row
#'   frequencies, in which a rating without obligors stays where it is. Both
#'   are labelled by the ratings of `x`; they are the `matrices` and `counts`
#'   that [fit_systematic_factor()] takes.
#' @seealso [fit_systematic_factor()], [ttc_to_pit()]
#' @examples
#' ttc <- matrix(c(0.90, 0.08, 0.02,
#'                 0.10, 0.80, 0.10,
#'                 0,    0,    1), 3, byrow = TRUE,
#'               dimnames = list(c("A", "B", "D"), c("A", "B", "D")))
#' set.seed(1)
#' z <- rnorm(20)
#' simulated <- simulate_factor_counts(ttc, z, rho = 0.08, obligors = c(3000, 2000, 0))
#' simulated$counts[[1]]
#' fit <- fit_systematic_factor(simulated$matrices, ttc = ttc, counts = simulated$counts,
#'                              fit = "ml")
#' fit$rho
#' round(cbind(true = z, fitted = fit$z), 2)[1:5, ]
#' @export
simulate_factor_counts <- function(x, z, rho, obligors) {
  pit <- ttc_to_pit(x, z, rho)
  if (is.matrix(pit)) pit <- list(pit)
  obligors <- check_obligors(obligors, rownames(pit[[1L]]))
  counts <- lapply(pit, migration_counts, obligors = obligors)
  list(counts = counts, matrices = lapply(counts, row_frequencies))
}

migration_counts <- function(p, obligors) {
  k <- nrow(p)
  counts <- t(vapply(seq_len(k), function(i) {
    as.numeric(stats::rmultinom(1L, obligors[i], p[i, ]))
  }, numeric(k)))
  dimnames(counts) <- dimnames(p)
  counts
}

row_frequencies <- function(counts) {
  steps <- rowSums(counts)
  with_unit_rows(counts / pmax(steps, 1), steps == 0)
}

check_obligors <- function(obligors, labels) {
  if (!is.numeric(obligors) || length(obligors) != length(labels) || any(!is.finite(obligors)) ||
      any(obligors < 0 | obligors != round(obligors))) {
    stop(sprintf("`obligors` must be one whole number of 0 or more for each of the %d ratings (%s)",
                 length(labels), paste(labels, collapse = ", ")), call. = FALSE)
  }
  as.numeric(obligors)
}

threshold_matrix <- function(thresholds, template) {
  p <- band_probabilities(thresholds)
  dimnames(p) <- dimnames(template)
  p
}

check_factor_values <- function(z) {
  if (!is.numeric(z) || !length(z) || any(!is.finite(z))) {
    stop("`z` must be finite numbers", call. = FALSE)
  }
  z
}

check_rho <- function(rho) {
  if (!is.numeric(rho) || length(rho) != 1L || !is.finite(rho) || rho < 0 || rho >= 1) {
    stop("`rho` must be one number from 0 to below 1", call. = FALSE)
  }
  rho
}

#' Fit the systematic factor to a series of matrices
#'
#' Finds the asset correlation rho and the factor values z_t of a series of
#' per-period transition matrices (for instance one estimate per year) under
#' the one-factor model of [ttc_to_pit()], relative to a through-the-cycle
#' matrix.
#'
#' * `"least_squares"`, as in Belkin, Forest and Suchower (1998): for a given
#'   rho, z_t minimises the weighted squares sum_ij n_ti (p_tij - p_ij(z))^2 /
#'   (pbar_ij (1 - pbar_ij)) over the rows i of period t, n_ti their obligors
#'   (or 1 each without counts), pbar the TTC matrix; rho is then chosen so
#'   that the z_t have unit sample variance, as the model's N(0, 1) factor
#'   requires (the smallest such rho up to 0.5). Sampling noise in the
#'   matrices adds to the spread of z_t, which biases this rho slightly
#'   upwards (see `bench/systematic-factor.R`).
#' * `"ml"`, maximum likelihood from counts: the counts of each row and period
#'   are multinomial given z_t, and z_t ~ N(0, 1) independently, so rho
#'   maximises the likelihood with each z_t integrated out (by adaptive
#'   Gauss-Hermite quadrature around its mode, 20 nodes); z_t are then the
#'   maximum likelihood values given that rho.
#'
#' Absorbing rows of the TTC matrix (the default) carry no information and are
#' left out.
#'
#' A period without data in those rows has no factor value: its `z` is `NA`,
#' with a warning that names it, and it is left out of the fit of rho. A
#' period is without data when its counts in those rows are all 0 or, without
#' counts, when its estimates show no exposure in them; a plain matrix does
#' not tell a rating nobody held from one whose obligors all stayed. Without
#' counts, the rows of ratings that an estimate shows nobody held are given no
#' weight. A rho that stops at the end of its range (0.5 for least squares,
#' 0.95 for maximum likelihood) is no fitted value but a cap, and draws a
#' warning.
#'
#' @param matrices a list of per-period transition matrices, or of
#'   `"transition_estimate"` objects; names, when given, name the periods.
#' @param ttc the through-the-cycle matrix; by default the pooled one: the
#'   summed counts over their row sums with counts, else the mean of the
#'   matrices.
#' @param counts a list of count matrices, one for each period (from in rows);
#'   by default taken from cohort estimates of one step. Needed for `"ml"`.
#' @param fit how rho and z are fitted: `"least_squares"` or `"ml"` (maximum
#'   likelihood).
#' @param ... `method`, the former name of `fit`, still accepted with a
#'   warning.
#' @return An object of class `"systematic_factor"`: a list with `rho`, `z`
#'   (named by period, `NA` for a period without data), `ttc`, `method`,
#'   `fitted` (the PIT matrices at the fitted values, `NULL` for a period
#'   without data) and `log_likelihood` (for `"ml"`).
#' @seealso [ttc_to_pit()], [simulate_factor_counts()] to simulate counts to
#'   fit.
#' @examples
#' ttc <- matrix(c(0.90, 0.08, 0.02,
#'                 0.10, 0.80, 0.10,
#'                 0,    0,    1), 3, byrow = TRUE,
#'               dimnames = list(c("A", "B", "D"), c("A", "B", "D")))
#' z <- c(`2019` = 0.8, `2020` = -1.6, `2021` = 0.3, `2022` = 0.5)
#' series <- ttc_to_pit(ttc, z, rho = 0.06)
#' fit <- fit_systematic_factor(series, ttc = ttc)
#' fit
#' @export
fit_systematic_factor <- function(matrices, ttc = NULL, counts = NULL,
                                  fit = c("least_squares", "ml"), ...) {
  former <- renamed_arguments(list(...), c(method = "fit"), if (!missing(fit)) "fit")
  if (!is.null(former$fit)) fit <- former$fit
  method <- choose_one(fit, c("least_squares", "ml"), "fit")
  series <- period_series(matrices, counts)
  if (method == "ml" && is.null(series$counts)) {
    stop("the maximum likelihood fit needs the counts of each period", call. = FALSE)
  }
  ttc <- if (is.null(ttc)) pooled_matrix(series) else probability_matrix(ttc, "ttc")
  if (!identical(dim(ttc), dim(series$matrices[[1L]]))) {
    stop("`ttc` must have the ratings of the matrices", call. = FALSE)
  }
  thresholds <- credit_thresholds(ttc)
  rows <- diag(ttc) < 1
  with_data <- vapply(series$held, function(held) any(held[rows]), TRUE)
  if (!all(with_data)) {
    empty <- series$names[!with_data]
    warning(sprintf("%s %s without data in the ratings that move (%s), so %s no factor value (z is NA) and %s left out of the fit of rho",
                    if (length(empty) == 1L) "period" else "periods", paste(empty, collapse = ", "),
                    paste(series$labels[rows], collapse = ", "),
                    if (length(empty) == 1L) "it has" else "they have",
                    if (length(empty) == 1L) "is" else "are"),
            call. = FALSE)
    if (sum(with_data) < 2L) {
      stop("the fit needs at least two periods with data in the ratings that move", call. = FALSE)
    }
  }
  kept <- series_periods(series, with_data)
  fit <- if (method == "least_squares") {
    least_squares_factor(kept, ttc, thresholds, rows)
  } else {
    likelihood_factor(kept, thresholds, rows)
  }
  z <- stats::setNames(rep(NA_real_, length(with_data)), series$names)
  z[with_data] <- fit$z
  fitted <- stats::setNames(vector("list", length(z)), series$names)
  fitted[with_data] <- ttc_to_pit(ttc, stats::setNames(fit$z, kept$names), fit$rho)
  structure(list(rho = fit$rho, z = z, ttc = ttc, method = method,
                 fitted = fitted, log_likelihood = fit$log_likelihood),
            class = "systematic_factor")
}

series_periods <- function(series, keep) {
  series$matrices <- series$matrices[keep]
  if (!is.null(series$counts)) series$counts <- series$counts[keep]
  series$held <- series$held[keep]
  series$names <- series$names[keep]
  series
}

cap_warning <- function(cap, why) {
  warning(sprintf("rho stopped at %s, the end of its range: %s", format(cap), why), call. = FALSE)
}


# The per-period matrices, their counts (or NULL) and the periods' names.
period_series <- function(matrices, counts) {
  if (inherits(matrices, "transition_estimate") || !is.list(matrices) || length(matrices) < 2L) {
    stop("`matrices` must be a list of at least two per-period matrices or estimates",
         call. = FALSE)
  }
  one_step <- vapply(matrices, function(m) {
    inherits(m, "transition_estimate") && identical(m$settings$method, "cohort") &&
      m$settings$snapshots_per_year * m$settings$horizon == 1
  }, TRUE)
  if (is.null(counts) && all(one_step)) counts <- lapply(matrices, function(m) m$totals$matrix)
  probabilities <- lapply(matrices, probability_matrix, name = "matrices")
  shape <- dim(probabilities[[1L]])
  if (!all(vapply(probabilities, function(m) identical(dim(m), shape), TRUE))) {
    stop("the matrices must all have the same ratings", call. = FALSE)
  }
  if (!is.null(counts)) {
    if (!is.list(counts) || length(counts) != length(matrices) ||
        !all(vapply(counts, function(n) is.matrix(n) && identical(dim(n), shape) &&
                      all(is.finite(n) & n >= 0), TRUE))) {
      stop("`counts` must be a list of count matrices, one for each matrix", call. = FALSE)
    }
    counts <- lapply(counts, unname)
  }
  period_names <- names(matrices)
  if (is.null(period_names)) period_names <- as.character(seq_along(matrices))
  list(matrices = lapply(probabilities, unname), counts = counts, names = period_names,
       labels = rownames(probabilities[[1L]]), held = held_ratings(matrices, counts, shape[1L]))
}

# For each period, the ratings that hold data: those with counts, or, without
# counts, those an estimate shows exposure in; a plain matrix cannot tell.
held_ratings <- function(matrices, counts, k) {
  lapply(seq_along(matrices), function(t) {
    if (!is.null(counts)) return(rowSums(counts[[t]]) > 0)
    exposure <- if (inherits(matrices[[t]], "transition_estimate")) matrices[[t]]$totals$vector
    if (is.null(exposure)) rep(TRUE, k) else unname(exposure) > 0
  })
}

pooled_matrix <- function(series) {
  pooled <- if (is.null(series$counts)) {
    Reduce(`+`, series$matrices) / length(series$matrices)
  } else {
    summed <- Reduce(`+`, series$counts)
    steps <- rowSums(summed)
    out <- summed / ifelse(steps > 0, steps, 1)
    out[steps == 0, ] <- 0
    diag(out)[steps == 0] <- 1
    out
  }
  dimnames(pooled) <- list(from = series$labels, to = series$labels)
  pooled
}

conditional_cells <- function(thresholds, z, rho) {
  band_probabilities((thresholds - sqrt(rho) * z) / sqrt(1 - rho))
}

least_squares_factor <- function(series, ttc, thresholds, rows) {
  p_bar <- unname(ttc)
  informative <- rows & p_bar > 0 & p_bar < 1
  scale <- ifelse(informative, 1 / (p_bar * (1 - p_bar)), 0)
  row_weights <- lapply(seq_along(series$matrices), function(t) {
    if (is.null(series$counts)) as.numeric(series$held[[t]]) else rowSums(series$counts[[t]])
  })
  thresholds <- unname(thresholds)
  z_given <- function(rho) {
    vapply(seq_along(series$matrices), function(t) {
      weights <- scale * row_weights[[t]]
      squares <- function(z) {
        sum(weights * (series$matrices[[t]] - conditional_cells(thresholds, z, rho))^2)
      }
      stats::optimize(squares, c(-8, 8), tol = 1e-10)$minimum
    }, 0)
  }
  excess_variance <- function(rho) stats::var(z_given(rho)) - 1
  # The spread of z falls as rho grows from 0, where z is unbounded; the
  # first crossing of unit variance on a grid is refined by root finding
  # (far out, thresholds scaled by 1 / sqrt(1 - rho) can spread z again).
  grid <- c(1e-6, 1e-4, 1e-3, seq(0.01, 0.5, by = 0.01))
  rho <- NULL
  previous <- excess_variance(grid[1L])
  if (previous <= 0) {
    rho <- grid[1L]
  } else {
    for (g in seq_along(grid)[-1L]) {
      current <- excess_variance(grid[g])
      if (current <= 0) {
        rho <- stats::uniroot(excess_variance, grid[c(g - 1L, g)], tol = 1e-12)$root
        break
      }
    }
  }
  if (is.null(rho)) {
    rho <- grid[length(grid)]
    cap_warning(rho, "the factor values spread more than N(0, 1) at every rho up to it")
  }
  list(rho = rho, z = z_given(rho), log_likelihood = NULL)
}

hermite_rule <- local({
  cache <- NULL
  function() {
    if (is.null(cache)) {
      m <- 20L
      off <- sqrt(seq_len(m - 1L) / 2)
      jacobi <- matrix(0, m, m)
      jacobi[cbind(seq_len(m - 1L), seq_len(m - 1L) + 1L)] <- off
      jacobi[cbind(seq_len(m - 1L) + 1L, seq_len(m - 1L))] <- off
      e <- eigen(jacobi, symmetric = TRUE)
      cache <<- list(nodes = e$values, weights = sqrt(pi) * e$vectors[1L, ]^2)
    }
    cache
  }
})

likelihood_factor <- function(series, thresholds, rows) {
  thresholds <- unname(thresholds)
  counts <- lapply(series$counts, function(n) {
    n[!rows, ] <- 0
    n
  })
  log_likelihood_at <- function(t, z, rho) {
    cells <- conditional_cells(thresholds, z, rho)
    seen <- counts[[t]] > 0
    sum(counts[[t]][seen] * log(pmax(cells[seen], 1e-300)))
  }
  mode_of <- function(t, rho, prior) {
    objective <- function(z) log_likelihood_at(t, z, rho) + if (prior) stats::dnorm(z, log = TRUE) else 0
    stats::optimize(objective, c(-8, 8), maximum = TRUE, tol = 1e-10)$maximum
  }
  rule <- hermite_rule()
  marginal <- function(rho) {
    sum(vapply(seq_along(counts), function(t) {
      g <- function(z) log_likelihood_at(t, z, rho) + stats::dnorm(z, log = TRUE)
      centre <- mode_of(t, rho, TRUE)
      step <- 1e-4
      curvature <- -(g(centre + step) - 2 * g(centre) + g(centre - step)) / step^2
      sigma <- 1 / sqrt(max(curvature, 1e-8))
      nodes <- centre + sqrt(2) * sigma * rule$nodes
      values <- vapply(nodes, g, 0) + rule$nodes^2 + log(rule$weights)
      top <- max(values)
      top + log(sum(exp(values - top))) + log(sqrt(2) * sigma)
    }, 0))
  }
  range <- c(1e-6, 0.95)
  best <- stats::optimize(marginal, range, maximum = TRUE, tol = 1e-8)
  if (range[2L] - best$maximum < 1e-6) {
    cap_warning(range[2L], "the likelihood still rises there")
  }
  z <- vapply(seq_along(counts), function(t) mode_of(t, best$maximum, FALSE), 0)
  list(rho = best$maximum, z = z, log_likelihood = best$objective)
}

#' @rdname fit_systematic_factor
#' @param x an object of class `"systematic_factor"`.
#' @param digits the number of decimals shown.
#' @param ... not used.
#' @exportS3Method print systematic_factor
print.systematic_factor <- function(x, digits = 3, ...) {
  how <- if (x$method == "ml") "maximum likelihood" else "weighted least squares"
  without <- sum(is.na(x$z))
  cat(sprintf("One-factor model fitted by %s to %d periods%s\n", how, length(x$z) - without,
              if (without) sprintf(" (%d more without data: no factor value)", without) else ""))
  cat(sprintf("Asset correlation rho = %s\n", formatC(x$rho, format = "f", digits = digits + 1L)))
  if (!is.null(x$log_likelihood)) cat(sprintf("Log-likelihood %.6g\n", x$log_likelihood))
  cat("\nFactor per period (positive: better than through the cycle):\n")
  print(round(x$z, digits))
  invisible(x)
}

#' @rdname fit_systematic_factor
#' @param row.names,optional not used.
#' @return `as.data.frame()` gives one row per period: `period` and its
#'   factor value `z`, with `rho` repeated.
#' @exportS3Method as.data.frame systematic_factor
as.data.frame.systematic_factor <- function(x, row.names = NULL, optional = FALSE, ...) {
  periods <- names(x$z)
  if (is.null(periods)) periods <- as.character(seq_along(x$z))
  data.frame(period = factor(periods, levels = unique(periods)), z = unname(x$z), rho = x$rho)
}
