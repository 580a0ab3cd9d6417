calm <- matrix(c(-0.10, 0.08, 0.02,
                 0.05, -0.15, 0.10,
                 0, 0, 0), 3, byrow = TRUE, dimnames = list(c("IG", "HY", "D"), c("IG", "HY", "D")))

test_that("a chain of duration periods multiplies exp(Q_k d_k) over the parts of periods", {
  skip_if_not_installed("expm")
  h <- rating_histories(rating_actions)
  yearly <- estimate_by_period(h, start = "2001-01-01", end = "2004-01-01")
  q <- lapply(yearly$estimates, `[[`, "generator")
  expect_equal(chain_matrix(yearly, "2002-01-01", "2003-01-01"), yearly[["2002"]]$probabilities,
               tolerance = 1e-12)
  # 2001-07-01 to 2003-04-01: 184 days of 2001, all of 2002, 90 days of 2003.
  by_hand <- expm::expm(q[[1]] * 184 / 365) %*% expm::expm(q[[2]]) %*% expm::expm(q[[3]] * 90 / 365)
  expect_equal(unname(chain_matrix(yearly, "2001-07-01", "2003-04-01")), unname(by_hand),
               tolerance = 1e-12)
  whole <- chain_matrix(yearly)
  expect_equal(unname(whole), unname(expm::expm(q[[1]]) %*% expm::expm(q[[2]]) %*% expm::expm(q[[3]])),
               tolerance = 1e-12)
  expect_identical(dimnames(whole), list(from = yearly$labels, to = yearly$labels))
  expect_output(print(transition_chain(yearly)), "Chain of 3 periods over 3 years, generators")
})

test_that("a chain of cohort periods multiplies the periods' matrices and refuses times inside them", {
  h <- rating_histories(rating_actions)
  quarterly <- estimate_by_period(h, method = "cohort", snapshots_per_year = 4,
                                  start = "2001-01-01", end = "2003-01-01")
  one_step <- transitions_from_totals(quarterly[["2002"]]$totals, horizon = 0.25)$probabilities
  expect_equal(chain_matrix(quarterly, "2002-01-01", "2003-01-01"),
               one_step %*% one_step %*% one_step %*% one_step, tolerance = 1e-12)
  expect_equal(chain_matrix(quarterly), quarterly[[1]]$probabilities %*% quarterly[[2]]$probabilities,
               tolerance = 1e-12)
  expect_error(chain_matrix(quarterly, "2001-06-30", "2003-01-01"),
               "period 1 holds a transition matrix over the whole period; a time inside it needs a generator",
               fixed = TRUE)
})

test_that("a scenario's default curve follows its periods, with default absorbing", {
  skip_if_not_installed("expm")
  stress <- calm
  stress[1:2, ] <- 3 * calm[1:2, ]
  curve <- pd_term_structure(list(calm, stress, calm), horizons = c(0.5, 1, 2, 3))
  p <- function(q, t) expm::expm(q * t)
  expected <- list(p(calm, 0.5), p(calm, 1), p(calm, 1) %*% p(stress, 1),
                   p(calm, 1) %*% p(stress, 1) %*% p(calm, 1))
  expect_equal(unname(curve$cumulative[, , "D"]), unname(do.call(rbind, lapply(expected, function(m) m[1:2, 3]))),
               tolerance = 1e-12)
  expect_output(print(curve), "Non-homogeneous: a chain of 3 periods")
  # The same chain of matrices over whole years, and a chain of a
  # homogeneous generator, which is the estimate's own curve.
  matrices <- pd_term_structure(lapply(expected[c(2, 2, 2)], function(m) m), horizons = 1:3)
  expect_equal(matrices$cumulative[3, , "D"], (expected[[2]] %*% expected[[2]] %*% expected[[2]])[1:2, 3],
               tolerance = 1e-12)
  fit <- transitions_from_totals(list(vector = c(IG = 100, HY = 50, D = 5),
                                      matrix = rbind(c(0, 8, 2), c(3, 0, 5), c(0, 0, 0))),
                                 "duration")
  dimnames(fit$generator) <- NULL
  long <- transition_chain(list(fit$generator), horizon = 5)
  expect_equal(pd_term_structure(long, horizons = 1:5)$cumulative, pd_term_structure(fit, horizons = 1:5)$cumulative,
               tolerance = 1e-12, ignore_attr = TRUE)
  # A default that is left again still counts once reached.
  leaving <- calm
  leaving[3, ] <- c(0.5, 0, -0.5)
  expect_equal(unname(pd_term_structure(list(leaving), horizons = 1, absorbing = "D")$cumulative[1, , "D"]),
               unname(expm::expm(calm)[1:2, 3]), tolerance = 1e-12)
})

