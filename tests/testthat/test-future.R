# The counting under a future plan against one process, on histories with a
# withdrawn rating so that the extra counting state travels too.
future_actions <- random_actions(obligors = 60, seed = 11)
future_actions$rating <- as.character(future_actions$rating)
future_actions$rating[seq(5, nrow(future_actions), by = 9)] <- "NR"
future_histories <- rating_histories(future_actions, labels = c("A", "B", "C", "D"),
                                     withdrawn = "NR")

serial_future_estimates <- list(
  duration = estimate_transitions(future_histories, "duration", chunk_size = 7,
                                  keep_obligor_totals = TRUE, withdrawn_as = "state"),
  cohort = estimate_transitions(future_histories, "cohort", chunk_size = 7,
                                snapshots_per_year = 4, keep_obligor_totals = TRUE)
)

with_plan <- function(..., code) {
  old <- future::plan(...)
  on.exit(future::plan(old), add = TRUE)
  code
}

expect_future_estimates <- function() {
  expect_identical(
    estimate_transitions(future_histories, "duration", chunk_size = 7, workers = "future",
                         keep_obligor_totals = TRUE, withdrawn_as = "state"),
    serial_future_estimates$duration)
  expect_identical(
    estimate_transitions(future_histories, "cohort", chunk_size = 7, workers = "future",
                         snapshots_per_year = 4, keep_obligor_totals = TRUE),
    serial_future_estimates$cohort)
}

test_that("futures under a multisession plan give the one-process estimate", {
  skip_on_cran()
  skip_if_not_installed("future")
  with_plan("multisession", workers = 2, code = {
    expect_true(Velmora:::local_plan())  # dates and start positions travel plain
    expect_future_estimates()
    broken <- broken_histories(future_histories)
    serial_error <- tryCatch(count_past_checks(broken, "duration", 1L), error = identity)
    expect_match(conditionMessage(serial_error), "rating codes outside 1 to")
    expect_error(count_past_checks(broken, "duration", "future"),
                 conditionMessage(serial_error), fixed = TRUE)
    # one chunk only: fewer runs than workers
    expect_identical(estimate_transitions(future_histories, workers = "future")$totals,
                     estimate_transitions(future_histories)$totals)
  })
})

test_that("futures on a cluster of localhost nodes give the one-process estimate", {
  skip_on_cran()
  skip_if_not_installed("future")
  # the nodes get this session's library paths, as nodes on other hosts would
  # need theirs
  nodes <- parallelly::makeClusterPSOCK(c("localhost", "localhost"),
                                        rscript_libs = normalizePath(.libPaths()))
  on.exit(parallel::stopCluster(nodes))
  with_plan("cluster", workers = nodes, code = {
    expect_false(Velmora:::local_plan())  # every column travels packed
    expect_future_estimates()
  })
})

test_that("runs shrink in order, cover every chunk once and stay within e of each other", {
  for (case in list(c(chunks = 1000, parts = 4), c(1000, 1), c(7, 4), c(5, 5), c(3, 8),
                    c(10000, 100), c(150, 100), c(1, 3))) {
    chunks <- case[[1]]
    runs <- Velmora:::shrinking_runs(chunks, case[[2]])
    label <- paste(case, collapse = " chunks, parts: ")
    expect_identical(unlist(runs), seq_len(chunks), label = label)
    sizes <- lengths(runs)
    expect_lte(length(sizes), case[[2]])
    expect_true(all(diff(sizes) <= 0), label = label)
    # within one chunk of rounding of e times the last
    expect_lte(sizes[1L] - 1, exp(1) * (sizes[length(sizes)] + 1), label = label)
  }
  expect_length(Velmora:::shrinking_runs(1000, 1), 1L)
  four <- lengths(Velmora:::shrinking_runs(1000, 4))
  expect_equal(four[-1L] / four[-4L], rep(0.9, 3), tolerance = 0.01)
  hundred <- lengths(Velmora:::shrinking_runs(10000, 100))
  expect_length(hundred, 100L)
  expect_lt(hundred[1L] / hundred[100L], exp(1) * 1.02)
  expect_lt(hundred[1L], 0.03 * 10000)
})

test_that("a run's message gives back its columns on the plain and the packed road", {
  bounds <- Velmora:::chunk_bounds(length(future_histories$ids), 7)
  run <- 3:5
  first <- bounds[3L, 1L]
  expected <- c(Velmora:::chunk_columns(future_histories, first, bounds[5L, 2L]),
                not_rated = future_histories$not_rated)
  for (pack_all in c(FALSE, TRUE)) {
    message <- Velmora:::run_message(run, future_histories, bounds, pack_all)
    expect_identical(is.integer(message$dates), !pack_all)
    expect_type(message$ratings$bytes, "raw")
    expect_identical(Velmora:::unpack_message(message), expected)
    expect_identical(message$bounds, bounds[run, ] - (first - 1L))
  }
})

