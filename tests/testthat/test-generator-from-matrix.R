ratings5 <- c("A", "B", "C", "E", "D")
# A one-year matrix of our own, not embeddable: A never moves to C in a year
# but reaches it through B and E, which makes a negative rate in the log.
own_matrix <- matrix(c(0.925, 0.060, 0,     0.010, 0.005,
                       0.030, 0.880, 0.070, 0.015, 0.005,
                       0.004, 0.080, 0.790, 0.100, 0.026,
                       0.001, 0.010, 0.120, 0.769, 0.100,
                       0,     0,     0,     0,     1), 5, byrow = TRUE,
                     dimnames = list(ratings5, ratings5))

ctmcd_example <- function() {
  skip_if_not_installed("ctmcd")
  env <- new.env()
  utils::data("tm_abs", package = "ctmcd", envir = env)
  counts <- unclass(as.matrix(env$tm_abs))
  p <- counts / pmax(rowSums(counts), 1)
  p[nrow(p), nrow(p)] <- 1
  list(counts = counts, p = p)
}

test_that("the matrix logarithm agrees with expm's and inverts the exponential", {
  skip_if_not_installed("expm")
  cases <- list(own = own_matrix, ctmcd = ctmcd_example()$p,
                rotation = matrix(c(0.6, 0.3, 0.1, 0.1, 0.6, 0.3, 0.3, 0.1, 0.6), 3, byrow = TRUE))
  for (name in names(cases)) {
    p <- cases[[name]]
    l <- matrix_logarithm(p)
    expect_equal(unname(l), unname(expm::logm(p)), tolerance = 1e-11, info = name)
    expect_equal(unname(expm::expm(l)), unname(p), tolerance = 1e-12, info = name)
  }
})

test_that("diagonal adjustment, quasi-optimisation and EM agree with ctmcd", {
  skip_if_not_installed("ctmcd")
  example <- ctmcd_example()
  for (case in list(list(name = "ctmcd example", p = example$p, counts = example$counts),
                    list(name = "own matrix", p = own_matrix, counts = round(2000 * own_matrix)))) {
    da <- generator_from_matrix(case$p, "diagonal")$generator
    expect_equal(unname(da), unname(ctmcd::gm(case$p, 1, "DA")$par), tolerance = 1e-8,
                 info = case$name)
    # ctmcd's quasi-optimisation always zeroes a rate, also in a row that
    # needs no correction; on rows with a negative rate both project alike.
    qo <- unname(generator_from_matrix(case$p, "quasi")$generator)
    reference <- unname(ctmcd::gm(case$p, 1, "QO")$par)
    logarithm <- unname(matrix_logarithm(case$p))
    corrected <- apply(logarithm < 0 & row(logarithm) != col(logarithm), 1, any)
    expect_equal(qo[corrected, ], reference[corrected, ], tolerance = 1e-8, info = case$name)
    expect_equal(qo[!corrected, ], logarithm[!corrected, ], tolerance = 1e-12, info = case$name)

    start <- unname(generator_from_matrix(case$p, "quasi")$generator)
    em <- generator_from_matrix(counts = case$counts, adjustment = "em", start = start,
                                tolerance = 0, max_iterations = 25)
    reference <- ctmcd::gmEM(case$counts, 1, gmguess = start, eps = 0, niter = 25)
    expect_equal(unname(em$generator), unname(reference$par), tolerance = 1e-8, info = case$name)
    expect_identical(em$iterations, 25L)
  }
})

test_that("weighted adjustment spreads the negative rates as by hand", {
  # log row (-0.3, 0.25, 0.07, -0.02): G = 0.3 + 0.25 + 0.07 = 0.62, B = 0.02.
  row <- c(-0.3, 0.25, 0.07, -0.02)
  by_hand <- c(-0.3 - 0.02 * 0.3 / 0.62, 0.25 - 0.02 * 0.25 / 0.62, 0.07 - 0.02 * 0.07 / 0.62, 0)
  expect_equal(weighted_row(row, 1), by_hand, tolerance = 1e-15)
  expect_equal(sum(by_hand), 0, tolerance = 1e-15)
  # Quasi-optimisation of the same row: lambda solves -0.3 - l + (0.25 - l) +
  # (0.07 - l) = 0 with the last rate at 0, as -0.02 - l < 0.
  lambda <- (-0.3 + 0.25 + 0.07) / 3
  expect_equal(projected_row(row, 1), c(-0.3 - lambda, 0.25 - lambda, 0.07 - lambda, 0),
               tolerance = 1e-15)
  g <- generator_from_matrix(own_matrix, "weighted")
  expect_true(is_generator(g))
  expect_equal(unname(g$generator["E", ]),
               weighted_row(unname(matrix_logarithm(own_matrix)["E", ]), 4), tolerance = 1e-15)
})

