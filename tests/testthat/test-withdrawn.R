# Obligor "a" is A, is withdrawn for 2002 and comes back as B; obligor "b"
# goes A, B, D. Whole calendar years, so every exposure is a whole number.
withdrawn_actions <- data.frame(
  id = c("a", "a", "a", "b", "b", "b"),
  date = c("2001-01-01", "2002-01-01", "2003-01-01", "2001-01-01", "2002-01-01", "2003-01-01"),
  rating = c("A", "NR", "B", "A", "B", "D")
)
withdrawn_histories <- rating_histories(withdrawn_actions, labels = c("A", "B", "D"),
                                        withdrawn = "NR")

counts_of <- function(labels, moves) {
  m <- matrix(0, length(labels), length(labels), dimnames = list(from = labels, to = labels))
  for (move in moves) m[move[1], move[2]] <- m[move[1], move[2]] + 1
  m
}

test_that("each treatment of a withdrawal gives the hand-counted totals by either method", {
  # Duration: the exposures in whole years and the moves. Cohort: snapshots
  # 2001 to 2005, a is A, NR, B, B, B and b is A, B, D, D, D.
  cases <- list(
    "duration, censor" = list(labels = c("A", "B", "D"), exposure = c(2, 3, 2),
                              moves = list(c("A", "B"), c("B", "D"))),
    "duration, state" = list(labels = c("A", "B", "NR", "D"), exposure = c(2, 3, 1, 2),
                             moves = list(c("A", "NR"), c("NR", "B"), c("A", "B"), c("B", "D"))),
    "duration, default" = list(labels = c("A", "B", "D"), exposure = c(2, 3, 3),
                               moves = list(c("A", "D"), c("D", "B"), c("A", "B"), c("B", "D"))),
    "cohort, censor" = list(labels = c("A", "B", "D"),
                            moves = list(c("B", "B"), c("B", "B"), c("A", "B"), c("B", "D"),
                                         c("D", "D"), c("D", "D"))),
    "cohort, state" = list(labels = c("A", "B", "NR", "D"),
                           moves = list(c("A", "NR"), c("NR", "B"), c("B", "B"), c("B", "B"),
                                        c("A", "B"), c("B", "D"), c("D", "D"), c("D", "D"))),
    "cohort, default" = list(labels = c("A", "B", "D"),
                             moves = list(c("A", "D"), c("D", "B"), c("B", "B"), c("B", "B"),
                                          c("A", "B"), c("B", "D"), c("D", "D"), c("D", "D")))
  )
  for (case in names(cases)) {
    x <- cases[[case]]
    method <- sub(",.*", "", case)
    treatment <- sub(".*, ", "", case)
    expect_warning(fit <- estimate_transitions(withdrawn_histories, method, end = "2005-01-01",
                                               withdrawn_as = treatment, keep_obligor_totals = TRUE),
                   "after the last rating action", label = case)
    counts <- counts_of(x$labels, x$moves)
    if (method == "cohort") {
      expect_identical(fit$totals$vector, rowSums(counts), label = case)
    } else {
      expect_equal(fit$totals$vector, stats::setNames(x$exposure, x$labels), tolerance = 1e-14,
                   label = case)
    }
    expect_identical(fit$totals$matrix, counts, label = case)
    expect_identical(fit$settings$withdrawn_as, treatment, label = case)
    expect_equal(weighted_totals(fit, c(1, 1)), fit$totals, tolerance = 1e-14, label = case)
  }
})

test_that("censoring a cohort drops the withdrawn column and renormalises each row", {
  set.seed(2)
  actions <- random_actions(obligors = 60)
  levels(actions$rating) <- c(levels(actions$rating), "NR")
  actions$rating[sample(nrow(actions), 40)] <- "NR"
  h <- rating_histories(actions, labels = c("A", "B", "C", "D"), withdrawn = "NR")
  censored <- estimate_transitions(h, "cohort", snapshots_per_year = 4, horizon = 0.25,
                                   withdrawn_as = "censor")
  as_state <- estimate_transitions(h, "cohort", snapshots_per_year = 4, horizon = 0.25,
                                   withdrawn_as = "state")
  rated <- c("A", "B", "C", "D")
  kept <- as_state$probabilities[rated, rated]
  expect_equal(censored$probabilities, kept / rowSums(kept), tolerance = 1e-14)
  expect_true(as_state$totals$matrix["C", "NR"] > 0)
})

