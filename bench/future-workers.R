# Futures under plan(multisession, workers = 4) against one worker at 10^6
# obligors, both methods: R_LIBS=.lib Rscript bench/future-workers.R
# (BENCH_OBLIGORS, BENCH_FUTURE_ROUNDS, BENCH_FUTURE_WORKERS change the size).
# Two builds compare by installing each into a library of its own and running
# the script with R_LIBS set to each in turn, several times over.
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
# Chunks enough for a future on every worker: each starts and loads Velmora.
small <- rating_histories(rating_actions)
invisible(estimate_transitions(small, chunk_size = 10, workers = "future"))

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

# What the first future's message costs the caller on each road: building it,
# and the future() call that sends it (medians of the rounds). Builds without
# the two roads skip this.
message_cost <- function(pack_all) {
  velmora <- asNamespace("Velmora")
  bounds <- velmora$chunk_bounds(length(histories$ids), 1000)
  run <- velmora$shrinking_runs(nrow(bounds), workers)[[1L]]
  times <- vapply(seq_len(rounds), function(round) {
    build <- system.time(message <- velmora$run_message(run, histories, bounds, pack_all))
    send <- system.time(f <- future(length(message), globals = list(message = message),
                                    seed = NULL))
    value(f)
    c(build[["elapsed"]], send[["elapsed"]], as.numeric(object.size(message)) / 2^20)
  }, numeric(3))
  data.frame(columns = if (pack_all) "all packed (cluster plans)" else "ratings packed (local plans)",
             `build s` = sprintf("%.3f", stats::median(times[1L, ])),
             `send s` = sprintf("%.3f", stats::median(times[2L, ])),
             MiB = sprintf("%.1f", times[3L, 1L]), check.names = FALSE)
}
two_roads <- "pack_all" %in% names(formals(asNamespace("Velmora")$run_message))
messages <- if (two_roads) rbind(message_cost(FALSE), message_cost(TRUE))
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
if (two_roads) {
  cat("\nThe first future's message, the largest, on each road:\n\n")
  cat(markdown_table(messages), "\n")
}
