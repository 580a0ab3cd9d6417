# 1, 2 and 4 workers in turn at 10^6 obligors, round after round, in fresh
# processes: `make bench-workers` (BENCH_WORKER_ROUNDS rounds, default 15).
suppressPackageStartupMessages(library(Velmora))
source("bench/histories.R")
source("bench/child.R")

obligors <- as.numeric(Sys.getenv("BENCH_OBLIGORS", "1e6"))
rounds <- as.integer(Sys.getenv("BENCH_WORKER_ROUNDS", "15"))
invisible(book_histories(obligors))
seconds <- time_workers(obligors, rounds)
cat(sprintf("%d rounds of 1, 2 and 4 workers at %g obligors; ratios within each round (median, min to max).\n\n",
            rounds, obligors))
cat(markdown_table(workers_summary(seconds)), "\n")
