# Runs the test suite against an installed build of the package, for the
# memory checkers: R -f tools/run-tests.R --args LIBRARY [TESTDIR]
args <- commandArgs(trailingOnly = TRUE)
lib <- normalizePath(args[1])
# Child R processes that the tests start find the build under test too.
.libPaths(c(lib, .libPaths()))
dir <- normalizePath(if (length(args) > 1) args[2] else file.path("tests", "testthat"))
suppressPackageStartupMessages({
  library(testthat)
  library(Velmora, lib.loc = lib)
})
# Run in the namespace, as R CMD check does, so tests reach internal helpers.
results <- as.data.frame(test_dir(dir, reporter = "summary", package = "Velmora",
                                  load_package = "installed",
                                  stop_on_failure = FALSE))
failed <- sum(results$failed) + sum(results$error)
cat(sprintf("tests: %d expectations, %d failed\n", sum(results$nb), failed))
# Quit here in any case: R would otherwise read on in this script, and forked
# test workers that exit can move the offset of the file R reads it from.
quit(save = "no", status = if (failed > 0) 1L else 0L)
