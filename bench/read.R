# Reading a file of rating actions at 10^6 obligors (about 5.4 x 10^6 rows):
# read_rating_actions() (fread, identifiers and ratings as text) against the
# read.csv road the command line took before, and the whole command-line
# road (read, rating_histories(), estimate) against the estimate alone.
# Rounds alternate the roads in one process; ratios are taken within each
# round; the whole road is the sum of its three parts, each timed after a
# collection of garbage. fread runs on BENCH_THREADS threads (default 2).
#   R_LIBS=.lib Rscript bench/read.R
# BENCH_OBLIGORS and BENCH_READ_ROUNDS (default 3) change the size and rounds.
suppressPackageStartupMessages(library(Velmora))
source("bench/histories.R")

obligors <- as.numeric(Sys.getenv("BENCH_OBLIGORS", "1e6"))
rounds <- as.integer(Sys.getenv("BENCH_READ_ROUNDS", "3"))
threads <- as.integer(Sys.getenv("BENCH_THREADS", "2"))
data.table::setDTthreads(threads)

book <- simulate_book(obligors)
book$id <- sprintf("OB%07d", book$id)
file <- tempfile("rating-actions-", fileext = ".csv")
on.exit(unlink(file))
data.table::fwrite(book, file)
rows <- nrow(book)
rm(book)
invisible(gc())

seconds <- function(expr) {
  invisible(gc())
  unname(system.time(expr)[["elapsed"]])
}

old_read <- function() {
  utils::read.csv(file, stringsAsFactors = FALSE, check.names = FALSE, strip.white = TRUE)
}

times <- matrix(NA_real_, rounds, 5L, dimnames = list(NULL, c(
  "read.csv", "read_rating_actions", "rating_histories", "estimate", "whole road")))
for (round in seq_len(rounds)) {
  times[round, "read.csv"] <- seconds(old <- old_read())
  rm(old)
  times[round, "read_rating_actions"] <- seconds(actions <- read_rating_actions(file))
  times[round, "rating_histories"] <- seconds(histories <- rating_histories(actions, labels = bench_labels))
  rm(actions)
  times[round, "estimate"] <- seconds(estimate <- estimate_transitions(histories))
  times[round, "whole road"] <- sum(times[round, c("read_rating_actions", "rating_histories", "estimate")])
  rm(histories, estimate)
}

cat(sprintf("%s rows (%g obligors), %.0f MB on disk; fread on %d threads; %d rounds.\n\n",
            format(rows, big.mark = ","), obligors, file.size(file) / 2^20, threads, rounds))
summary_row <- function(x) sprintf("%.2f (%.2f to %.2f)", stats::median(x), min(x), max(x))
cat("Seconds, median (min to max):\n")
for (column in colnames(times)) cat(sprintf("  %-20s %s\n", column, summary_row(times[, column])))
cat("\nRatios within each round, median (min to max):\n")
cat(sprintf("  read.csv / read_rating_actions            %s\n",
            summary_row(times[, "read.csv"] / times[, "read_rating_actions"])))
cat(sprintf("  whole road / estimate alone               %s\n",
            summary_row(times[, "whole road"] / times[, "estimate"])))
cat(sprintf("  rating_histories / estimate               %s\n",
            summary_row(times[, "rating_histories"] / times[, "estimate"])))
