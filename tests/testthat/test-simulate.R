four_ratings <- function() {
  labels <- c("A", "B", "C", "D")
  matrix(c(-0.12, 0.10, 0.015, 0.005,
           0.06, -0.20, 0.12, 0.02,
           0.01, 0.12, -0.22, 0.09,
           0, 0, 0, 0), 4, byrow = TRUE, dimnames = list(labels, labels))
}

# The rating each obligor holds on `day`: that of its latest action on or
# before it.
ratings_on <- function(actions, day) {
  held <- actions[actions$date <= day, ]
  held$rating[!duplicated(held$id, fromLast = TRUE)]
}

test_that("the ratings held after t years follow exp(t Q), late entrants included (seeded)", {
  q <- four_ratings()
  start <- as.Date("2010-01-01")
  obligors <- 4000
  set.seed(8)
  late <- rep(c(FALSE, TRUE), each = obligors / 2)
  actions <- simulate_rating_actions(q, initial = rep("B", obligors), horizon = 8, start = start,
                                     entry = ifelse(late, 2, 0))
  expect_false(is.unsorted(actions$id))
  expect_true(all(tapply(as.numeric(actions$date), actions$id, Negate(is.unsorted))))
  first <- actions[!duplicated(actions$id), ]
  expect_equal(first$date, start + ifelse(late, floor(2 * 365.25), 0))
  expect_true(all(first$rating == "B"))
  truth <- matrix_exponential(3 * q)["B", ]
  # Three years after entry, early and late entrants alike: each share of
  # obligors within 4.5 binomial standard errors of exp(3 Q).
  for (group in list(early = list(who = !late, year = 3), late = list(who = late, year = 5))) {
    held <- ratings_on(actions[actions$id %in% which(group$who), ],
                       start + floor(group$year * 365.25))
    expect_length(held, obligors / 2)
    share <- as.vector(table(held)) / length(held)
    expect_true(all(abs(share - truth) <= 4.5 * sqrt(truth * (1 - truth) / length(held))))
  }
  # No move at or after `years`, and none out of the default.
  expect_lte(as.numeric(max(actions$date) - start), floor(8 * 365.25))
  after_default <- duplicated(actions$id) & c(FALSE, head(actions$rating, -1) == "D")
  expect_false(any(after_default))
})

test_that("moves out of a rating leave at its exit rate and go in proportion to its rates (seeded)", {
  q <- four_ratings()
  set.seed(3)
  actions <- simulate_rating_actions(q, initial = rep(3L, 5000), horizon = 4)
  first_row <- !duplicated(actions$id)
  moved <- actions[c(FALSE, head(first_row, -1)) & !first_row, ]
  # The first spell in C, censored at 4 years: exits over years held.
  held <- rep(4, 5000)
  held[moved$id] <- as.numeric(moved$date - as.Date("2000-01-01")) / 365.25
  exit_rate <- nrow(moved) / sum(held)
  expect_lt(abs(exit_rate - 0.22), 4.5 * 0.22 / sqrt(nrow(moved)))
  shares <- as.vector(table(factor(moved$rating, levels = c("A", "B", "D")))) / nrow(moved)
  expected <- q["C", c("A", "B", "D")] / 0.22
  expect_true(all(abs(shares - expected) <= 4.5 * sqrt(expected * (1 - expected) / nrow(moved))))
})

test_that("ratings are named by the generator, or numbered without names", {
  q <- four_ratings()
  set.seed(1)
  by_name <- simulate_rating_actions(q, c("A", "C", "B"), horizon = 5, entry = c(0, 1, 2.5))
  set.seed(1)
  by_number <- simulate_rating_actions(q, c(1, 3, 2), horizon = 5, entry = c(0, 1, 2.5))
  expect_identical(by_name, by_number)
  expect_identical(levels(by_name$rating), c("A", "B", "C", "D"))
  set.seed(1)
  unnamed <- simulate_rating_actions(unname(q), c(1, 3, 2), horizon = 5, entry = c(0, 1, 2.5))
  expect_identical(levels(unnamed$rating), c("1", "2", "3", "4"))
  expect_identical(as.integer(unnamed$rating), as.integer(by_number$rating))
  h <- rating_histories(by_name)
  expect_identical(h$labels, c("A", "B", "C", "D"))
})

