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