test_that("every method gives a valid generator close to the matrix, exact when embeddable", {
  true_generator <- rating_actions_generator
  embeddable <- expm::expm(true_generator)
  dimnames(embeddable) <- dimnames(true_generator)
  for (method in c("diagonal", "weighted", "quasi", "em")) {
    g <- if (method == "em") {
      generator_from_matrix(counts = own_matrix * 1e4, adjustment = method)
    } else {
      generator_from_matrix(own_matrix, method)
    }
    expect_true(is_generator(g), info = method)
    expect_lt(g$distance, 5e-3)
    expect_identical(dimnames(g$generator), list(from = ratings5, to = ratings5))
    if (method != "em") {
      exact <- generator_from_matrix(embeddable, method)
      expect_equal(exact$generator, true_generator, tolerance = 1e-10, info = method)
      expect_lt(exact$distance, 1e-12)
    }
  }
  expect_true(embeddability(embeddable)$embeddable)
})

test_that("EM reaches the likelihood maximum that a direct optimiser finds", {
  counts <- matrix(c(80, 15, 5, 10, 70, 20, 0, 0, 50), 3, byrow = TRUE,
                   dimnames = list(c("A", "B", "D"), c("A", "B", "D")))
  em <- generator_from_matrix(counts = counts, adjustment = "em", tolerance = 1e-14)
  log_likelihood <- function(rates) {
    q <- matrix(0, 3, 3)
    q[cbind(c(1, 1, 2, 2), c(2, 3, 1, 3))] <- exp(rates)
    diag(q) <- -rowSums(q)
    sum(counts * log(pmax(expm::expm(q), 1e-300)))
  }
  best <- stats::optim(log(c(0.2, 0.05, 0.1, 0.3)), log_likelihood, method = "BFGS",
                       control = list(fnscale = -1, reltol = 1e-14))
  expect_equal(em$log_likelihood[em$iterations], best$value, tolerance = 1e-9)
  expect_true(all(diff(em$log_likelihood) > -1e-9))
})

test_that("embeddability names the conditions that fail", {
  diagnosis <- embeddability(own_matrix)
  expect_false(diagnosis$embeddable)
  expect_false(diagnosis$conditions[["no negative rate off the diagonal of the logarithm"]])
  expect_true(all(diagnosis$negative_rates$rate < 0))
  expect_output(print(diagnosis), "Negative rates off the diagonal")

  # A zero for a rating reachable in two steps.
  gap <- matrix(c(0.9, 0.1, 0, 0, 0.9, 0.1, 0, 0, 1), 3, byrow = TRUE)
  expect_false(embeddability(gap)$conditions[[
    "every rating reachable in several steps is reachable in one"]])
  # A negative eigenvalue: no real principal logarithm.
  swap <- matrix(c(0.2, 0.8, 0.8, 0.2), 2)
  diagnosis <- embeddability(swap)
  expect_null(diagnosis$logarithm)
  expect_false(diagnosis$conditions[["positive determinant"]])
  expect_error(generator_from_matrix(swap), paste(
    "the matrix has an eigenvalue on the negative real axis, so it has no real principal",
    "logarithm; use adjustment = \"em\" with the counts"), fixed = TRUE)
})

