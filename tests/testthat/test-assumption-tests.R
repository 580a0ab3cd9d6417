# Likelihood-ratio statistics as deviances of Poisson log-linear models,
# which glm() fits on its own: the null model's deviance against the
# saturated one.
poisson_deviance <- function(cells, formula) {
  fit <- suppressWarnings(glm(formula, family = poisson, data = cells))
  c(statistic = deviance(fit), df = fit$df.residual)
}

period_cells <- function(periods) {
  long <- as.data.frame(periods)
  long <- long[long$from != long$to | periods$method == "cohort", ]
  pooled <- ave(long$count, long$from, long$to, FUN = sum)
  long[pooled > 0 & long$exposure > 0, ]
}

test_that("the homogeneity statistic is the deviance of common rates, by both methods", {
  h <- rating_histories(rating_actions)
  duration <- estimate_by_period(h, start = "2000-01-01", end = "2006-01-01")
  test <- suppressWarnings(homogeneity_test(duration, p_value = "asymptotic"))
  reference <- poisson_deviance(period_cells(duration),
                                count ~ interaction(from, to) + offset(log(exposure)))
  expect_equal(unname(c(test$statistic, test$parameter)), unname(reference), tolerance = 1e-8)
  expect_equal(test$p.value, pchisq(reference[[1]], reference[[2]], lower.tail = FALSE),
               tolerance = 1e-8)

  cohort <- estimate_by_period(h, method = "cohort", start = "2000-01-01", end = "2006-01-01")
  cells <- period_cells(cohort)
  cells <- cells[ave(cells$count, cells$period, cells$from, FUN = sum) > 0, ]
  reference <- poisson_deviance(cells, count ~ interaction(period, from) + interaction(from, to))
  test <- homogeneity_test(cohort, replicates = 19, seed = 1)
  expect_equal(unname(c(test$statistic, test$parameter)), unname(reference), tolerance = 1e-8)
  expect_identical(test$groups, as.character(2000:2005))
  expect_identical(test$counting_method, "cohort")
  expect_error(homogeneity_test(cohort[[1]]), "`x` must be per-period estimates from estimate_by_period()",
               fixed = TRUE)
  expect_error(homogeneity_test(estimate_by_period(h, by = c("2000-01-01", "2001-01-01"))),
               "a test of homogeneity needs two periods or more", fixed = TRUE)
})

test_that("the momentum test splits each rating by the direction of the move into it", {
  # m1: A, down to B, up to A. m2: B, B again (no move), D. m3: B, up to A,
  # A again (still after an upgrade), down to B.
  actions <- data.frame(
    id = c("m1", "m1", "m1", "m2", "m2", "m2", "m3", "m3", "m3", "m3"),
    date = as.Date(c("2020-01-01", "2020-07-01", "2021-01-01", "2020-01-01", "2020-06-01",
                     "2021-01-01", "2020-01-01", "2020-04-01", "2020-10-01", "2021-04-01")),
    rating = c("A", "B", "A", "B", "B", "D", "B", "A", "A", "B"))
  h <- rating_histories(actions, labels = c("A", "B", "D"))
  test <- markov_test(h, end = "2022-01-01")
  # Year fractions count a row's last days over the length of the year it
  # ends in: 2020-06-01 to 2021-01-01 is 1 - 151 / 365.
  exposure <- rbind(A = c(182 / 366, 1 + 183 / 366 + 1 - 183 / 365, 0),
                    B = c(152 / 366 + 1 - 151 / 365 + 91 / 366, 0, 1 - 181 / 365 + 1 - 90 / 365),
                    D = c(0, 0, 1))
  expect_equal(unname(test$exposure), unname(exposure), tolerance = 1e-12)
  expect_identical(colnames(test$exposure), c("no move seen", "after an upgrade", "after a downgrade"))
  moves <- function(...) {
    m <- matrix(0, 3, 3, dimnames = list(from = c("A", "B", "D"), to = c("A", "B", "D")))
    for (cell in list(...)) m[cell[1], cell[2]] <- 1
    m
  }
  expect_equal(test$moves[["no move seen"]], moves(c("A", "B"), c("B", "D"), c("B", "A")))
  expect_equal(test$moves[["after an upgrade"]], moves(c("A", "B")))
  expect_equal(test$moves[["after a downgrade"]], moves(c("B", "A")))
  expect_match(test$method, "the direction of the last move does not change the rates of the next",
               fixed = TRUE)
})

