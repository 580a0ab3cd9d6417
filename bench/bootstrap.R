# Times the per-obligor totals and the obligor bootstrap at 10^5 obligors.
# Run from the package root after `make install`:
#   R_LIBS=.lib Rscript bench/bootstrap.R [obligors] [replicates]
suppressMessages(library(Velmora))

args <- commandArgs(trailingOnly = TRUE)
obligors <- if (length(args) >= 1L) as.integer(args[1L]) else 100000L
replicates <- if (length(args) >= 2L) as.integer(args[2L]) else 1000L

# Continuous-time paths from the generator of the example data, all
# obligors moving at once, one action per round, over ten years: the
# simulator the estimation tests use.
source("tests/testthat/helper-histories.R")
simulate <- function(generator, obligors, years = 10) {
  simulate_actions(generator, initial = sample.int(nrow(generator) - 1L, obligors, replace = TRUE),
                   period = years, origin = as.Date("2010-01-01"))
}

median_seconds <- function(expr, times = 5L) {
  expr <- substitute(expr)
  frame <- parent.frame()
  median(vapply(seq_len(times), function(i) system.time(eval(expr, frame))[["elapsed"]], 0))
}

set.seed(1)
histories <- rating_histories(simulate(rating_actions_generator, obligors))
end <- "2019-12-31"
cat(sprintf("%d obligors, %d records\n", length(histories$ids), length(histories$dates)))
for (method in c("duration", "cohort")) {
  plain <- median_seconds(estimate_transitions(histories, method, end = end))
  kept <- median_seconds(fit <- estimate_transitions(histories, method, end = end,
                                                      keep_obligor_totals = TRUE))
  boot <- median_seconds(confint(fit, method = "bootstrap", replicates = replicates, seed = 1), times = 3L)
  cat(sprintf(paste("%-8s estimate %.2f s, with per-obligor totals %.2f s (%d stored cells,",
                    "%.1f MB); %d bootstrap replicates %.2f s (median)\n"),
              method, plain, kept, length(obligor_totals(fit)@x),
              object.size(obligor_totals(fit)) / 2^20, replicates, boot))
}
