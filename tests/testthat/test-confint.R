two_states <- function(counts, exposure) {
  labels <- c("A", "D")
  list(vector = stats::setNames(exposure, labels),
       matrix = matrix(counts, 2, byrow = TRUE, dimnames = list(labels, labels)))
}

z95 <- qnorm(0.975)

# Every matrix-shaped interval the result keeps, as interval_bounds() gives
# them one at a time.
bounds_of <- function(ci) {
  parts <- c("probabilities", "generator", "one_step")
  kept <- !vapply(parts, function(part) is.null(attr(ci, "bounds")[[part]]), NA)
  c(lapply(stats::setNames(parts[kept], parts[kept]), interval_bounds, x = ci),
    list(interval = attr(ci, "interval")))
}

# The Wilson (score) interval of p from n trials solves (p_hat - p)^2 =
# z^2 p (1 - p) / n: each bound is checked as a root of that equation, apart
# from the closed form the package uses.
expect_score_roots <- function(p_hat, n, lower, upper, z = z95) {
  score <- function(p) (p_hat - p)^2 - z^2 * p * (1 - p) / n
  if (lower > 0) expect_equal(score(lower), 0, tolerance = 1e-12)
  expect_equal(score(upper), 0, tolerance = 1e-12)
  expect_lt(lower, p_hat)
  expect_gt(upper, p_hat)
}

test_that("analytic duration intervals: Poisson score rates and score intervals of the delta-method effective trials", {
  # q = 5 / 50 = 0.1 a year; P_AD(t) = 1 - exp(-q t), dP_AD / dq = t exp(-q t).
  for (horizon in c(1, 2.5)) {
    fit <- transitions_from_totals(two_states(c(0, 5, 0, 0), c(50, 10)), "duration",
                                   horizon = horizon)
    ci <- bounds_of(confint(fit))
    expect_identical(ci$interval, "analytic")
    se <- horizon * exp(-0.1 * horizon) * sqrt(5) / 50
    expect_equal(ci$probabilities$se["A", "D"], se, tolerance = 1e-10)
    expect_equal(ci$probabilities$se["A", "A"], se, tolerance = 1e-10)
    p <- 1 - exp(-0.1 * horizon)
    expect_score_roots(p, p * (1 - p) / se^2, ci$probabilities$lower["A", "D"],
                       ci$probabilities$upper["A", "D"])
    expect_score_roots(1 - p, p * (1 - p) / se^2, ci$probabilities$lower["A", "A"],
                       ci$probabilities$upper["A", "A"])
    # The rate's bounds are the q with (5 - 50 q)^2 = z^2 50 q.
    poisson_score <- function(q) (5 - 50 * q)^2 - z95^2 * 50 * q
    rate_bounds <- c(uniroot(poisson_score, c(1e-9, 0.1), tol = 1e-14)$root,
                     uniroot(poisson_score, c(0.1, 1), tol = 1e-14)$root)
    expect_equal(unname(ci$generator$lower["A", "D"]), rate_bounds[1], tolerance = 1e-6)
    expect_equal(unname(ci$generator$upper["A", "D"]), rate_bounds[2], tolerance = 1e-6)
    expect_equal(unname(ci$generator$lower["A", "A"]), -rate_bounds[2], tolerance = 1e-6)
    expect_equal(ci$generator$se["A", ], c(A = sqrt(5) / 50, D = sqrt(5) / 50), tolerance = 1e-12)
    # Nobody leaves D: it stays absorbing, a point.
    expect_identical(unname(c(ci$probabilities$lower["D", ], ci$probabilities$upper["D", ])),
                     c(0, 1, 0, 1))
    expect_identical(unname(ci$generator$upper["D", ]), c(0, 0))

    wald <- bounds_of(confint(fit, interval = "wald"))
    expect_equal(wald$probabilities$lower["A", "D"], p - z95 * se, tolerance = 1e-10)
    expect_equal(wald$generator$upper["A", "D"], 0.1 + z95 * sqrt(5) / 50, tolerance = 1e-12)
    expect_identical(wald$probabilities$se, ci$probabilities$se)
  }
  wide <- bounds_of(confint(fit, level = 0.99))
  expect_lt(wide$probabilities$lower["A", "D"], ci$probabilities$lower["A", "D"])
})

