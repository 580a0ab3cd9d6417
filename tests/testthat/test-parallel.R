parallel_histories <- rating_histories(random_actions(obligors = 60, seed = 3))

# Every obligor from the `from`-th on is rated with the not-rated code at its
# second record, which the counting engine refuses. With chunks of 7 and two
# workers, obligors 1 to 35 are counted by the caller and 36 to 60 by a
# forked worker.
broken_histories <- function(from = 20) {
  h <- parallel_histories
  obligors <- from:length(h$ids)
  second <- h$startPositions[obligors] + 1L
  second <- second[second < h$startPositions[obligors + 1L]]
  h$ratings[second] <- h$not_rated
  h
}

expect_same_estimate <- function(workers, serial, method, ...) {
  parallel <- estimate_transitions(parallel_histories, method, chunk_size = 7,
                                   keep_obligor_totals = TRUE, workers = workers, ...)
  expect_identical(parallel, serial)
}

serial_estimates <- list(
  duration = estimate_transitions(parallel_histories, "duration", chunk_size = 7,
                                  keep_obligor_totals = TRUE),
  cohort = estimate_transitions(parallel_histories, "cohort", chunk_size = 7,
                                snapshots_per_year = 4, keep_obligor_totals = TRUE)
)

test_that("forked workers give the one-process estimate, per-obligor totals included", {
  skip_on_os("windows")
  expect_same_estimate(2, serial_estimates$duration, "duration")
  expect_same_estimate(2, serial_estimates$cohort, "cohort", snapshots_per_year = 4)
  fewer_chunks_than_workers <- estimate_transitions(parallel_histories, chunk_size = 1000,
                                                    workers = 2)
  expect_identical(fewer_chunks_than_workers$totals,
                   estimate_transitions(parallel_histories)$totals)
})

test_that("a cluster passed in gives the one-process estimate", {
  skip_on_cran()
  cluster <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cluster))
  expect_same_estimate(cluster, serial_estimates$duration, "duration")
  expect_same_estimate(cluster, serial_estimates$cohort, "cohort", snapshots_per_year = 4)

  broken <- broken_histories()
  serial_error <- tryCatch(estimate_transitions(broken, chunk_size = 7), error = identity)
  expect_error(estimate_transitions(broken, chunk_size = 7, workers = cluster),
               conditionMessage(serial_error), fixed = TRUE)
})

# Processes whose parent is this one, zombies included (Linux only).
child_processes <- function() {
  stats <- list.files("/proc", pattern = "^[0-9]+$", full.names = TRUE)
  parents <- vapply(file.path(stats, "stat"), function(file) {
    # a process may end between the listing and the reading
    line <- tryCatch(readLines(file, warn = FALSE), condition = function(e) "")
    fields <- strsplit(sub("^.*\\) ", "", line), " ")[[1]]
    if (length(fields) >= 2L) as.integer(fields[2L]) else NA_integer_
  }, 1L)
  sum(parents == Sys.getpid(), na.rm = TRUE)
}

test_that("a failure in a forked worker or in the caller's share reaches the caller", {
  skip_on_os("windows")
  before <- if (dir.exists("/proc/self")) child_processes()
  for (from in c(20, 50)) {  # in the caller's share, in a worker's
    broken <- broken_histories(from)
    for (method in c("duration", "cohort")) {
      serial_error <- tryCatch(estimate_transitions(broken, method, chunk_size = 7),
                               error = identity)
      expect_match(conditionMessage(serial_error), "out of bounds")
      parallel_error <- tryCatch(estimate_transitions(broken, method, chunk_size = 7,
                                                      workers = 2),
                                 error = identity)
      expect_identical(conditionMessage(parallel_error), conditionMessage(serial_error))
      expect_null(conditionCall(parallel_error))
    }
  }
  if (!is.null(before)) expect_identical(child_processes(), before)
})

test_that("the number of workers is checked", {
  for (workers in list(0, 1.5, NA_real_, Inf, "2", c(1, 2), TRUE)) {
    expect_error(estimate_transitions(parallel_histories, workers = workers),
                 "`workers` must be a whole number of processes, at least 1, or a cluster")
  }
  expect_identical(estimate_transitions(parallel_histories, workers = 1L)$totals,
                   estimate_transitions(parallel_histories)$totals)
})
