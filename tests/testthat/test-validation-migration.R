# Grade-to-grade counts whose bandwidths are worked out by hand below.
hand_moves <- matrix(c(80, 10, 2,
                        5, 70, 8,
                        1,  6, 60), 3, byrow = TRUE,
                     dimnames = list(c("A", "B", "C"), c("A", "B", "C")))

test_that("the bandwidths of a small matrix are those worked out by hand", {
  # Upper: distances 1, 2, 1 on 10, 2, 8 moves; normalisers max(|i - 3|, |i - 1|)
  # = 2, 2, 1. Lower: distances 1, 2, 1 on 5, 1, 6; normalisers 1, 2, 2.
  mwb <- matrix_weighted_bandwidth(hand_moves)
  expect_equal(mwb$upper, (10 + 2 * 2 + 8) / (2 * 10 + 2 * 2 + 1 * 8))
  expect_equal(mwb$lower, (5 + 2 * 1 + 6) / (1 * 5 + 2 * 1 + 2 * 6))
  expect_equal(as.data.frame(mwb)$moves, c(20, 12))
  cases <- list(
    list(name = "no moves", counts = diag(c(5, 5, 5)), upper = NA_real_, lower = NA_real_),
    list(name = "all to the far end", counts = rbind(c(0, 0, 9), c(0, 9, 0), c(9, 0, 0)),
         upper = 1, lower = 1),
    list(name = "only to neighbours", counts = rbind(c(5, 3, 0), c(2, 5, 3), c(0, 1, 5)),
         upper = (3 + 3) / (2 * 3 + 1 * 3), lower = (2 + 1) / (1 * 2 + 2 * 1)))
  for (case in cases) {
    mwb <- matrix_weighted_bandwidth(case$counts)
    expect_equal(c(mwb$upper, mwb$lower), c(case$upper, case$lower), info = case$name)
  }
})

test_that("every input gives the bandwidth of the same grade counts", {
  h <- validation_sample()
  window <- list(start = "2004-01-01", end = "2010-01-01")
  cohorts <- yearly_cohorts(h, window$start, window$end)
  fit <- estimate_transitions(h, "cohort", start = window$start, end = window$end)
  by_hand <- matrix_weighted_bandwidth(unname(fit$totals$matrix[1:7, 1:7]))
  for (x in list(fit, cohorts)) {
    expect_equal(matrix_weighted_bandwidth(x)[c("upper", "lower")], by_hand[c("upper", "lower")])
  }
  expect_equal(matrix_weighted_bandwidth(h, start = window$start, end = window$end)$upper,
               by_hand$upper)
  ones <- stats::setNames(rep(2, length(h$ids)), h$ids)
  weighted <- matrix_weighted_bandwidth(h, start = window$start, end = window$end,
                                        exposure = ones, weight = "exposure")
  expect_equal(weighted$upper, by_hand$upper)
  expect_equal(sum(weighted$counts), 2 * sum(by_hand$counts))
})

test_that("an estimate's withdrawn state and default are left out, duration refused", {
  h <- validation_histories()
  state <- estimate_transitions(h, "cohort", start = "2010-01-01", end = "2012-01-01",
                                withdrawn_as = "state")
  expect_equal(rownames(matrix_weighted_bandwidth(state)$counts), c("A", "B", "C"))
  expect_error(matrix_weighted_bandwidth(estimate_transitions(h)),
               "migration measures need a cohort estimate", fixed = TRUE)
  expect_error(matrix_weighted_bandwidth(matrix(1:6, 2)), "`x` must be a square matrix of counts",
               fixed = TRUE)
  expect_error(matrix_weighted_bandwidth(hand_moves, weight = "exposure"),
               "`weight` is not used here", fixed = TRUE)
  expect_error(matrix_weighted_bandwidth(yearly_cohorts(h, "2010-01-01", "2012-01-01"),
                                         weight = "exposure"),
               "exposure weights need cohorts counted with an `exposure`", fixed = TRUE)
})

test_that("the stability test compares each cell with its neighbour nearer the diagonal", {
  moves <- rbind(c(50, 5, 40), c(10, 70, 2), c(0, 0, 60))
  dimnames(moves) <- list(c("A", "B", "C"), c("A", "B", "C"))
  cells <- as.data.frame(migration_stability_test(moves))
  expect_equal(nrow(cells), 6L)
  row_of <- function(from, to) cells[cells$from == from & cells$to == to, ]
  # The variance of a difference of two shares of one row, written as
  # (p + q - (p - q)^2) / N.
  z_by_hand <- function(p, q, n) (p - q) / sqrt((p + q - (p - q)^2) / n)
  far <- row_of("A", "C")
  expect_equal(as.character(far$neighbour), "B")
  expect_equal(far$statistic, z_by_hand(40 / 95, 5 / 95, 95))
  expect_equal(far$p.value, pnorm(z_by_hand(40 / 95, 5 / 95, 95)))
  expect_true(far$breaks && far$significant_break && !far$confirmed)
  near <- row_of("B", "A")
  expect_equal(as.character(near$neighbour), "B")
  expect_equal(near$statistic, z_by_hand(10 / 82, 70 / 82, 82))
  expect_true(near$confirmed && !near$breaks)
  # Two empty cells have no statistic and break nothing.
  empty <- row_of("C", "A")
  expect_true(is.na(empty$statistic) && !empty$breaks && !empty$confirmed)
  small_break <- as.data.frame(migration_stability_test(rbind(c(80, 10, 12), c(5, 70, 8),
                                                              c(1, 6, 60))))
  expect_equal(small_break$breaks[2], TRUE)
  expect_equal(small_break$significant_break[2], FALSE)
  expect_error(migration_stability_test(moves, level = 2), "`level` must be one number between 0 and 1",
               fixed = TRUE)
})
