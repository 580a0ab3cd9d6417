# Ten-year cumulative default probabilities when downgrade rates double in
# years 5 to 10 of a ten-year book: the homogeneous duration estimate over
# the whole window, yearly duration estimates chained, and Aalen-Johansen,
# against the true chain exp(4 Q) exp(6 Q'). Run from the package root
# after `make install`:
#   R_LIBS=.lib Rscript bench/regime-change.R [repetitions] [obligors]
suppressMessages(library(Velmora))
options(width = 160)

args <- commandArgs(trailingOnly = TRUE)
repetitions <- if (length(args) >= 1L) as.integer(args[1L]) else 40L
obligors <- if (length(args) >= 2L) as.integer(args[2L]) else 5000L

calm <- rating_actions_generator
downturn <- calm
downturn[upper.tri(downturn)] <- 2 * calm[upper.tri(calm)]
diag(downturn) <- 0
diag(downturn) <- -rowSums(downturn)
labels <- rownames(calm)
k <- length(labels)
rated <- labels[-k]
calm_years <- 4
origin <- as.Date("2000-01-01")
start <- origin
end <- as.Date("2010-01-01")
downturn_years <- 2004:2009

expm <- function(q) Velmora:::matrix_exponential(q)
truth <- list(
  ten_year = (expm(calm_years * calm) %*% expm((10 - calm_years) * downturn))[-k, k],
  downturn_year = expm(downturn)[-k, k])

# Phase one at the calm rates, then every obligor carries its rating at the
# end of year 4 into the downturn (a row repeating it, which no estimator
# counts as a move).
simulate_regimes <- function(obligors) {
  initial <- sample.int(k - 1L, obligors, replace = TRUE, prob = c(1, 3, 7, 8, 6, 4, 1))
  first <- simulate_rating_actions(calm, initial, horizon = calm_years, start = origin)
  last <- first[!duplicated(first$id, fromLast = TRUE), ]
  carried <- match(as.character(last$rating), labels)[order(last$id)]
  second <- simulate_rating_actions(downturn, carried, horizon = 10, start = origin,
                                    entry = calm_years)
  rating_histories(rbind(first, second), labels = labels)
}

estimates <- function(histories) {
  yearly <- estimate_by_period(histories, by = "year", start = start, end = end)
  homogeneous <- estimate_transitions(histories, start = start, end = end)
  downturn_aj <- vapply(downturn_years, function(y) {
    aalen_johansen(histories, sprintf("%d-01-01", y), sprintf("%d-01-01", y + 1L),
                   variance = FALSE)$probabilities[-k, k]
  }, numeric(k - 1L))
  list(
    ten_year = cbind(
      homogeneous = transitions_from_totals(homogeneous$totals, horizon = 10)$probabilities[-k, k],
      chained = chain_matrix(yearly)[-k, k],
      aalen_johansen = aalen_johansen(histories, start, end, variance = FALSE)$probabilities[-k, k]),
    downturn_year = cbind(
      homogeneous = homogeneous$probabilities[-k, k],
      chained = rowMeans(vapply(as.character(downturn_years),
                                function(y) yearly[[y]]$probabilities[-k, k], numeric(k - 1L))),
      aalen_johansen = rowMeans(downturn_aj)))
}

set.seed(20261221)
seconds <- system.time(runs <- lapply(seq_len(repetitions), function(r) estimates(simulate_regimes(obligors))))[["elapsed"]]

report <- function(view, title) {
  values <- simplify2array(lapply(runs, `[[`, view))
  mean <- apply(values, c(1, 2), mean)
  se <- apply(values, c(1, 2), stats::sd) / sqrt(repetitions)
  bias <- 100 * (mean / truth[[view]] - 1)
  cat(sprintf("\n%s (%%): the truth, and per estimator its mean, relative bias (%%) and bias in standard errors of the mean\n",
              title))
  table <- data.frame(rating = rated, truth = round(100 * truth[[view]], 3))
  short <- c(homogeneous = "homog", chained = "chain", aalen_johansen = "AJ")
  for (method in colnames(mean)) {
    table[[short[[method]]]] <- round(100 * mean[, method], 3)
    table[[paste0(short[[method]], " bias%")]] <- round(bias[, method], 1)
    table[[paste0(short[[method]], " z")]] <- round((mean[, method] - truth[[view]]) / se[, method], 1)
  }
  print(table, row.names = FALSE)
}

cat(sprintf("%d repetitions of %d obligors over ten years; downgrade rates doubled from %s on (%.0f s)\n",
            repetitions, obligors, origin + round(calm_years * 365.25), seconds))
report("ten_year", "Ten-year cumulative default probabilities")
report("downturn_year", "One-year default probabilities in the downturn years 2004-2009")