test_that("moves never seen get non-degenerate bounds from their zero-count bound", {
  # A moves to B only, B to D only: A -> D is never seen, and B's row is seen.
  labels <- c("A", "B", "D")
  totals <- list(vector = c(A = 40, B = 20, D = 5),
                 matrix = matrix(c(0, 0, 0, 4, 0, 0, 0, 3, 0), 3, dimnames = list(labels, labels)))
  fit <- transitions_from_totals(totals, "duration")
  ci <- bounds_of(confint(fit))
  # Zero-count rate bound: the q with (0 - 40 q)^2 = z^2 40 q, z^2 / 40.
  expect_equal(unname(ci$generator$upper["A", "D"]), z95^2 / 40)
  expect_identical(unname(ci$generator$lower["A", "D"]), 0)
  # The derivative of P_AD in q_AD (taken from q_AA), by finite differences.
  q <- fit$generator
  bump <- 1e-6
  moved <- q
  moved["A", "D"] <- bump
  moved["A", "A"] <- q["A", "A"] - bump
  slope <- (expm_eigen(moved)[1, 3] - expm_eigen(q)[1, 3]) / bump
  expect_gte(ci$probabilities$upper["A", "D"], fit$probabilities["A", "D"] + slope * z95^2 / 40 - 1e-6)
  # The Wald interval of an entry reached through a never-seen move only.
  lonely <- list(vector = c(A = 40, B = 20, D = 5),
                 matrix = matrix(c(0, 0, 0, 0, 0, 0, 0, 3, 0), 3, dimnames = list(labels, labels)))
  lonely_fit <- transitions_from_totals(lonely, "duration")
  expect_identical(unname(interval_bounds(confint(lonely_fit, interval = "wald"))$upper["A", "D"]), 0)
  upper <- interval_bounds(confint(lonely_fit))$upper["A", ]
  expect_true(all(upper[c("B", "D")] > 0.05 & upper[c("B", "D")] < 0.1))
  expect_lt(interval_bounds(confint(lonely_fit))$lower["A", "A"], 1)

  # Cohort: a cell never seen gets the Wilson upper bound of 0 out of n,
  # checked against stats::prop.test.
  steps <- two_states(c(30, 0, 0, 5), c(30, 5))
  cohort <- bounds_of(confint(transitions_from_totals(steps, "cohort")))
  wilson <- prop.test(0, 30, correct = FALSE)$conf.int
  expect_equal(unname(cohort$probabilities$upper["A", "D"]), wilson[2], tolerance = 1e-12)
  expect_equal(unname(cohort$probabilities$lower["A", "A"]), 1 - wilson[2], tolerance = 1e-12)
})

test_that("analytic cohort intervals are Wilson's for one step, score intervals of the effective trials over more", {
  counts <- two_states(c(8, 2, 0, 5), c(10, 5))
  one_step <- bounds_of(confint(transitions_from_totals(counts, "cohort")))
  for (cell in c("A", "D")) {
    reference <- prop.test(counts$matrix["A", cell], 10, correct = FALSE)$conf.int
    expect_equal(unname(one_step$probabilities$lower["A", cell]), reference[1], tolerance = 1e-12)
    expect_equal(unname(one_step$probabilities$upper["A", cell]), reference[2], tolerance = 1e-12)
  }
  expect_equal(one_step$probabilities$se["A", "A"], sqrt(0.8 * 0.2 / 10))
  expect_null(one_step$one_step)
  # Two steps: P^2_AD = 1 - p^2, so its standard error is 2 p sd(p).
  fit <- transitions_from_totals(counts, "cohort", snapshots_per_year = 2)
  two_steps <- bounds_of(confint(fit))
  se <- 2 * 0.8 * sqrt(0.016)
  expect_equal(two_steps$probabilities$se["A", "D"], se, tolerance = 1e-12)
  expect_score_roots(0.36, 0.36 * 0.64 / se^2, two_steps$probabilities$lower["A", "D"],
                     two_steps$probabilities$upper["A", "D"])
  expect_equal(two_steps$one_step$lower, one_step$probabilities$lower)
  wald <- bounds_of(confint(fit, interval = "wald"))
  expect_equal(wald$probabilities$upper["A", "D"], 0.36 + z95 * se, tolerance = 1e-12)
  expect_equal(wald$one_step$upper["A", ], one_step$probabilities$upper["A", ], tolerance = 1e-12)
})

