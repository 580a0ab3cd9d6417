grades <- list(IG = c("AAA", "AA", "A", "BBB"), SG = c("BB", "B", "CCC"), D = "D")
grade_of <- c(rep("IG", 4), rep("SG", 3), "D")
# The first 300 obligors of the bundled data: the full scale, a small book.
book <- rating_actions[rating_actions$id %in% sprintf("OB%04d", 1:300), ]
relabelled <- transform(book, rating = factor(grade_of[as.integer(rating)], levels = c("IG", "SG", "D")))

test_that("grouping gives the estimate of histories rated on the group scale", {
  fine <- rating_histories(book)
  coarse <- rating_histories(relabelled)
  settings <- list(list(method = "duration", horizon = 1), list(method = "duration", horizon = 2.5),
                   list(method = "cohort", snapshots_per_year = 4, horizon = 1))
  for (setting in settings) {
    fit <- do.call(estimate_transitions, c(list(fine, keep_obligor_totals = TRUE), setting))
    direct <- do.call(estimate_transitions, c(list(coarse, keep_obligor_totals = TRUE), setting))
    grouped <- group_ratings(fit, grades)
    label <- paste(setting, collapse = " ")
    expect_equal(grouped$totals, direct$totals, tolerance = 1e-12, label = label)
    expect_equal(grouped$probabilities, direct$probabilities, tolerance = 1e-12, label = label)
    expect_equal(as.matrix(grouped$obligor_totals), as.matrix(direct$obligor_totals),
                 tolerance = 1e-12, label = label)
    expect_identical(grouped$settings, fit$settings, label = label)
  }
})

test_that("groups sum exposures and counts between groups, by hand", {
  labels <- c("A", "B", "C")
  counts <- matrix(c(5, 1, 2,  3, 7, 4,  0, 0, 9), 3, byrow = TRUE,
                   dimnames = list(labels, labels))
  totals <- list(vector = c(A = 10, B = 20, C = 30), matrix = counts)
  duration <- group_ratings(totals, c("good", "good", "bad"), method = "duration")
  expect_identical(duration$totals$vector, c(good = 30, bad = 30))
  expect_identical(unname(duration$totals$matrix), matrix(c(0, 0, 6, 0), 2))
  expect_equal(unname(duration$generator[1, ]), c(-0.2, 0.2))
  cohort <- group_ratings(totals, list(good = c("A", "B"), bad = "C"), method = "cohort")
  expect_identical(unname(cohort$totals$matrix), matrix(c(16, 0, 6, 9), 2))
  expect_identical(unname(cohort$totals$vector), c(22, 9))
  named <- group_ratings(totals, c(C = "bad", A = "good", B = "good"), method = "cohort")
  expect_identical(rownames(named$probabilities), c("bad", "good"))
  expect_equal(named$probabilities["good", "bad"], 6 / 22)
})

test_that("groups must cover every rating once", {
  fit <- estimate_transitions(rating_histories(random_actions()))
  cases <- list(
    list(list(x = c("A", "B"), y = "C"), "rating 'D' is in no group"),
    list(list(x = c("A", "B"), y = c("B", "C", "D")), "rating 'B' is in more than one group"),
    list(list(x = c("A", "E"), y = c("B", "C", "D")), "'E' is not a rating of the estimate"),
    list(list(c("A", "B"), y = c("C", "D")), "`groups` must name each of its groups"),
    list(c("x", "y"), "`groups` gives 2 groups for 4 ratings"),
    list(1:4, "`groups` must be a named list")
  )
  for (case in cases) expect_error(group_ratings(fit, case[[1]]), case[[2]], info = case[[2]])
})

test_that("a prior is grouped with the counts, and the bootstrap adds the grouped prior", {
  fine <- rating_histories(book)
  coarse <- rating_histories(relabelled)
  member <- rbind(IG = rep(c(1, 0, 0), c(4, 3, 1)), SG = rep(c(0, 1, 0), c(4, 3, 1)),
                  D = rep(c(0, 1), c(7, 1)))
  sum_groups <- function(m) member %*% m %*% t(member)
  a <- matrix(seq(0.01, 0.64, by = 0.01), 8, 8)
  # Every rating of the book has data, so the groups get the pseudo-moves of
  # all their ratings: a scalar prior leaves the default row out; for the
  # duration method moves within a group are no moves, nor pseudo-moves.
  scalar <- matrix(0.5, 8, 8)
  scalar[8, ] <- 0
  cases <- list(
    list(method = "duration", prior = transition_prior(0.5, years = 1),
         grouped = transition_prior(sum_groups(scalar) * (1 - diag(3)), years = c(4, 3, 0))),
    list(method = "duration", prior = transition_prior(a, years = 1:8),
         grouped = transition_prior(sum_groups(a) * (1 - diag(3)), years = c(10, 18, 8))),
    list(method = "cohort", prior = transition_prior(a),
         grouped = transition_prior(sum_groups(a))))
  for (case in cases) {
    label <- paste(case$method, if (is.matrix(case$prior$moves)) "matrix" else "scalar")
    fit <- estimate_transitions(fine, case$method, keep_obligor_totals = TRUE, prior = case$prior)
    grouped <- group_ratings(fit, grades)
    direct <- estimate_transitions(coarse, case$method, keep_obligor_totals = TRUE,
                                   prior = case$grouped)
    expect_equal(unname(grouped$settings$prior$moves), unname(case$grouped$moves),
                 tolerance = 1e-12, label = label)
    expect_equal(grouped$totals, direct$totals, tolerance = 1e-12, label = label)
    expect_equal(grouped$settings$counted_totals, direct$settings$counted_totals,
                 tolerance = 1e-12, label = label)
    expect_equal(grouped$probabilities, direct$probabilities, tolerance = 1e-12, label = label)
    intervals <- function(x) {
      ci <- confint(x, interval = "bootstrap", replicates = 30, seed = 1)
      attr(ci, "bounds")[c("probabilities", "generator")]
    }
    expect_equal(intervals(grouped), intervals(direct), tolerance = 1e-10, label = label)
  }
})
