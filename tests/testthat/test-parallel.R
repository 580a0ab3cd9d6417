parallel_histories <- rating_histories(random_actions(obligors = 60, seed = 3))

# With chunks of 7 and two workers, obligors 1 to 35 are counted by the
# caller and 36 to 60 by a forked worker, so broken_histories() from the
# 20th or the 50th obligor on fails in the caller's share or a worker's.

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

  broken <- broken_histories(parallel_histories)
  serial_error <- tryCatch(count_past_checks(broken, "duration", 1L), error = identity)
  expect_match(conditionMessage(serial_error), "rating codes outside 1 to")
  expect_error(count_past_checks(broken, "duration", cluster), conditionMessage(serial_error),
               fixed = TRUE)
})

test_that("forked workers signal no progress of their own and the caller's reaches its end", {
  skip_on_os("windows")
  for (workers in c(2, 3)) {
    signals <- progress_signals(estimate_transitions(parallel_histories, chunk_size = 7,
                                                     workers = workers))
    # the caller's share: the first of 9 chunks split as evenly as they come
    expect_progress_of_caller(signals, lengths(Velmora:::split_into(1:9, workers))[1L])
  }
})

test_that("a cluster passed in reports each round of blocks, up to every chunk", {
  skip_on_cran()
  cluster <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cluster))
  signals <- progress_signals(estimate_transitions(parallel_histories, chunk_size = 7,
                                                   workers = cluster))
  expect_progress_of_caller(signals, 9)
  # blocks of two chunks, two blocks a round: rounds of 4, 4 and 1 chunks
  h <- parallel_histories
  bounds <- Velmora:::chunk_bounds(length(h$ids), 7)
  counting <- Velmora:::duration_counting(list(start = as.Date("2000-01-01"),
                                               end = as.Date("2009-12-31")), h$not_rated)
  signals <- progress_signals(counted <- Velmora:::count_on_cluster(
    cluster, h, bounds, counting, keep = FALSE, obligors_per_message = 14))
  expect_progress_of_caller(signals, 9)
  expect_identical(signals$amount[signals$type == "update"], c(4, 4, 1))
  serial <- Velmora:::count_chunks(h, bounds, seq_len(9), counting, FALSE)
  expect_identical(Velmora:::add_chunks(counted, h, "duration", FALSE),
                   Velmora:::add_chunks(list(serial), h, "duration", FALSE))
})

# The processes whose parent is `parent`, zombies included (Linux only).
processes_of <- function(parent) {
  stats <- list.files("/proc", pattern = "^[0-9]+$", full.names = TRUE)
  parents <- vapply(file.path(stats, "stat"), function(file) {
    # a process may end between the listing and the reading
    line <- c(Velmora:::read_lines_if_any(file), "")[1L]
    fields <- strsplit(sub("^.*\\) ", "", line), " ")[[1]]
    if (length(fields) >= 2L) as.integer(fields[2L]) else NA_integer_
  }, 1L)
  as.integer(basename(stats)[which(parents == parent)])
}

child_processes <- function() length(processes_of(Sys.getpid()))

# Whether process `pid` still runs: neither gone nor a zombie.
running <- function(pid) {
  line <- c(Velmora:::read_lines_if_any(file.path("/proc", pid, "stat")), "")[1L]
  fields <- strsplit(sub("^.*\\) ", "", line), " ")[[1]]
  length(fields) >= 1L && !fields[1L] %in% c("Z", "X")
}

wait_until <- function(condition, seconds, step = 0.1) {
  deadline <- Sys.time() + seconds
  while (!condition()) {
    if (Sys.time() > deadline) return(FALSE)
    Sys.sleep(step)
  }
  TRUE
}

# Starts a child R process that estimates with `workers` forked workers and
# returns its process id, its workers', their children's and the file that
# receives the message of the estimate's failure. With `caller_waits`, the
# caller stops for a minute once it has counted its own share, on a few
# thousand obligors that each worker counts in milliseconds, so that the
# workers have finished and wait for it; otherwise it counts 400,000
# obligors, keeping the per-obligor totals of chunks of one obligor (about
# 20 seconds of work for each share).
start_parallel_estimate <- function(obligors, workers = 2, caller_waits = FALSE) {
  script <- tempfile(fileext = ".R")
  marker <- tempfile()
  writeLines(c(
    "args <- commandArgs(trailingOnly = TRUE)",
    "suppressPackageStartupMessages(library(Velmora))",
    "n <- as.integer(args[1L])",
    "set.seed(1)",
    "actions <- data.frame(id = rep(sprintf('X%06d', seq_len(n)), each = 4L),",
    "  date = as.Date('2000-01-01') + rep(c(0L, 700L, 1400L, 2100L), n) +",
    "    sample.int(600L, 4L * n, TRUE),",
    "  rating = factor(sample(c('A', 'B', 'C', 'D'), 4L * n, TRUE)))",
    "h <- rating_histories(actions)",
    "workers <- as.integer(args[3L])",
    "pause <- function(p) {",
    "  writeLines('counted', paste0(args[2L], '.caller'))",
    "  Sys.sleep(60)",
    "}",
    "options(progressr.enable = TRUE)",
    "writeLines(as.character(Sys.getpid()), args[2L])",
    "message <- tryCatch({",
    "  if (args[4L] == 'waits') {",
    "    withCallingHandlers(estimate_transitions(h, workers = workers), progression = pause)",
    "  } else {",
    "    estimate_transitions(h, workers = workers, chunk_size = 1, keep_obligor_totals = TRUE)",
    "  }",
    "  'finished'}, error = conditionMessage)",
    "writeLines(message, paste0(args[2L], '.message'))"
  ), script)
  libraries <- paste(.libPaths(), collapse = .Platform$path.sep)
  system2(file.path(R.home("bin"), "Rscript"),
          c("--vanilla", shQuote(script), obligors, shQuote(marker), workers,
            if (caller_waits) "waits" else "counts"),
          env = paste0("R_LIBS=", shQuote(libraries)), wait = FALSE,
          stdout = FALSE, stderr = FALSE)
  expect_true(wait_until(function() length(readLines_or_empty(marker)) == 1L, 120))
  pid <- as.integer(readLines(marker))
  expect_true(wait_until(function() length(processes_of(pid)) == workers - 1L, 60))
  pids <- processes_of(pid)
  # a worker may have processes of its own, which must end with it
  wait_until(function() all(lengths(lapply(pids, processes_of)) > 0L), 0.5)
  if (caller_waits) {
    expect_true(wait_until(function() file.exists(paste0(marker, ".caller")), 60))
    expect_true(wait_until(function() all(vapply(pids, idle, TRUE)), 10),
                label = "the workers have counted their shares")
  }
  list(pid = pid, workers = pids, children = unlist(lapply(pids, processes_of)),
       message = paste0(marker, ".message"))
}

