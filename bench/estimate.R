# estimate_transitions() against other ways of computing the same sample
# totals, side by side in one run, at 10^5 and 10^6 obligors: times (median of
# fresh processes), peak resident memory, memory allocated, and the speed-up
# with several workers. Run from the repository: `make bench-estimate`.
suppressPackageStartupMessages({
  library(Velmora)
  library(data.table)
})
setDTthreads(1L)  # every computation on one core, as one worker of Velmora
source("bench/histories.R")
source("bench/cases.R")
source("bench/child.R")

repetitions <- as.integer(Sys.getenv("BENCH_REPETITIONS", "3"))
per_year <- 4L
# BENCH_SIZES=2e3,2e4 makes a quick trial run of the script itself.
sizes <- as.numeric(strsplit(Sys.getenv("BENCH_SIZES", "1e5,1e6"), ",")[[1]])
small <- sizes[1L]
large <- sizes[2L]
cases <- data.frame(
  case = c("velmora_cohort", "datatable_cohort", "msm_cohort", "markovchain_cohort",
           "velmora_duration", "datatable_duration", "base_duration"),
  method = rep(c("cohort", "duration"), c(4, 3)),
  label = c("Velmora cohort", "data.table rolling join", "msm statetable.msm",
            "markovchain createSequenceMatrix", "Velmora duration",
            "data.table duration totals", "base R duration totals"),
  # The peers that count given sequences need the obligors x snapshots matrix
  # as text; at 10^6 obligors that alone takes several gigabytes.
  largest = c(large, large, small, small, large, large, large),
  stringsAsFactors = FALSE
)

# Allocation and agreement in this process, one call each.
allocations <- list()
for (size in sizes) {
  histories <- book_histories(size)
  reference <- list()
  for (i in seq_len(nrow(cases))) {
    if (size > cases$largest[i]) next
    run <- bench_case(cases$case[i], histories, per_year = per_year)
    marked <- bench::mark(run(histories), iterations = 1, check = FALSE, filter_gc = FALSE)
    totals <- totals_of(marked$result[[1]])
    method <- cases$method[i]
    if (is.null(reference[[method]])) reference[[method]] <- totals
    if (!same_totals(totals, reference[[method]], method)) {
      stop(sprintf("%s at %g obligors gives other totals than Velmora", cases$label[i], size))
    }
    allocations[[paste(cases$case[i], size)]] <- as.numeric(marked$mem_alloc) / 2^20
  }
}
cat("All computations give the same totals (cohort counts exactly, duration times within 1e-12).\n\n")

histories <- book_histories(large)
input_mib <- input_bytes(histories) / 2^20
records <- length(histories$dates)
rm(histories)
invisible(gc())

timed <- function(case, size, ...) run_child(case, size, repetitions, per_year = per_year, ...)
runs <- list()
for (i in seq_len(nrow(cases))) {
  for (size in sizes[sizes <= cases$largest[i]]) {
    runs[[paste(cases$case[i], size)]] <- timed(cases$case[i], size)
  }
}
worker_rounds <- as.integer(Sys.getenv("BENCH_WORKER_ROUNDS", "9"))
worker_seconds <- time_workers(large, worker_rounds, per_year)

# Velmora's cohort cost hardly depends on the number of snapshots; the join's
# grows with it.
annual <- lapply(c(velmora = "velmora_cohort", datatable = "datatable_cohort"), function(case) {
  run_child(case, large, repetitions, per_year = 1L)
})

value <- function(list, key, field) if (is.null(list[[key]])) NA else list[[key]][[field]]

main <- do.call(rbind, lapply(seq_len(nrow(cases)), function(i) {
  case <- cases$case[i]
  velmora <- paste0("velmora_", cases$method[i], " ", large)
  small_s <- value(runs, paste(case, small), "seconds")
  large_s <- value(runs, paste(case, large), "seconds")
  table <- data.frame(
    cases$label[i], fmt(small_s), fmt(large_s), fmt(large_s / (large / small * small_s)),
    fmt(large_s / runs[[velmora]]$seconds, 1), fmt(if (is.null(allocations[[paste(case, large)]])) NA else allocations[[paste(case, large)]], 0),
    fmt(value(runs, paste(case, large), "added_mib"), 0),
    fmt(value(runs, paste(case, small), "added_mib"), 0))
  names(table) <- c("computation", sprintf("s at %g", small), sprintf("s at %g", large),
                    sprintf("%g / (%g x %g)", large, large / small, small),
                    sprintf("x Velmora at %g", large), sprintf("allocated MiB at %g", large),
                    sprintf("peak added MiB at %g", large), sprintf("peak added MiB at %g", small))
  table
}))

workers_table <- workers_summary(worker_seconds)

annual_line <- sprintf(paste("With 1 snapshot a year at %g: Velmora cohort %.2f s,",
                             "data.table rolling join %.2f s (%.1f x)."),
                       large, annual$velmora$seconds, annual$datatable$seconds,
                       annual$datatable$seconds / annual$velmora$seconds)

velmora_peak <- function(method) runs[[paste0("velmora_", method, " ", large)]]
report <- c(
  sprintf(paste("%d repetitions in fresh processes (medians); %s obligors and %s records at",
                "the larger size; cohort with %d snapshots a year; data.table on one thread."),
          repetitions, format(large, big.mark = ","), format(records, big.mark = ","), per_year),
  "", markdown_table(main), "", annual_line, "",
  sprintf(paste("Workers at %g obligors, %d rounds of 1, 2 and 4 workers in turn (fresh",
                "processes); the ratios are those of each round (median, and min to max)."),
          large, worker_rounds),
  "", markdown_table(workers_table), "",
  sprintf(paste("Input columns at %g: %.1f MiB. Peak resident memory added by the call",
                "(default chunk size): cohort %.0f MiB (%.2f x the input), duration %.0f MiB",
                "(%.2f x); whole process at its peak: cohort %.0f MiB, duration %.0f MiB."),
          large, input_mib, velmora_peak("cohort")$added_mib, velmora_peak("cohort")$added_mib / input_mib,
          velmora_peak("duration")$added_mib, velmora_peak("duration")$added_mib / input_mib,
          velmora_peak("cohort")$peak_mib, velmora_peak("duration")$peak_mib)
)
cat(report, sep = "\n")
dir.create("bench/results", showWarnings = FALSE)
writeLines(report, "bench/results/estimate.md")