test_that("a generator from a matrix works where an estimate's generator does", {
  g <- generator_from_matrix(own_matrix, "quasi")
  curve <- pd_term_structure(g, horizons = c(0.5, 1, 7))
  for (h in c(0.5, 1, 7)) {
    expect_equal(unname(curve$cumulative[format(h, nsmall = 1), , 1L]),
                 unname(expm::expm(h * unname(g$generator))[-5, 5]), tolerance = 1e-10)
  }
  expect_equal(g$probabilities, expm::expm(g$generator), tolerance = 1e-12,
               ignore_attr = TRUE)
  expect_output(print(g), "Generator by quasi-optimisation from a transition matrix over 1 year")
  expect_error(confint(g), "a generator made from a matrix has no counts of obligors to give intervals",
               fixed = TRUE)

  # A cohort estimate gives its one-step matrix and its counts.
  h <- rating_histories(subset(rating_actions, id %in% unique(id)[1:400]))
  cohort <- estimate_transitions(h, "cohort", snapshots_per_year = 4)
  em <- generator_from_matrix(cohort, "em", tolerance = 1e-8)
  expect_identical(em$interval, 0.25)
  expect_equal(unname(em$input), unname(cohort$totals$matrix / rowSums(cohort$totals$matrix)))
})

test_that("EM on counts without moves stops at the zero generator", {
  labels <- c("A", "B", "D")
  stays <- matrix(c(40, 0, 0, 0, 30, 0, 0, 0, 5), 3, dimnames = list(labels, labels))
  # Off-diagonal probabilities too small to be counted once in 1000.
  tiny <- matrix(c(0.9996, 0.0003, 0.0001, 0.0002, 0.9997, 0.0001, 0, 0, 1), 3, byrow = TRUE,
                 dimnames = list(labels, labels))
  h <- rating_histories(data.frame(id = c("a", "b"), date = as.Date("2000-01-01"),
                                   rating = c("A", "B")), labels = labels)
  cohort <- suppressWarnings(estimate_transitions(h, "cohort", end = "2003-01-01"))
  fits <- list(counts = generator_from_matrix(counts = stays, adjustment = "em"),
               rounded = generator_from_matrix(counts = round(1000 * tiny), adjustment = "em"),
               cohort = generator_from_matrix(cohort, "em"))
  for (name in names(fits)) {
    em <- fits[[name]]
    expect_identical(unname(em$generator), matrix(0, 3, 3), label = name)
    expect_identical(em$log_likelihood[em$iterations], 0, label = name)
    expect_lt(em$iterations, 10)
  }
})

test_that("bad input is refused in the user's terms", {
  cases <- list(
    list(list(own_matrix * 100), paste(
      "`x` must be a transition matrix: entries from 0 to 1 and rows summing to 1",
      "(published_matrix() makes one from a published table, in percent, rounded or",
      "with a withdrawn column; divide a matrix of counts by its row sums)")),
    list(list(own_matrix, "log"), "`adjustment` must be \"diagonal\", \"weighted\", \"quasi\" or \"em\""),
    list(list(own_matrix, horizon = 0), "`horizon` must be one positive number of years"),
    list(list(own_matrix, counts = own_matrix), "`counts` are for adjustment = \"em\" only"),
    list(list(own_matrix, "em"), "the EM method needs `counts`, or a cohort estimate whose counts it takes"),
    list(list(counts = -own_matrix, adjustment = "em"), "`counts` must not be negative"),
    list(list(matrix(1, 1, 1)), "`x` must be a square numeric matrix with at least two ratings"),
    list(list(counts = own_matrix, adjustment = "em", start = own_matrix),
         "`start` must be a valid generator on the ratings of the counts"),
    # what a combination would ignore
    list(list(own_matrix, "weighted", tolerance = 1e-6), "`tolerance` is for adjustment = \"em\" only"),
    list(list(own_matrix, start = own_matrix), "`start` is for adjustment = \"em\" only"),
    list(list(own_matrix, "weighted", method = "quasi"),
         "give `adjustment` only: `method` is its former name"),
    list(list(own_matrix, regularisation = "quasi"), "unused argument `regularisation`")
  )
  for (case in cases) {
    expect_error(do.call(generator_from_matrix, case[[1]]), case[[2]], fixed = TRUE)
  }
})

test_that("former argument names still work, with a warning", {
  expect_warning(expect_warning(
    old <- generator_from_matrix(own_matrix, method = "quasi", interval = 2),
    "`method` is now called `adjustment`"), "`interval` is now called `horizon`")
  expect_identical(old, generator_from_matrix(own_matrix, adjustment = "quasi", horizon = 2))
  expect_warning(embeddability(own_matrix, interval = 2), "`interval` is now called `horizon`")
  fit <- estimate_transitions(rating_histories(subset(rating_actions, id %in% unique(id)[1:100])),
                              "cohort")
  expect_error(embeddability(fit, horizon = 2), "leave `horizon` out")
})