test_that("a withdrawal censored starts the next rating afresh; as a state it is a rating", {
  actions <- data.frame(id = "w", date = as.Date(c("2020-01-01", "2020-07-01", "2021-01-01")),
                        rating = c("B", "NR", "A"))
  h <- rating_histories(actions, labels = c("A", "B", "D"), withdrawn = "NR")
  censored <- markov_test(h, end = "2022-01-01")
  expect_equal(unname(censored$exposure["A", ]), c(1, 0, 0))
  for (method in c("duration", "cohort")) {
    expect_identical(markov_test(h, method, end = "2022-01-01", withdrawn_as = "actuarial")[c("exposure", "moves")],
                     markov_test(h, method, end = "2022-01-01")[c("exposure", "moves")], label = method)
  }
  as_state <- markov_test(h, end = "2022-01-01", withdrawn_as = "state")
  expect_identical(rownames(as_state$exposure), c("A", "B", "D", "NR"))
  expect_equal(unname(as_state$exposure["A", ]), c(0, 1, 0))
  expect_equal(as_state$moves[["no move seen"]]["B", "NR"], 1)
  cohort <- markov_test(rating_histories(rating_actions), method = "cohort", snapshots_per_year = 4)
  expect_true(cohort$parameter > 0 && cohort$p.value >= 0 && cohort$p.value <= 1)
})

# Small tables for group_test() itself, on ratings A, B and an absorbing D:
# exposures (or steps) are ratings x groups, moves a list of 3 x 3 matrices,
# one per group.
labels_abd <- c("A", "B", "D")

duration_fixture <- function(exposure, moves) {
  list(exposures = lapply(seq_len(ncol(exposure)), function(g) exposure[, g]), moves = moves)
}

# The chi-squared reference of these small tables is meant to be thin: its
# warning is tested on its own below.
test_fixture <- function(fixture, method, replicates = NA_integer_) {
  suppressWarnings(group_test(fixture$exposures, fixture$moves, method, labels_abd,
                              paste0("g", seq_along(fixture$moves)), "no change", replicates))
}

# Steps are the moves' row sums for the cohort method.
cohort_fixture <- function(moves) {
  list(exposures = lapply(moves, rowSums), moves = moves)
}

fixture_null <- function(fixture, method) {
  counts <- lapply(seq_along(labels_abd), function(i) rating_counts(fixture$moves, i, method))
  if (method == "duration") duration_null(counts, do.call(cbind, fixture$exposures)) else cohort_null(counts)
}

# Sparse: a handful of moves, and B without exposure in the last group.
sparse_duration <- duration_fixture(
  rbind(A = c(6, 1, 1, 0.5), B = c(2, 2, 0.5, 0), D = 0),
  list(rbind(c(0, 1, 0), c(1, 0, 0), 0), rbind(c(0, 1, 1), c(0, 0, 1), 0),
       rbind(c(0, 1, 0), c(1, 0, 1), 0), matrix(0, 3, 3)))

# Sparse: A's steps in three groups (rows) to A, B and D; B only stays, and
# D is absorbing, so that neither has anything to vary.
sparse_cohort_a <- rbind(c(5, 1, 0), c(3, 0, 1), c(6, 0, 0))
sparse_cohort <- cohort_fixture(lapply(1:3, function(g) {
  rbind(sparse_cohort_a[g, ], c(0, c(4, 3, 5)[g], 0), c(0, 0, 2))
}))

test_that("the conditional draws keep the pooled moves, and both margins of the steps", {
  null <- fixture_null(sparse_duration, "duration")
  set.seed(11)
  tables <- null$draw(300)
  pooled <- rowSums(null$observed[, , 1])
  expect_identical(dim(tables), c(4L, 4L, 300L))
  expect_true(all(apply(tables, c(1L, 3L), sum) == pooled))
  # B's moves (the last two pairs) never land in the group without exposure.
  expect_true(all(tables[3:4, 4L, ] == 0))
  expect_true(all(tables >= 0 & tables == round(tables)))
  expect_gt(min(apply(tables, c(1L, 2L), stats::var)[1:2, ]), 0)

  null <- fixture_null(sparse_cohort, "cohort")
  expect_length(null$observed, 1L)
  tables <- null$draw(300)[[1L]]
  expect_true(all(apply(tables, c(1L, 3L), sum) == rowSums(sparse_cohort_a)))
  expect_true(all(apply(tables, c(2L, 3L), sum) == colSums(sparse_cohort_a)))
  # All nine tables with these margins (the single steps to B and to D, each
  # in any group) turn up.
  expect_length(unique(apply(tables, 3L, paste, collapse = " ")), 9L)
})

