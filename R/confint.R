#' Confidence intervals of a transition matrix
#'
#' Intervals for every entry of the transition matrix over the estimate's
#' horizon and, for the duration method, of the generator.
#'
#' **Analytic (the default).** Works on any estimate, from its totals alone,
#' and keeps its level on rare moves and small probabilities, where symmetric
#' intervals miss on the high side. Let T_i be the exposure of rating i (years
#' for the duration method, steps that start in i for the cohort method) and
#' N_ij the moves from i to j.
#'
#' * Duration rates: N_ij given T_i is Poisson, and q_ij gets the Poisson
#'   score interval, the rates q for which (N_ij - q T_i)^2 <= z^2 q T_i:
#'   (N + z^2 / 2 +- z sqrt(N + z^2 / 4)) / T_i, z the normal quantile. A move
#'   never seen gets \[0, z^2 / T_i\]. The diagonal q_ii = -N_i / T_i, N_i the
#'   moves out of i, gets the same interval of N_i, negated.
#' * One cohort step: the Wilson score interval of the binomial proportion
#'   p_ij of n_i = T_i steps,
#'   (p + z^2 / 2n +- z sqrt(p (1 - p) / n + z^2 / 4n^2)) / (1 + z^2 / n).
#' * Matrices over several steps or years (and so the cumulative default
#'   probabilities of [default_curve()]): the delta method gives each entry's
#'   standard error `se` from the Poisson variances of the rates (duration) or
#'   the multinomial covariance of the one-step rows (cohort), and the entry
#'   gets the Wilson interval of its estimate P with the effective number of
#'   trials P (1 - P) / se^2, the number of binomial trials that would measure
#'   P as precisely. For one cohort step that number is n_i, so the interval
#'   is Wilson's. Unlike the symmetric interval, it is longer on the high side
#'   of a small probability and never leaves \[0, 1\].
#' * Moves never seen: the delta method gives them no variance, so an entry
#'   reached only through them would get a single point. Each move i -> j not
#'   seen from a rating with exposure is therefore given its zero-count upper
#'   bound (z^2 / T_i for a rate, z^2 / (n_i + z^2) for a step), and every
#'   entry's upper (lower) bound is pushed out, where needed, to the estimate
#'   moved by the largest increase (decrease) that one such move at its bound
#'   makes to the entry, to first order. A cell with no observed move thus gets
#'   a non-degenerate upper bound. A cohort step that stays put is a move
#'   like the others: a row with data where nobody stayed gets the same
#'   bound on its diagonal, the mass taken from the row's moves in
#'   proportion. A rating without data (no exposure) keeps its unit row as
#'   the estimate, with `NA` bounds. The last rating is left absorbing when
#'   nobody leaves it, as the estimate takes it.
#'
#' The estimate itself does not change. `bench/coverage.R` and
#' `bench/interval-coverage.R` in the sources measure the coverage of these
#' intervals on simulated samples with rare moves, structural zeros,
#' heterogeneous obligors, late entry and withdrawals.
#'
#' **Wald.** `interval = "wald"` gives the symmetric intervals of earlier
#' versions: the estimate plus and minus z standard errors (the same standard
#' errors), cut to \[0, 1\] (rates to their sign), Wilson intervals for one
#' cohort step. They are kept for comparison; they miss far more often than
#' their level on rare moves, and an entry that depends on moves never seen
#' only is the single point of its estimate.
#'
#' **Bootstrap.** Each replicate draws as many obligors as the sample holds,
#' with replacement, so that every obligor gets a multinomial weight (the
#' number of times it was drawn); the replicate's totals are the weighted sums
#' of the per-obligor totals (see [weighted_totals()]) and the matrix is
#' estimated again from them, with the estimate's prior added. Whole obligors
#' are drawn, so the dependence between the moves of one obligor is kept:
#' where obligors differ in how often they move (some migrate every year,
#' others never), the moves cluster, the sample holds less information than
#' its count of moves suggests, and the analytic intervals, which take every
#' move as independent, are too short. That is what the bootstrap is for.
#' Each probability gets the score (Wilson) interval of its estimate with the
#' effective number of trials P (1 - P) / se^2, as the analytic intervals
#' over several steps do, but with the variance se^2 of the replicates in
#' place of the delta method's: the bootstrap measures how precisely the
#' sample fixes the entry, the score interval gives the shape. Plain
#' percentiles of the replicates (the same on any monotone scale, the logit
#' included) and Efron's bias-corrected percentiles were measured beside it
#' (`bench/interval-coverage.R`): where a cell holds a handful of moves the
#' replicates take a few lumpy values, 0 among them, their lower percentile
#' is 0 and their upper one far out, and small default probabilities and
#' rare moves at 300 obligors were covered 0.99 to 1.00 of the time; the
#' score interval with the replicates' variance covered 0.92 to 0.99 in
#' every class, and under gamma frailty (shape 0.2), where the analytic
#' diagonal fell to 0.82 to 0.90, 0.94 to 0.96. The rates of the generator get the
#' percentile interval of their replicates.
#' The standard error `se` is the standard deviation of the replicates. A
#' replicate whose draw holds no exposure in a rating gives no value for that
#' rating's row.
#'
#' Resampling cannot show a move the sample never shows: every replicate gives
#' it 0. Only there are bounds moved, by the analytic intervals' own rule: a
#' rate never seen gets its analytic bound \[0, z^2 / T_i\] (a diagonal rate
#' with no moves out, \[-z^2 / T_i, 0\]), and the probabilities are pushed
#' out, where needed, by the largest first-order effect of one unseen move
#' at its zero-count bound, as above. Every other bound is the bootstrap's
#' own. The estimate must have been made with `keep_obligor_totals = TRUE`.
#' Long runs report their progress through the progressr package: wrap the
#' call in `progressr::with_progress()`, or set
#' `progressr::handlers(global = TRUE)`, to see it.
#'
#' **The result.** As [stats::confint()] does for a model, a matrix with one
#' row per cell of the transition matrix over the horizon (named
#' `"from -> to"`, row by row of the matrix) and two columns, the lower and
#' upper bounds, named by their levels (`"2.5 %"`, `"97.5 %"`). `parm`
#' chooses the rows. The bounds of every cell as matrices, their standard
#' errors and, by the duration method, the intervals of the generator are
#' kept with it: [interval_bounds()] gives them. `as.data.frame()` gives the
#' chosen cells in long form.
#'
#' @param object an object of class `"transition_estimate"`.
#' @param parm the cells to give, by their row numbers (1 to K^2, row by row
#'   of the matrix) or their names, `"from -> to"` such as `"AA -> A"`
#'   (spaces around the arrow optional); by default all of them.
#' @param level the confidence level.
#' @param interval `"analytic"`, `"bootstrap"` or `"wald"`.
#' @param replicates the number of bootstrap replicates; only for
#'   `interval = "bootstrap"`.
#' @param seed a seed for the bootstrap's random numbers, or `NULL` to use
#'   (and move on) the session's random number stream. With a seed, the
#'   session's stream is left as it was. Only for `interval = "bootstrap"`.
#' @param ... not used.
#' @param method the former name of `interval`, deprecated: accepted with a
#'   warning.
#' @return An object of class `"transition_intervals"`: a two-column matrix
#'   of bounds with a row per chosen cell (see "The result"), holding in its
#'   attributes the matrix-shaped intervals (see [interval_bounds()]),
#'   `interval`, `level`, `replicates` (bootstrap, else `NA`) and the
#'   estimate's `settings`.
#' @seealso [interval_bounds()], [estimate_transitions()], [weighted_totals()],
#'   [default_curve()], [prudent_bounds()]
#' @examples
#' h <- rating_histories(subset(rating_actions, id %in% unique(id)[1:500]))
#' fit <- estimate_transitions(h)
#' confint(fit, parm = c("AA -> A", "B -> D"))
#' head(as.data.frame(confint(fit)))
#' kept <- estimate_transitions(h, keep_obligor_totals = TRUE)
#' boot <- confint(kept, interval = "bootstrap", replicates = 100, seed = 1)
#' round(100 * interval_bounds(boot)$upper[, "D"], 2)
#' @exportS3Method stats::confint transition_estimate
confint.transition_estimate <- function(object, parm = NULL, level = 0.95,
                                        interval = c("analytic", "bootstrap", "wald"),
                                        replicates = 1000, seed = NULL, ..., method) {
  if (!missing(method)) {
    if (!missing(interval)) {
      stop("give the interval type as `interval` only: `method` is its former name",
           call. = FALSE)
    }
    warning("`method` of confint() is deprecated: give the interval type as `interval`",
            call. = FALSE)
    interval <- method
  }
  refuse_unused(list(...), "confint()")
  interval <- match.arg(interval)
  level <- check_level(level)
  if (interval != "bootstrap") {
    if (!missing(replicates)) refuse_for_interval("replicates", interval)
    if (!is.null(seed)) refuse_for_interval("seed", interval)
  }
  replicates <- if (interval == "bootstrap") check_replicates(replicates) else NA_integer_
  z <- stats::qnorm((1 + level) / 2)
  bounds <- switch(interval,
    bootstrap = bootstrap_intervals(object, level, replicates, seed),
    analytic = analytic_intervals(object, z, wald = FALSE),
    wald = analytic_intervals(object, z, wald = TRUE)
  )
  p <- bounds$probabilities
  cells <- interval_cells(parm, rownames(p$estimate))
  table <- cbind(p$lower[cells$index], p$upper[cells$index])
  dimnames(table) <- list(cells$names, level_names(level))
  structure(table, bounds = bounds, cells = cells$index, interval = interval, level = level,
            replicates = replicates, settings = object$settings,
            class = c("transition_intervals", "matrix", "array"))
}

