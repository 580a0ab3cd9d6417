ttc_matrix <- function() {
  p <- expm::expm(rating_actions_generator)
  dimnames(p) <- dimnames(rating_actions_generator)
  p
}

test_that("thresholds are the normal quantiles of the cumulative rows, as by hand", {
  p <- matrix(c(0.90, 0.08, 0.02, 0.10, 0.80, 0.10, 0, 0, 1), 3, byrow = TRUE,
              dimnames = list(c("A", "B", "D"), c("A", "B", "D")))
  by_hand <- rbind(c(Inf, qnorm(0.10), qnorm(0.02)),
                   c(Inf, qnorm(0.90), qnorm(0.10)),
                   c(Inf, Inf, Inf))
  expect_equal(unname(credit_thresholds(p)), by_hand, tolerance = 1e-14)
  expect_identical(dimnames(credit_thresholds(p)), list(from = c("A", "B", "D"),
                                                        to = c("A", "B", "D")))
})

test_that("thresholds and matrices round-trip to 1e-12, small cells included", {
  skip_if_not_installed("expm")
  tiny <- matrix(c(1 - 2e-13, 1e-13, 1e-13, 0.3, 0.4, 0.3, 0, 0, 1), 3, byrow = TRUE)
  for (p in list(ttc_matrix(), tiny, diag(4))) {
    back <- matrix_from_thresholds(credit_thresholds(p))
    expect_lt(max(abs(back - p)), 1e-12)
    small <- p > 0 & p < 1e-6
    expect_equal(back[small], p[small], tolerance = 1e-9)
  }
  expect_error(matrix_from_thresholds(rbind(c(Inf, -1, 0), c(Inf, 0, -1), c(Inf, 0, -1))),
               "each row of `thresholds` must start at Inf and decrease", fixed = TRUE)
  expect_error(credit_thresholds(2 * diag(2)),
               "`x` must be a transition matrix: entries from 0 to 1 and rows summing to 1",
               fixed = TRUE)
})

test_that("conditioning at z = 0 with rho near 0 and averaging over z give the TTC matrix", {
  skip_if_not_installed("expm")
  ttc <- ttc_matrix()
  expect_equal(ttc_to_pit(ttc, 0, 1e-12), ttc, tolerance = 1e-10)
  expect_equal(ttc_to_pit(ttc, 1.3, 0), ttc, tolerance = 1e-12)
  # The average over Z ~ N(0, 1), by stats::integrate, of the cells on the
  # diagonal and in the default column.
  rho <- 0.12
  cells <- rbind(cbind(1:7, 1:7), cbind(1:7, 8))
  for (r in seq_len(nrow(cells))) {
    cell <- function(z) {
      vapply(ttc_to_pit(ttc, z, rho), `[`, 0, cells[r, 1], cells[r, 2]) * dnorm(z)
    }
    averaged <- integrate(cell, -Inf, Inf, rel.tol = 1e-10)$value
    expect_equal(averaged, ttc[cells[r, 1], cells[r, 2]], tolerance = 1e-8)
  }
  # Bad years raise every default probability; PIT back to TTC is exact.
  bad <- ttc_to_pit(ttc, -2, rho)
  expect_true(all(bad[1:7, "D"] > ttc[1:7, "D"]))
  expect_equal(pit_to_ttc(bad, -2, rho), ttc, tolerance = 1e-12)
  both <- pit_to_ttc(ttc_to_pit(ttc, c(a = -1, b = 1), rho), c(-1, 1), rho)
  expect_identical(names(both), c("a", "b"))
  expect_equal(both$b, ttc, tolerance = 1e-12)
})

test_that("least squares recovers rho and z from matrices made by the model", {
  skip_if_not_installed("expm")
  ttc <- ttc_matrix()
  set.seed(11)
  z <- as.vector(scale(rnorm(25)))
  fit <- fit_systematic_factor(ttc_to_pit(ttc, z, 0.07), ttc = ttc)
  expect_equal(fit$rho, 0.07, tolerance = 1e-6)
  expect_equal(unname(fit$z), z, tolerance = 1e-5)
  expect_output(print(fit), "Asset correlation rho = 0.0700")
})

test_that("maximum likelihood recovers rho and z from simulated counts (seeded)", {
  skip_on_cran()
  skip_if_not_installed("expm")
  ttc <- ttc_matrix()
  set.seed(5)
  periods <- 30
  rho <- 0.08
  z <- rnorm(periods)
  obligors <- c(300, 800, 1500, 1500, 900, 600, 150, 0)
  simulated <- simulate_factor_counts(ttc, z, rho, obligors)
  matrices <- simulated$matrices
  ml <- fit_systematic_factor(matrices, counts = simulated$counts, fit = "ml")
  ls <- fit_systematic_factor(matrices, counts = simulated$counts)
  # Over 40 such seeded runs (bench/systematic-factor.R) the ML estimate
  # of rho has a mean of 0.084 and a standard deviation of 0.018.
  expect_lt(abs(ml$rho - rho), 0.04)
  expect_gt(cor(ml$z, z), 0.98)
  expect_lt(max(abs(ml$z - z)), 0.5)
  expect_gt(cor(ls$z, z), 0.98)
  expect_error(fit_systematic_factor(matrices, fit = "ml"),
               "the maximum likelihood fit needs the counts of each period", fixed = TRUE)
})

