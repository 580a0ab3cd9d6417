# The benchmark suite: `make bench` or, from the package root with the package
# installed in .lib, `R_LIBS=.lib Rscript bench/run.R 1e3 1e4 1e5 1e6`.
#
# For every scale (number of obligors) it generates seeded rating histories,
# checks every result against the independent references, then times the
# entries, their floors and the peers side by side: the calls of one table
# run in interleaved rounds (a minor garbage collection before each call),
# and each ratio is the median of the ratios within a round, so that drift
# on a busy machine cancels out. Memory allocated is bench::mark's figure;
# peak memory is measured in a fresh R process per call.

suppressPackageStartupMessages({
  library(Velmora); library(Matrix); library(bench)
})
benchDir <- local({
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(file)) dirname(normalizePath(file)) else "bench"
})
source(file.path(benchDir, "histories.R"))
source(file.path(benchDir, "reference.R"))
source(file.path(benchDir, "report.R"))
message("compiling the floors ...")
Rcpp::sourceCpp(file.path(benchDir, "floors.cpp"))

scales <- as.numeric(commandArgs(TRUE))
if (!length(scales)) scales <- c(1e3, 1e4, 1e5, 1e6)

# Rounds per scale for the package's calls and the floors; the peers are
# slow at the largest scales and get fewer.
rounds_for <- function(n) if (n <= 1e3) 31L else if (n <= 1e4) 15L else if (n <= 1e5) 7L else 5L
peer_rounds_for <- function(n) if (n <= 1e4) 5L else if (n <= 1e5) 3L else 1L

started <- Sys.time()
note <- function(...) message(sprintf("[%5.0fs] ", as.numeric(Sys.time() - started, units = "secs")), ...)

entry <- function(name) get(paste0("_Velmora_", name), envir = asNamespace("Velmora"))
has_entry <- function(name) exists(paste0("_Velmora_", name), envir = asNamespace("Velmora"))

# ---------------------------------------------------------------------------
# The package's calls

cohort_call <- function(h, snapshots, numElements = h$numObligors + 1L)
  .Call(entry("getidTotCntCohortRCPP"), numElements, h$dates, h$ratings, h$startPositions,
        snapshots, h$notRatedCode)
duration_call <- function(h, window, numElements = h$numObligors + 1L)
  .Call(entry("getidTotCntDurationRCPP"), numElements, h$dates, h$durationRatings,
        h$startPositions, h$notRatedCode, "", window[["start"]], window[["end"]])
sample_call <- function(h, record, method)
  .Call(entry("getSampleTotals"), record$idTotCnt_totalsMat, record$idTotCnt_totalsVec, method,
        h$numObligors + 1L, h$notRatedCode - 1L, h$notRatedCode - 1L)
transition_call <- function(totals, method)
  .Call(entry("getTransitionProbability"), as.matrix(totals$totalsMat),
        as.vector(totals$totalsVec), method, 0L, 1L)

cohort_road <- function(h, snapshots) {
  record <- cohort_call(h, snapshots)
  transition_call(sample_call(h, record, "cohort"), "cohort")
}
duration_road <- function(h, window) {
  record <- duration_call(h, window)
  transition_call(sample_call(h, record, "duration"), "duration")
}

floor_record <- function(h, flat, method)
  floorBuildRecord(h$numObligors + 1L, h$notRatedCode - 1L, method, flat$vecPtr, flat$vecRows,
                   flat$vecValues, flat$matPtr, flat$matColPtr, flat$matRows, flat$matValues)
floor_slots <- function(h, record)
  floorReadSlots(record$idTotCnt_totalsMat, record$idTotCnt_totalsVec, h$numObligors)

# The first `count` obligors alone, in columns of their own.
head_obligors <- function(h, count) {
  rows <- seq_len(h$startPositions[count + 1L] - 1L)
  list(numObligors = count, dates = h$dates[rows], ratings = h$ratings[rows],
       durationRatings = h$durationRatings[rows],
       startPositions = h$startPositions[seq_len(count + 1L)], notRatedCode = h$notRatedCode)
}

# ---------------------------------------------------------------------------
# Checks: every result against the references, at every scale

check <- function(ok, what) {
  if (!isTRUE(ok)) stop("benchmark check failed: ", what, call. = FALSE)
  invisible(TRUE)
}

check_record <- function(h, record, flat, method, what) {
  numRatings <- h$notRatedCode - 1L
  check(identical(flattenRecord(record, numRatings), flat), paste(what, "totals differ from the reference"))
  check(identical(record, floor_record(h, flat, method)),
        paste(what, "record differs from the same totals built directly"))
}

transition_reference <- function(totals, method) {
  quotient <- totals$totalsMat / totals$totalsVec
  if (method == "cohort") {
    quotient[is.nan(quotient)] <- 0
    return(quotient)
  }
  a <- totals$totalsMat
  diag(a) <- 0
  offDiagonal <- Reduce(`+`, lapply(seq_len(ncol(a)), function(j) a[, j]))
  diag(a) <- -offDiagonal
  generator <- a / totals$totalsVec
  generator[is.nan(generator)] <- 0
  generator
}

