# Three obligors in two segments; every move is worked by hand below.
segment_fixture <- function() {
  data.frame(
    id = c("c", "a", "b", "a", "c", "a"),
    date = as.Date(c("2020-01-01", "2020-01-01", "2020-01-01", "2020-07-01", "2021-06-01",
                     "2021-01-01")),
    rating = c("A", "A", "B", "B", "B", "D"),
    industry = factor(c("y", "x", "x", "x", "y", "x"), levels = c("y", "x", "w")),
    stringsAsFactors = FALSE)
}
fixture_histories <- function() {
  rating_histories(segment_fixture(), labels = c("A", "B", "D"), segment = "industry")
}
window <- list(start = as.Date("2020-01-01"), end = as.Date("2022-01-01"))

# A book of rating_actions with a withdrawn last rating for every seventh
# obligor and three industries by the obligor's number.
withdrawn_book <- function(obligors = 450) {
  actions <- rating_actions[rating_actions$id %in% sprintf("OB%04d", seq_len(obligors)), ]
  actions <- actions[order(actions$id, actions$date), ]
  actions$rating <- as.character(actions$rating)
  number <- as.integer(substring(actions$id, 3))
  last <- !duplicated(actions$id, fromLast = TRUE) & number %% 7 == 0 & actions$rating != "D"
  actions$rating[last] <- "WR"
  actions$industry <- c("Energy", "Retail", "Utilities")[number %% 3 + 1]
  actions
}

test_that("histories keep one segment code per obligor, in the order of the ids", {
  h <- fixture_histories()
  expect_identical(h$ids, c("a", "b", "c"))
  expect_identical(h$segment_labels, c("y", "x"))
  expect_identical(h$segments, c(2L, 2L, 1L))
  numbers <- transform(segment_fixture(), industry = c(20, 10, 10, 10, 20, 10))
  expect_identical(rating_histories(numbers, labels = c("A", "B", "D"),
                                    segment = "industry")$segment_labels, c("10", "20"))

  # A re-rated part of an obligor is an obligor of its own, in the same segment.
  rerated <- rbind(segment_fixture(),
                   data.frame(id = "a", date = as.Date("2021-09-01"), rating = "A",
                              industry = "x"))
  parts <- rating_histories(rerated, labels = c("A", "B", "D"), segment = "industry",
                            after_default = "new_obligor")
  expect_identical(parts$ids, c("a", "a#2", "b", "c"))
  expect_identical(parts$segments, c(2L, 2L, 2L, 1L))

  moved <- segment_fixture()
  moved$industry[6] <- "y"
  expect_error(rating_histories(moved, labels = c("A", "B", "D"), segment = "industry"),
               "column 'industry' puts obligor 'a' in two segments ('y' and 'x'): an obligor's segment must be the same on all its rows",
               fixed = TRUE)
  moved$industry[6] <- NA
  expect_error(rating_histories(moved, labels = c("A", "B", "D"), segment = "industry"),
               "column 'industry' has a missing value in row 6", fixed = TRUE)
  expect_error(estimate_by_segment(rating_histories(segment_fixture(), labels = c("A", "B", "D"))),
               "`histories` hold no segments: make them with rating_histories(..., segment = )",
               fixed = TRUE)
})

test_that("each segment's estimate is that of its obligors alone, over one window", {
  actions <- withdrawn_book()
  h <- rating_histories(actions, labels = levels(rating_actions$rating), withdrawn = "WR",
                        segment = "industry")
  cases <- list(list(method = "duration", withdrawn_as = "censor", per_year = 1),
                list(method = "cohort", withdrawn_as = "actuarial", per_year = 4),
                list(method = "cohort", withdrawn_as = "state", per_year = 1))
  for (case in cases) {
    label <- paste(case$method, case$withdrawn_as)
    got <- estimate_by_segment(h, case$method, snapshots_per_year = case$per_year,
                               withdrawn_as = case$withdrawn_as, horizon = 2)
    expect_identical(names(got$estimates), c("Energy", "Retail", "Utilities"), info = label)
    for (s in names(got$estimates)) {
      alone <- rating_histories(actions[actions$industry == s, ],
                                labels = levels(rating_actions$rating), withdrawn = "WR")
      own <- estimate_transitions(alone, case$method, start = h$range[1], end = h$range[2],
                                  snapshots_per_year = case$per_year,
                                  withdrawn_as = case$withdrawn_as, horizon = 2)
      expect_equal(got[[s]]$totals, own$totals, info = paste(label, s))
      expect_equal(got[[s]]$probabilities, own$probabilities, info = paste(label, s))
    }
    expect_identical(got$groups$obligors, as.vector(table(actions$industry[!duplicated(actions$id)])))
    whole <- estimate_transitions(h, case$method, snapshots_per_year = case$per_year,
                                  withdrawn_as = case$withdrawn_as, horizon = 2)
    expect_equal(average_matrix(got), whole$probabilities, info = label)
  }
})

