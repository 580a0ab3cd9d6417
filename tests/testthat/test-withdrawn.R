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
