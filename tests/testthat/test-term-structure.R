two_state <- function(a_to_d) {
  matrix(c(1 - a_to_d, a_to_d, 0, 1), 2, byrow = TRUE, dimnames = list(c("A", "D"), c("A", "D")))
}

test_that("an estimate's curves are its exponentials, with marginal and conditional by hand", {
  skip_if_not_installed("expm")
  fit <- estimate_transitions(rating_histories(rating_actions))
  pd <- pd_term_structure(fit, horizons = c(0.5, 1, 3, 10))
  by_hand <- t(vapply(c(0.5, 1, 3, 10), function(h) expm::expm(h * fit$generator)[-8, 8], numeric(7)))
  expect_equal(unname(pd$cumulative[, , "D"]), unname(by_hand), tolerance = 1e-10)
  previous <- rbind(0, by_hand[-4, ])
  expect_equal(unname(pd$marginal[, , "D"]), unname(by_hand - previous), tolerance = 1e-10)
  expect_equal(unname(pd$conditional[, , "D"]), unname((by_hand - previous) / (1 - previous)),
               tolerance = 1e-10)
  expect_equal(unname(pd$survival), unname(1 - by_hand), tolerance = 1e-12)
  expect_output(print(pd), "Cumulative probabilities (%) of reaching D", fixed = TRUE)
  expect_output(print(pd), "Duration method, homogeneous", fixed = TRUE)
})

test_that("several absorbing states give cumulative incidences adding up with survival to 1", {
  # From A: default at 0.1 and prepayment at 0.3 a year, so survival is
  # exp(-0.4 t) and F_D(t) = 0.25 (1 - exp(-0.4 t)).
  q <- matrix(c(-0.4, 0.1, 0.3, 0, 0, 0, 0, 0, 0), 3, byrow = TRUE,
              dimnames = list(c("A", "D", "P"), c("A", "D", "P")))
  expect_warning(pd <- pd_term_structure(q, horizons = 1:4),
                       "D is absorbing in the source and so taken as an absorbing state, besides the last rating (P)",
                       fixed = TRUE)
  expect_identical(pd$absorbing, c("D", "P"))
  t <- 1:4
  expect_equal(as.vector(pd$cumulative[, "A", "D"]), 0.25 * (1 - exp(-0.4 * t)), tolerance = 1e-12)
  expect_equal(as.vector(pd$cumulative[, "A", "P"]), 0.75 * (1 - exp(-0.4 * t)), tolerance = 1e-12)
  expect_equal(as.vector(pd$survival[, "A"]), exp(-0.4 * t), tolerance = 1e-12)
  expect_equal(as.vector(pd$conditional[, "A", "D"]), rep(0.25 * (1 - exp(-0.4)), 4),
               tolerance = 1e-12)
  long <- as.data.frame(pd)
  expect_identical(nrow(long), 4L * 1L * 2L * 3L + 4L)
  totals <- with(long[long$measure %in% c("cumulative", "survival"), ],
                 tapply(probability, horizon, sum))
  expect_equal(as.vector(totals), rep(1, 4), tolerance = 1e-12)
})