check_sample <- function(totals, expected, what) {
  check(is(totals$totalsVec, "dgCMatrix") && is(totals$totalsMat, "dgCMatrix"), paste(what, "classes"))
  check(identical(as.vector(totals$totalsVec), expected$totalsVec), paste(what, "totalsVec"))
  check(identical(unname(as.matrix(totals$totalsMat)), expected$totalsMat), paste(what, "totalsMat"))
}

# ---------------------------------------------------------------------------
# Timing: interleaved rounds

# The last result of each call named in `keep` comes back as attribute "kept".
time_rounds <- function(calls, rounds, keep = character()) {
  rounds <- rep_len(rounds, length(calls))
  times <- matrix(NA_real_, max(rounds), length(calls), dimnames = list(NULL, names(calls)))
  kept <- list()
  for (r in seq_len(max(rounds))) {
    for (k in which(rounds >= r)) {
      # The garbage of the call before is young: a minor collection clears it
      # without marking the records the calls read (a full one takes seconds).
      invisible(gc(full = FALSE))
      start <- bench::hires_time()
      value <- calls[[k]]()
      times[r, k] <- bench::hires_time() - start
      if (names(calls)[k] %in% keep) kept[[names(calls)[k]]] <- value
      rm(value)
    }
  }
  attr(times, "kept") <- kept
  times
}

# Median over rounds of a ratio formed within each round.
paired <- function(times, f) median(apply(times, 1, function(t) f(as.list(t))), na.rm = TRUE)

allocated <- function(call) {
  as.numeric(bench::mark(call(), iterations = 1, check = FALSE, memory = TRUE,
                         filter_gc = FALSE)$mem_alloc)
}

peak_memory <- function(inputsFile, call) {
  out <- system2(file.path(R.home("bin"), "Rscript"), c(file.path(benchDir, "peak.R"), inputsFile, call),
                 stdout = TRUE)
  v <- as.numeric(strsplit(trimws(tail(out, 1)), " +")[[1]])
  c(rss = v[2] - v[1], heap = v[4] - v[3])
}

# ---------------------------------------------------------------------------