test_that("summary, the long forms and the mean follow the counts worked by hand", {
  seg <- estimate_by_segment(fixture_histories(), start = window$start, end = window$end)
  s <- summary(seg)$groups
  expect_identical(s$segment, c("y", "x"))
  expect_identical(s$obligors, c(1L, 2L))
  expect_identical(s$transitions, c(1, 2))
  expect_identical(s$defaults, c(0, 1))
  expect_identical(s$downgrades, c(1, 2))
  expect_identical(s$upgrades, c(0, 0))

  long <- as.data.frame(seg)
  expect_identical(nrow(long), 2L * 9L)
  cell <- long[long$segment == "x" & long$from == "B" & long$to == "D", ]
  expect_identical(cell$count, 1)
  expect_identical(cell$probability, seg[["x"]]$probabilities["B", "D"])

  bounds <- as.data.frame(confint(seg, level = 0.9))
  own <- as.data.frame(confint(seg[["x"]], level = 0.9))
  expect_equal(bounds[bounds$segment == "x", names(own)], own, ignore_attr = TRUE)
  chosen <- as.data.frame(confint(seg, "A -> B", level = 0.9))
  expect_identical(chosen$segment, c("y", "x"))
  expect_identical(chosen$upper[2], own$upper[own$from == "A" & own$to == "B"])

  curves <- as.data.frame(pd_term_structure(seg, horizons = 1:2, absorbing = "D"))
  own_curve <- as.data.frame(pd_term_structure(seg[["y"]], horizons = 1:2, absorbing = "D"))
  expect_equal(curves[curves$segment == "y", names(own_curve)], own_curve,
               ignore_attr = TRUE)

  # Nobody in y was ever in D: the mean's D row is x's alone.
  p <- lapply(seg$estimates, `[[`, "probabilities")
  expect_equal(average_matrix(seg, "mean")[1:2, ], (p$x[1:2, ] + p$y[1:2, ]) / 2)
  expect_equal(average_matrix(seg, "mean")[3, ], p$x[3, ])
})

test_that("the print shows each segment's default probabilities, and the plot draws", {
  actions <- rating_actions
  industries <- c("Energy", "Financials", "Industrials", "Retail", "Utilities")
  actions$industry <- industries[(as.integer(substring(actions$id, 3)) - 1) %% 5 + 1]
  seg <- estimate_by_segment(rating_histories(actions, segment = "industry"), "cohort",
                             start = "2014-12-31", end = "2024-12-31", snapshots_per_year = 4)
  expect_snapshot(print(seg))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_invisible(plot(seg, to = "CCC"))
  expect_error(plot(seg, to = "E"), "`to` must name one of the ratings", fixed = TRUE)
})

# Three segments over A, B, D, counted by hand; the statistic is worked below.
three_segments <- function(...) {
  table <- data.frame(
    industry = rep(c("s1", "s2", "s3"), c(4, 4, 2)),
    from = c("A", "A", "B", "B", "A", "A", "B", "B", "A", "A"),
    to = c("A", "B", "B", "D", "A", "B", "B", "D", "A", "B"),
    count = c(8, 2, 5, 1, 5, 5, 3, 3, 9, 1), stringsAsFactors = FALSE)
  estimate_aggregated(table, labels = c("A", "B", "D"), by = "segment", period = NULL,
                      snapshots_per_year = 1, ...)
}

test_that("the k-segment likelihood ratio is the one worked by hand", {
  row_a <- 2 * (8 * log(8 / (22 / 3)) + 2 * log(2 / (8 / 3)) + 5 * log(5 / (22 / 3)) +
                  5 * log(5 / (8 / 3)) + 9 * log(9 / (22 / 3)) + 1 * log(1 / (8 / 3)))
  row_b <- 2 * (5 * log(5 / 4) + 1 * log(1 / 2) + 3 * log(3 / 4) + 3 * log(3 / 2))
  expect_warning(got <- test_same_segments(three_segments(), p_value = "asymptotic"),
                 "Chi-squared approximation may be incorrect")
  expect_s3_class(got, "htest")
  expect_equal(unname(got$statistic), row_a + row_b)
  expect_identical(unname(got$parameter), 3)
  expect_equal(got$p.value, stats::pchisq(row_a + row_b, 3, lower.tail = FALSE))
  expect_identical(got$data.name, "three_segments()")

  only_b <- suppressWarnings(test_same_segments(three_segments(), rows = "B", p_value = "asymptotic"))
  expect_equal(unname(only_b$statistic), row_b)
  expect_identical(unname(only_b$parameter), 1)
})

test_that("for two segments it is the two-sample likelihood ratio", {
  h <- rating_histories(withdrawn_book(), labels = levels(rating_actions$rating),
                        withdrawn = "WR", segment = "industry")
  for (method in c("duration", "cohort")) {
    seg <- estimate_by_segment(h, method, withdrawn_as = "censor")
    pair <- seg
    pair$estimates <- seg$estimates[c("Energy", "Utilities")]
    two <- suppressWarnings(test_same_transitions(seg[["Energy"]], seg[["Utilities"]],
                                                  p_value = "asymptotic"))
    ours <- suppressWarnings(test_same_segments(pair, p_value = "asymptotic"))
    expect_equal(unname(ours$statistic), unname(two$statistic), info = method)
    expect_identical(unname(ours$parameter), unname(two$parameter), info = method)
  }
})

