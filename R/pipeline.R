# One road from counted totals to an estimate. A count is made on the
# counting scale (the ratings, then the withdrawn state); its totals, and the
# per-obligor totals when they are kept, are relabelled onto the estimate's
# scale (the withdrawn treatment, grouped ratings) as one sparse product,
# a prior's pseudo-moves are added, and the totals are fitted once. The
# in-memory and the streamed roads, grouped estimates and refits for other
# horizons all end in fitted_estimate().

estimate_from_counts <- function(counted, labels, withdrawn, method, window, per_year, snapshots,
                                 horizon, withdrawn_as, keep, obligors, records, prior = NULL,
                                 defaults = labels[length(labels)], unit = "year") {
  counted_labels <- c(labels, withdrawn[1L][length(withdrawn) > 0L])
  totals <- labelled_totals(counted$vector, counted$matrix, counted_labels, method, per_year)
  if (sum(totals$vector) == 0) {
    stop(sprintf("no obligor holds a rating inside the window from %s to %s%s",
                 window$start, window$end,
                 if (method == "cohort") " at two consecutive snapshot dates" else ""),
         call. = FALSE)
  }
  obligor_totals <- NULL
  if (keep) {
    obligor_totals <- counted$obligor_totals
    dimnames(obligor_totals)[[2L]] <- cell_names(counted_labels)
  }
  settings <- list(method = method, start = window$start, end = window$end,
                   snapshots_per_year = per_year, horizon = horizon,
                   snapshot_dates = snapshots, obligors = as.integer(obligors),
                   records = as.integer(records),
                   withdrawn_as = if (length(withdrawn)) withdrawn_as else NA_character_,
                   default_labels = defaults, unit = unit)
  counts <- list(totals = totals, obligor_totals = obligor_totals)
  if (length(withdrawn)) {
    treatment <- withdrawn_relabelling(length(labels), withdrawn_as, length(defaults))
    map <- if (!is.null(treatment$map)) treatment$map(totals, method)
    counts <- relabelled_counts(counts, treatment$code, treatment$labels(labels, withdrawn[1L]),
                                treatment$half, map)
  }
  fitted_estimate(counts, settings, prior)
}

# Totals and per-obligor totals on a new scale: `code[r]` is the new code of
# rating r (see relabel_map()), or a treatment gives its own cells map.
relabelled_counts <- function(counts, code, new_labels, half = NULL, map = NULL) {
  totals <- counts$totals
  if (is.null(map)) map <- relabel_map(code, length(new_labels), totals$method, half)
  cells <- as.vector(cells_from_totals(totals$vector, totals$matrix) %*% map)
  relabelled <- list(totals = totals_from_cells(cells, new_labels, totals$method,
                                                totals$snapshots_per_year),
                     obligor_totals = NULL)
  if (!is.null(counts$obligor_totals)) {
    compact <- methods::as(counts$obligor_totals %*% map, "CsparseMatrix")
    dimnames(compact) <- list(rownames(counts$obligor_totals), cell_names(new_labels))
    relabelled$obligor_totals <- compact
  }
  relabelled
}

# The one fit: the totals with the prior's pseudo-moves added, over the
# settings' horizon. An estimate with a prior keeps the prior and the totals
# as counted in its settings, for the tests of the data and for pooled sums
# (see counted_totals()).
fitted_estimate <- function(counts, settings, prior = NULL) {
  per_year <- settings$snapshots_per_year
  estimate <- transitions_from_totals(with_prior_totals(counts$totals, prior), settings$method,
                                      settings$horizon, if (!is.na(per_year)) per_year)
  if (!is.null(counts$obligor_totals)) estimate$obligor_totals <- counts$obligor_totals
  if (!is.null(prior)) {
    counted <- transitions_totals(counts$totals, settings$method, per_year)
    settings <- c(settings, list(prior = prior, counted_totals = counted))
  }
  estimate$settings <- settings
  estimate
}

# Totals in the form an estimate holds them.
transitions_totals <- function(totals, method, per_year) {
  parts <- totals_parts(totals)
  labelled_totals(parts$vector, parts$matrix, parts$labels, method,
                  if (method == "cohort") as.integer(per_year) else NA_integer_)
}

# An estimate's own counts, for a refit: its totals and per-obligor totals.
# A prior's pseudo-moves are in the totals already, so the refit adds none.
estimate_counts <- function(estimate) {
  list(totals = estimate$totals, obligor_totals = estimate$obligor_totals)
}

# Applies a relabelling to an estimate and fits the new scale once.
relabel_estimate <- function(estimate, code, new_labels, half = NULL, settings = estimate$settings) {
  fitted_estimate(relabelled_counts(estimate_counts(estimate), code, new_labels, half), settings)
}

# The estimate over another horizon, from the same totals.
with_horizon <- function(estimate, horizon) {
  settings <- estimate$settings
  settings$horizon <- horizon
  fitted_estimate(estimate_counts(estimate), settings)
}
