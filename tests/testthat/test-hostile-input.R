# The smallest inputs that once crashed, hung or leaked in an entry. Each
# must now end in a well-formed result or an ordinary R error.

# Runs expr under an elapsed-time limit; "stopped" when the limit ended it.
under_time_limit <- function(expr, seconds) {
  setTimeLimit(elapsed = seconds, transient = TRUE)
  on.exit(setTimeLimit(elapsed = Inf))
  tryCatch({
    force(expr)
    "finished"
  },
  interrupt = function(e) "stopped",
  error = function(e) {
    if (grepl("time limit", conditionMessage(e))) "stopped" else stop(e)
  })
}

# Each of these calls takes far longer than the half-second limit; once they
# ran for many seconds, or to the end, without an interrupt check.
test_that("long calls honour the elapsed-time limit", {
  records <- 150000L
  obligors <- 200000L
  long_calls <- list(
    # 2^31 products of 300 x 300 matrices.
    power = function() call_entry("getTransitionProbabilityTNH", matrix(0, 300, 300),
                                  46341L, 46341L),
    # One obligor with many records sampled at descending snapshot dates.
    snapshots = function() call_entry("getRatingsSnapshotsLocal", 0L,
                                      rev(seq_len(records)), rep(2L, records),
                                      c(1L, records + 1L), rev(seq_len(records))),
    # Many one-record obligors, each sampled at many descending snapshot
    # dates (ascending ones take a fast road that finishes in time).
    cohort = function() call_entry("getidTotCntCohortRCPP", obligors + 1L,
                                   rep(730000L, obligors), rep(2L, obligors),
                                   seq_len(obligors + 1L), 770000L - seq_len(20000L), 8L)
  )
  for (name in names(long_calls)) {
    elapsed <- system.time(
      outcome <- suppressMessages(under_time_limit(long_calls[[name]](), 0.5))
    )[["elapsed"]]
    expect_identical(outcome, "stopped", label = name)
    # Under valgrind the calls run many times slower, the limit holds all the same.
    if (!nzchar(Sys.getenv("VELMORA_UNDER_VALGRIND"))) expect_lt(elapsed, 10, label = name)
  }
})

# Runs calls that must fail under an R heap limit of `headroom_mb` above what
# is in use; returns the growth of the heap, in MB, once they have failed.
heap_growth_after_failures <- function(calls, headroom_mb) {
  vector_mb <- function() gc()[2, 2]
  old <- mem.maxVSize()
  on.exit(mem.maxVSize(old))
  gc(full = TRUE)
  before <- vector_mb()
  # R cannot set the limit below the heap it already holds.
  if (mem.maxVSize(before + headroom_mb) > before + 2 * headroom_mb) {
    skip("the R heap is already larger than the limit")
  }
  for (call in calls) {
    err <- tryCatch(suppressMessages(call()), error = identity)
    expect_s3_class(err, "error")
    expect_match(conditionMessage(err), "memory")
  }
  mem.maxVSize(old)
  vector_mb() - before
}

test_that("records and tables too large for memory fail and keep nothing alive", {
  # The first list or column of each result fits, the next does not. The
  # failed allocation used to jump over the call's C++ frames and leave the
  # first one preserved for the rest of the session.
  expansion <- function() call_entry("getExpandTransData", "a", "b", 1, "c", "d", "e", 1, "",
                                     0L, 2.5e7)
  expect_lt(heap_growth_after_failures(list(expansion), headroom_mb = 300), 20)
})

