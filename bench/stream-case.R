# One streamed estimate in a fresh process: Rscript bench/stream-case.R FILE
# METHOD. Prints the seconds, the peak resident memory (KiB), the records and
# the obligors.
args <- commandArgs(TRUE)
suppressPackageStartupMessages(library(Velmora))
data.table::setDTthreads(2L)  # the shared machine allows two busy cores
labels <- c("AAA", "AA", "A", "BBB", "BB", "B", "CCC", "D")
window <- as.Date(c("2000-01-01", "2019-12-31"))
seconds <- system.time(
  fit <- estimate_transitions_streamed(rating_source_file(args[1]), args[2], labels = labels,
                                       start = window[1], end = window[2],
                                       snapshots_per_year = 4)
)[["elapsed"]]
peak <- as.numeric(gsub("[^0-9]", "", grep("^VmHWM:", readLines("/proc/self/status"), value = TRUE)))
cat(seconds, peak, fit$settings$records, fit$settings$obligors, "\n")
