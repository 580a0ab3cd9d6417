# Before/after comparison of one entry between two installed builds of the
# package (two library directories), e.g. for a change in src/:
#   Rscript bench/ab.R duration 1e5 .lib-before .lib [pairs]
# The calls: cohort, duration (the counting entries), sample_cohort,
# sample_duration (the sample totals of their records), estimate_cohort,
# estimate_duration (estimate_transitions() on histories from
# bench/histories.R, timed against the floor of building the record).
# Two builds cannot share one R process, so each pair of runs starts one
# child per build, in alternating order; every child times the entry and its
# floor in interleaved rounds. Comparing the entry-to-floor ratios of the two
# builds cancels most of the drift of a busy machine.
args <- commandArgs(TRUE)
benchDir <- local({
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(file)) dirname(normalizePath(file)) else "bench"
})

child <- function(call, n, rounds) {
  suppressPackageStartupMessages({ library(Velmora); library(Matrix) })
  source(file.path(benchDir, "generate.R")); source(file.path(benchDir, "reference.R"))
  Rcpp::sourceCpp(file.path(benchDir, "floors.cpp"), cacheDir = file.path(benchDir, "results", "cpp-cache"))
  entry <- function(name) get(paste0("_Velmora_", name), envir = asNamespace("Velmora"))
  # The histories and their reference totals do not depend on the build:
  # made once per size and method under bench/results/, they are shared by
  # every child (at 10^6 obligors they take most of a child's time).
  cached <- function(name, make) {
    file <- file.path(benchDir, "results", sprintf("ab-%s-%d.rds", name, as.integer(n)))
    if (file.exists(file)) return(readRDS(file))
    value <- make()
    dir.create(dirname(file), showWarnings = FALSE, recursive = TRUE)
    saveRDS(value, file, compress = FALSE)
    value
  }
  h <- cached("histories", function() make_histories(n))
  N <- h$numObligors + 1L; R <- h$notRatedCode - 1L
  snapshots <- quarterly_snapshots(); window <- duration_window()
  method <- if (grepl("cohort", call)) "cohort" else "duration"
  flat <- cached(paste0(method, "-reference"), function() {
    if (method == "cohort") cohort_reference(h, snapshots) else duration_reference(h, window)
  })
  build <- function() floorBuildRecord(N, R, method, flat$vecPtr, flat$vecRows, flat$vecValues, flat$matPtr,
                                       flat$matColPtr, flat$matRows, flat$matValues)
  record <- build()
  if (startsWith(call, "estimate")) {
    source(file.path(benchDir, "histories.R"))
    histories <- book_histories(n, dir = file.path(benchDir, "results"))
  }
  run <- switch(call,
    cohort = function() .Call(entry("getidTotCntCohortRCPP"), N, h$dates, h$ratings, h$startPositions, snapshots, h$notRatedCode),
    duration = function() .Call(entry("getidTotCntDurationRCPP"), N, h$dates, h$durationRatings, h$startPositions,
                                h$notRatedCode, "", window[["start"]], window[["end"]]),
    sample_cohort = , sample_duration = function() .Call(entry("getSampleTotals"), record$idTotCnt_totalsMat,
                                                         record$idTotCnt_totalsVec, method, N, R, R),
    estimate_cohort = function() estimate_transitions(histories, "cohort", snapshots_per_year = 4),
    estimate_duration = function() estimate_transitions(histories, "duration"))
  floor <- if (startsWith(call, "sample")) function() floorReadSlots(record$idTotCnt_totalsMat, record$idTotCnt_totalsVec, N - 1L) else build
  times <- replicate(rounds, vapply(list(run, floor), function(f) {
    invisible(gc()); t0 <- bench::hires_time(); f(); bench::hires_time() - t0
  }, 0))
  cat(median(times[1, ]), median(times[2, ]), median(times[1, ] / times[2, ]), "\n")
}

if (identical(args[1], "--child")) {
  child(args[2], as.numeric(args[3]), as.integer(args[4]))
} else {
  call <- args[1]; n <- args[2]; libs <- args[3:4]
  pairs <- if (length(args) >= 5) as.integer(args[5]) else 4L
  rscript <- file.path(R.home("bin"), "Rscript")
  runs <- list()
  for (p in seq_len(pairs)) for (lib in if (p %% 2) libs else rev(libs)) {
    out <- system2(rscript, c(file.path(benchDir, "ab.R"), "--child", call, n, 7L), stdout = TRUE,
                   env = paste0("R_LIBS=", normalizePath(lib)))
    runs[[length(runs) + 1]] <- c(lib = lib, as.numeric(strsplit(trimws(tail(out, 1)), " +")[[1]]))
  }
  tab <- do.call(rbind, lapply(runs, function(r) data.frame(lib = r[[1]], time = as.numeric(r[[2]]),
                                                              floor = as.numeric(r[[3]]), ratio = as.numeric(r[[4]]))))
  for (lib in libs) {
    t <- tab[tab$lib == lib, ]
    cat(sprintf("%-14s %s at %s: median %s, floor %s, %.2f x floor\n", lib, call, n,
                format(bench::as_bench_time(median(t$time))), format(bench::as_bench_time(median(t$floor))),
                median(t$ratio)))
  }
  cat(sprintf("after / before (entry-to-floor ratios): %.2f\n",
              median(tab$ratio[tab$lib == libs[2]]) / median(tab$ratio[tab$lib == libs[1]])))
}
