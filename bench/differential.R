# Two installed builds of the package must give the very same results: every
# counting entry on the seeded book's entry columns (rows out of order,
# not-yet-rated and fractional codes), quarterly snapshot
# dates, the sample totals of both records, and estimate_transitions() on
# both methods, with per-obligor totals, withdrawn ratings, small and odd
# chunk sizes, two workers, and the streamed road. Each build runs in a
# child process; the parent compares the results with identical():
#   Rscript bench/differential.R LIB_BEFORE LIB_AFTER [OBLIGORS]
args <- commandArgs(TRUE)
benchDir <- local({
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(file)) dirname(normalizePath(file)) else "bench"
})

results <- function(obligors) {
  suppressPackageStartupMessages(library(Velmora))
  source(file.path(benchDir, "histories.R"))
  entry <- function(name) get(paste0("_Velmora_", name), envir = asNamespace("Velmora"))
  book <- Velmora::rating_histories(simulate_book(obligors), labels = bench_labels)
  h <- entry_columns(book)
  n <- h$numObligors + 1L
  k <- h$notRatedCode - 1L
  window <- duration_window()
  cohort <- function(snapshots) {
    .Call(entry("getidTotCntCohortRCPP"), n, h$dates, h$ratings, h$startPositions, snapshots,
          h$notRatedCode)
  }
  sums <- function(record, method) {
    .Call(entry("getSampleTotals"), record$idTotCnt_totalsMat, record$idTotCnt_totalsVec, method,
          n, k, k)
  }
  records <- list(
    cohort_quarterly = cohort(quarterly_snapshots()),
    duration = .Call(entry("getidTotCntDurationRCPP"), n, h$dates, h$durationRatings,
                     h$startPositions, h$notRatedCode, "", window[["start"]], window[["end"]])
  )
  out <- c(records, list(
    sample_cohort = sums(records$cohort_quarterly, "cohort"),
    sample_duration = sums(records$duration, "duration")
  ))
  actions <- simulate_book(obligors, seed = 3)
  actions$rating <- factor(as.character(actions$rating), levels = c(bench_labels, "WR"))
  actions$rating[stats::runif(nrow(actions)) < 0.03] <- "WR"
  withdrawn <- Velmora::rating_histories(actions, labels = bench_labels, withdrawn = "WR")
  estimate <- function(histories, ...) {
    fit <- Velmora::estimate_transitions(histories, ...)
    fit$call <- NULL
    fit
  }
  estimates <- list(
    duration = estimate(book),
    cohort = estimate(book, "cohort", snapshots_per_year = 4),
    duration_kept = estimate(book, keep_obligor_totals = TRUE, chunk_size = 7),
    cohort_kept = estimate(book, "cohort", keep_obligor_totals = TRUE, chunk_size = 1),
    duration_workers = estimate(book, workers = 2, chunk_size = 333),
    withdrawn_state = estimate(withdrawn, withdrawn_as = "state"),
    withdrawn_cohort = estimate(withdrawn, "cohort", withdrawn_as = "actuarial")
  )
  file <- tempfile(fileext = ".csv")
  streamed <- simulate_book(min(obligors, 3000), seed = 4)
  streamed$id <- sprintf("OB%07d", streamed$id)
  write.csv(streamed, file, row.names = FALSE)
  estimates$streamed <- Velmora::estimate_transitions_streamed(
    Velmora::rating_source_file(file), "cohort", labels = bench_labels, chunk_size = 50)
  unlink(file)
  names(estimates) <- paste0("estimate_", names(estimates))
  c(out, estimates)
}

if (identical(args[1], "--child")) {
  saveRDS(results(as.numeric(args[3])), args[2])
} else {
  libs <- args[1:2]
  obligors <- if (length(args) >= 3) args[3] else "20000"
  files <- vapply(libs, function(lib) {
    file <- tempfile(fileext = ".rds")
    status <- system2(file.path(R.home("bin"), "Rscript"),
                      c(file.path(benchDir, "differential.R"), "--child", file, obligors),
                      env = paste0("R_LIBS=", normalizePath(lib)))
    if (status != 0) stop("the child of ", lib, " failed")
    file
  }, "")
  before <- readRDS(files[1]); after <- readRDS(files[2])
  unlink(files)
  same <- vapply(names(before), function(name) identical(before[[name]], after[[name]]), NA)
  for (name in names(same)) cat(sprintf("%-26s %s\n", name, if (same[[name]]) "identical" else "DIFFERENT"))
  cat(sprintf("%d of %d results identical at %s obligors\n", sum(same), length(same), obligors))
  if (!all(same)) quit(status = 1)
}
