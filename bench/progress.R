# What the progress signals cost: the chunked count at 10^6 obligors in
# chunks of 1,000, with progress signalled as usual (no handler, and under
# with_progress() with a handler that draws nothing) against a count that
# signals nothing, in turn within each round of one process:
#   R_LIBS=.lib Rscript bench/progress.R   (BENCH_OBLIGORS, BENCH_PROGRESS_ROUNDS)
suppressPackageStartupMessages(library(Velmora))
source("bench/histories.R")

obligors <- as.numeric(Sys.getenv("BENCH_OBLIGORS", "1e6"))
rounds <- as.integer(Sys.getenv("BENCH_PROGRESS_ROUNDS", "7"))
histories <- book_histories(obligors)
count <- Velmora:::count_chunks
bounds <- Velmora:::chunk_bounds(length(histories$ids), 1000)
window <- list(start = histories$range[1L], end = histories$range[2L])
counting <- Velmora:::duration_counting(window, histories$not_rated)
chunks <- seq_len(nrow(bounds))

ways <- list(
  silent = function() count(histories, bounds, chunks, counting, FALSE,
                            progress = function(done, of) NULL),
  signalled = function() count(histories, bounds, chunks, counting, FALSE),
  with_progress = function() {
    progressr::with_progress(count(histories, bounds, chunks, counting, FALSE),
                             handlers = progressr::handler_void())
  }
)
invisible(ways$signalled())
seconds <- matrix(NA_real_, rounds, length(ways), dimnames = list(NULL, names(ways)))
for (round in seq_len(rounds)) {
  for (way in names(ways)[c(round %% 3L, (round + 1L) %% 3L, (round + 2L) %% 3L) + 1L]) {
    invisible(gc())
    seconds[round, way] <- system.time(ways[[way]]())[["elapsed"]]
  }
}
ratio <- function(way) seconds[, way] / seconds[, "silent"]
cat(sprintf("%d rounds, %g obligors in chunks of 1,000 (duration counting only):\n", rounds,
            obligors))
for (way in names(ways)) {
  cat(sprintf("  %-14s median %.3f s; / silent %.3f (%.3f to %.3f)\n", way,
              stats::median(seconds[, way]), stats::median(ratio(way)), min(ratio(way)),
              max(ratio(way))))
}