# Calls that must fail on an index or a size, with the message each gives
# where memory is plentiful. They once allocated in proportion to the bad
# size first (lists of 2^31 - 1 elements: the process grew to many
# gigabytes and was killed, or failed to allocate), so they run in a child
# process whose address space is limited to 2 GB.
test_that("calls bound to fail on a size fail before allocating for it", {
  skip_on_os("windows")
  skip_if(nzchar(Sys.getenv("VELMORA_UNDER_VALGRIND")), "the limit would bind valgrind")
  skip_if(nzchar(Sys.getenv("VELMORA_UNDER_SANITIZER")) || grepl("san", Sys.getenv("LD_PRELOAD")),
          "the sanitizer's shadow memory exceeds the limit")
  skip_if_not(nzchar(Sys.which("sh")))
  huge <- 2147483647L
  too_large_scale <- entry_error("getidTotCntCohortRCPP", 3L, c(10L, 20L), c(2L, 3L),
                                 c(1L, 2L, 3L), c(5L, 30L), 0L)
  cases <- list(
    "cohort counts, two start positions" = list(
      call = quote(getidTotCntCohortRCPP(huge, c(10L, 20L), c(2L, 3L), c(1L, 3L),
                                         c(5L, 30L), 8L)),
      message = "Mat::operator(): index out of bounds"),
    "duration counts, two start positions" = list(
      call = quote(getidTotCntDurationRCPP(huge, c(10L, 20L), c(2, 3), c(1L, 3L), 8L,
                                           "duration", 5L, 30L)),
      message = paste("obligor index 1 is out of range: startPositions has 2 entries,",
                      "which hold obligors 0 to 0.")),
    "cohort counts, more obligors than rows" = list(
      call = quote(getidTotCntCohortRCPP(huge, c(10L, 20L), c(2L, 3L), 1:5, c(5L, 30L), 8L)),
      message = "Col::subvec(): indices out of bounds or incorrectly used"),
    "duration counts, more obligors than rows" = list(
      call = quote(getidTotCntDurationRCPP(huge, c(10L, 20L), c(2, 3), 1:5, 8L, "duration",
                                           5L, 30L)),
      message = "Col::subvec(): indices out of bounds or incorrectly used"),
    "cohort counts, scale the sparse type refuses" = list(
      call = quote(getidTotCntCohortRCPP(huge, c(10L, 20L), c(2L, 3L), c(1L, 2L, 3L),
                                         c(5L, 30L), 0L)),
      message = conditionMessage(too_large_scale)),
    "expansion, a count past the first column" = list(
      call = quote(getExpandTransData("a", c("b", "b"), c(1, 2), c("c", "c"), c("d", "d"),
                                      c("e", "e"), c(1, 1), "", 0L, 2147483647)),
      message = "Index out of bounds: [index=1; extent=1]."),
    "expansion, counts beyond the rows" = list(
      call = quote(getExpandTransData(c("a", "a"), c("b", "b"), c(1, 2), c("c", "c"),
                                      c("d", "d"), c("e", "e"), c(2e9, 2e9), "", 0L,
                                      2147483647)),
      message = "Index out of bounds: [index=2147483647; extent=2147483647]."),
    "sample totals, lists shorter than numElements" = list(
      call = quote(getSampleTotals(list(), list(), "cohort", huge, 7L, 7L)),
      message = paste("totalsVecList has 0 elements, but numElements 2147483647 sums its",
                      "first 2147483646."))
  )
  calls <- vapply(cases, function(case) paste(deparse(case$call, width.cutoff = 500L),
                                              collapse = " "), "")
  script <- c(
    "suppressPackageStartupMessages(library(Velmora))",
    "huge <- 2147483647L",
    "ns <- asNamespace('Velmora')",
    sprintf("cat(tryCatch({ with(ns, %s); 'no error' }, error = conditionMessage), '\n', sep = '')",
            calls)
  )
  file <- tempfile(fileext = ".R")
  on.exit(unlink(file))
  writeLines(script, file)
  rscript <- file.path(R.home("bin"), "Rscript")
  command <- sprintf(paste("ulimit -v 2000000 && R_LIBS=%s OPENBLAS_NUM_THREADS=1",
                           "OMP_NUM_THREADS=1 exec %s --vanilla %s 2>/dev/null"),
                     shQuote(paste(.libPaths(), collapse = .Platform$path.sep)),
                     shQuote(rscript), shQuote(file))
  output <- suppressWarnings(system2("sh", c("-c", shQuote(command)), stdout = TRUE))
  expect_null(attr(output, "status"))
  expect_identical(stats::setNames(output, names(cases)),
                   vapply(cases, `[[`, "", "message"))
})

test_that("a sparse matrix with contradictory slots given as a list fails cleanly", {
  # Made into a list by as.list, whose Matrix methods read such an object out
  # of bounds and brought R down.
  m <- Matrix::sparseMatrix(i = c(1L, 3L, 2L), j = c(1L, 1L, 3L), x = c(1, 2, 3), dims = c(3L, 3L))
  short_p <- m
  methods::slot(short_p, "p", check = FALSE) <- c(0L, 2L)
  err <- entry_error("getSampleTotals", short_p, list(), "cohort", 0L, 3L, 3L)
  expect_match(conditionMessage(err), "invalid class .dgCMatrix. object")
  # A valid object still converts as before: as.list of it.
  expect_identical(call_entry("getSampleTotals", m, list(), "cohort", 0L, 3L, 3L)$method, "cohort")
})

