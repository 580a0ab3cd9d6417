# Pointwise intervals of the curves of an estimate from rating histories.

analytic_term_intervals <- function(estimate, horizons, absorbing, level) {
  labels <- rownames(estimate$probabilities)
  from <- setdiff(labels, absorbing)
  estimate <- with_absorbing_totals(estimate, match(absorbing, labels))
  bounds <- lapply(horizons, function(h) {
    stats::confint(with_horizon(estimate, h), method = "analytic", level = level)$probabilities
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

# Bootstrap percentile intervals of the three measures, from the same
# replicates of whole obligors, each refitted with the estimate's prior.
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
  tails <- c((1 - level) / 2, (1 + level) / 2)
  bounds <- apply(draws, 2L, stats::quantile, probs = tails, na.rm = TRUE, names = FALSE)
  shape_bounds(list(lower = bounds[1L, ], upper = bounds[2L, ]), horizons,
               setdiff(labels, absorbing), absorbing)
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