test_that("with many moves in every cell the Monte Carlo p-value agrees with the chi-squared one", {
  exposure <- rbind(A = c(800, 1000, 1200, 900), B = c(600, 700, 500, 800), D = 0)
  moved <- function(ab, ad, ba, bd) rbind(c(0, ab, ad), c(ba, 0, bd), 0)
  duration <- duration_fixture(exposure, list(moved(84, 27, 111, 61), moved(111, 29, 103, 57),
                                              moved(148, 52, 93, 54), moved(127, 29, 123, 56)))
  steps <- function(a, b) rbind(a, b, c(0, 0, 50))
  cohort <- cohort_fixture(list(steps(c(259, 34, 7), c(23, 201, 26)),
                                steps(c(343, 47, 10), c(27, 230, 43)),
                                steps(c(293, 49, 8), c(21, 234, 25))))
  set.seed(5)
  for (case in list(list(duration, "duration", 0.015), list(cohort, "cohort", 0.03))) {
    asymptotic <- test_fixture(case[[1]], case[[2]])
    simulated <- test_fixture(case[[1]], case[[2]], 4000L)
    reference <- c("p.value", "method", "p_value_reference", "replicates")
    expect_identical(simulated[!names(simulated) %in% reference],
                     asymptotic[!names(asymptotic) %in% reference])
    expect_lt(abs(simulated$p.value - asymptotic$p.value), case[[3]], label = case[[2]])
  }
})

# Exact conditional p-values by enumeration, to set against the simulated
# ones: each outcome's probability from the multinomial (duration) or the
# multiple hypergeometric (cohort) law, and its LR.
lr_terms <- function(n, expected) 2 * sum(ifelse(n > 0, n * log(n / expected), 0))

exact_duration_p <- function(pooled, shares, observed) {
  outcomes <- Map(function(size, s) {
    n <- as.matrix(expand.grid(rep(list(0:size), length(s))))
    n <- n[rowSums(n) == size & n %*% (s == 0) == 0, , drop = FALSE]
    list(prob = apply(n, 1L, stats::dmultinom, prob = s),
         lr = apply(n, 1L, lr_terms, expected = size * s))
  }, pooled, shares)
  joint <- Reduce(function(a, b) list(prob = as.vector(outer(a$prob, b$prob)),
                                      lr = as.vector(outer(a$lr, b$lr, "+"))), outcomes)
  sum(joint$prob[joint$lr >= observed - 1e-9])
}

exact_cohort_p <- function(table, observed) {
  r <- rowSums(table)
  s <- colSums(table)
  ranges <- lapply(seq_len((nrow(table) - 1L) * (ncol(table) - 1L)), function(cell) {
    0:min(r[row(table[-1, -1])[cell]], s[col(table[-1, -1])[cell]])
  })
  free <- as.matrix(expand.grid(ranges))
  outcomes <- apply(free, 1L, function(cells) {
    m <- matrix(0, nrow(table), ncol(table))
    m[-nrow(m), -ncol(m)] <- cells
    m[-nrow(m), ncol(m)] <- r[-nrow(m)] - rowSums(m[-nrow(m), , drop = FALSE])
    m[nrow(m), ] <- s - colSums(m)
    if (any(m < 0)) return(c(prob = 0, lr = 0))
    c(prob = exp(sum(lfactorial(r)) + sum(lfactorial(s)) - lfactorial(sum(r)) - sum(lfactorial(m))),
      lr = lr_terms(m, outer(r, s) / sum(r)))
  })
  stopifnot(abs(sum(outcomes["prob", ]) - 1) < 1e-9)
  sum(outcomes["prob", outcomes["lr", ] >= observed - 1e-9])
}