test_that("per-period matrices and generators chain, and scenarios weigh cumulative PDs", {
  pd <- pd_term_structure(list(two_state(0.1), two_state(0.2)))
  expect_identical(pd$horizons, c(1, 2))
  expect_equal(as.vector(pd$cumulative[, "A", "D"]), c(0.1, 0.28), tolerance = 1e-15)
  expect_equal(as.vector(pd$conditional[, "A", "D"]), c(0.1, 0.2), tolerance = 1e-15)

  rates <- function(r) matrix(c(-r, r, 0, 0), 2, byrow = TRUE, dimnames = list(c("A", "D"), c("A", "D")))
  chained <- pd_term_structure(list(rates(0.1), rates(0.3)), horizon = c(0.5, 2))
  expect_equal(as.vector(chained$cumulative[, "A", "D"]),
               c(1 - exp(-0.05), 1 - exp(-0.05 - 0.6)), tolerance = 1e-12)
  # Generators give horizons inside their periods too.
  inside <- pd_term_structure(list(rates(0.1), rates(0.3)), horizons = c(0.25, 1.5),
                              horizon = c(0.5, 2))
  expect_equal(as.vector(inside$cumulative[, "A", "D"]),
               c(1 - exp(-0.025), 1 - exp(-0.05 - 0.3)), tolerance = 1e-12)
  expect_warning(old <- pd_term_structure(list(rates(0.1), rates(0.3)), period_length = c(0.5, 2)),
                 "`period_length` is deprecated: give the periods' length as `horizon`", fixed = TRUE)
  expect_identical(old$cumulative, chained$cumulative)

  weighted <- pd_term_structure(list(bad = list(two_state(0.3), two_state(0.3)),
                                     good = list(two_state(0.1), two_state(0.05))),
                                weights = c(0.25, 0.75))
  cumulative <- 0.25 * c(0.3, 1 - 0.7^2) + 0.75 * c(0.1, 1 - 0.9 * 0.95)
  expect_equal(as.vector(weighted$cumulative[, "A", "D"]), cumulative, tolerance = 1e-15)
  expect_equal(as.vector(weighted$conditional[2, "A", "D"]),
               (cumulative[2] - cumulative[1]) / (1 - cumulative[1]), tolerance = 1e-15)
  expect_equal(as.vector(weighted$scenarios$bad$cumulative[, "A", "D"]), c(0.3, 0.51),
               tolerance = 1e-15)
  expect_output(print(weighted), "weighted over 2 scenarios (bad 0.25, good 0.75)", fixed = TRUE)
})

test_that("a named absorbing state gives first-passage probabilities", {
  # D is left at rate 0.5 a year, but the curve counts the first arrival.
  q <- matrix(c(-0.2, 0.2, 0.5, -0.5), 2, byrow = TRUE, dimnames = list(c("A", "D"), c("A", "D")))
  pd <- pd_term_structure(q, horizons = c(1, 2), absorbing = "D")
  expect_equal(as.vector(pd$cumulative[, "A", "D"]), 1 - exp(-0.2 * c(1, 2)), tolerance = 1e-12)
})

test_that("intervals come from confint at each horizon or from a joint bootstrap", {
  h <- rating_histories(subset(rating_actions, id %in% unique(id)[1:600]))
  fit <- estimate_transitions(h, keep_obligor_totals = TRUE)
  analytic <- pd_term_structure(fit, horizons = 1:3, level = 0.9)
  for (k in 1:3) {
    ci <- interval_bounds(confint(estimate_transitions(h, horizon = k), interval = "analytic",
                                  level = 0.9))
    expect_equal(analytic$lower$cumulative[k, , "D"], ci$lower[-8, "D"],
                 tolerance = 1e-10)
  }
  boot <- pd_term_structure(fit, horizons = 1:3, level = 0.9, interval = "bootstrap",
                            replicates = 100, seed = 3)
  again <- pd_term_structure(fit, horizons = 1:3, level = 0.9, interval = "bootstrap",
                             replicates = 100, seed = 3)
  expect_identical(boot$upper, again$upper)
  inside <- boot$lower$conditional <= boot$conditional & boot$conditional <= boot$upper$conditional
  expect_gt(mean(inside, na.rm = TRUE), 0.9)
  long <- as.data.frame(boot)
  expect_false(anyNA(long$lower[long$measure == "marginal" & long$from == "B"]))
  expect_error(pd_term_structure(generator_from_matrix(as.matrix(fit)), level = 0.9),
               "intervals need an estimate from rating histories", fixed = TRUE)
})

