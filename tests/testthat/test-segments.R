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