# The replicates again through the exported functions alone: the same
# uniform draws give each replicate's multinomial weights, weighted_totals()
# its totals and transitions_from_totals() its matrix.
replicates_by_hand <- function(fit, replicates, seed) {
  n <- nrow(obligor_totals(fit))
  set.seed(seed)
  weights <- lapply(seq_len(replicates), function(r) tabulate(as.integer(runif(n) * n) + 1L, n))
  t(vapply(weights, function(w) {
    refit <- transitions_from_totals(weighted_totals(fit, w), fit$settings$method)
    as.vector(refit$probabilities)
  }, numeric(length(fit$probabilities))))
}

test_that("bootstrap bounds are score intervals of the replicates' variance, moved only for moves never seen", {
  h <- rating_histories(subset(rating_actions, id %in% unique(id)[1:300]))
  for (method in c("duration", "cohort")) {
    fit <- estimate_transitions(h, method, keep_obligor_totals = TRUE)
    set.seed(99)
    before <- runif(1)
    set.seed(99)
    ci <- confint(fit, interval = "bootstrap", replicates = 200, seed = 4)
    expect_identical(runif(1), before, label = method)
    expect_identical(confint(fit, interval = "bootstrap", replicates = 200, seed = 4), ci)
    boot <- interval_bounds(ci)
    draws <- replicates_by_hand(fit, 200, 4)
    variance <- apply(draws, 2, var)
    expect_equal(as.vector(boot$se)^2, variance, tolerance = 1e-10, label = method)
    # In a row whose every move was seen the bounds are the replicates' own,
    # whatever the analytic interval says: the roots of the score equation
    # with the effective trials p (1 - p) / var.
    counts <- fit$totals$matrix
    all_seen <- rowSums(counts == 0 & row(counts) != col(counts)) == 0 & fit$totals$vector > 0
    p <- as.vector(fit$probabilities)
    seen <- which(as.vector(all_seen[row(counts)]) & p > 0 & p < 1 & variance > 0)
    expect_gt(length(seen), 5)
    for (cell in seen) {
      expect_score_roots(p[cell], p[cell] * (1 - p[cell]) / variance[cell], boot$lower[cell],
                         boot$upper[cell])
    }
    analytic <- interval_bounds(confint(fit))
    expect_false(isTRUE(all.equal(boot$upper[seen], analytic$upper[seen])), label = method)
    # A move never seen: no replicate shows it, the allowance for it does.
    unseen <- which(counts == 0 & row(counts) != col(counts) & row(counts) < nrow(counts))
    expect_true(all(boot$upper[unseen] > fit$probabilities[unseen]), label = method)
  }
  expect_identical(dimnames(boot$upper), dimnames(fit$probabilities))
})

test_that("the bootstrap does not collapse to a point on a move never seen, and reports progress", {
  # Ten obligors stay in A for five years, five go from A to D: A -> B is
  # never seen, so every replicate gives it 0.
  actions <- data.frame(id = c(sprintf("S%02d", 1:10), sprintf("M%02d", 1:5), sprintf("M%02d", 1:5)),
                        date = c(rep("2000-01-01", 15), rep("2003-06-01", 5)),
                        rating = factor(c(rep("A", 15), rep("D", 5)), levels = c("A", "B", "D")))
  fit <- estimate_transitions(rating_histories(actions), end = "2005-01-01",
                              keep_obligor_totals = TRUE)
  # progressr signals only when enabled, which it is not by default outside an
  # interactive session.
  old <- options(progressr.enable = TRUE)
  on.exit(options(old))
  signals <- 0
  boot <- bounds_of(withCallingHandlers(
    confint(fit, interval = "bootstrap", replicates = 200, seed = 1),
    progression = function(condition) signals <<- signals + 1
  ))
  expect_gt(signals, 50)
  exposure_a <- fit$totals$vector[["A"]]
  expect_equal(unname(boot$generator$upper["A", "B"]), z95^2 / exposure_a)
  expect_identical(unname(boot$generator$lower["A", "B"]), 0)
  expect_gt(boot$probabilities$upper["A", "B"], 0.05)
  expect_lt(boot$probabilities$lower["A", "A"], fit$probabilities["A", "A"])
  # The move that was seen keeps its replicates' rate interval.
  expect_lt(boot$generator$lower["A", "D"], fit$generator["A", "D"])
  expect_gt(boot$generator$upper["A", "D"], fit$generator["A", "D"])
})