test_that("by default, ratings without data are not absorbing and others than the last warn", {
  history <- function(id, date, rating) data.frame(id = id, date = as.Date(date), rating = rating)
  # Nobody is ever rated B, and D is left again: no rating is absorbing.
  unheld <- rating_histories(history(c("a", "a", "a", "b"),
                                     c("2000-01-01", "2001-01-01", "2002-01-01", "2000-01-01"),
                                     c("A", "D", "A", "A")), labels = c("A", "B", "D"))
  # A's only obligor is withdrawn: A holds exposure but nobody leaves it.
  withdrawn <- rating_histories(history(c("a", "a", "b", "b"),
                                        c("2000-01-01", "2001-01-01", "2000-01-01", "2002-01-01"),
                                        c("A", "NR", "B", "D")),
                                labels = c("A", "B", "D"), withdrawn = "NR")
  fit <- function(h, ...) suppressWarnings(estimate_transitions(h, end = "2004-01-01", ...))
  labels <- c("A", "B", "D")
  leaves_d <- matrix(c(0, 0, 0, 0.1, -0.3, 0.2, 0.4, 0.1, -0.5), 3, byrow = TRUE,
                     dimnames = list(labels, labels))
  cases <- list(
    list(fit(unheld), "D", NULL),
    list(fit(unheld, method = "cohort"), "D", NULL),
    list(fit(withdrawn), c("A", "D"), "A is absorbing in the source and so taken as an absorbing state, besides the last rating (D)"),
    # A cohort step that ends withdrawn is not counted: A holds no data.
    list(fit(withdrawn, method = "cohort"), "D", NULL),
    list(leaves_d, "A", "A is absorbing in the source and so taken as an absorbing state, in place of the last rating (D)")
  )
  for (case in cases) {
    if (is.null(case[[3]])) {
      expect_no_warning(pd <- pd_term_structure(case[[1]], horizons = 1:2))
    } else {
      expect_warning(pd <- pd_term_structure(case[[1]], horizons = 1:2), case[[3]], fixed = TRUE)
      expect_warning(pd_term_structure(case[[1]], horizons = 1:2), "name the absorbing states with `absorbing`",
                     fixed = TRUE)
    }
    expect_identical(pd$absorbing, case[[2]])
  }
  expect_no_warning(chosen <- pd_term_structure(fit(withdrawn), horizons = 1:2, absorbing = "D"))
  expect_identical(chosen$absorbing, "D")
})

test_that("analytic intervals are of the first-passage curve, for every absorbing state", {
  # Obligors leave D at 1.5 a year; the curve counts the first arrival in D.
  set.seed(3)
  labels <- c("A", "B", "D")
  q <- matrix(c(-0.3, 0.2, 0.1, 0.1, -0.4, 0.3, 0, 1.5, -1.5), 3, byrow = TRUE,
              dimnames = list(labels, labels))
  h <- rating_histories(simulate_rating_actions(q, initial = sample(1:2, 300, TRUE), horizon = 6),
                        labels = labels)
  for (method in c("duration", "cohort")) {
    fit <- estimate_transitions(h, method, end = "2006-01-01")
    pd <- pd_term_structure(fit, horizons = 1:5, absorbing = "D", interval = "analytic")
    stays_in_d <- fit$totals
    stays_in_d$matrix["D", ] <- 0
    stays_in_d$vector["D"] <- 0
    for (k in c(1, 5)) {
      ci <- interval_bounds(confint(transitions_from_totals(stays_in_d, horizon = k), level = 0.95))
      expect_equal(pd$lower$cumulative[k, , "D"], ci$lower[c("A", "B"), "D"], tolerance = 1e-12,
                   info = method)
      expect_equal(pd$upper$cumulative[k, , "D"], ci$upper[c("A", "B"), "D"], tolerance = 1e-12,
                   info = method)
    }
    expect_true(all(pd$lower$cumulative < pd$cumulative & pd$cumulative < pd$upper$cumulative))
  }

  # Two absorbing states, P left at 2 a year: both curves lie inside their
  # intervals, and those of D equal the intervals with only P's moves out
  # removed from the data.
  labels <- c("A", "B", "P", "D")
  q <- matrix(c(-0.5, 0.2, 0.2, 0.1,
                0.1, -0.6, 0.2, 0.3,
                2, 0, -2, 0,
                0, 0, 0, 0), 4, byrow = TRUE, dimnames = list(labels, labels))
  h <- rating_histories(simulate_rating_actions(q, initial = sample(1:2, 300, TRUE), horizon = 6),
                        labels = labels)
  fit <- estimate_transitions(h, end = "2006-01-01")
  pd <- pd_term_structure(fit, horizons = 1:4, absorbing = c("P", "D"), level = 0.95)
  expect_true(all(pd$lower$cumulative < pd$cumulative & pd$cumulative < pd$upper$cumulative))
  stays_in_p <- fit$totals
  stays_in_p$matrix["P", ] <- 0
  stays_in_p$vector["P"] <- 0
  for (k in 1:4) {
    ci <- interval_bounds(confint(transitions_from_totals(stays_in_p, horizon = k), level = 0.95))
    expect_equal(pd$cumulative[k, , ], ci$estimate[c("A", "B"), c("P", "D")], tolerance = 1e-12,
                 ignore_attr = TRUE)
    expect_equal(pd$upper$cumulative[k, , ], ci$upper[c("A", "B"), c("P", "D")],
                 tolerance = 1e-12, ignore_attr = TRUE)
  }
})