# Whether process `pid` sleeps and has used no processor time for a while.
idle <- function(pid, seconds = 0.5) {
  times <- function() {
    line <- c(Velmora:::read_lines_if_any(file.path("/proc", pid, "stat")), "")[1L]
    fields <- strsplit(sub("^.*\\) ", "", line), " ")[[1]]
    if (length(fields) < 13L) return(NA)
    c(state = fields[1L], cpu = sum(as.numeric(fields[12:13])))
  }
  before <- times()
  Sys.sleep(seconds)
  after <- times()
  identical(before, after) && identical(unname(after[1L]), "S")
}

readLines_or_empty <- function(file) {
  Velmora:::read_lines_if_any(file)
}

# A test run under nohup ignores SIGHUP, and so does the caller it starts.
sighup_ignored <- function() {
  status <- Velmora:::read_lines_if_any("/proc/self/status")
  ignored <- sub("^SigIgn:\\s*", "", grep("^SigIgn:", status, value = TRUE))
  length(ignored) == 1L && strtoi(substring(ignored, nchar(ignored)), 16L) %% 2L == 1L
}

kill_signals <- function() {
  signals <- c(SIGTERM = tools::SIGTERM, SIGKILL = tools::SIGKILL, SIGHUP = tools::SIGHUP)
  if (sighup_ignored()) signals[names(signals) != "SIGHUP"] else signals
}

expect_all_gone <- function(run, signal, seconds = 5) {
  pids <- c(run$workers, run$children)
  ended <- wait_until(function() !any(vapply(pids, running, TRUE)), seconds)
  expect_true(ended, label = paste("the workers and their children end after", signal))
  for (pid in c(run$pid, pids)) if (running(pid)) tools::pskill(pid, tools::SIGKILL)
}

test_that("forked workers end soon after their caller is killed while they count", {
  skip_on_cran()
  skip_on_os("windows")
  skip_if_not(dir.exists("/proc/self"))
  for (signal in names(kill_signals())) {
    run <- start_parallel_estimate(400000)
    tools::pskill(run$pid, kill_signals()[[signal]])
    expect_all_gone(run, signal)
  }
})

test_that("forked workers that have counted their shares end soon after their caller is killed", {
  skip_on_cran()
  skip_on_os("windows")
  skip_if_not(dir.exists("/proc/self"))
  for (signal in names(kill_signals())) {
    run <- start_parallel_estimate(3000, workers = 3, caller_waits = TRUE)
    tools::pskill(run$pid, kill_signals()[[signal]])
    expect_all_gone(run, signal)
  }
})

test_that("an interrupt sent to a forked worker ends the call with a message saying so", {
  skip_on_cran()
  skip_on_os("windows")
  skip_if_not(dir.exists("/proc/self"))
  run <- start_parallel_estimate(40000)
  tools::pskill(run$workers, tools::SIGINT)
  expect_true(wait_until(function() length(readLines_or_empty(run$message)) == 1L, 60))
  expect_match(readLines(run$message),
               "^worker process [0-9]+ was interrupted before it counted its chunks$")
  expect_true(wait_until(function() !running(run$pid), 10))
})

test_that("a failure in a forked worker or in the caller's share reaches the caller", {
  skip_on_os("windows")
  before <- if (dir.exists("/proc/self")) child_processes()
  for (from in c(20, 50)) {  # in the caller's share, in a worker's
    broken <- broken_histories(parallel_histories, from)
    for (method in c("duration", "cohort")) {
      serial_error <- tryCatch(count_past_checks(broken, method, 1L), error = identity)
      expect_match(conditionMessage(serial_error), "rating codes outside 1 to")
      parallel_error <- tryCatch(count_past_checks(broken, method, 2L), error = identity)
      expect_identical(conditionMessage(parallel_error), conditionMessage(serial_error))
      expect_null(conditionCall(parallel_error))
    }
  }
  # An ended worker is reaped when its end is signalled to the caller, which
  # may come a moment after the call has returned.
  if (!is.null(before)) {
    expect_true(wait_until(function() identical(child_processes(), before), 5),
                label = "the workers are gone")
  }
})

test_that("the number of workers is checked", {
  for (workers in list(0, 1.5, NA_real_, Inf, "2", c(1, 2), TRUE)) {
    expect_error(estimate_transitions(parallel_histories, workers = workers),
                 "`workers` must be a whole number of processes, at least 1, or a cluster")
  }
  expect_identical(estimate_transitions(parallel_histories, workers = 1L)$totals,
                   estimate_transitions(parallel_histories)$totals)
})