test_that("every entry gives the same result when the collector runs at each allocation", {
  # An R object left unprotected while the routine allocates is collected
  # here and shows as a different result or a crash. The data frame of the
  # expansion is made by R code, which takes half a minute this way; under
  # valgrind it would take hours.
  skip_on_cran()
  skip_if(nzchar(Sys.getenv("VELMORA_UNDER_VALGRIND")), "slow under valgrind")
  dates <- c(730300L, 730700L, 730400L)
  codes <- c(2L, 3L, 4L)
  starts <- c(1L, 3L, 4L)
  snaps <- c(730200L, 730500L, 730800L)
  record <- call_entry("getidTotCntCohortRCPP", 3L, dates, codes, starts, snaps, 8L)
  calls <- list(
    getTransitionProbability = list(matrix(c(3, 1, 1, 5), 2, 2), c(4, 6), "duration", 0L, 2L),
    getTransitionProbabilityTNH = list(matrix(c(-0.5, 0.25, 0.5, -0.25), 2, 2), 2L, 3L),
    getCategoriesLocal = list(0L, dates, as.double(codes), starts, 730000L, 731000L),
    getRatingsSnapshotsLocal = list(0L, dates, codes, starts, snaps),
    getidTotCntCohortRCPP = list(3L, dates, codes, starts, snaps, 8L),
    getidTotCntDurationRCPP = list(3L, dates, as.double(codes), starts, 8L, "duration",
                                   730000L, 731000L),
    getSampleTotals = list(record$idTotCnt_totalsMat, record$idTotCnt_totalsVec, "cohort",
                           3L, 7L, 7L),
    getExpandTransData = list(c("a", "b"), c("Q1", "Q2"), c(18000, 18001), c("t", "u"),
                              c("1", "2"), c("2", "3"), c(2, 1), "", 0L, 3)
  )
  for (name in names(calls)) {
    normal <- do.call(call_entry, c(list(name), calls[[name]]))
    gctorture(TRUE)
    tortured <- tryCatch(do.call(call_entry, c(list(name), calls[[name]])),
                         finally = gctorture(FALSE))
    expect_identical(tortured, normal, label = name)
  }
})

test_that("sample totals too wide for memory fail without keeping their buffers", {
  skip_if_not(file.exists("/proc/self/status"))
  # valgrind's allocator keeps freed blocks and its own books resident.
  skip_if(nzchar(Sys.getenv("VELMORA_UNDER_VALGRIND")), "resident size is valgrind's")
  resident_mb <- function() {
    line <- grep("^VmRSS:", readLines("/proc/self/status"), value = TRUE)
    as.numeric(gsub("[^0-9]", "", line)) / 1024
  }
  # 5e7 columns: the column pointers are built in a 200 MB buffer before R
  # is asked for their vector, which the heap limit refuses. R's error used
  # to jump over the buffer's owner and leak it.
  wide <- function() call_entry("getSampleTotals", list(), list(), "cohort", 0L, 1L, 50000000L)
  gc()
  before <- resident_mb()
  expect_lt(heap_growth_after_failures(list(wide, wide, wide), headroom_mb = 100), 20)
  gc()
  expect_lt(resident_mb() - before, 100)
})

# Last in this file: its large histories raise the heap that the limits
# above are set from.
test_that("a record too large for memory fails and keeps nothing alive", {
  # The histories hold every obligor that the record is sized for, so that
  # the call could succeed; with fewer, it fails before allocating the record.
  # Each list of 2e7 entries takes 160 MB.
  obligors <- 20000000L
  column <- rep(2L, obligors)  # as days and as rating codes
  starts <- seq_len(obligors + 1L)
  starts[1L] <- 1L  # a plain vector, not a sequence expanded during the call
  record <- function() call_entry("getidTotCntCohortRCPP", obligors + 1L, column, column,
                                  starts, c(5L, 30L), 8L)
  expect_lt(heap_growth_after_failures(list(record), headroom_mb = 300), 20)
})

test_that("sample totals of more than 2^32 cells add every entry into its own cell", {
  # A 70000 x 70000 sum numbered its cells in 32 bits, so an entry past the
  # 2^32nd cell wrapped around into another row and column.
  n <- 70000L
  element <- Matrix::sparseMatrix(i = c(1L, n), j = c(2L, n - 1L), x = c(1, 2), dims = c(n, n))
  column <- Matrix::sparseMatrix(i = n, j = 1L, x = 3, dims = c(n, 1L))
  sums <- call_entry("getSampleTotals", list(element, element), list(column, column), "cohort",
                     3L, n, n)
  expect_identical(sums$totalsMat@i, c(0L, n - 1L))
  expect_identical(diff(sums$totalsMat@p)[c(2L, n - 1L)], c(1L, 1L))
  expect_identical(sums$totalsMat@x, c(2, 4))
  expect_identical(sums$totalsVec@i, n - 1L)
  expect_identical(sums$totalsVec@x, 6)
})
