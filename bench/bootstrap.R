# Times the per-obligor totals and the obligor bootstrap at 10^5 obligors.
# The book of bench/histories.R; run from the package root after `make install`:
#   R_LIBS=.lib Rscript bench/bootstrap.R [obligors] [replicates]
suppressMessages(library(Velmora))

args <- commandArgs(trailingOnly = TRUE)
obligors <- if (length(args) >= 1L) as.integer(args[1L]) else 100000L
replicates <- if (length(args) >= 2L) as.integer(args[2L]) else 1000L

source("bench/histories.R")

median_seconds <- function(expr, times = 5L) {
  expr <- substitute(expr)
  frame <- parent.frame()
  median(vapply(seq_len(times), function(i) system.time(eval(expr, frame))[["elapsed"]], 0))
}

histories <- book_histories(obligors)
end <- format(bench_window[2L])
cat(sprintf("%d obligors, %d records\n", length(histories$ids), length(histories$dates)))
for (method in c("duration", "cohort")) {
  plain <- median_seconds(estimate_transitions(histories, method, end = end))
  kept <- median_seconds(fit <- estimate_transitions(histories, method, end = end,
                                                      keep_obligor_totals = TRUE))
  boot <- median_seconds(confint(fit, interval = "bootstrap", replicates = replicates, seed = 1), times = 3L)
  cat(sprintf(paste("%-8s estimate %.2f s, with per-obligor totals %.2f s (%d stored cells,",
                    "%.1f MB); %d bootstrap replicates %.2f s (median)\n"),
              method, plain, kept, length(obligor_totals(fit)@x),
              object.size(obligor_totals(fit)) / 2^20, replicates, boot))
}
