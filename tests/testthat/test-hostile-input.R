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

test_that("long powers of a large step matrix honour the elapsed-time limit", {
  # 2^31 products of 300 x 300 matrices: far too long to finish, and once
  # several seconds passed between two interrupt checks.
  elapsed <- system.time(
    outcome <- suppressMessages(under_time_limit(
      call_entry("getTransitionProbabilityTNH", matrix(0, 300, 300), 46341L, 46341L), 0.5))
  )[["elapsed"]]
  expect_identical(outcome, "stopped")
  expect_lt(elapsed, 5)
})

# Runs calls that must fail under an R heap limit of `headroom_mb` above what
# is in use; returns the growth of the heap, in MB, once they have failed.
heap_growth_after_failures <- function(calls, headroom_mb) {
  vector_mb <- function() gc()[2, 2]
  old <- mem.maxVSize()
  on.exit(mem.maxVSize(old))
  before <- vector_mb()
  mem.maxVSize(before + headroom_mb)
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
  history <- list(c(10L, 20L), c(2, 3), c(1L, 3L))
  calls <- list(
    function() call_entry("getidTotCntDurationRCPP", 25000000L, history[[1]], history[[2]],
                          history[[3]], 8L, "duration", 5L, 30L),
    function() call_entry("getExpandTransData", "a", "b", 1, "c", "d", "e", 1, "", 0L, 2.5e7)
  )
  expect_lt(heap_growth_after_failures(calls, headroom_mb = 300), 20)
})
