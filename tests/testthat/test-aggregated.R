scale <- c("A", "B", "D")

# Two segments, two quarters; every count is worked by hand below.
aggregated_fixture <- function() {
  data.frame(
    industry = c("x", "x", "x", "x", "x", "y", "y", "y", "x"),
    quarter = c("q1", "q1", "q1", "q2", "q2", "q1", "q1", "q2", "q2"),
    from = c("A", "A", "B", "A", "B", "A", "B", "B", "B"),
    to = c("A", "B", "D", "A", "B", "A", "A", "B", "D"),
    count = c(3, 1, 2, 4, 1, 5, 2, 6, 0), stringsAsFactors = FALSE)
}

test_that("each segment and quarter gets the relative frequencies of its counts", {
  got <- estimate_aggregated(aggregated_fixture(), labels = scale, snapshots_per_year = 1)
  expect_s3_class(got, "segment_estimates")
  expect_identical(names(got$estimates), c("x q1", "x q2", "y q1", "y q2"))
  expect_identical(got$groups$segment, c("x", "x", "y", "y"))
  expect_identical(got$groups$period, c("q1", "q2", "q1", "q2"))
  unit <- diag(3)
  by_hand <- list(
    "x q1" = rbind(c(3, 1, 0) / 4, c(0, 0, 1), c(0, 0, 1)),
    "x q2" = rbind(c(1, 0, 0), c(0, 1, 0), c(0, 0, 1)),
    "y q1" = rbind(c(1, 0, 0), c(1, 0, 0), c(0, 0, 1)),
    "y q2" = rbind(c(1, 0, 0), c(0, 1, 0), c(0, 0, 1)))
  for (group in names(by_hand)) {
    expect_equal(unname(got[[group]]$probabilities), by_hand[[group]], info = group)
  }
  expect_equal(unname(got[["x q1"]]$totals$vector), c(4, 2, 0))

  # Pooled over the quarters, over four steps a year for one year: the
  # fourth power of the one-step frequencies.
  pooled <- estimate_aggregated(aggregated_fixture(), labels = scale, by = "segment",
                                period = NULL)
  step <- rbind(c(7, 1, 0) / 8, c(0, 1, 2) / 3, c(0, 0, 1))
  expect_equal(unname(pooled[["x"]]$probabilities), step %*% step %*% step %*% step)
  expect_identical(pooled$groups$segment, c("x", "y"))
  one <- estimate_aggregated(aggregated_fixture(), labels = scale, by = character(0),
                             segment = NULL, period = NULL, snapshots_per_year = 1)
  expect_s3_class(one, "transition_estimate")
  expect_equal(unname(one$totals$matrix), rbind(c(12, 1, 0), c(2, 7, 2), c(0, 0, 0)))
})

test_that("the matrices from the expanded rows are those of the counts", {
  table <- industry_transitions[industry_transitions$quarter %in% c("2019Q1", "2019Q2"), ]
  expanded <- expand_transition_counts(table)
  from_rows <- estimate_aggregated(expanded, count = NULL, labels = levels(table$from))
  from_counts <- estimate_aggregated(table)
  expect_identical(names(from_rows$estimates), names(from_counts$estimates))
  for (g in names(from_counts$estimates)) {
    expect_equal(from_rows[[g]]$probabilities, from_counts[[g]]$probabilities, info = g)
  }
  # The counts of one group, by table() over the expanded rows.
  rows <- expanded[expanded$industry == "Retail" & expanded$quarter == "2019Q2", ]
  tallied <- table(factor(rows$from, levels(table$from)), factor(rows$to, levels(table$from)))
  expect_equal(unname(from_rows[["Retail 2019Q2"]]$totals$matrix), unname(unclass(tallied)))
})

test_that("the bundled table gives the histories' cohort estimate, whole and per industry", {
  actions <- rating_actions
  industries <- c("Energy", "Financials", "Industrials", "Retail", "Utilities")
  actions$industry <- industries[(as.integer(substring(actions$id, 3)) - 1) %% 5 + 1]
  h <- rating_histories(actions, segment = "industry")
  window <- list(start = "2014-12-31", end = "2024-12-31")
  whole <- estimate_transitions(h, "cohort", start = window$start, end = window$end,
                                snapshots_per_year = 4)
  pooled <- estimate_aggregated(industry_transitions, by = character(0), segment = NULL,
                                period = NULL)
  expect_equal(pooled$totals$matrix, whole$totals$matrix)
  expect_equal(pooled$probabilities, whole$probabilities, tolerance = 1e-14)

  per_industry <- estimate_by_segment(h, "cohort", start = window$start, end = window$end,
                                      snapshots_per_year = 4, horizon = 2)
  aggregated <- estimate_aggregated(industry_transitions, by = "segment", period = NULL,
                                    horizon = 2)
  expect_identical(names(aggregated$estimates), industries)
  for (s in industries) {
    expect_equal(aggregated[[s]]$probabilities, per_industry[[s]]$probabilities,
                 tolerance = 1e-14, info = s)
  }
})

test_that("tables and choices that cannot give a matrix are refused", {
  fixture <- aggregated_fixture()
  expect_error(estimate_aggregated(fixture),
               "give the rating scale as `labels` (best first, default last): the rating columns are not factors with the same levels",
               fixed = TRUE)
  expect_error(estimate_aggregated(transform(fixture, to = replace(to, 2, "C")), labels = scale),
               "column 'to' has 'C', which is not one of the labels in row 2", fixed = TRUE)
  expect_error(estimate_aggregated(transform(fixture, count = 0), labels = scale),
               "the table counts no transitions: every count is 0", fixed = TRUE)
  expect_error(estimate_aggregated(fixture, labels = scale, by = "segment", period = "quarter"),
               "`period` is given but not used: `by` does not name the period", fixed = TRUE)
  expect_error(estimate_aggregated(fixture, labels = scale, segment = NULL),
               "`by` names the segment, but `segment` is NULL", fixed = TRUE)
  expect_error(estimate_aggregated(fixture, labels = scale, by = "industry"),
               "`by` must be \"segment\", \"period\", both or character(0)", fixed = TRUE)
  expect_error(estimate_aggregated(fixture, labels = scale, horizon = 0.1),
               "the cohort horizon must be a whole number of snapshot steps", fixed = TRUE)
  expect_error(estimate_aggregated(transform(fixture, count = count / 2), labels = scale),
               "column 'count' has 1.5, which is not a count", fixed = TRUE)
})
