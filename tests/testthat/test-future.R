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

# The amounts of the progress updates signalled while `expr` runs.
progress_amounts <- function(expr) {
  old <- options(progressr.enable = TRUE)
  on.exit(options(old))
  amounts <- numeric(0)
  withCallingHandlers(expr, progression = function(p) {
    if (identical(p$type, "update")) amounts <<- c(amounts, p$amount)
  })
  amounts
}

test_that("futures under a multisession plan give the one-process estimate", {
  skip_on_cran()
  skip_if_not_installed("future")
  with_plan("multisession", workers = 2, code = {
    expect_future_estimates()
    broken <- broken_histories(future_histories)
    serial_error <- tryCatch(count_past_checks(broken, "duration", 1L), error = identity)
    expect_match(conditionMessage(serial_error), "out of bounds")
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
  with_plan("cluster", workers = nodes, code = expect_future_estimates())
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
  serial <- progress_amounts(estimate_transitions(future_histories, chunk_size = 7))
  expect_equal(sum(serial), chunks)
  large <- progress_amounts(estimate_transitions(future_histories, chunk_size = 1))
  expect_equal(sum(large), length(future_histories$ids))
  expect_lte(length(large), 100 + 1)  # signalled every so many chunks, not each
  skip_on_cran()
  with_plan("multisession", workers = 2, code = {
    relayed <- progress_amounts(estimate_transitions(future_histories, chunk_size = 7,
                                                     workers = "future"))
    expect_equal(sum(relayed), chunks)
  })
})