#' The matrix-shaped bounds of transition intervals
#'
#' [confint.transition_estimate()] gives a two-column matrix of bounds, one
#' row per cell; the same intervals as matrices shaped like the transition
#' matrix, for every cell whatever `parm` chose, are kept with it.
#'
#' @param x an object of class `"transition_intervals"`.
#' @param which `"probabilities"` (the matrix over the estimate's horizon),
#'   `"generator"` (the duration method's rates) or `"one_step"` (the one-step
#'   matrix of an analytic or Wald cohort interval over several steps).
#' @return A list of labelled matrices `estimate`, `lower`, `upper` and `se`.
#' @seealso [confint.transition_estimate()]
#' @examples
#' fit <- estimate_transitions(rating_histories(rating_actions))
#' rates <- interval_bounds(confint(fit), "generator")
#' round(rates$upper, 4)
#' @export
interval_bounds <- function(x, which = c("probabilities", "generator", "one_step")) {
  if (!inherits(x, "transition_intervals")) {
    stop("`x` must be intervals from confint() of a transition estimate", call. = FALSE)
  }
  which <- match.arg(which)
  set <- attr(x, "bounds")[[which]]
  if (is.null(set)) {
    stop(switch(which,
      generator = "the intervals have no generator: only the duration method fits one",
      one_step = paste("the intervals have no separate one-step matrix: only analytic or Wald",
                       "intervals of a cohort estimate over several steps hold one"),
      "the intervals hold no probabilities"), call. = FALSE)
  }
  set
}

