# Runs bench/run-case.R in a fresh Rscript process: the call's seconds, its
# peak resident memory and the resident memory before it (KiB).
run_once <- function(case, obligors, chunk_size = NULL, workers = 1L, per_year = 4L) {
  args <- c("bench/run-case.R", case, format(obligors, scientific = FALSE),
            if (is.null(chunk_size)) "default" else format(chunk_size, scientific = FALSE),
            workers, per_year)
  out <- system2(file.path(R.home("bin"), "Rscript"), args, stdout = TRUE)
  as.numeric(strsplit(trimws(out[length(out)]), " +")[[1]])
}

# The medians of several fresh processes.
run_child <- function(case, obligors, repetitions, chunk_size = NULL, workers = 1L,
                      per_year = 4L) {
  runs <- vapply(seq_len(repetitions), function(i) {
    run_once(case, obligors, chunk_size, workers, per_year)
  }, numeric(3))
  list(seconds = stats::median(runs[1L, ]), peak_mib = stats::median(runs[2L, ]) / 1024,
       added_mib = stats::median(runs[2L, ] - runs[3L, ]) / 1024)
}

# The machine's speed drifts from one process to the next by as much as the
# workers save, so 1, 2 and 4 workers run in turn, round after round, and
# each ratio is taken within its round before the median is.
time_workers <- function(obligors, rounds, per_year = 4L, counts = c(1L, 2L, 4L)) {
  seconds <- list()
  for (round in seq_len(rounds)) {
    for (method in c("cohort", "duration")) {
      for (workers in counts) {
        key <- paste(method, workers)
        seconds[[key]] <- c(seconds[[key]], run_once(paste0("velmora_", method), obligors,
                                                     workers = workers, per_year = per_year)[1L])
      }
    }
  }
  seconds
}

fmt <- function(x, digits = 2) ifelse(is.na(x), "n/a", formatC(x, format = "f", digits = digits))

workers_summary <- function(seconds) {
  spread <- function(x) sprintf("%s (%s to %s)", fmt(stats::median(x), 3), fmt(min(x)), fmt(max(x)))
  do.call(rbind, lapply(c("cohort", "duration"), function(method) {
    of <- function(workers) seconds[[paste(method, workers)]]
    ratios <- function(workers) of(workers) / of(1L)
    data.frame(method = method, `1 worker s` = fmt(stats::median(of(1L))),
               `2 workers s` = fmt(stats::median(of(2L))), `2 / 1` = spread(ratios(2L)),
               `4 workers s` = fmt(stats::median(of(4L))), `4 / 1` = spread(ratios(4L)),
               check.names = FALSE)
  }))
}

markdown_table <- function(table) {
  lines <- c(paste("|", paste(names(table), collapse = " | "), "|"),
             paste("|", paste(rep("---", ncol(table)), collapse = " | "), "|"),
             apply(table, 1, function(row) paste("|", paste(row, collapse = " | "), "|")))
  paste(lines, collapse = "\n")
}
