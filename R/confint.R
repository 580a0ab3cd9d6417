#' Confidence intervals of a transition matrix
#'
#' Intervals for every entry of the transition matrix over the estimate's
#' horizon and, for the duration method, of the generator.
#'
#' **Bootstrap.** Each replicate draws as many obligors as the sample holds,
#' with replacement, so that every obligor gets a multinomial weight (the
#' number of times it was drawn); the replicate's totals are the weighted sums
#' of the per-obligor totals (see [weighted_totals()]) and the matrix is
#' estimated again from them. The interval is the percentile interval of the
#' replicates, from the `(1 - level) / 2` to the `(1 + level) / 2` quantile,
#' and the standard error their standard deviation. Whole obligors are drawn,
#' so the dependence between the moves of one obligor is kept. A replicate
#' whose draw holds no exposure in a rating gives no value for that rating's
#' row. The estimate must have been made with `keep_obligor_totals = TRUE`.
#'
#' **Analytic, duration method.** Given the years T_i spent in rating i, the
#' moves N_ij from i to j are Poisson, so the rate q_ij = N_ij / T_i has the
#' variance N_ij / T_i^2, the rates are independent, and the diagonal
#' q_ii = -sum_j q_ij has the variance sum_j N_ij / T_i^2. The matrix over t
#' years, P = exp(t Q), gets its variance by the delta method:
#' var P_kl = sum_ij (dP_kl / dq_ij)^2 var q_ij, where the derivative in the
#' direction of q_ij (which moves q_ii the other way) is the upper right block
#' of the exponential of the block matrix `[[tQ, tE], [0, tQ]]`, E having 1 at
#' (i, j) and -1 at (i, i). Intervals are the estimate plus and minus z
#' standard errors, z the normal quantile, cut to \[0, 1\] (rates to their
#' sign). A move never seen (N_ij = 0) has no Poisson variance: its own
#' interval is the single point 0, a known weakness of this interval that the
#' bootstrap shares.
#'
#' **Analytic, cohort method.** Row i of the one-step matrix holds the
#' relative frequencies of the n_i steps that start in i, binomial counts for
#' each cell, and gets Wilson score intervals:
#' (p + z^2 / 2n +- z sqrt(p (1 - p) / n + z^2 / 4n^2)) / (1 + z^2 / n), with
#' standard error sqrt(p (1 - p) / n). Over several steps the matrix is the
#' power P^s and its variance follows by the delta method from the
#' multinomial covariance of each row, cov(p_ij, p_il) = (d_jl p_ij -
#' p_ij p_il) / n_i with d_jl = 1 for j = l and 0 otherwise, and the derivative
#' sum_r P^r E P^(s - 1 - r) of the
#' power; the Wilson intervals of the one step are then in `one_step`.
#'
#' @param object an object of class `"transition_estimate"`.
#' @param parm not used; every entry gets an interval.
#' @param level the confidence level.
#' @param method `"bootstrap"` or `"analytic"`.
#' @param replicates the number of bootstrap replicates.
#' @param seed a seed for the bootstrap's random numbers, or `NULL` to use
#'   (and move on) the session's random number stream. With a seed, the
#'   session's stream is left as it was.
#' @param ... not used.
#' @return An object of class `"transition_intervals"`: a list with
#'   `probabilities` (the matrix over the horizon) and, for the duration
#'   method, `generator`, each a list of labelled matrices `estimate`, `lower`,
#'   `upper` and `se`; `one_step` (analytic cohort intervals over several
#'   steps, else `NULL`); and `method`, `level`, `replicates` (bootstrap) and
#'   the estimate's `settings`.
#' @seealso [estimate_transitions()], [weighted_totals()]
#' @examples
#' h <- rating_histories(subset(rating_actions, id %in% unique(id)[1:500]))
#' fit <- estimate_transitions(h, keep_obligor_totals = TRUE)
#' confint(fit, method = "analytic")
#' boot <- confint(fit, replicates = 100, seed = 1)
#' round(100 * boot$probabilities$upper[, "D"], 2)
#' @exportS3Method stats::confint transition_estimate
confint.transition_estimate <- function(object, parm, level = 0.95,
                                        method = c("bootstrap", "analytic"),
                                        replicates = 1000, seed = NULL, ...) {
  method <- choose_interval_method(method)
  level <- check_level(level)
  if (method == "bootstrap") {
    replicates <- check_replicates(replicates)
    intervals <- bootstrap_intervals(object, level, replicates, seed)
  } else {
    replicates <- NA_integer_
    intervals <- if (object$settings$method == "duration") {
      duration_intervals(object, level)
    } else {
      cohort_intervals(object, level)
    }
  }
  structure(c(intervals, list(method = method, level = level, replicates = replicates,
                              settings = object$settings)),
            class = "transition_intervals")
}

