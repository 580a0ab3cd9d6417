# Where parallel counting pays: one process against forked workers and
# futures (plan(multisession)), in memory and streamed from a file, in one
# session, round after round: R_LIBS=<library> Rscript bench/parallel-roads.R
# OBLIGORS ROUNDS [streamed]. Every ratio is taken within its round, against
# that round's one process, before the median is: the shared machine's speed
# drifts between rounds by as much as the workers save. Two builds compare by
# running the script with each build's library in turn, in one run.
suppressPackageStartupMessages({
  library(Velmora)
  library(future)
})
source("bench/histories.R")
args <- commandArgs(TRUE)
obligors <- as.numeric(args[1])
rounds <- as.integer(if (length(args) > 1) args[2] else 3)
streamed <- length(args) > 2 && args[3] == "streamed"
histories <- book_histories(obligors)

plan(multisession, workers = 4)
invisible(estimate_transitions(rating_histories(rating_actions), chunk_size = 10,
                               workers = "future"))  # every worker starts and loads the package

roads <- list(
  `one process` = function(h, method) estimate_transitions(h, method, snapshots_per_year = 4),
  `2 forks` = function(h, method) estimate_transitions(h, method, snapshots_per_year = 4, workers = 2),
  `4 forks` = function(h, method) estimate_transitions(h, method, snapshots_per_year = 4, workers = 4),
  `4 futures` = function(h, method) {
    estimate_transitions(h, method, snapshots_per_year = 4, workers = "future")
  }
)
if (streamed) {
  file <- tempfile(fileext = ".csv")
  starts <- histories$startPositions
  data.table::fwrite(data.frame(
    id = sprintf("%09d", rep.int(seq_along(histories$ids), diff(starts))),
    date = as.Date(histories$dates - 719529L, origin = "1970-01-01"),
    rating = histories$labels[histories$ratings]), file)
  source <- rating_source_file(file)
  labels <- histories$labels
  roads <- list(
    `streamed, one process` = function(h, method) {
      estimate_transitions_streamed(source, method, labels = labels, snapshots_per_year = 4)
    },
    `streamed, 2 forks` = function(h, method) {
      estimate_transitions_streamed(source, method, labels = labels, snapshots_per_year = 4,
                                    workers = 2)
    }
  )
  # builds before the streamed road took workers count it in one process only
  if (!"workers" %in% names(formals(estimate_transitions_streamed))) roads <- roads[1L]
}
seconds <- list()
for (round in seq_len(rounds)) {
  for (method in c("duration", "cohort")) {
    for (road in names(roads)) {
      invisible(gc())
      key <- paste(method, road, sep = "|")
      seconds[[key]] <- c(seconds[[key]], system.time(roads[[road]](histories, method))[["elapsed"]])
    }
  }
}
plan(sequential)
if (streamed) unlink(file)
rows <- do.call(rbind, lapply(names(seconds), function(key) {
  parts <- strsplit(key, "|", fixed = TRUE)[[1]]
  one <- seconds[[paste(parts[1], names(roads)[1], sep = "|")]]
  ratio <- seconds[[key]] / one
  data.frame(obligors = obligors, method = parts[1], road = parts[2],
             seconds = round(stats::median(seconds[[key]]), 3),
             ratio = sprintf("%.2f (%.2f to %.2f)", stats::median(ratio), min(ratio), max(ratio)))
}))
print(rows, row.names = FALSE)