test_that("the bootstrap refits every replicate with the estimate's prior", {
  h <- rating_histories(subset(rating_actions, id %in% unique(id)[1:150]))
  fit <- estimate_transitions(h, keep_obligor_totals = TRUE, prior = transition_prior(2, years = 1))
  pd <- pd_term_structure(fit, horizons = 1:3, level = 0.9, interval = "bootstrap",
                          replicates = 200, seed = 1)
  for (measure in c("cumulative", "marginal", "conditional")) {
    expect_true(all(pd$lower[[measure]] <= pd[[measure]] & pd[[measure]] <= pd$upper[[measure]]),
                label = measure)
  }
})

test_that("survival and cumulative probabilities stay within [0, 1] at long horizons", {
  skip_if_not_installed("expm")
  fit <- estimate_transitions(rating_histories(rating_actions))
  horizons <- c(1, 100, 300, 1000, 3000)
  pd <- pd_term_structure(fit, horizons = horizons)
  expect_gte(min(pd$survival), 0)
  expect_lte(max(pd$cumulative), 1)
  expect_gte(min(pd$cumulative), 0)
  # Only values pushed out by rounding move.
  direct <- vapply(horizons, function(h) 1 - expm::expm(h * fit$generator)[-8, 8], numeric(7))
  inside <- t(direct) >= 0
  expect_equal(pd$survival[inside], t(direct)[inside], tolerance = 1e-12)
})

test_that("term structures refuse bad input and arguments their combination ignores", {
  p <- two_state(0.1)
  fit <- transitions_from_totals(list(vector = c(A = 50, D = 10),
                                      matrix = matrix(c(45, 0, 5, 10), 2,
                                                      dimnames = list(c("A", "D"), c("A", "D")))),
                                 "duration")
  cases <- list(
    list(list(p, absorbing = "X"), "`absorbing` must be some of the ratings, not all: A, D"),
    list(list(list(p, p), horizons = 1.5), "period 2 holds a transition matrix over the whole period; a time inside it needs a generator"),
    list(list(list(p, p), weights = c(0.5, 0.6)), "`weights` must be non-negative numbers summing to 1"),
    list(list(p, weights = 1), "with `weights`, `x` must be a list of scenarios, one for each weight"),
    list(list(2 * p), "a matrix of `x` must be a generator (rows summing to 0) or a transition matrix"),
    list(list(p, horizon = 0), "`horizon` of a transition matrix must be one positive number of years"),
    list(list(list(p, p), horizon = -1), "`horizon` must be positive years: one number, or one per matrix"),
    list(list(fit, horizon = 2), "`horizon` is the length of time of a transition matrix, or of each period of a list; an estimate brings its own"),
    list(list("x"), "`x` must be an estimate, a generator or transition matrix, a list of per-period matrices, per-period estimates or a chain"),
    list(list(fit, interval = "bogus"), "`interval` must be one of \"none\", \"analytic\", \"bootstrap\""),
    list(list(fit, interval = c("analytic", "bootstrap")), "`interval` must be one of \"none\", \"analytic\", \"bootstrap\""),
    list(list(fit, interval = "bootstrap", replicates = -1), "`replicates` must be a whole number, at least 2"),
    list(list(fit, interval = "bootstrap", seed = "x"), "`seed` must be one number or NULL"),
    list(list(fit, interval = "analytic", level = 2), "`level` must be one number between 0 and 1"),
    list(list(fit, interval = "none", level = 0.9), "`level` is for intervals, and interval = \"none\" asks for none"),
    list(list(fit, replicates = 100), "`replicates` and `seed` are for interval = \"bootstrap\"; interval = \"none\" asks for no intervals"),
    list(list(fit, level = 0.9, seed = 1), "`replicates` and `seed` are for interval = \"bootstrap\"; analytic intervals do not resample"),
    list(list(list(p, p), weights = c(0.5, 0.5), level = 0.95), "intervals are not given for curves weighted over scenarios: the scenarios' matrices carry no sampling error known here"),
    list(list(list(p, p), weights = c(0.5, 0.5), interval = "analytic"), "intervals are not given for curves weighted over scenarios"),
    list(list(p, interval = "analytic"), "intervals need an estimate from rating histories, not a matrix"),
    list(list(list(p, p), level = 0.9), "intervals need an estimate from rating histories, not a chain of periods"),
    list(list(fit, steps_per_year = 4), "`steps_per_year` is for discretised = TRUE; without it the curve is exp(t Q)"),
    list(list(list(p, p), discretised = TRUE), "`discretised` chains the one-step matrices of a homogeneous source; a chain is chained period by period already"),
    list(list(fit, discretised = TRUE, level = 0.9), "intervals are given for the exponential or the power, not for chained one-step matrices")
  )
  for (case in cases) {
    expect_error(do.call(pd_term_structure, case[[1]]), case[[2]], fixed = TRUE, info = case[[2]])
  }
  # The bootstrap needs the obligors' totals, and says so.
  expect_error(pd_term_structure(fit, interval = "bootstrap", replicates = 10),
               "keep_obligor_totals = TRUE")
})

