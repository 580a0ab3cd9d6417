test_that("one-year cohorts count the moves worked out by hand", {
  cohorts <- yearly_cohorts(validation_histories(), start = "2010-01-01", end = "2012-01-01")
  expect_identical(cohorts$periods$period, names(validation_moves))
  for (year in names(validation_moves)) {
    expected <- matrix(0, 3, 5, dimnames = list(c("A", "B", "C"),
                                                c("A", "B", "C", "D", "withdrawn")))
    moves <- validation_moves[[year]]
    for (m in seq_len(nrow(moves))) expected[moves[m, 1], moves[m, 2]] <- expected[moves[m, 1], moves[m, 2]] + 1
    expect_equal(unname(cohorts$counts[year, , ]), unname(expected), info = year)
  }
  long <- as.data.frame(cohorts)
  expect_equal(sum(long$count), 9)
  expect_equal(levels(long$to), c("A", "B", "C", "D", "withdrawn"))
  expect_equal(summary(cohorts)$defaults, c(0, 1, 1))
  expect_equal(summary(cohorts)$withdrawn, c(0, 1, 0))
})

test_that("exposures are taken at each year's start, by date or per obligor", {
  h <- validation_histories()
  balances <- data.frame(id = c("O1", "O1", "O2", "O3", "O4", "O5", "O6"),
                         date = as.Date(c("2009-06-01", "2011-01-01", "2010-01-01", "2009-01-01",
                                          "2011-06-01", "2009-01-01", "2009-01-01")),
                         exposure = c(100, 150, 20, 30, 40, 50, 60))
  cohorts <- yearly_cohorts(h, "2010-01-01", "2012-01-01", exposure = balances)
  expect_equal(cohorts$exposure["2010-01-01", "A", "B"], 100)
  expect_equal(cohorts$exposure["2011-01-01", "B", "B"], 150)
  # O4's first balance comes after the start of its first pooled year.
  expect_equal(cohorts$exposure["2011-01-01", "A", "A"], 0)
  expect_equal(summary(cohorts)$exposure_default_rate, c(0, 20 / (20 + 50 + 150), 30 / (30 + 30 + 60)))
  constant <- yearly_cohorts(h, "2010-01-01", "2012-01-01",
                             exposure = c(O1 = 1, O2 = 1, O3 = 1, O4 = 1, O5 = 1, O6 = 1))
  expect_equal(constant$exposure, constant$counts)
  expect_error(yearly_cohorts(h, "2010-01-01", "2012-01-01", exposure = c(O1 = 1)),
               "`exposure` has no value for obligor 'O2'", fixed = TRUE)
  expect_error(yearly_cohorts(h, "2010-01-01", "2012-01-01", exposure = c(O1 = -1, O2 = 1)),
               "exposures must be finite numbers, none negative", fixed = TRUE)
})

test_that("cohorts agree with the cohort estimate and with default_rates()", {
  h <- validation_sample()
  cohorts <- yearly_cohorts(h, start = "2004-01-01", end = "2010-01-01")
  fit <- estimate_transitions(h, "cohort", start = "2004-01-01", end = "2010-01-01")
  # Default is absorbing in the bundled data, so the two counts coincide.
  expect_equal(unname(Velmora:::cohort_migrations(cohorts)), unname(fit$totals$matrix[1:7, 1:7]))
  rates <- default_rates(estimate_by_period(h, by = "year", method = "cohort",
                                            start = "2004-01-01", end = "2010-01-01"))$rates
  pools <- Velmora:::cohort_table(cohorts)
  expect_equal(as.vector(t(pools$obligors)), rates$obligors)
  expect_equal(as.vector(t(pools$defaults)), rates$defaults)
})

test_that("a window is cut into whole years", {
  h <- validation_histories()
  expect_warning(cohorts <- yearly_cohorts(h, "2010-01-01", "2011-08-01"),
                 "left out the last 212 days of the window (2011-01-01 to 2011-08-01), less than a year",
                 fixed = TRUE)
  expect_equal(nrow(cohorts$periods), 1L)
  expect_error(yearly_cohorts(h, "2010-01-01", "2010-12-31"),
               "the window from 2010-01-01 to 2010-12-31 is shorter than a year", fixed = TRUE)
})