test_that("chains refuse what is not a chain in the user's terms", {
  cases <- list(
    list(quote(transition_chain(list(calm, diag(2)))), "the matrices of a chain must all have the same size"),
    list(quote(transition_chain(list(calm + 1))), "element 1 of the chain is neither a generator nor a transition matrix"),
    list(quote(transition_chain(list(calm), horizon = 0)), "`horizon` must be positive years: one number, or one per matrix"),
    list(quote(transition_chain(list(calm, calm[3:1, 3:1]))), "the matrices of a chain must all have the same ratings"),
    list(quote(transition_chain(new_chain(list(), 0, NULL, "A"), horizon = 2)), "`horizon` gives the lengths of a list's periods; a chain or per-period estimates carry their own"),
    list(quote(transition_chain("x")), "`x` must be per-period estimates or a list of matrices or generators"),
    list(quote(chain_matrix(list(calm, calm), 1, 0.5)), "`to` must not come before `from`"),
    list(quote(chain_matrix(list(calm, calm), 0, 3)), "`to` lies outside the chain, which runs from 0 to 2"),
    list(quote(pd_term_structure(list(calm), horizons = 1:2)), "horizon 2 lies beyond the chain's 1 years; give `horizons` up to 1, such as horizons = 1:1"),
    list(quote(pd_term_structure(transition_chain(list(calm, calm), horizon = 0.25), horizons = 1)), "horizon 1 lies beyond the chain's 0.5 years; give `horizons` up to 0.5"),
    list(quote(pd_term_structure(transition_chain(list(calm)), horizon = 2)), "`horizon` is the length of time of a transition matrix, or of each period of a list; a chain brings its own"),
    list(quote(pd_term_structure(list(calm), level = 0.9)), "intervals need an estimate from rating histories, not a chain of periods")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE)
  fit <- estimate_transitions(rating_histories(rating_actions), start = "2001-01-01", end = "2003-01-01")
  single <- "a chain needs per-period estimates from estimate_by_period() or a list of generators or matrices, not a single estimate; for one period give list(x$generator) (duration method) or list(x$probabilities)"
  expect_error(transition_chain(fit), single, fixed = TRUE)
  expect_error(chain_matrix(fit), single, fixed = TRUE)
  yearly <- estimate_by_period(rating_histories(rating_actions), start = "2001-01-01",
                               end = "2003-01-01")
  expect_error(pd_term_structure(yearly, horizons = 1:10),
               "horizon 10 lies beyond the chain's 2 years; give `horizons` up to 2, such as horizons = 1:2",
               fixed = TRUE)
  # Without horizons a chain's curve runs over its whole years, or to its end.
  expect_equal(pd_term_structure(yearly)$horizons, c(1, 2))
  expect_identical(pd_term_structure(transition_chain(list(calm, calm), horizon = 0.25))$horizons, 0.5)
  # A list's curve runs to the ends of its periods.
  expect_identical(pd_term_structure(list(calm, calm), horizon = 0.25)$horizons, c(0.25, 0.5))
  expect_warning(old <- transition_chain(list(calm, calm), years = 0.25),
                 "`years` is deprecated: give the periods' lengths as `horizon`", fixed = TRUE)
  expect_identical(old, transition_chain(list(calm, calm), horizon = 0.25))
})

test_that("the chain's matrix from a time to itself is the identity", {
  expect_identical(chain_matrix(list(calm, calm), 1, 1),
                   structure(diag(3), dimnames = list(from = c("IG", "HY", "D"), to = c("IG", "HY", "D"))))
  h <- rating_histories(rating_actions)
  quarterly <- estimate_by_period(h, method = "cohort", snapshots_per_year = 4,
                                  start = "2002-01-01", end = "2004-01-01")
  same <- chain_matrix(quarterly, "2003-01-01", "2003-01-01")
  expect_equal(unname(same), diag(length(quarterly$labels)))
})

test_that("cohort periods that are not whole snapshot steps are refused, whole ones chained", {
  h <- rating_histories(rating_actions)
  by <- c("2000-01-01", "2001-07-01", "2003-01-01")
  uneven <- estimate_by_period(h, method = "cohort", by = by)
  message <- paste("period 2000-01-01 (2000-01-01 to 2001-07-01) is not a whole number of snapshot",
                   "steps at 1 per year: its cohort matrix covers 2000-07-01 to 2001-07-01 only")
  expect_error(chain_matrix(uneven), message, fixed = TRUE)
  expect_error(pd_term_structure(uneven), message, fixed = TRUE)
  expect_error(transition_chain(uneven), "or estimate the periods with method = \"duration\"",
               fixed = TRUE)
  # At two snapshots a year each period is three steps.
  even <- estimate_by_period(h, method = "cohort", snapshots_per_year = 2, by = by)
  step <- function(e) transitions_from_totals(e$totals, horizon = 0.5)$probabilities
  three <- function(p) p %*% p %*% p
  expect_equal(chain_matrix(even), three(step(even[[1]])) %*% three(step(even[[2]])),
               tolerance = 1e-12)
  expect_equal(unname(pd_term_structure(even, horizons = 3)$cumulative[1, , "D"]),
               unname(chain_matrix(even)[-8, "D"]), tolerance = 1e-12)
})