refuse_unused <- function(extra, caller) {
  if (length(extra)) {
    named <- names(extra)
    what <- if (is.null(named) || !nzchar(named[1L])) "an unnamed argument" else sprintf("`%s`", named[1L])
    stop(sprintf("%s takes no argument %s", caller, what), call. = FALSE)
  }
}

refuse_for_interval <- function(argument, interval) {
  stop(sprintf("`%s` is for interval = \"bootstrap\"; %s intervals do not resample",
               argument, interval), call. = FALSE)
}

# The bounds' column names, as confint() of a model has them.
level_names <- function(level) {
  tails <- c((1 - level) / 2, (1 + level) / 2)
  paste(format(100 * tails, trim = TRUE, scientific = FALSE, digits = 3), "%")
}

# The rows chosen by `parm`, row by row of the K x K matrix: their cell
# numbers in the matrix (column-major) and their "from -> to" names.
interval_cells <- function(parm, labels) {
  k <- length(labels)
  index <- as.vector(t(matrix(seq_len(k * k), k)))
  names <- paste(rep(labels, each = k), rep(labels, times = k), sep = " -> ")
  if (is.null(parm)) return(list(index = index, names = names))
  if (is.numeric(parm)) {
    if (!length(parm) || anyNA(parm) || any(parm != round(parm)) || any(parm < 1 | parm > k * k)) {
      stop(sprintf("`parm` numbers must be whole numbers from 1 to %d, the cells row by row",
                   k * k), call. = FALSE)
    }
    rows <- as.integer(parm)
  } else if (is.character(parm) && length(parm) && !anyNA(parm)) {
    rows <- match(gsub("\\s*->\\s*", " -> ", trimws(parm)), names)
    if (anyNA(rows)) {
      stop(sprintf("`parm` names cells as \"from -> to\", such as \"%s\": \"%s\" is not one",
                   names[2L], parm[is.na(rows)][1L]), call. = FALSE)
    }
  } else {
    stop("`parm` must be cell numbers or \"from -> to\" names", call. = FALSE)
  }
  list(index = index[rows], names = names[rows])
}

