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