test_that("bootstrap intervals of few defaults are as long on the high side as score intervals", {
  # About three defaults: percentiles of the replicates' counts would end
  # near 7 / T, the score interval near 8.8 / T.
  set.seed(11)
  labels <- c("A", "D")
  q <- matrix(c(-0.002, 0.002, 0, 0), 2, byrow = TRUE, dimnames = list(labels, labels))
  h <- rating_histories(simulate_rating_actions(q, initial = rep(1L, 300), horizon = 5),
                        labels = labels)
  fit <- estimate_transitions(h, end = "2005-01-01", keep_obligor_totals = TRUE)
  boot <- pd_term_structure(fit, horizons = 1, interval = "bootstrap", replicates = 1000, seed = 2)
  score <- pd_term_structure(fit, horizons = 1, interval = "analytic")
  expect_equal(boot$upper$cumulative[1, "A", "D"], score$upper$cumulative[1, "A", "D"],
               tolerance = 0.1)
  expect_equal(boot$lower$cumulative[1, "A", "D"], score$lower$cumulative[1, "A", "D"],
               tolerance = 0.25)
  expect_output(print(boot), "Pointwise 95% bootstrap intervals in `lower` and `upper`, from 1000 replicates",
                fixed = TRUE)
})

test_that("a move the sample never shows pushes the bootstrap bounds out to its zero-count bound", {
  skip_if_not_installed("expm")
  # Nobody goes from A to D directly; the curve from A runs through B.
  set.seed(5)
  labels <- c("A", "B", "D")
  q <- matrix(c(-0.02, 0.02, 0, 0.05, -0.07, 0.02, 0, 0, 0), 3, byrow = TRUE,
              dimnames = list(labels, labels))
  h <- rating_histories(simulate_rating_actions(q, initial = sample(1:2, 300, TRUE), horizon = 5),
                        labels = labels)
  fit <- estimate_transitions(h, end = "2005-01-01", keep_obligor_totals = TRUE)
  expect_identical(fit$totals$matrix["A", "D"], 0)
  boot <- pd_term_structure(fit, horizons = 1:2, interval = "bootstrap", replicates = 200, seed = 1)
  pushed <- fit$totals
  pushed$matrix["A", "D"] <- stats::qnorm(0.975)^2
  at_bound <- transitions_from_totals(pushed)$generator
  for (k in 1:2) {
    expect_gte(boot$upper$cumulative[k, "A", "D"], expm::expm(k * at_bound)["A", "D"] - 1e-12)
  }
  for (measure in c("cumulative", "marginal", "conditional")) {
    expect_true(all(boot$lower[[measure]] <= boot[[measure]] & boot[[measure]] <= boot$upper[[measure]]),
                label = measure)
  }
})
