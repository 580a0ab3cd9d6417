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
