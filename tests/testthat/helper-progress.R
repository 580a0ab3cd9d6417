# The progress conditions signalled while `expr` runs, one row each: the
# process that handled it, its type, the steps of a progressor being started
# and the amount of an update. A forked worker inherits the calling handler,
# so the rows go through a file, where a worker's own signals would show.
progress_signals <- function(expr) {
  old <- options(progressr.enable = TRUE)
  on.exit(options(old))
  file <- tempfile()
  on.exit(unlink(file), add = TRUE)
  file.create(file)
  withCallingHandlers(expr, progression = function(p) {
    cat(Sys.getpid(), p$type, if (is.null(p$steps)) NA else p$steps,
        if (identical(p$type, "update")) p$amount else 0, "\n", file = file, append = TRUE)
  })
  utils::read.table(file, col.names = c("pid", "type", "steps", "amount"),
                    colClasses = c("integer", "character", "numeric", "numeric"))
}

# Every signal handled by this process, and the updates adding up to the
# steps of the one progressor started.
expect_progress_of_caller <- function(signals, steps) {
  expect_identical(unique(signals$pid), Sys.getpid())
  expect_identical(signals$steps[signals$type == "initiate"], as.numeric(steps))
  expect_equal(sum(signals$amount[signals$type == "update"]), steps)
}