test_that("on sparse cells the Monte Carlo p-value is the exact one where chi-squared is off", {
  exposure <- do.call(cbind, sparse_duration$exposures)
  shares <- exposure / rowSums(exposure)
  pooled <- Reduce(`+`, sparse_duration$moves)
  asymptotic <- test_fixture(sparse_duration, "duration")
  exact <- exact_duration_p(pooled[cbind(c(1, 1, 2, 2), c(2, 3, 1, 3))],
                            list(shares[1, ], shares[1, ], shares[2, ], shares[2, ]),
                            asymptotic$statistic)
  set.seed(3)
  simulated <- test_fixture(sparse_duration, "duration", 20000L)
  expect_gt(abs(asymptotic$p.value - exact), 0.05)
  expect_lt(abs(simulated$p.value - exact), 0.012)

  asymptotic <- test_fixture(sparse_cohort, "cohort")
  exact <- exact_cohort_p(sparse_cohort_a, asymptotic$statistic)
  simulated <- test_fixture(sparse_cohort, "cohort", 20000L)
  expect_gt(abs(asymptotic$p.value - exact), 0.05)
  expect_lt(abs(simulated$p.value - exact), 0.015)
})

test_that("the Monte Carlo p-value follows `seed` or set.seed(), and says which it is", {
  h <- rating_histories(rating_actions)
  yearly <- estimate_by_period(h, start = "2000-01-01", end = "2004-01-01")
  asymptotic <- suppressWarnings(homogeneity_test(yearly, p_value = "asymptotic"))
  expect_equal(asymptotic$p.value, pchisq(unname(asymptotic$statistic), unname(asymptotic$parameter),
                                          lower.tail = FALSE))
  expect_match(asymptotic$method, "(duration method, chi-squared p-value)", fixed = TRUE)
  expect_identical(asymptotic$replicates, NA_integer_)
  simulated <- homogeneity_test(yearly, replicates = 199, seed = 8)
  set.seed(8)
  expect_identical(homogeneity_test(yearly, replicates = 199), simulated)
  # A seed leaves the session's random numbers as they were.
  set.seed(3)
  before <- runif(1)
  set.seed(3)
  homogeneity_test(yearly, replicates = 19, seed = 99)
  expect_identical(runif(1), before)
  expect_identical(simulated$replicates, 199L)
  expect_identical(simulated$p_value_reference, "monte_carlo")
  expect_identical(simulated$statistic, asymptotic$statistic)
  expect_identical(simulated$data.name, "yearly")
  expect_true(simulated$p.value * 200 == round(simulated$p.value * 200))
  expect_match(simulated$method, "(duration method, Monte Carlo p-value, 199 replicates)", fixed = TRUE)
  expect_output(print(simulated), "LR = [0-9.]+, df = [0-9]+, p-value = [0-9.]+")
  momentum <- markov_test(h, "cohort", snapshots_per_year = 4, replicates = 1, seed = 8)
  expect_true(momentum$p.value %in% c(0.5, 1))
  expect_identical(momentum$data.name, "h")
  # Nothing to vary: one period with exposure in each rating.
  one <- duration_fixture(rbind(A = c(2, 0), B = c(0, 3), D = 0),
                          list(rbind(c(0, 1, 0), 0, 0), rbind(0, c(0, 0, 1), 0)))
  expect_identical(test_fixture(one, "duration", 100L)$p.value, NA_real_)
  fractional <- duration_fixture(rbind(A = c(2, 1), B = 0, D = 0),
                                 list(rbind(c(0, 0.5, 0), 0, 0), rbind(c(0, 1, 0), 0, 0)))
  expect_error(test_fixture(fractional, "duration", 100L), "needs whole numbers of moves")
})

test_that("the cells compared are rows whose deviance terms add up to the statistic", {
  # Duration, rating A of the sparse fixture: 3 pooled moves to B over
  # exposures 6, 1, 1 and 0.5 (8.5 years), so group 1 expects 3 * 6 / 8.5.
  test <- test_fixture(sparse_duration, "duration")
  cells <- as.data.frame(test)
  expect_named(cells, c("from", "to", "group", "exposure", "observed", "expected", "contribution"))
  ab <- cells[cells$from == "A" & cells$to == "B", ]
  expect_equal(ab$expected, 3 * c(6, 1, 1, 0.5) / 8.5, tolerance = 1e-14)
  expect_equal(ab$observed, c(1, 1, 1, 0))
  # B has no exposure in the last group: that group is not one of its cells.
  expect_identical(as.character(unique(cells$group[cells$from == "B"])), c("g1", "g2", "g3"))
  expect_equal(nrow(cells), 4 + 4 + 3 + 3)
  expect_false(any(cells$from == "D"))
  # Cohort: only A varies (B only stays, D is absorbing); its destinations
  # are those reached in some group.
  cohort <- as.data.frame(test_fixture(sparse_cohort, "cohort"))
  expect_identical(as.character(unique(cohort$from)), "A")
  expect_equal(nrow(cohort), 9)
  a <- sparse_cohort_a
  expect_equal(cohort$expected, as.vector(t(outer(rowSums(a), colSums(a)) / sum(a))),
               tolerance = 1e-14)
  h <- rating_histories(rating_actions)
  for (method in c("duration", "cohort")) {
    yearly <- estimate_by_period(h, method = method, start = "2000-01-01", end = "2006-01-01")
    tests <- list(suppressWarnings(homogeneity_test(yearly, p_value = "asymptotic")),
                  suppressWarnings(markov_test(h, method, p_value = "asymptotic")))
    for (test in tests) {
      expect_equal(sum(as.data.frame(test)$contribution), unname(test$statistic), tolerance = 1e-10,
                   label = paste(method, test$hypothesis))
    }
  }
})

