# Spells as etm takes them, built from the actions row by row: `state` maps
# a label to its state, or to NA for time that is censored.
etm_spells <- function(actions, state, start, end) {
  a <- tidy_actions(actions)
  a$state <- state[as.character(a$rating)]
  same <- c(FALSE, a$id[-1] == a$id[-nrow(a)])
  repeated <- same & c(NA, a$state[-nrow(a)]) %in% a$state & c(NA, a$state[-nrow(a)]) == a$state
  repeated[is.na(repeated)] <- FALSE
  a <- a[!repeated, ]
  spells <- list()
  for (r in seq_len(nrow(a))) {
    last <- r == nrow(a) || a$id[r + 1] != a$id[r]
    next_date <- if (last) end else min(a$date[r + 1], end)
    entry <- max(a$date[r], start)
    if (is.na(a$state[r]) || next_date <= entry) next
    moves <- !last && a$date[r + 1] <= end && !is.na(a$state[r + 1])
    spells[[length(spells) + 1]] <- data.frame(
      id = a$id[r], entry = as.numeric(entry - start), exit = as.numeric(next_date - start),
      from = a$state[r], to = if (moves) a$state[r + 1] else "cens")
  }
  do.call(rbind, spells)
}

etm_fit <- function(spells, states) {
  tra <- matrix(TRUE, length(states), length(states))
  diag(tra) <- FALSE
  fit <- suppressWarnings(etm::etm(spells, states, tra, "cens", s = 0, covariance = TRUE))
  last <- dim(fit$est)[3]
  list(probabilities = fit$est[, , last],
       variance = matrix(diag(fit$cov[, , last]), length(states)))
}

# Ratings plus a withdrawn state NR that obligors leave again.
withdrawal_generator <- function() {
  g <- rating_actions_generator
  k <- nrow(g)
  labels <- c(rownames(g)[-k], "NR", rownames(g)[k])
  q <- matrix(0, k + 1, k + 1, dimnames = list(labels, labels))
  rated <- seq_len(k - 1)
  q[rated, rated] <- g[rated, rated]
  q[rated, k + 1] <- g[rated, k]
  q[rated, k] <- 0.15
  q[k, rated] <- 0.4 / (k - 1)
  diag(q) <- 0
  diag(q) <- -rowSums(q)
  q
}

test_that("the Aalen-Johansen estimate and its variance agree with etm", {
  skip_if_not_installed("etm")
  set.seed(3)
  labels <- rownames(rating_actions_generator)
  start <- as.Date("2001-01-01")
  end <- as.Date("2005-06-30")
  plain <- simulate_rating_actions(rating_actions_generator, sample(1:7, 300, TRUE), horizon = 6,
                                   entry = runif(300, 0, 3))
  q <- withdrawal_generator()
  withdrawn <- simulate_rating_actions(q, sample(1:7, 300, TRUE), horizon = 6,
                                       entry = runif(300, 0, 3))
  identity <- setNames(labels, labels)
  cases <- list(
    list(name = "late entry and ratings carried in", actions = plain, withdrawn = NULL,
         treatment = "censor", state = identity, states = labels),
    list(name = "withdrawals censored", actions = withdrawn, withdrawn = "NR",
         treatment = "censor", state = c(identity, NR = NA), states = labels),
    list(name = "actuarial withdrawals, censored in continuous time", actions = withdrawn,
         withdrawn = "NR", treatment = "actuarial", state = c(identity, NR = NA), states = labels),
    list(name = "withdrawal as a state", actions = withdrawn, withdrawn = "NR",
         treatment = "state", state = c(identity, NR = "NR"), states = rownames(q)),
    list(name = "withdrawal as a default", actions = withdrawn, withdrawn = "NR",
         treatment = "default", state = c(identity, NR = "D"), states = labels)
  )
  for (case in cases) {
    h <- rating_histories(case$actions, labels = labels, withdrawn = case$withdrawn)
    # The fixture's obligors leave default; the warning that says so is not
    # what this compares.
    ours <- suppressWarnings(aalen_johansen(h, start, end, withdrawn_as = case$treatment),
                             classes = "warning")
    reference <- etm_fit(etm_spells(case$actions, case$state, start, end), case$states)
    expect_identical(rownames(ours$probabilities), case$states, label = case$name)
    expect_equal(unname(ours$probabilities), unname(reference$probabilities), tolerance = 1e-10,
                 label = case$name)
    expect_equal(unname(ours$variance), unname(reference$variance), tolerance = 1e-10,
                 label = case$name)
    expect_gt(max(ours$variance), 1e-4)
  }
})

test_that("the product over days of I + dA is right by hand, late entrants included", {
  # Day 10: one of the two A obligors moves to B. Day 20: one of the three B
  # obligors (one entered on day 15) defaults.
  actions <- data.frame(
    id = c("x", "x", "y", "z", "z", "v"),
    date = as.Date("2020-01-01") + c(0, 10, 0, 0, 20, 15),
    rating = c("A", "B", "A", "B", "D", "B"))
  h <- rating_histories(actions, labels = c("A", "B", "D"))
  aj <- aalen_johansen(h, end = "2020-02-01")
  expected <- rbind(c(1 / 2, 1 / 3, 1 / 6), c(0, 2 / 3, 1 / 3), c(0, 0, 1))
  expect_equal(unname(aj$probabilities), expected, tolerance = 1e-15)
  # Day 10 alone: the A row is a proportion of 1 out of 2.
  early <- aalen_johansen(h, end = "2020-01-12")
  expect_equal(early$variance["A", "B"], 0.5 * 0.5 / 2, tolerance = 1e-15)
  expect_equal(c(aj$days, aj$moves), c(2, 2))
  # From day 12 on, x holds B at the start and is carried into the window.
  carried <- aalen_johansen(h, start = "2020-01-12", end = "2020-02-01")
  expect_equal(carried$probabilities["B", "D"], 1 / 3, tolerance = 1e-15)
  expect_null(aalen_johansen(h, variance = FALSE)$variance)
  expect_output(print(aj), "2 moves on 2 days")
})

test_that("Aalen-Johansen refuses bad settings in the user's terms", {
  h <- rating_histories(rating_actions)
  expect_error(aalen_johansen(h, variance = NA), "`variance` must be TRUE or FALSE", fixed = TRUE)
  expect_warning(
    expect_error(aalen_johansen(h, start = "1990-01-01", end = "1991-01-01"),
                 "no obligor holds a rating inside the window from 1990-01-01 to 1991-01-01",
                 fixed = TRUE),
    "the window starts on 1990-01-01, 3,652 days before the first rating action", fixed = TRUE)
  expect_error(aalen_johansen(list()), class = "error")
})