# Obligors who differ in how often they move: a third of them move every
# year, the rest never. The moves of one obligor cluster, so an interval that
# takes every move as independent is too short; the bootstrap resamples
# whole obligors and is not.
test_that("the bootstrap widens with heterogeneous obligors where the analytic interval cannot", {
  movers <- 60
  ids <- c(rep(sprintf("m%02d", seq_len(movers)), each = 10), sprintf("s%03d", seq_len(120)))
  years <- c(rep(2000:2009, movers), rep(2000, 120))
  ratings <- c(rep(c("A", "B"), 5 * movers), rep("A", 120))
  actions <- data.frame(id = ids, date = sprintf("%d-01-01", years),
                        rating = factor(ratings, levels = c("A", "B", "D")))
  fit <- estimate_transitions(rating_histories(actions), "cohort", end = "2010-01-01",
                              keep_obligor_totals = TRUE)
  analytic <- interval_bounds(confint(fit))
  boot <- interval_bounds(confint(fit, interval = "bootstrap", replicates = 300, seed = 2))
  width <- function(b) b$upper["A", "B"] - b$lower["A", "B"]
  expect_gt(boot$se["A", "B"], 2 * analytic$se["A", "B"])
  expect_gt(width(boot), 2 * width(analytic))
})

test_that("confint() works on an estimate made with the defaults", {
  h <- rating_histories(subset(rating_actions, id %in% unique(id)[1:200]))
  for (method in c("duration", "cohort")) {
    fit <- estimate_transitions(h, method)
    ci <- bounds_of(confint(fit))
    expect_identical(ci$interval, "analytic")
    expect_true(all(ci$probabilities$lower <= fit$probabilities &
                      fit$probabilities <= ci$probabilities$upper))
    expect_error(confint(fit, interval = "bootstrap"),
                 paste("the bootstrap resamples obligors and needs their totals: estimate again",
                       "with keep_obligor_totals = TRUE, or use interval = \"analytic\""),
                 fixed = TRUE)
  }
})

test_that("confint() gives a matrix of bounds by cell, chosen by parm, and a long form", {
  labels <- c("A", "B", "D")
  totals <- list(vector = c(A = 40, B = 20, D = 5),
                 matrix = matrix(c(0, 2, 0, 4, 0, 0, 1, 3, 0), 3, dimnames = list(labels, labels)))
  fit <- transitions_from_totals(totals, "duration")
  ci <- confint(fit, level = 0.9)
  p <- interval_bounds(ci)
  expect_identical(dim(ci), c(9L, 2L))
  expect_identical(colnames(ci), c("5 %", "95 %"))
  expect_identical(rownames(ci)[1:4], c("A -> A", "A -> B", "A -> D", "B -> A"))
  expect_identical(unname(ci[, "5 %"]), as.vector(t(p$lower)))
  expect_identical(unname(ci[, "95 %"]), as.vector(t(p$upper)))
  expect_identical(colnames(confint(fit)), c("2.5 %", "97.5 %"))
  chosen <- list(c("B -> D", "A -> B"), c("B->D", " A ->B"), c(6, 2))
  for (parm in chosen) {
    one <- confint(fit, parm = parm, level = 0.9)
    expect_identical(unclass(one)[, ], unclass(ci)[c("B -> D", "A -> B"), ], info = toString(parm))
    expect_identical(interval_bounds(one), p)
  }
  long <- as.data.frame(confint(fit, parm = c("B -> D", "A -> B")))
  expect_identical(names(long), c("from", "to", "estimate", "lower", "upper"))
  expect_identical(as.character(long$from), c("B", "A"))
  expect_identical(levels(long$to), labels)
  expect_identical(long$estimate, unname(c(fit$probabilities["B", "D"], fit$probabilities["A", "B"])))
  expect_identical(long$upper, unname(interval_bounds(confint(fit))$upper[cbind(c(2, 1), c(3, 2))]))
  expect_identical(nrow(as.data.frame(ci)), 9L)
  expect_identical(dim(interval_bounds(ci, "generator")$upper), c(3L, 3L))
  expect_error(interval_bounds(confint(transitions_from_totals(totals, "cohort")), "generator"),
               "the intervals have no generator: only the duration method fits one", fixed = TRUE)
})

test_that("intervals print their kind and bounds", {
  fit <- transitions_from_totals(two_states(c(0, 5, 0, 0), c(50, 10)), "duration")
  shown <- capture.output(print(confint(fit)))
  expect_match(shown[1], "^95% analytic intervals")
  expect_true(any(grepl("Lower bounds \\(%\\)", shown)) && any(grepl("Upper bounds", shown)))
  expect_match(capture.output(print(confint(fit, interval = "wald")))[1], "^95% Wald intervals")
  some <- capture.output(print(confint(fit, parm = "A -> D")))
  expect_true(any(grepl("^A -> D +9\\.52 ", some)))
})

