# Time and peak memory of estimate_transitions() at 10^6 obligors for a range
# of chunk sizes, each in a fresh process, median of the repetitions. The
# chunk size matters where the counting engine makes the per-obligor totals,
# so they are kept.
# Run from the repository with the package installed: `make bench-chunk-size`.
source("bench/histories.R")
source("bench/child.R")

obligors <- 1e6
chunk_sizes <- c(1e3, 3e3, 1e4, 3e4, 1e5, 3e5, 1e6)
repetitions <- as.integer(Sys.getenv("BENCH_REPETITIONS", "3"))
histories <- book_histories(obligors)
input_mib <- input_bytes(histories) / 2^20
rm(histories)

rows <- list()
for (size in chunk_sizes) {
  for (method in c("cohort", "duration")) {
    run <- run_child(paste0("velmora_", method, "_kept"), obligors, repetitions,
                     chunk_size = size)
    rows[[length(rows) + 1L]] <- data.frame(method = method, chunk_size = format(size, scientific = TRUE),
                                            seconds = run$seconds, added_mib = run$added_mib,
                                            added_over_input = run$added_mib / input_mib)
  }
}
table <- do.call(rbind, rows)
table <- table[order(table$method), ]
cat(sprintf("Chunk sizes at %g obligors (input columns %.1f MiB), median of %d runs\n",
            obligors, input_mib, repetitions))
print(format(table, digits = 3), row.names = FALSE)