test_that("the chi-squared p-value warns when over a fifth of the cells expect under five moves", {
  sparse <- list(list(sparse_duration, "duration", "14 of the 14 cells compared"),
                 list(sparse_cohort, "cohort", "7 of the 9 cells compared"))
  for (case in sparse) {
    expect_warning(group_test(case[[1]]$exposures, case[[1]]$moves, case[[2]], labels_abd,
                              paste0("g", 1:4)[seq_along(case[[1]]$moves)], "no change", NA_integer_),
                   case[[3]], fixed = TRUE)
    # The Monte Carlo p-value, which holds on such cells, says nothing.
    expect_no_warning(group_test(case[[1]]$exposures, case[[1]]$moves, case[[2]], labels_abd,
                                 paste0("g", 1:4)[seq_along(case[[1]]$moves)], "no change", 99L))
  }
  exposure <- rbind(A = c(800, 1000), B = c(600, 700), D = 0)
  moved <- function(ab, ad, ba, bd) rbind(c(0, ab, ad), c(ba, 0, bd), 0)
  # 8 cells, one (A to D in the first group, 4.4 expected) thin: under a fifth.
  full <- duration_fixture(exposure, list(moved(84, 4, 111, 61), moved(111, 7, 103, 57)))
  expect_no_warning(group_test(full$exposures, full$moves, "duration", labels_abd, c("g1", "g2"),
                               "no change", NA_integer_))
  h <- rating_histories(rating_actions)
  yearly <- estimate_by_period(h, start = "2000-01-01", end = "2004-01-01")
  expect_warning(homogeneity_test(yearly, p_value = "asymptotic"),
                 "the Monte Carlo p-value (p_value = \"monte_carlo\", the default) keeps its level",
                 fixed = TRUE)
})

test_that("the p-value arguments are checked in the user's terms", {
  h <- rating_histories(rating_actions)
  yearly <- estimate_by_period(h, start = "2000-01-01", end = "2002-01-01")
  cases <- list(
    list(list(p_value = "exact"), "'arg' should be one of"),
    list(list(replicates = 0), "`replicates` must be a whole number, at least 1"),
    list(list(replicates = 99.5), "`replicates` must be a whole number, at least 1"),
    list(list(replicates = NA), "`replicates` must be a whole number, at least 1"),
    list(list(replicates = "100"), "`replicates` must be a whole number, at least 1"),
    list(list(replicates = c(10, 20)), "`replicates` must be a whole number, at least 1"),
    list(list(replicates = Inf), "`replicates` must be a whole number, at least 1"),
    list(list(replicates = 3e9), "`replicates` must be at most 2147483647"),
    list(list(replicates = 9, seed = "x"), "`seed` must be one number or NULL"),
    # The chi-squared p-value draws nothing: what would set the draws is refused.
    list(list(p_value = "asymptotic", replicates = 999),
         "`replicates` and `seed` set a resampled p-value; p_value = \"asymptotic\" draws none"),
    list(list(p_value = "asymptotic", seed = 1),
         "`replicates` and `seed` set a resampled p-value; p_value = \"asymptotic\" draws none"),
    list(list(simulate_p_value = NA), "`simulate_p_value` must be TRUE or FALSE"),
    list(list(simulate_p_value = c(TRUE, TRUE)), "`simulate_p_value` must be TRUE or FALSE"),
    list(list(simulate_p_value = TRUE, p_value = "monte_carlo"),
         "give `p_value` alone: `simulate_p_value` is its older, deprecated form")
  )
  for (case in cases) {
    expect_error(do.call(homogeneity_test, c(list(yearly), case[[1]])), case[[2]], fixed = TRUE,
                 info = case[[2]])
    expect_error(do.call(markov_test, c(list(h), case[[1]])), case[[2]], fixed = TRUE,
                 info = case[[2]])
  }
})