test_that("simulate_rating_actions() refuses bad arguments in the user's terms", {
  q <- four_ratings()
  negative <- q
  negative["B", "D"] <- -0.02
  negative["B", "B"] <- -0.16
  leaky <- q
  leaky["C", "D"] <- 0.1
  twice <- q
  dimnames(twice) <- list(c("A", "B", "B", "D"), c("A", "B", "B", "D"))
  cases <- list(
    list(list(generator = q[1:3, ]),
         "`generator` must be a square numeric matrix with at least two ratings"),
    list(list(generator = `[<-`(q, 2, 2, NA)), "`generator` has entries that are not finite numbers"),
    list(list(generator = negative),
         "`generator` must have no negative rate off the diagonal; B to D is -0.02"),
    list(list(generator = leaky), "`generator`'s rows must sum to 0; row C sums to 0.01"),
    list(list(generator = twice), "`generator` names rating 'B' twice"),
    list(list(initial = list(1, 2)),
         "`initial` must give each obligor's first rating, as a number or a name"),
    list(list(initial = integer()),
         "`initial` must give each obligor's first rating, as a number or a name"),
    list(list(initial = c(1, NA, 2)), "`initial` has no rating for obligor 2"),
    list(list(initial = c(1, 5, 2)), "`initial` must hold whole numbers from 1 to 4; obligor 2 has 5"),
    list(list(initial = c(1, 2, 1.5)),
         "`initial` must hold whole numbers from 1 to 4; obligor 3 has 1.5"),
    list(list(initial = c(0, 1, 1)), "`initial` must hold whole numbers from 1 to 4; obligor 1 has 0"),
    list(list(initial = c("A", "E", "B")),
         "`initial` names 'E' (obligor 2), which is not a rating of `generator`"),
    list(list(horizon = 0), "`horizon` must be one positive number of years"),
    list(list(horizon = c(1, 2)), "`horizon` must be one positive number of years"),
    list(list(horizon = Inf), "`horizon` must be one positive number of years"),
    list(list(start = "the first of May"), "`start` must be one date, such as \"2000-01-01\""),
    list(list(start = as.Date(c("2000-01-01", "2001-01-01"))),
         "`start` must be one date, such as \"2000-01-01\""),
    list(list(entry = c(0, 1)), "`entry` must be one time in years, or one for each of the 3 obligors"),
    list(list(entry = "0"), "`entry` must be one time in years, or one for each of the 3 obligors"),
    list(list(entry = c(0, -1, 0)),
         "`entry` must hold times from 0 to `horizon` (5); obligor 2 enters at -1"),
    list(list(entry = c(0, 1, 6)),
         "`entry` must hold times from 0 to `horizon` (5); obligor 3 enters at 6"),
    list(list(entry = NA_real_), "`entry` must hold times from 0 to `horizon` (5); every obligor enters at NA")
  )
  valid <- list(generator = q, initial = c(1, 2, 3), horizon = 5)
  for (case in cases) {
    arguments <- utils::modifyList(valid, case[[1]])
    expect_error(do.call(simulate_rating_actions, arguments), case[[2]], fixed = TRUE)
  }
})

test_that("the former name `years` still simulates, with a warning", {
  q <- four_ratings()
  set.seed(3)
  expect_warning(old <- simulate_rating_actions(q, c(1, 2, 3), years = 5),
                 "`years` is now called `horizon`")
  set.seed(3)
  expect_identical(old, simulate_rating_actions(q, c(1, 2, 3), horizon = 5))
  expect_error(simulate_rating_actions(q, c(1, 2, 3)), "`horizon` is needed")
})