test_that("interval settings are refused clearly, and the former `method` still works", {
  fit <- transitions_from_totals(two_states(c(0, 5, 0, 0), c(50, 10)), "duration")
  cases <- list(
    list(list(level = 95), "`level` must be one number between 0 and 1"),
    list(list(interval = "bootstrap", replicates = 1.5), "`replicates` must be a whole number"),
    list(list(replicates = 100),
         "`replicates` is for interval = \"bootstrap\"; analytic intervals do not resample"),
    list(list(interval = "wald", seed = 1),
         "`seed` is for interval = \"bootstrap\"; wald intervals do not resample"),
    list(list(parm = "A -> C"),
         "`parm` names cells as \"from -> to\", such as \"A -> D\": \"A -> C\" is not one"),
    list(list(parm = 5), "`parm` numbers must be whole numbers from 1 to 4, the cells row by row"),
    list(list(parm = TRUE), "`parm` must be cell numbers or \"from -> to\" names"),
    list(list(levels = 0.9), "confint() takes no argument `levels`"),
    list(list(interval = "wald", method = "wald"),
         "give the interval type as `interval` only: `method` is its former name")
  )
  for (case in cases) {
    expect_error(do.call(confint, c(list(fit), case[[1]])), case[[2]], fixed = TRUE)
  }
  expect_error(confint(fit, interval = "normal"), "should be one of")
  expect_error(with_seed("a", 1), "`seed` must be one number or NULL")
  expect_warning(old <- confint(fit, method = "wald"),
                 "`method` of confint() is deprecated: give the interval type as `interval`",
                 fixed = TRUE)
  expect_identical(old, confint(fit, interval = "wald"))
})

# Coverage on data simulated from a known 3-rating generator: 300 obligors
# over five years. Analytic intervals of both methods over 200 repetitions,
# bootstrap intervals (200 replicates) over 100. Each cell of the two rated
# rows must be covered in 88% to 99% of the analytic repetitions (85% to
# 100% for the bootstrap), and all cells together in 92.5% to 97% (90% to
# 98%). At a true 95%, a single cell falls below 88% of 200 with chance
# 3e-5 and above 99% with chance 4e-4.
test_that("95% intervals cover the true matrix in about 95% of simulated samples", {
  skip_on_cran()
  labels <- c("A", "B", "D")
  truth_generator <- matrix(c(-0.3, 0.2, 0.1, 0.25, -0.4, 0.15, 0, 0, 0), 3, byrow = TRUE,
                            dimnames = list(from = labels, to = labels))
  truth <- expm_eigen(truth_generator)
  rated <- 1:2
  covers <- function(ci) {
    p <- interval_bounds(ci)
    (p$lower <= truth & truth <= p$upper)[rated, ]
  }
  set.seed(42)
  analytic <- list(duration = 0, cohort = 0)
  bootstrap <- 0
  repetitions <- 200
  for (repetition in seq_len(repetitions)) {
    actions <- simulate_rating_actions(truth_generator, sample.int(2, 300, replace = TRUE),
                                       horizon = 5)
    h <- rating_histories(actions, labels = labels)
    duration <- estimate_transitions(h, start = "2000-01-01", end = "2004-12-31",
                                     keep_obligor_totals = repetition <= 100)
    cohort <- estimate_transitions(h, "cohort", start = "2000-01-01", end = "2004-12-31")
    analytic$duration <- analytic$duration + covers(confint(duration))
    analytic$cohort <- analytic$cohort + covers(confint(cohort))
    if (repetition <= 100) {
      bootstrap <- bootstrap + covers(confint(duration, interval = "bootstrap", replicates = 200))
    }
  }
  for (method in names(analytic)) {
    share <- analytic[[method]] / repetitions
    expect_true(all(share >= 0.88 & share <= 0.99), label = method)
    expect_true(mean(share) >= 0.925 && mean(share) <= 0.97, label = method)
  }
  share <- bootstrap / 100
  expect_true(all(share >= 0.85))
  expect_true(mean(share) >= 0.90 && mean(share) <= 0.98)
})

