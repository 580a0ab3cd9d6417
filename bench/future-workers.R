# Futures under plan(multisession, workers = 4) against one worker at 10^6
# obligors, both methods: R_LIBS=.lib Rscript bench/future-workers.R
# (BENCH_OBLIGORS, BENCH_FUTURE_ROUNDS, BENCH_FUTURE_WORKERS change the size).
# The plan's workers are started and have loaded Velmora before the timing,
# as in a session that keeps its plan; within each round the two ways run in
# turn (their order alternating), and every ratio is taken within its round
# before the median is, since the machine's speed drifts between rounds.
suppressPackageStartupMessages({
  library(Velmora)
  library(future)
})
source("bench/histories.R")
source("bench/child.R")

obligors <- as.numeric(Sys.getenv("BENCH_OBLIGORS", "1e6"))
rounds <- as.integer(Sys.getenv("BENCH_FUTURE_ROUNDS", "7"))
workers <- as.integer(Sys.getenv("BENCH_FUTURE_WORKERS", "4"))
histories <- book_histories(obligors)

plan(multisession, workers = workers)
estimate <- function(method, workers) {
  estimate_transitions(histories, method, snapshots_per_year = if (method == "cohort") 4 else 1,
                       workers = workers)
}
small <- rating_histories(rating_actions)
invisible(estimate_transitions(small, workers = "future"))  # workers start, load Velmora

seconds <- list()
for (round in seq_len(rounds)) {
  for (method in c("cohort", "duration")) {
    ways <- if (round %% 2L) c("1", "future") else c("future", "1")
    for (way in ways) {
      invisible(gc())
      fit <- NULL
      time <- system.time(fit <- estimate(method, if (way == "1") 1 else "future"))[["elapsed"]]
      key <- paste(method, way)
      seconds[[key]] <- c(seconds[[key]], time)
      if (way == "future" && round == 1L) {
        stopifnot(identical(fit$totals, estimate(method, 1)$totals))
      }
    }
  }
}
plan(sequential)

spread <- function(x) sprintf("%.3f (%.2f to %.2f)", stats::median(x), min(x), max(x))
table <- do.call(rbind, lapply(c("cohort", "duration"), function(method) {
  one <- seconds[[paste(method, "1")]]
  futures <- seconds[[paste(method, "future")]]
  data.frame(method = method, `1 worker s` = sprintf("%.2f", stats::median(one)),
             `futures s` = sprintf("%.2f", stats::median(futures)),
             `futures / 1` = spread(futures / one), check.names = FALSE)
}))
cat(sprintf(paste("%d rounds at %g obligors, plan(multisession, workers = %d) against one",
                  "worker; ratios within each round (median, min to max).\n\n"),
            rounds, obligors, workers))
cat(markdown_table(table), "\n")
