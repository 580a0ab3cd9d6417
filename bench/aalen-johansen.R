# Time of the Aalen-Johansen estimate against the duration estimate on the
# same histories (the benchmark book of bench/histories.R), and the time of
# its variance. Run from the package root after `make install`:
#   R_LIBS=.lib Rscript bench/aalen-johansen.R [obligors]
suppressMessages(library(Velmora))
source("bench/histories.R")

args <- commandArgs(trailingOnly = TRUE)
obligors <- if (length(args) >= 1L) as.numeric(args[1L]) else 1e5

median_seconds <- function(expr, times = 5L) {
  expr <- substitute(expr)
  frame <- parent.frame()
  median(vapply(seq_len(times), function(i) system.time(eval(expr, frame))[["elapsed"]], 0))
}

histories <- Velmora::rating_histories(simulate_book(obligors), labels = bench_labels)
duration <- median_seconds(estimate_transitions(histories))
estimate <- median_seconds(aalen_johansen(histories, variance = FALSE))
with_variance <- median_seconds(aalen_johansen(histories), times = 3L)
fit <- aalen_johansen(histories, variance = FALSE)
cat(sprintf("%d obligors, %d records, %d days with moves (median of 5 runs)\n",
            length(histories$ids), length(histories$dates), fit$days))
cat(sprintf("duration estimate         %6.3f s\n", duration))
cat(sprintf("Aalen-Johansen estimate   %6.3f s  (%.2f x the duration estimate)\n", estimate,
            estimate / duration))
cat(sprintf("  with its variance       %6.3f s  (%.2f x)\n", with_variance, with_variance / duration))