test_that("resampled p-values are 1 for identical segments and smallest for disjoint ones", {
  base <- segment_fixture()
  base$industry <- NULL
  twice <- rbind(transform(base, industry = "p"), transform(base, id = paste0(id, "2"), industry = "q"))
  same <- estimate_by_segment(rating_histories(twice, labels = c("A", "B", "D"),
                                               segment = "industry"),
                              start = window$start, end = window$end,
                              keep_obligor_totals = TRUE)
  for (test in c("permutation", "monte_carlo")) {
    got <- test_same_segments(same, p_value = test, replicates = 19, seed = 3)
    expect_identical(unname(got$statistic), 0, info = test)
    expect_identical(got$p.value, 1, info = test)
  }

  ids <- sprintf("o%02d", 1:40)
  apart <- data.frame(id = rep(ids, each = 2),
                      date = rep(as.Date(c("2020-01-01", "2020-06-01")), 40),
                      rating = c(rep(c("A", "B"), 20), rep("A", 40)),
                      industry = rep(c("moves", "stays"), each = 40), stringsAsFactors = FALSE)
  seg <- estimate_by_segment(rating_histories(apart, labels = c("A", "B", "D"),
                                              segment = "industry"),
                             method = "cohort", snapshots_per_year = 12,
                             end = "2020-12-01", keep_obligor_totals = TRUE)
  for (test in c("permutation", "monte_carlo")) {
    got <- test_same_segments(seg, p_value = test, replicates = 99, seed = 1)
    expect_identical(got$p.value, 0.01, info = test)
    expect_identical(unname(got$parameter), c(1, 99), info = test)
  }
  before <- .Random.seed
  again <- test_same_segments(same, replicates = 19, seed = 3)
  expect_identical(.Random.seed, before)
})

test_that("each p-value refuses what it cannot use", {
  expect_error(test_same_segments(three_segments()),
               "the permutation test needs the per-obligor totals: estimate with keep_obligor_totals = TRUE, or use p_value = \"monte_carlo\"",
               fixed = TRUE)
  h <- rating_histories(withdrawn_book(150), labels = levels(rating_actions$rating),
                        withdrawn = "WR", segment = "industry")
  halves <- estimate_by_segment(h, "cohort", withdrawn_as = "actuarial")
  expect_error(test_same_segments(halves, p_value = "monte_carlo"),
               "the Monte Carlo test needs whole counts", fixed = TRUE)
  competing <- estimate_by_segment(h, "cohort", withdrawn_as = "competing",
                                   keep_obligor_totals = TRUE)
  expect_error(compare_segments(competing),
               "the cohort estimates count withdrawals as a competing risk", fixed = TRUE)
  one <- three_segments()
  one$estimates <- one$estimates[1]
  expect_error(test_same_segments(one, p_value = "asymptotic"),
               "`x` holds one segment: there is nothing to compare", fixed = TRUE)
  expect_error(test_same_segments(three_segments(), p_value = "asymptotic", rows = "D"),
               "the rows compared hold no moves in two segments", fixed = TRUE)
  expect_error(test_same_segments(three_segments(), p_value = "exact"), "'arg' should be one of")
  expect_error(test_same_segments(three_segments(), p_value = "asymptotic", seed = 1),
               "`replicates` and `seed` are not used by the asymptotic test", fixed = TRUE)
  expect_error(compare_segments(three_segments(), p_value = "asymptotic", replicates = 99),
               "`replicates` and `seed` are not used by the asymptotic test", fixed = TRUE)
  expect_error(test_same_segments(estimate_transitions(h)),
               "`x` must be estimates per segment", fixed = TRUE)
})

test_that("the pairwise table runs the test on every pair, adjusted", {
  seg <- three_segments()
  pairs <- compare_segments(seg, rows = "B", p_value = "asymptotic")
  expect_identical(paste(pairs$first, pairs$second), c("s1 s2", "s1 s3", "s2 s3"))
  pair <- seg
  pair$estimates <- seg$estimates[c("s1", "s2")]
  alone <- suppressWarnings(test_same_segments(pair, rows = "B", p_value = "asymptotic"))
  expect_equal(pairs$statistic[1], unname(alone$statistic))
  expect_equal(pairs$p_value[1], alone$p.value)
  # s3 has no steps out of B: nothing to compare.
  expect_identical(is.na(pairs$p_value), c(FALSE, TRUE, TRUE))
  expect_equal(pairs$p_adjusted, stats::p.adjust(pairs$p_value, "holm"))
  expect_equal(pairs$distance[1],
               compare_matrices(seg[["s1"]], seg[["s2"]])$distances[["mean_absolute_row"]])
  expect_identical(class(as.data.frame(pairs)), "data.frame")
  seeded <- compare_segments(seg, p_value = "monte_carlo", replicates = 19, seed = 2)
  expect_identical(seeded$p_value,
                   compare_segments(seg, p_value = "monte_carlo", replicates = 19, seed = 2)$p_value)
})
