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
  test <- homogeneity_test(duration)
  reference <- poisson_deviance(period_cells(duration),
                                count ~ interaction(from, to) + offset(log(exposure)))
  expect_equal(c(test$statistic, test$df), unname(reference), tolerance = 1e-8)
  expect_equal(test$p_value, pchisq(reference[[1]], reference[[2]], lower.tail = FALSE),
               tolerance = 1e-8)

  cohort <- estimate_by_period(h, method = "cohort", start = "2000-01-01", end = "2006-01-01")
  cells <- period_cells(cohort)
  cells <- cells[ave(cells$count, cells$period, cells$from, FUN = sum) > 0, ]
  reference <- poisson_deviance(cells, count ~ interaction(period, from) + interaction(from, to))
  test <- homogeneity_test(cohort)
  expect_equal(c(test$statistic, test$df), unname(reference), tolerance = 1e-8)
  expect_output(print(test), "Cohort method, 6 groups: 2000, 2001, 2002, 2003, 2004, 2005")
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
  expect_output(print(test), "the direction of the last move does not change the rates of the next")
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
  expect_true(cohort$df > 0 && cohort$p_value >= 0 && cohort$p_value <= 1)
})