test_that("simulated counts move each rating's obligors by its PIT row; empty ratings stay (seeded)", {
  ttc <- matrix(c(0.90, 0.08, 0.02, 0.10, 0.80, 0.10, 0, 0, 1), 3, byrow = TRUE,
                dimnames = list(c("A", "B", "D"), c("A", "B", "D")))
  set.seed(4)
  obligors <- c(20000, 0, 5)
  simulated <- simulate_factor_counts(ttc, c(bad = -1.5, good = 1), rho = 0.1, obligors)
  expect_named(simulated$counts, c("bad", "good"))
  pit <- ttc_to_pit(ttc, c(bad = -1.5, good = 1), 0.1)
  for (period in names(pit)) {
    counts <- simulated$counts[[period]]
    expect_equal(rowSums(counts), c(A = 20000, B = 0, D = 5))
    expect_equal(counts["D", ], c(A = 0, B = 0, D = 5))
    truth <- pit[[period]]["A", ]
    share <- simulated$matrices[[period]]["A", ]
    expect_true(all(abs(share - truth) <= 4.5 * sqrt(truth * (1 - truth) / 20000)))
    expect_equal(simulated$matrices[[period]]["B", ], c(A = 0, B = 1, D = 0))
  }
  expect_false(isTRUE(all.equal(simulated$matrices$bad, simulated$matrices$good)))
})

test_that("a period without data gets no factor value and stays out of the fit of rho (seeded)", {
  ttc <- matrix(c(0.90, 0.08, 0.02, 0.10, 0.80, 0.10, 0, 0, 1), 3, byrow = TRUE,
                dimnames = list(c("A", "B", "D"), c("A", "B", "D")))
  set.seed(1)
  sim <- simulate_factor_counts(ttc, c(-1, 0.5, 0, 1, -0.5), rho = 0.08,
                                obligors = c(3000, 2000, 0))
  # Nobody was rated A or B in the sixth period.
  counts <- c(sim$counts, list(ttc * 0))
  matrices <- c(sim$matrices, list(diag(3) + ttc * 0))
  # Per-period estimates without counts, which show the exposure of each rating.
  estimates <- lapply(counts, function(n) {
    transitions_from_totals(list(vector = c(rowSums(n)[1:2], D = 10), matrix = n), "duration")
  })
  for (method in c("least_squares", "ml")) {
    expect_warning(fit <- fit_systematic_factor(matrices, ttc = ttc, counts = counts, fit = method),
                          "period 6 without data in the ratings that move (A, B)", fixed = TRUE)
    without <- fit_systematic_factor(matrices[1:5], ttc = ttc, counts = counts[1:5], fit = method)
    expect_identical(fit$rho, without$rho)
    expect_identical(fit$z, c(without$z, `6` = NA))
    expect_null(fit$fitted[["6"]])
    expect_identical(fit$fitted[1:5], without$fitted)
  }
  expect_warning(fit <- fit_systematic_factor(estimates, ttc = ttc), "period 6 without data",
                        fixed = TRUE)
  expect_identical(fit$rho, fit_systematic_factor(estimates[1:5], ttc = ttc)$rho)
  expect_true(is.na(fit$z[6]))
  expect_identical(capture.output(print(fit))[1], paste(
    "One-factor model fitted by weighted least squares to 5 periods",
    "(1 more without data: no factor value)"))
  expect_error(suppressWarnings(fit_systematic_factor(matrices[5:6], ttc = ttc, counts = counts[5:6])),
               "the fit needs at least two periods with data in the ratings that move", fixed = TRUE)
})

test_that("a rho stopped at the end of its range draws a warning (seeded)", {
  ttc <- matrix(c(0.90, 0.08, 0.02, 0.10, 0.80, 0.10, 0, 0, 1), 3, byrow = TRUE,
                dimnames = list(c("A", "B", "D"), c("A", "B", "D")))
  z <- c(-2, 2, -1.5, 1.5, 0)
  expect_warning(fit <- fit_systematic_factor(ttc_to_pit(ttc, z, rho = 0.9), ttc = ttc),
                        "rho stopped at 0.5, the end of its range", fixed = TRUE)
  expect_identical(fit$rho, 0.5)
  set.seed(2)
  sim <- simulate_factor_counts(ttc, z, rho = 0.98, obligors = c(3000, 2000, 0))
  expect_warning(fit_systematic_factor(sim$matrices, ttc = ttc, counts = sim$counts, fit = "ml"),
                 "rho stopped at 0.95, the end of its range", fixed = TRUE)
  expect_no_warning(fit <- fit_systematic_factor(ttc_to_pit(ttc, z / sd(z), rho = 0.1), ttc = ttc))
  expect_equal(fit$rho, 0.1, tolerance = 1e-6)
})

test_that("the factor functions refuse bad input", {
  ttc <- diag(3)
  expect_error(ttc_to_pit(ttc, 0, 1), "`rho` must be one number from 0 to below 1", fixed = TRUE)
  expect_error(ttc_to_pit(ttc, NA, 0.1), "`z` must be finite numbers", fixed = TRUE)
  expect_error(pit_to_ttc(list(ttc), c(0, 1), 0.1),
               "`x` must be one matrix or a list of matrices, one for each value of `z`", fixed = TRUE)
  expect_error(fit_systematic_factor(list(ttc)),
               "`matrices` must be a list of at least two per-period matrices or estimates", fixed = TRUE)
  expect_error(fit_systematic_factor(list(ttc, diag(2))),
               "the matrices must all have the same ratings", fixed = TRUE)
  expect_error(fit_systematic_factor(list(ttc, ttc), fit = "x"),
               "`fit` must be \"least_squares\" or \"ml\"", fixed = TRUE)
  for (obligors in list(c(10, 10), c(10, -1, 0), c(10, 2.5, 0), c(10, NA, 0), "10")) {
    expect_error(simulate_factor_counts(ttc, 0, 0.1, obligors),
                 "`obligors` must be one whole number of 0 or more for each of the 3 ratings (1, 2, 3)",
                 fixed = TRUE)
  }
})
