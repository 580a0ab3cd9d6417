# Pointwise intervals of the curves of an estimate from rating histories.

analytic_term_intervals <- function(estimate, horizons, absorbing, level) {
  labels <- rownames(estimate$probabilities)
  from <- setdiff(labels, absorbing)
  estimate <- with_absorbing_totals(estimate, match(absorbing, labels))
  bounds <- lapply(horizons, function(h) {
    interval_bounds(stats::confint(with_horizon(estimate, h), level = level))
  })
  stack <- function(part) {
    values <- array(NA_real_, c(length(horizons), length(from), length(absorbing)),
                    dimnames = list(horizon = NULL, from = from, state = absorbing))
    for (k in seq_along(horizons)) values[k, , ] <- bounds[[k]][[part]][from, absorbing]
    list(cumulative = values)
  }
  list(lower = stack("lower"), upper = stack("upper"))
}

# The curves' absorbing states made absorbing in the totals, from which the
# intervals are computed: no moves out of them and no exposure in them, the
# unit rows of ratings without data. The curves from a state the chain never
# leaves do not depend on how long obligors stayed there, and moves out of it
# that nobody made are no uncertainty of those curves.
with_absorbing_totals <- function(estimate, states) {
  if (!is.null(estimate$generator)) estimate$generator[states, ] <- 0
  estimate$totals$matrix[states, ] <- 0
  estimate$totals$vector[states] <- 0
  estimate
}

# Bootstrap intervals of the three measures. Whole obligors are resampled
# (bootstrap_replicates()), every replicate refitted with the estimate's
# prior, and the replicates give each value its standard error se. A
# percentile interval of a probability made of few moves is too short on the
# side of more moves: the replicates' counts are centred on the sample's, as
# the sample's are not on the truth's. The interval is therefore Wilson's,
# with the effective number of trials p (1 - p) / se^2 that the replicates
# show, the form of the analytic interval with the standard error that the
# resampling measures (which follows obligors that differ in their rates,
# where the analytic one assumes they do not). A move the sample never
# shows, from a rating with data, cannot appear in any replicate: each such
# move is added at its zero-count bound (z^2 moves), and the bounds are
# pushed out to the curves it gives where they lie beyond.
bootstrap_term_intervals <- function(estimate, horizons, absorbing, level, replicates, seed) {
  settings <- estimate$settings
  source <- totals_source(estimate)
  labels <- source$labels
  per_year <- if (is.na(settings$snapshots_per_year)) NULL else settings$snapshots_per_year
  statistic <- function(totals) {
    totals <- with_prior_totals(totals, settings$prior)
    refit <- transitions_from_totals(totals, settings$method, 1, per_year)
    curves <- curves_from_matrices(source_matrices(curve_source(refit, 1, FALSE), horizons,
                                                   absorbing),
                                   absorbing, labels)
    unlist(curves[c("cumulative", "marginal", "conditional")], use.names = FALSE)
  }
  draws <- bootstrap_replicates(source, replicates, seed, statistic)
  counted <- counted_totals(estimate)
  values <- statistic(counted)
  se <- apply(draws, 2L, stats::sd, na.rm = TRUE)
  z <- stats::qnorm((1 + level) / 2)
  bounds <- se_wilson_bounds(values, se, z)
  for (moved in unseen_move_curves(counted, absorbing, z, statistic,
                                    settings$method == "cohort")) {
    bounds$lower <- pmin(bounds$lower, moved)
    bounds$upper <- pmax(bounds$upper, moved)
  }
  shape_bounds(bounds, horizons, setdiff(labels, absorbing), absorbing)
}

# Wilson's interval of p with n = p (1 - p) / se^2 trials. Without spread
# (se = 0: p is 0 or 1, or every replicate agrees) the interval is the point.
se_wilson_bounds <- function(p, se, z) {
  n <- p * (1 - p) / se^2
  spread <- is.finite(n) & n > 0
  centre <- (p + z^2 / (2 * n)) / (1 + z^2 / n)
  half <- z * sqrt(p * (1 - p) / n + z^2 / (4 * n^2)) / (1 + z^2 / n)
  lower <- ifelse(spread, pmax(centre - half, 0), p)
  upper <- ifelse(spread, pmin(centre + half, 1), p)
  list(lower = lower, upper = upper)
}

# The statistic with each move never seen from a rating with data (and not
# from an absorbing state) added z^2 times: the zero-count bound of its rate,
# z^2 / T_i, or of its cohort step, z^2 / (n_i + z^2).
unseen_move_curves <- function(totals, absorbing, z, statistic, cohort) {
  labels <- names(totals$vector)
  counts <- totals$matrix
  exposed <- totals$vector > 0 & !labels %in% absorbing
  unseen <- which(counts == 0 & exposed[row(counts)] & (cohort | row(counts) != col(counts)),
                  arr.ind = TRUE)
  lapply(seq_len(nrow(unseen)), function(m) {
    i <- unseen[m, 1L]
    moved <- totals
    moved$matrix[i, unseen[m, 2L]] <- z^2
    if (cohort) moved$vector[i] <- moved$vector[i] + z^2
    statistic(moved)
  })
}

shape_bounds <- function(bounds, horizons, from, absorbing) {
  shape <- c(length(horizons), length(from), length(absorbing))
  size <- prod(shape)
  template <- array(0, shape, dimnames = list(horizon = NULL, from = from, state = absorbing))
  side <- function(values) {
    parts <- lapply(0:2, function(m) {
      template[] <- values[m * size + seq_len(size)]
      template
    })
    stats::setNames(parts, c("cumulative", "marginal", "conditional"))
  }
  list(lower = side(bounds$lower), upper = side(bounds$upper))
}