test_that("withdrawn labels are checked and stay out of the scale", {
  h <- rating_histories(withdrawn_actions, labels = c("A", "B", "D"), withdrawn = c("NR", "WR"))
  expect_identical(h$labels, c("A", "B", "D"))
  expect_identical(h$withdrawn, c("NR", "WR"))
  expect_identical(h$not_rated, 5L)
  expect_identical(h$ratings[1:3], c(1L, 4L, 2L))
  expect_output(print(h), "Withdrawn: NR, WR")
  plain <- estimate_transitions(rating_histories(withdrawn_actions[-2, ], labels = c("A", "B", "D")),
                                withdrawn_as = "state")
  expect_identical(plain$settings$withdrawn_as, NA_character_)
  expect_error(rating_histories(withdrawn_actions, labels = c("A", "NR", "D"), withdrawn = "NR"),
               "'NR' is both a rating of the scale and a withdrawn label")
  expect_error(rating_histories(transform(withdrawn_actions, rating = 1), withdrawn = "NR"),
               "withdrawn ratings need a text or factor rating column")
  expect_error(rating_histories(withdrawn_actions, withdrawn = NA_character_), "`withdrawn` must name")
  expect_identical(rating_histories(withdrawn_actions, labels = c("A", "B", "D", "NR"))$labels,
                   c("A", "B", "D", "NR"))
})

test_that("the actuarial treatment counts a withdrawal step as half a step that stays", {
  # Snapshots 2001 to 2005: a is A, NR, B, B, B and b is A, B, D, D, D. The
  # step A -> NR becomes half a step A -> A; the step NR -> B is dropped.
  # The window reaches two years past the last action on purpose.
  beyond_data <- "carried forward to the end"
  expect_warning(fit <- estimate_transitions(withdrawn_histories, "cohort", end = "2005-01-01",
                                             withdrawn_as = "actuarial",
                                             keep_obligor_totals = TRUE),
                 beyond_data)
  counts <- counts_of(c("A", "B", "D"), list(c("B", "B"), c("B", "B"), c("A", "B"), c("B", "D"),
                                             c("D", "D"), c("D", "D")))
  counts["A", "A"] <- 0.5
  expect_identical(fit$totals$matrix, counts)
  expect_identical(fit$totals$vector, c(A = 1.5, B = 3, D = 2))
  expect_equal(unname(fit$probabilities["A", ]), c(1 / 3, 2 / 3, 0))
  expect_equal(weighted_totals(fit, c(1, 1)), fit$totals, tolerance = 1e-14)
  expect_identical(fit$settings$withdrawn_as, "actuarial")
  # The duration method's censoring has no bias to remove: it is unchanged.
  duration <- function(treatment) {
    expect_warning(fit <- estimate_transitions(withdrawn_histories, end = "2005-01-01",
                                               withdrawn_as = treatment),
                   beyond_data)
    fit
  }
  expect_identical(duration("actuarial")$probabilities, duration("censor")$probabilities)
})

# Ten obligors rated A on 2001-01-01: six still A a year later, two in
# default (D on 2001-06-01) and two withdrawn. One annual step: A -> A 6,
# A -> D 2, A -> NR 2.
one_step_actions <- data.frame(
  id = rep(sprintf("o%02d", 1:10), c(1, 1, 1, 1, 1, 1, 2, 2, 2, 2)),
  date = c(rep("2001-01-01", 6), rep(c("2001-01-01", "2001-06-01"), 4)),
  rating = c(rep("A", 6), "A", "D", "A", "D", "A", "NR", "A", "NR")
)
one_step <- function(withdrawn_as, ...) {
  h <- rating_histories(one_step_actions, labels = c("A", "D"), withdrawn = "NR")
  estimate_transitions(h, "cohort", start = "2001-01-01", end = "2002-01-01",
                       withdrawn_as = withdrawn_as, ...)
}

test_that("a withdrawal competes with default at a constant rate within the step", {
  # By hand: A stays a whole step with probability 0.6 = exp(-(mu + nu)) and
  # defaults first with probability mu / (mu + nu) (1 - 0.6) = 0.2, so the
  # default rate is mu = 0.5 log(1 / 0.6) and, without withdrawal, the PD is
  # 1 - exp(-mu), between the actuarial 2 / 9 and the censored 2 / 8.
  fit <- one_step("competing", keep_obligor_totals = TRUE)
  pd <- 1 - exp(-0.5 * log(1 / 0.6))
  expect_equal(unname(fit$probabilities["A", ]), c(1 - pd, pd), tolerance = 1e-12)
  expect_lt(one_step("actuarial")$probabilities["A", "D"], pd)
  expect_gt(one_step("censor")$probabilities["A", "D"], pd)
  # The totals: the eight steps that ended rated, holding the two withdrawn
  # ones spread as (1 - pd - 0.6, pd - 0.2) / 0.2.
  expect_equal(fit$totals$vector, c(A = 8, D = 0), tolerance = 1e-12)
  expect_equal(unname(fit$totals$matrix["A", ]), 8 * c(1 - pd, pd), tolerance = 1e-12)
  expect_equal(weighted_totals(fit, rep(1, 10)), fit$totals, tolerance = 1e-12)
  expect_identical(fit$settings$withdrawn_as, "competing")
  expect_identical(one_step(c("competing", "censor", "state", "default", "actuarial"))$probabilities,
                   fit$probabilities)
})