test_that("cohort rows: every cell gets Wilson's interval, the diagonal included; no data, no bounds", {
  # A: 3 of 4 steps stay, 1 to B; B: 1 to A, 1 to D, no stay; C and D hold nobody.
  d <- data.frame(id = c("a", "a", "a", "b", "b", "c"),
                  date = c("2020-01-01", "2021-01-01", "2022-01-01", "2020-01-01", "2020-07-01",
                           "2020-01-01"),
                  rating = c("A", "B", "D", "B", "A", "A"))
  h <- rating_histories(d, labels = c("A", "B", "C", "D"))
  z2 <- stats::qnorm(0.975)^2
  # Wilson by hand for k of n: (k + z^2/2 -+ z sqrt(k (n - k) / n + z^2 / 4)) / (n + z^2).
  wilson <- function(k, n) (k + z2 / 2 + c(-1, 1) * sqrt(z2) * sqrt(k * (n - k) / n + z2 / 4)) /
    (n + z2)
  for (method in c("analytic", "wald")) {
    ci <- bounds_of(confint(estimate_transitions(h, method = "cohort", end = "2022-01-01"),
                            interval = method))
    bounds <- function(i, j) c(ci$probabilities$lower[i, j], ci$probabilities$upper[i, j])
    expect_equal(bounds("B", "B"), c(0, z2 / (2 + z2)), info = method)
    expect_equal(bounds("B", "D"), wilson(1, 2), info = method)
    # A stays 3 of 4 (Wilson's upper bound); the analytic lower bound is
    # pushed down by the unseen A -> C at its bound z^2 / (4 + z^2).
    expect_equal(bounds("A", "A"),
                 c(if (method == "wald") wilson(3, 4)[1] else 0.75 - z2 / (4 + z2),
                   wilson(3, 4)[2]), info = method)
    expect_equal(bounds("A", "C"), c(0, z2 / (4 + z2)), info = method)
    expect_equal(unname(ci$probabilities$estimate["C", ]), c(0, 0, 1, 0), info = method)
    expect_true(all(is.na(ci$probabilities$lower[c("C", "D"), ])), info = method)
    expect_true(all(is.na(ci$probabilities$upper[c("C", "D"), ])), info = method)
  }
  # Over two steps B -> B is reached through B -> A -> B as well; its upper
  # bound must still reach past that of one unseen stay.
  two <- bounds_of(confint(estimate_transitions(h, method = "cohort", end = "2022-01-01",
                                               horizon = 2)))
  expect_gt(two$probabilities$upper["B", "B"] - two$probabilities$estimate["B", "B"], 0.3)
  # One step where everybody moved the same way: 1 of 1 to D gets [1 / (1 + z^2), 1].
  d1 <- data.frame(id = c("a", "a", "b"), date = c("2020-01-01", "2020-07-01", "2020-01-01"),
                   rating = c("B", "D", "A"))
  ci1 <- bounds_of(confint(estimate_transitions(rating_histories(d1, labels = c("A", "B", "D")),
                                                method = "cohort", end = "2021-01-01")))
  expect_equal(c(ci1$probabilities$lower["B", "D"], ci1$probabilities$upper["B", "D"]),
               c(1 / (1 + z2), 1))
  expect_equal(c(ci1$probabilities$lower["B", "B"], ci1$probabilities$upper["B", "B"]),
               c(0, z2 / (1 + z2)))
})

test_that("duration rows: exposure without moves gets [0, z^2 / T], no exposure no bounds", {
  # A: 1 year held, no move; B: half a year, one move to D; C nobody.
  d <- data.frame(id = c("a", "b", "b"), date = c("2020-01-01", "2020-01-01", "2020-07-01"),
                  rating = c("A", "B", "D"))
  fit <- estimate_transitions(rating_histories(d, labels = c("A", "B", "C", "D")),
                              end = "2021-01-01")
  ci <- bounds_of(confint(fit))
  z2 <- stats::qnorm(0.975)^2
  years_a <- fit$totals$vector[["A"]]
  expect_equal(unname(ci$generator$upper["A", c("B", "C", "D")]), rep(z2 / years_a, 3))
  expect_equal(unname(ci$generator$lower["A", ]), c(-z2 / years_a, 0, 0, 0))
  expect_true(all(ci$probabilities$upper["A", c("B", "C", "D")] > 0))
  expect_true(all(is.na(ci$generator$lower["C", ])) && all(is.na(ci$generator$upper["C", ])))
  expect_true(all(is.na(ci$probabilities$upper["C", ])))
})
