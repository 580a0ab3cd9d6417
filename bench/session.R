# The estimate as users run it: one R process builds the input data frame
# with text ids, makes rating_histories() from it and keeps both alive while
# estimate_transitions() runs, next to data.table's duration totals and its
# rolling join at the snapshot dates (4 a year) on the same histories. In the
# same rounds every case also runs in a fresh process that holds only the
# histories (bench/run-case.R), so the two columns show what the caller's
# heap costs. From the package root:
#   R_LIBS=.lib Rscript bench/session.R [OBLIGORS [ROUNDS]]
# (default 1e6 obligors, 3 rounds). Prints seconds (median of the rounds),
# the in-session part spent in garbage collection, and the peer-to-Velmora
# ratios taken within each round, then their median.
suppressPackageStartupMessages({
  library(Velmora)
  library(data.table)
})
setDTthreads(1L)  # every computation on one core, as one worker of Velmora
source("bench/histories.R")
source("bench/cases.R")
source("bench/child.R")

args <- commandArgs(TRUE)
obligors <- if (length(args) >= 1) as.numeric(args[1]) else 1e6
rounds <- if (length(args) >= 2) as.integer(args[2]) else 3L
per_year <- 4L

pairs <- data.frame(
  method = c("duration", "cohort"),
  velmora = c("velmora_duration", "velmora_cohort"),
  peer = c("datatable_duration", "datatable_cohort"),
  peer_label = c("data.table duration totals", "data.table rolling join"),
  stringsAsFactors = FALSE
)

# The session: the actions as a user holds them, text ids and all, and the
# histories made from them. The fresh processes read the book's cached
# histories, which must hold the very same columns.
actions <- simulate_book(obligors)
actions$id <- sprintf("OB%07d", actions$id)
histories <- rating_histories(actions, labels = bench_labels)
book <- book_histories(obligors)
columns <- c("dates", "ratings", "startPositions", "range", "not_rated")
if (!identical(unclass(histories)[columns], unclass(book)[columns])) {
  stop("the histories made in the session differ from the book's cached histories")
}
rm(book)

cases <- unlist(pairs[, c("velmora", "peer")])
runs <- lapply(setNames(cases, cases), function(case) bench_case(case, histories, per_year = per_year))

# Agreement first (this also loads and compiles whatever the calls need).
for (i in seq_len(nrow(pairs))) {
  ours <- totals_of(runs[[pairs$velmora[i]]](histories))
  theirs <- totals_of(runs[[pairs$peer[i]]](histories))
  if (!same_totals(ours, theirs, pairs$method[i])) {
    stop(sprintf("%s gives other totals than Velmora's %s estimate", pairs$peer_label[i],
                 pairs$method[i]))
  }
}
cat(sprintf("%g obligors, %d records; the session holds the data frame (%.0f MiB) and the histories.\n",
            obligors, length(histories$dates), as.numeric(object.size(actions)) / 2^20))
cat("Velmora and data.table give the same totals (cohort counts exactly, duration times within 1e-12).\n\n")

in_session <- function(case) {
  invisible(gc())
  gc0 <- gc.time()[1L]
  seconds <- system.time(runs[[case]](histories), gcFirst = FALSE)[["elapsed"]]
  c(seconds = seconds, gc = gc.time()[1L] - gc0)
}

seconds <- list()
for (round in seq_len(rounds)) {
  for (case in cases) {
    here <- in_session(case)
    fresh <- run_once(case, obligors, per_year = per_year)[1L]
    seconds[[case]] <- rbind(seconds[[case]], c(here, fresh = fresh))
  }
}

rows <- lapply(cases, function(case) {
  s <- seconds[[case]]
  data.frame(computation = case, `in session s` = fmt(median(s[, "seconds"])),
             `of which GC s` = fmt(median(s[, "gc"])), `fresh process s` = fmt(median(s[, "fresh"])),
             check.names = FALSE)
})
cat(markdown_table(do.call(rbind, rows)), "\n")
cat("\n")
spread <- function(x) sprintf("%s (%s to %s)", fmt(median(x), 2), fmt(min(x)), fmt(max(x)))
ratios <- do.call(rbind, lapply(seq_len(nrow(pairs)), function(i) {
  ratio <- function(column) seconds[[pairs$peer[i]]][, column] / seconds[[pairs$velmora[i]]][, column]
  data.frame(`peer / Velmora` = paste(pairs$peer_label[i], "/", pairs$method[i]),
             `in session` = spread(ratio("seconds")), `fresh processes` = spread(ratio("fresh")),
             check.names = FALSE)
}))
cat(markdown_table(ratios), "\n")