test_that("the deprecated simulate_p_value still chooses the p-value, and says what replaces it", {
  h <- rating_histories(rating_actions)
  yearly <- estimate_by_period(h, start = "2000-01-01", end = "2003-01-01")
  message <- "`simulate_p_value` is deprecated: use p_value = \"monte_carlo\" or \"asymptotic\""
  expect_warning(old <- homogeneity_test(yearly, simulate_p_value = TRUE, replicates = 49, seed = 2),
                 message, fixed = TRUE)
  expect_identical(old, homogeneity_test(yearly, replicates = 49, seed = 2))
  # FALSE is the chi-squared p-value, which warns of its thin cells here too.
  warnings <- character(0)
  old <- withCallingHandlers(markov_test(h, simulate_p_value = FALSE), warning = function(w) {
    warnings <<- c(warnings, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  expect_identical(warnings[1], message)
  expect_identical(old$p_value_reference, "asymptotic")
})

test_that("the tests compare the moves counted, not a prior's pseudo-moves", {
  h <- rating_histories(rating_actions)
  prior <- transition_prior(0.5, years = 1)
  parts <- c("statistic", "parameter", "p.value", "exposure", "moves", "cells")
  for (method in c("duration", "cohort")) {
    plain <- estimate_by_period(h, method = method, start = "2000-01-01", end = "2006-01-01")
    smoothed <- estimate_by_period(h, method = method, start = "2000-01-01", end = "2006-01-01",
                                   prior = prior)
    expect_gt(smoothed[[1]]$probabilities["AAA", "D"], 0)
    test <- suppressWarnings(homogeneity_test(smoothed, p_value = "asymptotic"))
    expect_equal(test[parts], suppressWarnings(homogeneity_test(plain, p_value = "asymptotic"))[parts],
                 tolerance = 1e-12, label = method)
    # Whole counts, so the Monte Carlo p-value can be drawn; the same as
    # without the prior for the same random numbers.
    expect_identical(homogeneity_test(smoothed, replicates = 50, seed = 5)$p.value,
                     homogeneity_test(plain, replicates = 50, seed = 5)$p.value, label = method)
  }
  small <- rating_histories(subset(rating_actions, id %in% unique(id)[1:300]))
  expect_equal(markov_test(small, prior = prior, replicates = 99, seed = 1)[parts[-(4:5)]],
               markov_test(small, replicates = 99, seed = 1)[parts[-(4:5)]], tolerance = 1e-12)
})

test_that("tests refuse cohort counts that spread withdrawals by each sample's moves", {
  actions <- random_actions(obligors = 200, seed = 21)
  actions$rating <- as.character(actions$rating)
  actions$rating[seq(5, nrow(actions), by = 9)] <- "NR"
  h <- suppressWarnings(rating_histories(actions, labels = c("A", "B", "C", "D"),
                                         withdrawn = "NR"))
  periods <- suppressWarnings(estimate_by_period(h, by = "year", method = "cohort"))
  expect_error(homogeneity_test(periods, seed = 1),
               "count withdrawals as a competing risk, spread by each period's own moves")
  halves <- split(h$ids, seq_along(h$ids) %% 2L)
  part <- function(ids) suppressWarnings(rating_histories(actions[actions$id %in% ids, ],
                                                          labels = c("A", "B", "C", "D"),
                                                          withdrawn = "NR"))
  x <- estimate_transitions(part(halves[[1]]), "cohort", keep_obligor_totals = TRUE)
  y <- estimate_transitions(part(halves[[2]]), "cohort", keep_obligor_totals = TRUE)
  expect_error(test_same_transitions(x, y, seed = 1), "each sample's own moves")
  # Censored counts are tested as before.
  censored <- suppressWarnings(estimate_by_period(h, by = "year", method = "cohort",
                                                  withdrawn_as = "censor"))
  expect_s3_class(homogeneity_test(censored, seed = 1, replicates = 99), "htest")
})
