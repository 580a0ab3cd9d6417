# Repeats one valid and one failing call of each entry many times and reports
# whether the R heap (gc(): Ncells and Vcells in use) or the resident memory
# of the process (VmRSS) grew. Fails when either grew by more than noise.
#   Rscript tools/growth.R [LIBRARY] [REPEATS]
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args) >= 1) normalizePath(args[1]) else NULL
repeats <- if (length(args) >= 2) as.integer(args[2]) else 10000L
suppressPackageStartupMessages({
  library(Matrix)
  library(Velmora, lib.loc = lib)
})
entry <- function(name) get(paste0("_Velmora_", name), envir = asNamespace("Velmora"))

# Two obligors: rated 2 then 3, and rated 4.
dates <- c(730300L, 730700L, 730400L)
codes <- c(2L, 3L, 4L)
starts <- c(1L, 3L, 4L)
snapshots <- c(730200L, 730500L, 730800L)
record <- .Call(entry("getidTotCntCohortRCPP"), 3L, dates, codes, starts, snapshots, 8L)

# Per entry: a small valid call, and a call that fails inside the routine
# (after its own allocations, where there are any).
cases <- list(
  getTransitionProbability = list(
    valid = list(matrix(c(3, 1, 1, 5), 2, 2), c(4, 6), "duration", 0L, 2L),
    failing = list(matrix(1, 2, 3), c(1, 2), "cohort", 0L, 1L)),
  getTransitionProbabilityTNH = list(
    valid = list(matrix(c(-0.5, 0.25, 0.5, -0.25), 2, 2), 2L, 3L),
    failing = list(matrix(0, 2, 3), 2L, 2L)),
  getCategoriesLocal = list(
    valid = list(0L, dates, as.double(codes), starts, 730000L, 731000L),
    failing = list(0L, dates, as.double(codes), starts, 731000L, 730000L)),
  getRatingsSnapshotsLocal = list(
    valid = list(0L, dates, codes, starts, snapshots),
    failing = list(2L, dates, codes, starts, snapshots)),
  getidTotCntCohortRCPP = list(
    valid = list(3L, dates, codes, starts, snapshots, 8L),
    failing = list(3L, dates, c(2L, 9L, 4L), starts, snapshots, 8L)),
  getidTotCntDurationRCPP = list(
    valid = list(3L, dates, as.double(codes), starts, 8L, "duration", 730000L, 731000L),
    failing = list(3L, dates, c(2, 9, 4), starts, 8L, "duration", 730000L, 731000L)),
  getSampleTotals = list(
    valid = list(record$idTotCnt_totalsMat, record$idTotCnt_totalsVec, "cohort", 3L, 7L, 7L),
    failing = list(record$idTotCnt_totalsMat, record$idTotCnt_totalsVec, "cohort", 3L, 6L, 7L)),
  getExpandTransData = list(
    valid = list(c("a", "b"), c("Q1", "Q2"), c(18000, 18001), c("t", "u"), c("1", "2"),
                 c("2", "3"), c(2, 1), "", 0L, 3),
    failing = list(c("a", "b"), c("Q1", "Q2"), c(18000, 18001), c("t", "u"), c("1", "2"),
                   c("2", "3"), c(2, 2), "", 0L, 3))
)

resident_kb <- function() {
  line <- grep("^VmRSS:", readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line))
}
in_use <- function() {
  g <- gc()
  c(Ncells = g[1, 1], Vcells = g[2, 1], VmRSS_kB = resident_kb())
}

run <- function(symbol, callArgs, times, failing) {
  for (k in seq_len(times)) {
    r <- tryCatch(do.call(.Call, c(list(symbol), callArgs)), error = function(e) e)
    if (inherits(r, "error") != failing) stop("unexpected outcome: ", conditionMessage(r))
  }
}

# Armadillo echoes each failure to the console: 10,000 lines per entry.
sink(file(nullfile(), "w"), type = "message")
# Warm-up of every case first: the first calls fill caches (symbols, the
# allocator's arenas, BLAS and LAPACK workspaces) that later calls reuse.
for (name in names(cases))
  for (kind in c("valid", "failing"))
    run(entry(name), cases[[name]][[kind]], 1000L, kind == "failing")
rows <- list()
for (name in names(cases)) {
  for (kind in c("valid", "failing")) {
    symbol <- entry(name)
    before <- in_use()
    run(symbol, cases[[name]][[kind]], repeats, kind == "failing")
    # The allocator settles into its arenas over the first many calls of a
    # case, a few megabytes once; a leak goes on growing in a second batch.
    settled <- in_use()
    run(symbol, cases[[name]][[kind]], repeats, kind == "failing")
    after <- in_use()
    rows[[length(rows) + 1]] <- data.frame(
      entry = name, input = kind, calls = 2L * repeats,
      Ncells_before = before[["Ncells"]], Ncells_after = after[["Ncells"]],
      Vcells_before = before[["Vcells"]], Vcells_after = after[["Vcells"]],
      VmRSS_kB_settled = settled[["VmRSS_kB"]], VmRSS_kB_after = after[["VmRSS_kB"]])
  }
}
sink(type = "message")
report <- do.call(rbind, rows)
options(width = 200)
print(report, row.names = FALSE)

# A leak of one R object per call shows as at least `repeats` cells over the
# two batches. The resident size, taken over the second batch, moves by a few
# megabytes either way as the allocator takes and returns pages, so it only
# catches leaks of about a kilobyte per call and more.
grown <- with(report, Ncells_after - Ncells_before > 1000 | Vcells_after - Vcells_before > 10000 |
                        VmRSS_kB_after - VmRSS_kB_settled > 8192)
if (any(grown)) {
  cat("growth: memory grew for", paste(report$entry[grown], report$input[grown], collapse = ", "), "\n")
  quit(status = 1)
}
cat(sprintf("growth: flat over %d calls per entry and input\n", 2L * repeats))
