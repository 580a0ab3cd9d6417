test_that("a prior adds its pseudo-moves and pseudo-years: posterior means by hand", {
  h <- rating_histories(subset(rating_actions, id %in% unique(id)[1:150]))
  k <- length(h$labels)
  last <- k
  # Duration: Gamma(a, b) on each rate, posterior mean (N_ij + a) / (T_i + b).
  plain <- estimate_transitions(h)
  smoothed <- estimate_transitions(h, prior = transition_prior(0.5, years = 2))
  n <- unname(plain$totals$matrix)
  exposure <- unname(plain$totals$vector)
  expected <- (n + 0.5) / (exposure + 2)
  expected[last, ] <- n[last, ] / exposure[last]
  off <- row(n) != col(n)
  expect_equal(unname(smoothed$generator)[off], expected[off], tolerance = 1e-12)
  expect_equal(unname(rowSums(smoothed$generator)), rep(0, k), tolerance = 1e-12)
  expect_identical(smoothed$settings$prior, transition_prior(0.5, years = 2))

  # Cohort: Dirichlet(alpha) on each row, posterior mean (N_ij + alpha_ij) /
  # (n_i + sum_j alpha_ij), the default row left as counted.
  alpha <- matrix(0.25, k, k)
  alpha[, 1] <- 1
  cohort <- estimate_transitions(h, "cohort")
  prior <- estimate_transitions(h, "cohort", prior = transition_prior(alpha))
  n <- unname(cohort$totals$matrix)
  expect_equal(unname(prior$probabilities), (n + alpha) / rowSums(n + alpha), tolerance = 1e-12)
  scalar <- estimate_transitions(h, "cohort", prior = transition_prior(0.5))
  expected <- (n + 0.5) / (rowSums(n) + 0.5 * k)
  expected[last, ] <- n[last, ] / sum(n[last, ])
  expect_equal(unname(scalar$probabilities), expected, tolerance = 1e-12)
})

test_that("a prior keeps the bootstrap and the intervals on the posterior totals", {
  h <- rating_histories(subset(rating_actions, id %in% unique(id)[1:150]))
  fit <- estimate_transitions(h, "cohort", keep_obligor_totals = TRUE,
                              prior = transition_prior(0.5))
  boot <- interval_bounds(confint(fit, interval = "bootstrap", replicates = 50, seed = 3))
  expect_true(all(boot$lower <= fit$probabilities &
                    fit$probabilities <= boot$upper))
  # Every replicate has the pseudo-moves, so no entry of a rated row is 0.
  rated <- seq_len(nrow(fit$probabilities) - 1L)
  expect_true(all(boot$lower[rated, ] > 0))
  expect_equal(weighted_totals(fit, rep(1, 150))$vector + 0.5 * c(rep(8, 7), 0),
               fit$totals$vector, tolerance = 1e-12)
})

test_that("priors are checked", {
  h <- rating_histories(subset(rating_actions, id %in% unique(id)[1:50]))
  cases <- list(
    list(quote(transition_prior(-1)), "`moves` must be non-negative numbers"),
    list(quote(transition_prior(c(1, 2))), "`moves` must be one number or a square matrix"),
    list(quote(transition_prior(1, years = NA)), "`years` must be non-negative numbers"),
    list(quote(estimate_transitions(h, prior = list(moves = 1))),
         "`prior` must be NULL or made by transition_prior()"),
    list(quote(estimate_transitions(h, prior = transition_prior(diag(3)))),
         "the prior's `moves` is 3 x 3 for a scale of 8 ratings"),
    list(quote(estimate_transitions(h, prior = transition_prior(1, years = 1:3))),
         "the prior's `years` has 3 entries for 8 ratings")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE)
})

test_that("a rating without data keeps its unit row under a prior, for both methods", {
  # C is on the scale but nobody holds it.
  d <- data.frame(id = c("a", "a", "b", "b", "c"),
                  date = c("2020-01-01", "2021-01-01", "2020-01-01", "2020-07-01", "2020-01-01"),
                  rating = c("A", "B", "B", "D", "A"))
  h <- rating_histories(d, labels = c("A", "B", "C", "D"))
  cohort <- estimate_transitions(h, method = "cohort", prior = transition_prior())
  expect_equal(unname(cohort$probabilities["C", ]), c(0, 0, 1, 0))
  # A: 2 steps, 1 stays, 1 to B, plus 0.5 each: (1.5, 1.5, 0.5, 0.5) / 4.
  expect_equal(unname(cohort$probabilities["A", ]), c(1.5, 1.5, 0.5, 0.5) / 4)
  ci <- interval_bounds(confint(cohort))
  expect_true(all(is.na(ci$lower["C", ])) && all(is.na(ci$upper["C", ])))
  duration <- estimate_transitions(h, prior = transition_prior())
  expect_equal(unname(duration$probabilities["C", ]), c(0, 0, 1, 0))
  expect_equal(unname(duration$generator["C", ]), c(0, 0, 0, 0))
  # B: half a year, one move to D plus 0.5, 0.5 to A and C.
  years_b <- duration$totals$vector[["B"]]
  expect_equal(unname(duration$generator["B", c("A", "C", "D")]), c(0.5, 0.5, 1.5) / years_b)
})