check_level <- function(level) {
  if (!is.numeric(level) || length(level) != 1L || !is.finite(level) || level <= 0 || level >= 1) {
    stop("`level` must be one number between 0 and 1", call. = FALSE)
  }
  level
}

check_replicates <- function(replicates, at_least = 2L) {
  if (!is.numeric(replicates) || length(replicates) != 1L || !is.finite(replicates) ||
      replicates < at_least || replicates != round(replicates)) {
    stop(sprintf("`replicates` must be a whole number, at least %d", at_least), call. = FALSE)
  }
  if (replicates > .Machine$integer.max) {
    stop(sprintf("`replicates` must be at most %d", .Machine$integer.max), call. = FALSE)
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

# Pushes the bounds of a set of probabilities out to the estimate moved by
# `raise` and `drop`, within [0, 1].
widen_set <- function(set, raise, drop) {
  set$lower[] <- pmax(pmin(set$lower, set$estimate - drop), 0)
  set$upper[] <- pmin(pmax(set$upper, set$estimate + raise), 1)
  set
}

analytic_intervals <- function(estimate, z, wald) {
  if (estimate$settings$method == "duration") {
    duration_intervals(estimate, z, wald)
  } else {
    cohort_intervals(estimate, z, wald)
  }
}

duration_intervals <- function(estimate, z, wald) {
  list(probabilities = matrix_set(estimate$probabilities, duration_spread(estimate, z), z, wald),
       generator = rate_intervals(estimate, z, wald), one_step = NULL)
}

matrix_set <- function(p, spread, z, wald) {
  if (wald) normal_set(p, sqrt(spread$variance), z, 0, 1) else score_set(p, spread, z)
}

cohort_intervals <- function(estimate, z, wald) {
  counts <- unname(estimate$totals$matrix)
  steps_from <- rowSums(counts)
  no_data <- steps_from == 0
  one_step <- with_unit_rows(labelled_like(counts / pmax(steps_from, 1), estimate$probabilities),
                             no_data)
  first <- if (wald) {
    without_bounds(wilson_set(one_step, steps_from, z), no_data)
  } else {
    score_set(one_step, cohort_spread(unname(one_step), steps_from, 1L, z), z)
  }
  steps <- whole_steps(estimate$settings$snapshots_per_year, estimate$settings$horizon)
  if (steps == 1) return(list(probabilities = first, generator = NULL, one_step = NULL))
  spread <- cohort_spread(unname(one_step), steps_from, steps, z)
  list(probabilities = matrix_set(estimate$probabilities, spread, z, wald), generator = NULL,
       one_step = first)
}

# Wilson's interval of each entry, with the effective number of trials
# p (1 - p) / se^2 of its delta-method variance, pushed out for the moves
# never seen. An entry whose variance is 0 starts as the point estimate.
score_set <- function(p, spread, z) {
  trials <- p * (1 - p) / spread$variance
  informative <- !is.na(trials) & is.finite(trials) & trials > 0
  lower <- upper <- p
  bounds <- wilson_bounds(p[informative], trials[informative], z)
  lower[informative] <- bounds$lower
  upper[informative] <- bounds$upper
  unknown <- is.na(spread$variance)
  lower[unknown] <- NA
  upper[unknown] <- NA
  widen_set(interval_set(p, lower, upper, sqrt(spread$variance)), spread$raise, spread$drop)
}

wilson_bounds <- function(p, n, z) {
  centre <- (p + z^2 / (2 * n)) / (1 + z^2 / n)
  half <- z / (1 + z^2 / n) * sqrt(p * (1 - p) / n + z^2 / (4 * n^2))
  list(lower = pmax(centre - half, 0), upper = pmin(centre + half, 1))
}

# A rating without data keeps its unit row as the estimate, with no bounds.
without_bounds <- function(set, rows) {
  for (part in c("lower", "upper", "se")) set[[part]][rows, ] <- NA
  set
}

wilson_set <- function(p, n, z) {
  bounds <- wilson_bounds(p, n, z)
  interval_set(p, bounds$lower, bounds$upper, sqrt(p * (1 - p) / n))
}

# Poisson score intervals of the rates (the diagonal from the moves out of
# each rating), or the Wald intervals of the same standard errors.
rate_intervals <- function(estimate, z, wald) {
  generator <- estimate$generator
  exposure <- matrix(unname(estimate$totals$vector), nrow(generator), ncol(generator))
  counts <- unname(estimate$totals$matrix)
  diag(counts) <- 0
  diag(counts) <- rowSums(counts)
  off_diagonal <- row(generator) != col(generator)
  se <- sqrt(counts) / exposure
  se[exposure == 0] <- NA
  no_data <- exposure[, 1L] == 0
  if (wald) {
    return(without_bounds(normal_set(generator, se, z, low = ifelse(off_diagonal, 0, -Inf),
                                     high = ifelse(off_diagonal, Inf, 0)), no_data))
  }
  half <- z * sqrt(counts + z^2 / 4)
  low <- (counts + z^2 / 2 - half) / exposure
  high <- (counts + z^2 / 2 + half) / exposure
  absorbing <- absorbing_rating(counts, exposure[, 1L])
  high[absorbing, ] <- 0
  without_bounds(interval_set(generator, ifelse(off_diagonal, low, -high),
                              ifelse(off_diagonal, high, -low), se), no_data)
}

# The last rating is taken as absorbing when nobody leaves it, as the
# estimate takes it; its moves are not "unseen".
absorbing_rating <- function(counts, exposure) {
  k <- length(exposure)
  absorbing <- logical(k)
  absorbing[k] <- sum(counts[k, -k]) == 0
  absorbing
}

# The moves i -> j (i != j) that a rating with exposure could make but no
# obligor made, as cell numbers of a K x K matrix.
unseen_moves <- function(counts, exposure) {
  open <- counts == 0 & row(counts) != col(counts) & exposure[row(counts)] > 0
  open[absorbing_rating(counts, exposure), ] <- FALSE
  which(open)
}

# What the analytic and bootstrap intervals need beyond the estimate: the
# delta-method variance of each entry and, for the moves never seen, the
# largest first-order increase (`raise`) and decrease (`drop`) of each entry
# that one of them makes at its zero-count bound.
new_spread <- function(k) {
  list(variance = matrix(0, k, k), raise = matrix(0, k, k), drop = matrix(0, k, k))
}

add_unseen <- function(spread, derivative, bound) {
  spread$raise <- pmax(spread$raise, derivative * bound)
  spread$drop <- pmax(spread$drop, -derivative * bound)
  spread
}

finish_spread <- function(spread, unexposed) {
  spread$variance <- pmax(spread$variance, 0)
  for (part in names(spread)) spread[[part]][unexposed, ] <- NA
  spread
}

# Duration: the rates are independent Poisson rates, var q_ij = N_ij / T_i^2,
# and the derivative of exp(t Q) in the direction of q_ij (which moves q_ii
# the other way) is the upper right block of the exponential of
# [[tQ, tE], [0, tQ]], E having 1 at (i, j) and -1 at (i, i).
duration_spread <- function(estimate, z) {
  exposure <- unname(estimate$totals$vector)
  counts <- unname(estimate$totals$matrix)
  diag(counts) <- 0
  k <- length(exposure)
  horizon <- estimate$settings$horizon
  scaled <- horizon * unname(estimate$generator)
  unseen <- unseen_moves(counts, exposure)
  spread <- new_spread(k)
  for (move in c(which(counts > 0), unseen)) {
    from <- (move - 1L) %% k + 1L
    to <- (move - 1L) %/% k + 1L
    direction <- matrix(0, k, k)
    direction[from, to] <- horizon
    direction[from, from] <- -horizon
    derivative <- exponential_derivative(scaled, direction)
    if (counts[move] > 0) {
      spread$variance <- spread$variance + derivative^2 * counts[move] / exposure[from]^2
    } else {
      spread <- add_unseen(spread, derivative, z^2 / exposure[from])
    }
  }
  finish_spread(spread, exposure == 0)
}

# Cohort: each row of the one-step matrix P is a multinomial frequency of n_i
# steps, cov(p_ij, p_il) = (d_jl p_ij - p_ij p_il) / n_i, and the derivative
# of entry (k, l) of P^s in p_ij is sum_r (P^r)_ki (P^(s-1-r))_jl. An unseen
# step i -> j takes its mass from staying in i, an unseen stay in i from the
# row's moves in proportion.
cohort_spread <- function(p, n, steps, z) {
  k <- nrow(p)
  powers <- vector("list", steps)
  powers[[1L]] <- diag(k)
  for (r in seq_len(steps - 1L)) powers[[r + 1L]] <- powers[[r]] %*% p
  derivative <- function(i, j) {
    Reduce(`+`, lapply(seq_len(steps), function(r) {
      outer(powers[[r]][, i], powers[[steps + 1L - r]][j, ])
    }))
  }
  counts <- p * n
  counts[n == 0, ] <- 0
  unseen <- matrix(FALSE, k, k)
  unseen[unseen_moves(counts, n)] <- TRUE
  # Staying put is a step like any other: never seen, it gets the zero-count
  # bound too, its mass taken from the row's moves in proportion.
  stays_unseen <- n > 0 & diag(counts) == 0
  spread <- new_spread(k)
  for (i in which(n > 0)) {
    row_derivatives <- lapply(seq_len(k), function(j) derivative(i, j))
    weighted <- Reduce(`+`, Map(`*`, p[i, ], row_derivatives))
    squares <- Reduce(`+`, Map(function(share, d) share * d^2, p[i, ], row_derivatives))
    spread$variance <- spread$variance + (squares - weighted^2) / n[i]
    for (j in which(unseen[i, ])) {
      spread <- add_unseen(spread, row_derivatives[[j]] - row_derivatives[[i]],
                           z^2 / (n[i] + z^2))
    }
    if (stays_unseen[i]) {
      spread <- add_unseen(spread, row_derivatives[[i]] - weighted, z^2 / (n[i] + z^2))
    }
  }
  finish_spread(spread, n == 0)
}

# The bootstrap interval of a probability, and the name print() gives it.
bootstrap_type <- "score"
bootstrap_label <- "score (replicates' variance)"

# The spread of the probabilities over the estimate's horizon, as the
# analytic intervals have it: the bootstrap takes from it the allowance for
# moves never seen.
probability_spread <- function(estimate, z) {
  if (estimate$settings$method == "duration") return(duration_spread(estimate, z))
  counts <- unname(estimate$totals$matrix)
  steps_from <- rowSums(counts)
  one_step <- with_unit_rows(counts / pmax(steps_from, 1), steps_from == 0)
  steps <- whole_steps(estimate$settings$snapshots_per_year, estimate$settings$horizon)
  cohort_spread(one_step, steps_from, steps, z)
}

# The bootstrap's replicates of the estimate: a replicates x cells matrix of
# the probabilities over the horizon followed, by the duration method, by the
# generator, NA in the rows of ratings a replicate holds no exposure in.
bootstrap_draws <- function(estimate, replicates, seed) {
  if (is.null(estimate$obligor_totals)) {
    stop(paste("the bootstrap resamples obligors and needs their totals: estimate again with",
               "keep_obligor_totals = TRUE, or use interval = \"analytic\""), call. = FALSE)
  }
  settings <- estimate$settings
  source <- totals_source(estimate)
  k <- length(source$labels)
  duration <- settings$method == "duration"
  statistic <- function(totals) {
    totals <- with_prior_totals(totals, settings$prior)
    fitted <- probabilities_from_totals(totals$vector, totals$matrix, settings$method,
                                        settings$horizon, settings$snapshots_per_year)
    values <- c(fitted$probabilities, if (duration) fitted$generator)
    unexposed <- totals$vector == 0
    values[rep(unexposed, times = length(values) / k)] <- NA
    values
  }
  bootstrap_replicates(source, replicates, seed, statistic)
}

bootstrap_intervals <- function(estimate, level, replicates, seed, type = bootstrap_type) {
  draws <- bootstrap_draws(estimate, replicates, seed)
  z <- stats::qnorm((1 + level) / 2)
  k <- nrow(estimate$probabilities)
  cells <- seq_len(k * k)
  spread <- probability_spread(estimate, z)
  probabilities <- resampled_set(estimate$probabilities, draws[, cells, drop = FALSE], level,
                                 type, spread)
  generator <- if (!is.null(estimate$generator)) {
    rates <- resampled_set(estimate$generator, draws[, k * k + cells, drop = FALSE], level,
                           "percentile", NULL)
    with_unseen_rates(rates, rate_intervals(estimate, z, wald = FALSE), estimate)
  }
  list(probabilities = probabilities, generator = generator, one_step = NULL)
}

# What the study in bench/interval-coverage.R compares: the probabilities'
# intervals of each kind from the same replicates.
bootstrap_variants <- function(estimate, level, replicates, seed) {
  draws <- bootstrap_draws(estimate, replicates, seed)
  k <- nrow(estimate$probabilities)
  spread <- probability_spread(estimate, stats::qnorm((1 + level) / 2))
  kinds <- c("percentile", "bc", "score")
  sets <- lapply(kinds, function(type) {
    resampled_set(estimate$probabilities, draws[, seq_len(k * k), drop = FALSE], level, type,
                  spread)
  })
  stats::setNames(sets, kinds)
}

# The interval of each cell from its replicates: "percentile", the
# `(1 - level) / 2` and `(1 + level) / 2` quantiles; "bc", the percentiles
# moved for the replicates' median bias (Efron's bias-corrected percentile);
# "score", Wilson's interval with the replicates' variance. Then, given a
# spread, pushed out for the moves never seen.
resampled_set <- function(estimate, draws, level, type, spread) {
  values <- as.vector(estimate)
  se <- apply(draws, 2L, stats::sd, na.rm = TRUE)
  z <- stats::qnorm((1 + level) / 2)
  if (type == "score") {
    variance <- se^2
    variance[is.na(se) & !is.na(values)] <- NA
    return(score_set(estimate, list(variance = labelled_like(variance, estimate),
                                    raise = spread$raise, drop = spread$drop), z))
  }
  tails <- c((1 - level) / 2, (1 + level) / 2)
  bounds <- vapply(seq_along(values), function(cell) {
    x <- draws[, cell]
    x <- x[!is.na(x)]
    if (!length(x)) return(c(NA_real_, NA_real_))
    probs <- tails
    if (type == "bc") {
      tied <- abs(x - values[cell]) <= 1e-12 * max(1, abs(values[cell]))
      below <- (sum(x < values[cell] & !tied) + sum(tied) / 2) / length(x)
      below <- min(max(below, 1 / (length(x) + 1)), length(x) / (length(x) + 1))
      bias <- stats::qnorm(below)
      probs <- stats::pnorm(2 * bias + c(-z, z))
    }
    stats::quantile(x, probs, names = FALSE, type = 7)
  }, numeric(2))
  set <- interval_set(estimate, bounds[1L, ], bounds[2L, ], se)
  if (is.null(spread)) set else widen_set(set, spread$raise, spread$drop)
}

# The rates nobody was seen to take (and the diagonal of a rating nobody
# left) get their analytic bounds: every replicate gives them 0.
with_unseen_rates <- function(set, analytic, estimate) {
  exposure <- unname(estimate$totals$vector)
  counts <- unname(estimate$totals$matrix)
  k <- length(exposure)
  diag(counts) <- 0
  diag(counts) <- rowSums(counts)
  unseen <- counts == 0 & exposure[row(counts)] > 0
  set$lower[unseen] <- analytic$lower[unseen]
  set$upper[unseen] <- analytic$upper[unseen]
  set
}

#' @rdname confint.transition_estimate
#' @param x an object of class `"transition_intervals"`.
#' @param digits the number of decimals of the percentages.
#' @exportS3Method print transition_intervals
print.transition_intervals <- function(x, digits = 2, ...) {
  settings <- attr(x, "settings")
  bounds <- attr(x, "bounds")
  how <- switch(attr(x, "interval"),
    bootstrap = sprintf("bootstrap %s intervals, %d replicates", bootstrap_label,
                        attr(x, "replicates")),
    analytic = if (settings$method == "duration") {
      "analytic intervals (Poisson score rates, delta-method score intervals)"
    } else if (is.null(bounds$one_step)) {
      "Wilson intervals"
    } else {
      "analytic intervals (delta-method score intervals on the multinomial rows)"
    },
    wald = "Wald intervals (estimate plus and minus z standard errors)"
  )
  cat(sprintf("%s%% %s\n", format(100 * attr(x, "level")), how))
  cat(estimate_header(settings), sep = "\n")
  p <- bounds$probabilities
  if (nrow(x) == length(p$estimate)) {
    show <- function(title, m) {
      cat("\n", title, " (%):\n", sep = "")
      print_percent(m, digits, missing = ".")
    }
    show("Lower bounds", p$lower)
    show("Upper bounds", p$upper)
  } else {
    long <- as.data.frame(x)
    shown <- cbind(estimate = long$estimate, unclass(x)[, 1:2, drop = FALSE])
    cat("\nEstimates and bounds (%):\n")
    print_percent(shown, digits, missing = ".")
  }
  invisible(x)
}

#' @rdname confint.transition_estimate
#' @param row.names,optional not used; there for the generic.
#' @return `as.data.frame()`: the chosen cells in long form, one row each,
#'   with the columns `from` and `to` (factors of the ratings), `estimate`,
#'   `lower` and `upper`.
#' @exportS3Method as.data.frame transition_intervals
as.data.frame.transition_intervals <- function(x, row.names = NULL, optional = FALSE, ...) {
  p <- attr(x, "bounds")$probabilities
  labels <- rownames(p$estimate)
  k <- length(labels)
  index <- attr(x, "cells")
  data.frame(from = factor(labels[(index - 1L) %% k + 1L], levels = labels),
             to = factor(labels[(index - 1L) %/% k + 1L], levels = labels),
             estimate = as.vector(p$estimate[index]), lower = as.vector(unclass(x)[, 1L]),
             upper = as.vector(unclass(x)[, 2L]), stringsAsFactors = FALSE)
}