choose_interval_method <- function(method) {
  choices <- c("bootstrap", "analytic")
  if (identical(method, choices)) return("bootstrap")
  if (!is.character(method) || length(method) != 1L || !method %in% choices) {
    stop("`method` must be \"bootstrap\" or \"analytic\"", call. = FALSE)
  }
  method
}

check_level <- function(level) {
  if (!is.numeric(level) || length(level) != 1L || !is.finite(level) || level <= 0 || level >= 1) {
    stop("`level` must be one number between 0 and 1", call. = FALSE)
  }
  level
}

check_replicates <- function(replicates) {
  if (!is.numeric(replicates) || length(replicates) != 1L || !is.finite(replicates) ||
      replicates < 2 || replicates != round(replicates)) {
    stop("`replicates` must be a whole number, at least 2", call. = FALSE)
  }
  as.integer(replicates)
}

labelled_like <- function(values, template) {
  matrix(values, nrow(template), ncol(template), dimnames = dimnames(template))
}

interval_set <- function(estimate, lower, upper, se) {
  list(estimate = estimate, lower = labelled_like(lower, estimate),
       upper = labelled_like(upper, estimate), se = labelled_like(se, estimate))
}

# Estimate plus and minus z standard errors, kept inside the values the
# entries can take.
normal_set <- function(estimate, se, z, low = -Inf, high = Inf) {
  interval_set(estimate, pmin(pmax(estimate - z * se, low), high),
               pmax(pmin(estimate + z * se, high), low), se)
}

bootstrap_intervals <- function(estimate, level, replicates, seed) {
  settings <- estimate$settings
  source <- totals_source(estimate)
  k <- length(source$labels)
  duration <- settings$method == "duration"
  statistic <- function(totals) {
    fitted <- probabilities_from_totals(totals$vector, totals$matrix, settings$method,
                                        settings$horizon, settings$snapshots_per_year)
    values <- c(fitted$probabilities, if (duration) fitted$generator)
    unexposed <- totals$vector == 0
    values[rep(unexposed, times = length(values) / k)] <- NA
    values
  }
  draws <- bootstrap_replicates(source, replicates, seed, statistic)
  tails <- c((1 - level) / 2, (1 + level) / 2)
  bounds <- apply(draws, 2L, stats::quantile, probs = tails, na.rm = TRUE, names = FALSE)
  se <- apply(draws, 2L, stats::sd, na.rm = TRUE)
  cells <- seq_len(k * k)
  set_of <- function(estimate_matrix, columns) {
    interval_set(estimate_matrix, bounds[1L, columns], bounds[2L, columns], se[columns])
  }
  list(probabilities = set_of(estimate$probabilities, cells),
       generator = if (duration) set_of(estimate$generator, k * k + cells),
       one_step = NULL)
}

