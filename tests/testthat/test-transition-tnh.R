tnh <- function(generator, a, b) {
  call_entry("getTransitionProbabilityTNH", generator, a, b)
}

# Entries are multiples of 1/8, so every product below is exact.
generator <- matrix(c(-0.25, 0.125, 0,
                       0.125, -0.25, 0,
                       0.125, 0.125, 0), 3, 3)
step <- diag(3) + generator

left_power <- function(m, n) {
  z <- m %*% m
  for (i in seq_len(max(0, n - 2))) z <- m %*% z
  z
}

test_that("the step count picks the power of the one-step matrix", {
  cases <- list(
    list(a = 1L, b = 1L, power = 1), list(a = 1L, b = 0L, power = 1),
    list(a = 1L, b = -4L, power = 1), list(a = 2L, b = 3L, power = 6),
    list(a = 0L, b = 7L, power = 2), list(a = 2L, b = 0L, power = 2),
    list(a = -3L, b = 1L, power = 2), list(a = 1L, b = 2L, power = 2),
    list(a = -1L, b = -3L, power = 3)
  )
  for (case in cases) {
    res <- tnh(generator, case$a, case$b)
    expected <- if (case$power == 1) step else left_power(step, case$power)
    label <- paste0("a = ", case$a, ", b = ", case$b)
    expect_identical(names(res), c("transMat", "genMat"), info = label)
    expect_identical(res$transMat, expected, info = label)
    expect_identical(res$genMat, matrix(0, 0, 0), info = label)
  }
})

test_that("a matrix whose entries do not sum to zero gives the identity", {
  cases <- list(
    "a generator off by 0.001" = list(generator + 0.001, diag(3)),
    "a rectangular matrix of ones" = list(matrix(1, 2, 3), diag(1, 2, 3)),
    "a missing entry" = list(matrix(c(NA, 0, 0, 0), 2, 2), diag(2)),
    "infinite entries of opposite signs" = list(matrix(c(Inf, -Inf, 0, 0), 2, 2), diag(2))
  )
  for (case in names(cases)) {
    m <- cases[[case]][[1]]
    expect_identical(tnh(m, 2L, ncol(m))$transMat, cases[[case]][[2]], info = case)
  }
})

test_that("a generator with rounding residue still counts as summing to zero", {
  years <- c(3.7, 11.3, 5.9)
  counts <- matrix(c(0, 1, 2, 3, 0, 1, 1, 2, 0), 3, 3)
  g <- call_entry("getTransitionProbability", counts, years, "duration", 0L, 1L)$genMat
  res <- tnh(g, 4L, 1L)$transMat
  expect_false(isTRUE(all.equal(res, diag(3))))
  expect_equal(res, left_power(diag(3) + g, 4), tolerance = 1e-14)
})

test_that("empty and rectangular generators", {
  expect_identical(tnh(matrix(0, 0, 0), 5L, 5L)$transMat, matrix(0, 0, 0))
  rect <- matrix(c(-1, 1, 1, -1, 0, 0), 2, 3)
  expect_identical(tnh(rect, 1L, 1L)$transMat, diag(1, 2, 3) + rect)
  expect_entry_error("getTransitionProbabilityTNH", list(rect, 2L, 1L),
                     "matrix multiplication: incompatible matrix dimensions: 2x3 and 2x3",
                     "std::logic_error")
})

test_that("a huge step count neither overflows nor hangs: it can be stopped", {
  # 46341^2 overflows 32 bits; done in 64 bits it asks for about 2e9
  # products, so only the interrupt check ends the call.
  started <- proc.time()[["elapsed"]]
  outcome <- tryCatch({
    setTimeLimit(elapsed = 0.5, transient = TRUE)
    capture.output(res <- tnh(generator, 46341L, 46341L), type = "message")
    "finished"
  }, interrupt = function(e) "stopped", error = function(e) "stopped",
  finally = setTimeLimit())
  expect_identical(outcome, "stopped")
  expect_lt(proc.time()[["elapsed"]] - started, 10)
})
