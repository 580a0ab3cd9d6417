# One timed case in a fresh process: Rscript bench/run-case.R CASE OBLIGORS
# [CHUNK_SIZE WORKERS SNAPSHOTS_PER_YEAR]. Prints the seconds, the peak
# resident memory of the call and the resident memory before it (KiB).
args <- commandArgs(TRUE)
case <- args[1]
obligors <- as.numeric(args[2])
chunk_size <- if (length(args) >= 3 && args[3] != "default") as.numeric(args[3]) else NULL
workers <- if (length(args) >= 4) as.integer(args[4]) else 1L
per_year <- if (length(args) >= 5) as.integer(args[5]) else 4L

suppressPackageStartupMessages({
  library(Velmora)
  library(data.table)
})
setDTthreads(1L)
source("bench/histories.R")
source("bench/cases.R")

histories <- book_histories(obligors)
run <- bench_case(case, histories, chunk_size, workers, per_year)
invisible(run(small_part(histories)))  # first calls compile and load what they need

status_kib <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line))
}
invisible(gc())
writeLines("5", "/proc/self/clear_refs")  # the peak starts again from here
before <- status_kib("VmRSS")
seconds <- system.time(run(histories))[["elapsed"]]
cat(seconds, status_kib("VmHWM"), before, "\n")