# Counts on the counting scale (A, B, C, D, then NR) as sample totals.
counting_totals <- function(counts) {
  labels <- c("A", "B", "C", "D", "NR")
  dimnames(counts) <- list(from = labels, to = labels)
  list(vector = stats::setNames(rowSums(counts), labels), matrix = counts)
}

test_that("the competing map keeps rows, structural zeros and a common withdrawal rate", {
  # Nobody moves up into A; B -> D only through C. Every row withdraws 1 in 5
  # steps, so the withdrawal rate is one constant, commutes with the moves,
  # and the answer is the censored matrix; halving C's withdrawals breaks it.
  counts <- rbind(c(60, 10, 2, 0, 18), c(0, 58, 12, 2, 18), c(0, 6, 50, 16, 18),
                  c(0, 0, 0, 72, 18), c(0, 0, 0, 0, 0))
  counts[2L, 4L] <- 0
  counts[2L, 2L] <- 60
  cases <- list(
    list(name = "one withdrawal rate", counts = counts, censored = TRUE),
    list(name = "C withdraws half as often", counts = replace(counts, cbind(3L, c(3L, 5L)),
                                                              c(59, 9)), censored = FALSE)
  )
  for (case in cases) {
    totals <- counting_totals(case$counts)
    map <- competing_map(totals, 4L)
    cells <- as.vector(c(totals$vector, totals$matrix) %*% map)
    exposure <- cells[1:4]
    moves <- matrix(cells[-(1:4)], 4L)
    p <- moves / exposure
    rated <- case$counts[1:4, 1:4]
    censored <- rated / rowSums(rated)
    expect_equal(rowSums(moves), exposure, tolerance = 1e-12, info = case$name)
    expect_equal(exposure, rowSums(rated), tolerance = 1e-12, info = case$name)
    expect_identical(p[2:4, 1L] == 0, rep(TRUE, 3L), info = case$name)
    if (case$censored) {
      expect_equal(p, unname(censored), tolerance = 1e-10, info = case$name)
    } else {
      expect_gt(p[3L, 4L], censored[3L, 4L] + 1e-4)
    }
  }
})

test_that("the competing treatment goes through every road of the other treatments", {
  set.seed(5)
  actions <- random_actions(obligors = 200)
  levels(actions$rating) <- c(levels(actions$rating), "NR")
  actions$rating[sample(which(actions$rating != "D"), 60)] <- "NR"
  h <- rating_histories(actions, labels = c("A", "B", "C", "D"), withdrawn = "NR")
  fit <- function(...) {
    estimate_transitions(h, "cohort", snapshots_per_year = 4, withdrawn_as = "competing", ...)
  }
  plain <- fit(keep_obligor_totals = TRUE)
  expect_equal(rowSums(plain$probabilities), c(A = 1, B = 1, C = 1, D = 1), tolerance = 1e-12)
  expect_true(all(plain$probabilities >= 0))
  expect_equal(weighted_totals(plain, rep(1, length(h$ids))), plain$totals, tolerance = 1e-10)
  # The prior's pseudo-moves add to the competing totals.
  prior <- transition_prior(0.5)
  smoothed <- fit(prior = prior)
  expect_equal(smoothed$totals, with_prior_totals(plain$totals, prior), tolerance = 1e-12)
  # Groups merge the competing totals as they merge any others.
  grouped <- group_ratings(plain, list(AB = c("A", "B"), C = "C", D = "D"))
  expect_equal(unname(grouped$totals$vector),
               unname(c(sum(plain$totals$vector[1:2]), plain$totals$vector[3:4])))
  # The duration method has no step to correct, and without withdrawals
  # nothing changes.
  expect_identical(estimate_transitions(h, withdrawn_as = "competing")$probabilities,
                   estimate_transitions(h, withdrawn_as = "censor")$probabilities)
  rated <- rating_histories(actions[actions$rating != "NR", ], labels = c("A", "B", "C", "D"))
  expect_identical(estimate_transitions(rated, "cohort", withdrawn_as = "competing")$probabilities,
                   estimate_transitions(rated, "cohort", withdrawn_as = "censor")$probabilities)
})

test_that("the competing treatment censors where the rated steps have no logarithm", {
  # Obligor a is withdrawn from A and b moves A -> B: no A step stays in A.
  expect_warning(fit <- estimate_transitions(withdrawn_histories, "cohort", end = "2005-01-01",
                                             withdrawn_as = "competing"),
                 "after the last rating action")
  expect_warning(censored <- estimate_transitions(withdrawn_histories, "cohort",
                                                  end = "2005-01-01", withdrawn_as = "censor"),
                 "after the last rating action")
  expect_equal(fit$probabilities, censored$probabilities, tolerance = 1e-14)
})