run_scale <- function(n) {
  note(sprintf("scale %s: generating and checking ...", format(n, scientific = TRUE)))
  book <- book_histories(n)
  h <- entry_columns(book)
  sorted <- entry_columns(book, shuffle = FALSE)  # the peers read records in date order
  rm(book)
  quarterly <- quarterly_snapshots()
  daily <- daily_snapshots()
  window <- duration_window()
  numRatings <- h$notRatedCode - 1L
  rounds <- rounds_for(n)
  peerRounds <- peer_rounds_for(n)
  out <- list(n = n, records = length(h$dates), rounds = rounds, peerRounds = peerRounds)

  note("  references ...")
  cohortFlat <- cohort_reference(h, quarterly)
  durationFlat <- duration_reference(h, window)
  cohortTotals <- sample_totals_reference(cohortFlat, numRatings)
  durationTotals <- sample_totals_reference(durationFlat, numRatings)

  # Peers: the same sample totals, every one of them.
  check(identical(dt_cohort(sorted, quarterly)$matrix, cohortTotals$totalsMat), "data.table peer")
  check(identical(msm_cohort(sorted, quarterly)$matrix, cohortTotals$totalsMat), "msm peer")
  check(all(rowSums(cohortTotals$totalsMat) == cohortTotals$totalsVec), "cohort row sums")
  baseR <- base_duration(sorted, window[["start"]], window[["end"]])
  sortedDuration <- sample_totals_reference(duration_reference(sorted, window), numRatings)
  check(isTRUE(all.equal(baseR$vector, sortedDuration$totalsVec, tolerance = 1e-12)) &&
          identical(baseR$matrix, sortedDuration$totalsMat), "base-R duration peer")

  note("  checking the entries ...")
  haveCohort <- has_entry("getidTotCntCohortRCPP")
  haveDuration <- has_entry("getidTotCntDurationRCPP")
  haveSample <- has_entry("getSampleTotals")
  calls <- list(
    floorA_cohort = function() floorReadColumns(h$dates, h$ratings, h$startPositions),
    floorB_cohort = function() floor_record(h, cohortFlat, "cohort"),
    floorA_duration = function() floorReadColumns(h$dates, h$durationRatings, h$startPositions),
    floorB_duration = function() floor_record(h, durationFlat, "duration"),
    peer_data.table = function() dt_cohort(sorted, quarterly),
    peer_msm = function() msm_cohort(sorted, quarterly),
    peer_markovchain = function() markovchain_cohort(sorted, quarterly),
    # The per-obligor totals in base R, what the duration entry computes.
    peer_baseR_duration = function() duration_reference(h, window)
  )
  cohortRecord <- floor_record(h, cohortFlat, "cohort")
  durationRecord <- floor_record(h, durationFlat, "duration")

  if (haveCohort) {
    record <- cohort_call(h, quarterly)
    check_record(h, record, cohortFlat, "cohort", "cohort")
    rm(record)
    check_record(h, cohort_call(h, daily), cohort_reference(h, daily), "cohort", "cohort (daily snapshots)")
    calls$cohort <- function() cohort_call(h, quarterly)
    calls$cohort_daily <- function() cohort_call(h, daily)
    small <- head_obligors(h, min(1000L, h$numObligors))
    calls$cohort_head_full <- function() cohort_call(h, quarterly, small$numObligors + 1L)
    calls$cohort_head_own <- function() cohort_call(small, quarterly)
  }
  if (haveDuration) {
    record <- duration_call(h, window)
    check_record(h, record, durationFlat, "duration", "duration")
    rm(record)
    calls$duration <- function() duration_call(h, window)
    small <- head_obligors(h, min(1000L, h$numObligors))
    calls$duration_head_full <- function() duration_call(h, window, small$numObligors + 1L)
    calls$duration_head_own <- function() duration_call(small, window)
  }
  calls$floorC_cohort <- function() floor_slots(h, cohortRecord)
  calls$floorC_duration <- function() floor_slots(h, durationRecord)
  if (haveSample) {
    check_sample(sample_call(h, cohortRecord, "cohort"), cohortTotals, "cohort sample totals")
    check_sample(sample_call(h, durationRecord, "duration"), durationTotals, "duration sample totals")
    calls$sample_cohort <- function() sample_call(h, cohortRecord, "cohort")
    calls$sample_duration <- function() sample_call(h, durationRecord, "duration")
  }
  if (haveCohort && haveSample) {
    road <- cohort_road(h, quarterly)
    check(identical(road$transMat, transition_reference(cohortTotals, "cohort")), "cohort road")
    calls$road_cohort <- function() cohort_road(h, quarterly)
  }
  if (haveDuration && haveSample) {
    road <- duration_road(h, window)
    check(identical(road$genMat, transition_reference(durationTotals, "duration")), "duration road")
    calls$road_duration <- function() duration_road(h, window)
  }
  note("  all results agree with the references")

  isPeer <- grepl("^peer_", names(calls))
  callRounds <- ifelse(isPeer, peerRounds, rounds)
  note(sprintf("  timing %d calls (%d rounds, peers %d) ...", length(calls), rounds, peerRounds))
  out$times <- time_rounds(calls, callRounds, keep = c("peer_data.table", "peer_msm", "peer_markovchain"))
  for (peer in c("peer_data.table", "peer_msm", "peer_markovchain"))
    check(identical(attr(out$times, "kept")[[peer]]$matrix, cohortTotals$totalsMat), paste(peer, "(timed run)"))
  attr(out$times, "kept") <- NULL

  note("  memory allocated ...")
  skipAlloc <- n >= 1e6 & isPeer
  out$allocated <- vapply(seq_along(calls), function(k) if (skipAlloc[k]) NA_real_ else allocated(calls[[k]]),
                          numeric(1))
  names(out$allocated) <- names(calls)
  inputsFile <- tempfile(fileext = ".rds")
  saveRDS(list(h = h, snapshots = quarterly, window = window), inputsFile, compress = FALSE)
  inputBytes <- c(cohort = sum(sapply(list(h$dates, h$ratings, h$startPositions, quarterly), object.size)),
                  duration = sum(sapply(list(h$dates, h$durationRatings, h$startPositions), object.size)))
  out$sizes <- list(
    cohort = c(input = inputBytes[["cohort"]], result = objectBytes(cohortRecord)),
    duration = c(input = inputBytes[["duration"]], result = objectBytes(durationRecord)),
    sampleCohort = c(input = objectBytes(cohortRecord[1:2]), result = objectBytes(sample_call_safe(h, cohortRecord, "cohort", haveSample))),
    sampleDuration = c(input = objectBytes(durationRecord[1:2]), result = objectBytes(sample_call_safe(h, durationRecord, "duration", haveSample))))
  note("  peak memory ...")
  probes <- c(cohort = haveCohort, duration = haveDuration, sampleCohort = haveCohort && haveSample,
              sampleDuration = haveDuration && haveSample)
  out$peak <- lapply(names(probes)[probes], function(p) peak_memory(inputsFile, p))
  names(out$peak) <- names(probes)[probes]
  unlink(inputsFile)
  out
}

sample_call_safe <- function(h, record, method, available)
  if (available) sample_call(h, record, method) else NULL

results <- lapply(scales, function(n) {
  r <- run_scale(n)
  print_scale(r)
  r
})
print_summary(results)
dir.create(file.path(benchDir, "results"), showWarnings = FALSE)
saveRDS(results, file.path(benchDir, "results", format(Sys.time(), "run-%Y%m%d-%H%M%S.rds")))