test_that("packed integers come back exactly, whatever their span", {
  cases <- list(empty = integer(0), one = 5L, byte = c(3L, 258L), just_over_a_byte = c(3L, 259L), two_bytes = c(730000L, 740000L),
                four_bytes = c(-5L, 1e9L), widest_offset = c(-1e9L, .Machine$integer.max - 1e9L),
                beyond_an_offset = c(-2e9L, 2e9L), extremes = c(-.Machine$integer.max, .Machine$integer.max),
                missing = c(1L, NA, 3L))
  for (name in names(cases)) {
    x <- cases[[name]]
    expect_identical(Velmora:::unpack_integers(Velmora:::pack_integers(x)), x, label = name)
  }
  expect_identical(Velmora:::pack_integers(c(-2e9L, 2e9L)), c(-2e9L, 2e9L))
  expect_identical(Velmora:::pack_integers(c(3L, 259L))$size, 2L)
})

test_that("a sequential plan counts in the caller, and the plan is left as it was", {
  skip_if_not_installed("future")
  with_plan("sequential", code = {
    before <- future::plan()
    expect_future_estimates()
    expect_identical(future::plan(), before)
  })
})

test_that("progress covers every chunk once, in one process and from futures", {
  skip_if_not_installed("future")
  chunks <- ceiling(length(future_histories$ids) / 7)
  serial <- progress_signals(estimate_transitions(future_histories, chunk_size = 7))
  expect_progress_of_caller(serial, chunks)
  large <- progress_signals(estimate_transitions(future_histories, chunk_size = 1))
  expect_progress_of_caller(large, length(future_histories$ids))
  expect_lte(sum(large$type == "update"), 100 + 1)  # signalled every so many chunks, not each
  skip_on_cran()
  with_plan("multisession", workers = 2, code = {
    relayed <- progress_signals(estimate_transitions(future_histories, chunk_size = 7,
                                                     workers = "future"))
    expect_progress_of_caller(relayed, chunks)
  })
})

# A child R process interrupts itself `after` seconds into an estimate under
# a multisession plan of two workers whose runs take several seconds, then
# estimates again on the same plan; gives what the first call ended with,
# how long it took and whether the second estimate is the one-process one.
interrupted_estimate <- function(after = 1.5) {
  script <- tempfile(fileext = ".R")
  result <- tempfile()
  writeLines(c(
    "args <- commandArgs(trailingOnly = TRUE)",
    "suppressPackageStartupMessages(library(Velmora))",
    "set.seed(1)",
    "n <- 400000L",
    "actions <- data.frame(id = rep(sprintf('X%06d', seq_len(n)), each = 4L),",
    "  date = as.Date('2000-01-01') + rep(c(0L, 700L, 1400L, 2100L), n) +",
    "    sample.int(600L, 4L * n, TRUE),",
    "  rating = factor(sample(c('A', 'B', 'C', 'D'), 4L * n, TRUE)))",
    "h <- rating_histories(actions)",
    "small <- rating_histories(actions[seq_len(8000L), ])",
    "future::plan('multisession', workers = 2)",
    "invisible(estimate_transitions(small, workers = 'future'))",
    "caller <- Sys.getpid()",
    "parallel::mcparallel(detached = TRUE, {",
    "  Sys.sleep(as.numeric(args[2L])); tools::pskill(caller, tools::SIGINT)})",
    "started <- proc.time()[['elapsed']]",
    "outcome <- tryCatch({",
    "  estimate_transitions(h, workers = 'future', chunk_size = 1, keep_obligor_totals = TRUE)",
    "  'finished'}, interrupt = function(e) 'interrupted', error = conditionMessage)",
    "seconds <- proc.time()[['elapsed']] - started",
    "again <- estimate_transitions(small, 'cohort', workers = 'future', chunk_size = 100)",
    "right <- identical(again, estimate_transitions(small, 'cohort', chunk_size = 100))",
    "writeLines(c(outcome, seconds, right), args[1L])"
  ), script)
  libraries <- paste(.libPaths(), collapse = .Platform$path.sep)
  status <- system2(file.path(R.home("bin"), "Rscript"),
                    c("--vanilla", shQuote(script), shQuote(result), after),
                    env = paste0("R_LIBS=", shQuote(libraries)), stdout = FALSE, stderr = FALSE,
                    timeout = 180)
  lines <- if (file.exists(result)) readLines(result) else character()
  list(status = status, outcome = lines[1L], seconds = as.numeric(lines[2L]),
       right = identical(lines[3L], "TRUE"))
}

test_that("an interrupt under a multisession plan returns at once and leaves the plan usable", {
  skip_on_cran()
  skip_on_os("windows")
  skip_if_not_installed("future")
  run <- interrupted_estimate(after = 1.5)
  expect_identical(run$status, 0L)
  expect_identical(run$outcome, "interrupted")
  # the runs take several seconds more; the interrupt is not made to wait for them
  expect_lt(run$seconds, 1.5 + 2)
  expect_true(run$right, label = "the next estimate on the plan is the one-process one")
})