duration_intervals <- function(estimate, level) {
  z <- stats::qnorm((1 + level) / 2)
  exposure <- unname(estimate$totals$vector)
  counts <- unname(estimate$totals$matrix)
  diag(counts) <- 0
  k <- length(exposure)
  horizon <- estimate$settings$horizon
  rate_variance <- counts / exposure^2
  diag(rate_variance) <- rowSums(counts) / exposure^2
  rate_variance[exposure == 0, ] <- NA
  scaled <- horizon * unname(estimate$generator)
  variance <- matrix(0, k, k)
  for (move in which(counts > 0)) {
    from <- (move - 1L) %% k + 1L
    to <- (move - 1L) %/% k + 1L
    direction <- matrix(0, k, k)
    direction[from, to] <- horizon
    direction[from, from] <- -horizon
    variance <- variance + exponential_derivative(scaled, direction)^2 * rate_variance[move]
  }
  variance[exposure == 0, ] <- NA
  generator <- estimate$generator
  off_diagonal <- row(generator) != col(generator)
  rates <- normal_set(generator, sqrt(rate_variance), z,
                      low = ifelse(off_diagonal, 0, -Inf), high = ifelse(off_diagonal, Inf, 0))
  list(probabilities = normal_set(estimate$probabilities, sqrt(variance), z, 0, 1),
       generator = rates, one_step = NULL)
}

cohort_intervals <- function(estimate, level) {
  z <- stats::qnorm((1 + level) / 2)
  counts <- estimate$totals$matrix
  steps_from <- rowSums(counts)
  one_step <- counts / steps_from
  one_step[steps_from == 0, ] <- NA
  wilson <- wilson_set(one_step, steps_from, z)
  steps <- whole_steps(estimate$settings$snapshots_per_year, estimate$settings$horizon)
  if (steps == 1) return(list(probabilities = wilson, generator = NULL, one_step = NULL))
  variance <- power_variance(unname(one_step), steps_from, steps)
  list(probabilities = normal_set(estimate$probabilities, sqrt(variance), z, 0, 1),
       generator = NULL, one_step = wilson)
}

wilson_set <- function(p, n, z) {
  centre <- (p + z^2 / (2 * n)) / (1 + z^2 / n)
  half <- z / (1 + z^2 / n) * sqrt(p * (1 - p) / n + z^2 / (4 * n^2))
  interval_set(p, pmax(centre - half, 0), pmin(centre + half, 1), sqrt(p * (1 - p) / n))
}

# Delta-method variance of P^s when each row of P is a multinomial frequency
# of n_i steps. The derivative of entry (k, l) of P^s in p_ij is
# sum_r (P^r)_ki (P^(s-1-r))_jl.
power_variance <- function(p, n, steps) {
  k <- nrow(p)
  powers <- vector("list", steps)
  powers[[1L]] <- diag(k)
  for (r in seq_len(steps - 1L)) powers[[r + 1L]] <- powers[[r]] %*% p
  variance <- matrix(0, k, k)
  for (i in which(n > 0)) {
    weighted <- matrix(0, k, k)
    squares <- matrix(0, k, k)
    for (j in seq_len(k)) {
      derivative <- Reduce(`+`, lapply(seq_len(steps), function(r) {
        outer(powers[[r]][, i], powers[[steps + 1L - r]][j, ])
      }))
      weighted <- weighted + p[i, j] * derivative
      squares <- squares + p[i, j] * derivative^2
    }
    variance <- variance + (squares - weighted^2) / n[i]
  }
  variance[n == 0, ] <- NA
  pmax(variance, 0)
}

#' @rdname confint.transition_estimate
#' @param x an object of class `"transition_intervals"`.
#' @param digits the number of decimals of the percentages.
#' @exportS3Method print transition_intervals
print.transition_intervals <- function(x, digits = 2, ...) {
  how <- if (x$method == "bootstrap") {
    sprintf("bootstrap percentile intervals, %d replicates", x$replicates)
  } else if (x$settings$method == "duration") {
    "analytic intervals (Poisson rates, delta method)"
  } else if (is.null(x$one_step)) {
    "Wilson intervals"
  } else {
    "analytic intervals (delta method on the Wilson rows)"
  }
  cat(sprintf("%s%% %s\n", format(100 * x$level), how))
  cat(estimate_header(x$settings), sep = "\n")
  show <- function(title, m) {
    cat("\n", title, " (%):\n", sep = "")
    print_percent(m, digits, missing = ".")
  }
  show("Lower bounds", x$probabilities$lower)
  show("Upper bounds", x$probabilities$upper)
  invisible(x)
}
