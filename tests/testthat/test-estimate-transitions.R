small <- random_actions()
small_labels <- levels(small$rating)
small_histories <- rating_histories(small)

test_that("duration totals and matrix agree with a direct computation", {
  windows <- list(c("2001-01-01", "2008-12-31"), c("2003-02-14", "2006-07-31"),
                  c("1995-01-01", "2004-03-01"))
  for (window in windows) {
    start <- as.Date(window[1])
    end <- as.Date(window[2])
    counted <- function() estimate_transitions(small_histories, "duration", start = start, end = end)
    if (window[1] == "1995-01-01") {
      expect_warning(fit <- counted(), "before the first rating action (2001-02-09)", fixed = TRUE)
    } else {
      fit <- counted()
    }
    direct <- reference_duration(small, start, end, small_labels)
    expect_equal(unname(fit$totals$vector), direct$vector, tolerance = 1e-12)
    expect_identical(unname(fit$totals$matrix), direct$matrix)
    rates <- direct$matrix / direct$vector
    diag(rates) <- -rowSums(rates)
    expect_equal(unname(fit$generator), rates, tolerance = 1e-12)
    expect_equal(unname(fit$probabilities), expm_eigen(rates), tolerance = 1e-10)
  }
})

test_that("cohort totals and matrix agree with a direct computation", {
  for (per_year in c(1, 4, 12)) {
    fit <- estimate_transitions(small_histories, "cohort", snapshots_per_year = per_year)
    direct <- reference_cohort(small, fit$settings$snapshot_dates, small_labels)
    expect_identical(unname(fit$totals$vector), direct$vector)
    expect_identical(unname(fit$totals$matrix), direct$matrix)
    one_step <- direct$matrix / direct$vector
    over_a_year <- Reduce(`%*%`, rep(list(one_step), per_year))
    expect_equal(unname(fit$probabilities), over_a_year, tolerance = 1e-12)
  }
})

test_that("cohort snapshots step back from the window's end by calendar months", {
  cases <- list(
    list(end = "2008-12-31", start = "2007-01-01", per_year = 4,
         expected = c("2007-03-31", "2007-06-30", "2007-09-30", "2007-12-31",
                      "2008-03-31", "2008-06-30", "2008-09-30", "2008-12-31")),
    list(end = "2008-08-30", start = "2007-08-30", per_year = 2,
         expected = c("2007-08-30", "2008-02-29", "2008-08-30")),
    list(end = "2006-05-15", start = "2003-05-16", per_year = 1,
         expected = c("2004-05-15", "2005-05-15", "2006-05-15"))
  )
  for (case in cases) {
    fit <- estimate_transitions(small_histories, "cohort", start = case$start, end = case$end,
                                snapshots_per_year = case$per_year)
    expect_identical(fit$settings$snapshot_dates, as.Date(case$expected))
  }
})

test_that("chunk sizes change nothing, per-obligor totals included", {
  for (method in c("duration", "cohort")) {
    whole <- estimate_transitions(small_histories, method, keep_obligor_totals = TRUE)
    for (size in c(1, 7, 1000)) {
      chunked <- estimate_transitions(small_histories, method, chunk_size = size,
                                      keep_obligor_totals = TRUE)
      if (method == "cohort") {
        expect_identical(chunked$totals, whole$totals)
        expect_identical(chunked$probabilities, whole$probabilities)
      } else {
        expect_equal(chunked$totals, whole$totals, tolerance = 1e-12)
        expect_equal(chunked$probabilities, whole$probabilities, tolerance = 1e-12)
      }
      expect_identical(chunked$obligor_totals, whole$obligor_totals)
    }
  }
  expect_null(estimate_transitions(small_histories)$obligor_totals)
})

test_that("horizons: whole ones through the engine, others through the generator", {
  fit <- estimate_transitions(small_histories)
  g <- unname(fit$generator)
  for (horizon in c(2, 0.5, 2.75)) {
    longer <- estimate_transitions(small_histories, horizon = horizon)
    expect_equal(unname(longer$probabilities), expm_eigen(horizon * g), tolerance = 1e-10)
    expect_identical(longer$settings$horizon, horizon)
  }
  cohort <- estimate_transitions(small_histories, "cohort", snapshots_per_year = 2)
  two_years <- estimate_transitions(small_histories, "cohort", snapshots_per_year = 2, horizon = 2)
  expect_equal(two_years$probabilities, cohort$probabilities %*% cohort$probabilities,
               tolerance = 1e-12, ignore_attr = TRUE)
  half <- estimate_transitions(small_histories, "cohort", snapshots_per_year = 2, horizon = 0.5)
  one_step <- unname(half$totals$matrix / half$totals$vector)
  expect_equal(unname(half$probabilities), one_step, tolerance = 1e-15)
})

test_that("results are labelled and carry their settings", {
  fit <- estimate_transitions(small_histories, "cohort", snapshots_per_year = 4)
  expect_s3_class(fit, "transition_estimate")
  expect_identical(dimnames(fit$probabilities), list(from = small_labels, to = small_labels))
  expect_identical(names(fit$totals$vector), small_labels)
  expect_null(fit$generator)
  expect_identical(fit$settings[c("method", "start", "end", "snapshots_per_year", "obligors", "records")],
                   list(method = "cohort", start = small_histories$range[1],
                        end = small_histories$range[2], snapshots_per_year = 4L,
                        obligors = length(small_histories$ids),
                        records = length(small_histories$dates)))
})

test_that("bad settings are refused before any counting", {
  h <- small_histories
  cases <- list(
    list(list(small), "`histories` must be made by rating_histories()"),
    list(list(h, method = "Cohort"), "`method` must be \"duration\" or \"cohort\""),
    list(list(h, "cohort", snapshots_per_year = 5), "`snapshots_per_year` must be one of 1, 2, 3, 4, 6, 12"),
    list(list(h, "cohort", horizon = 1.5), "whole number of snapshot steps: 1.5 years at 1 snapshots a year make 1.5 steps"),
    list(list(h, horizon = 0), "`horizon` must be one positive number"),
    list(list(h, horizon = NA_real_), "`horizon` must be one positive number"),
    list(list(h, start = "2005-01-01", end = "2004-12-31"), "the window ends \\(2004-12-31\\) before it starts \\(2005-01-01\\)"),
    list(list(h, start = "01/01/2005"), "`start` must be one date"),
    list(list(h, "cohort", start = "2005-01-01", end = "2005-10-01"), "fewer than two snapshot dates"),
    list(list(h, chunk_size = 0), "`chunk_size` must be a whole number"),
    list(list(h, keep_obligor_totals = NA), "`keep_obligor_totals` must be TRUE or FALSE"),
    list(list(h, withdrawn_as = "drop"), "`withdrawn_as` must be \"competing\", \"censor\", \"state\", \"default\" or \"actuarial\"")
  )
  for (case in cases) expect_error(do.call(estimate_transitions, case[[1]]), case[[2]])
  expect_warning(
    expect_error(estimate_transitions(h, start = "1990-01-01", end = "1990-12-31"),
                 "no obligor holds a rating inside the window from 1990-01-01 to 1990-12-31"),
    "before the first rating action")
})

test_that("histories edited by hand are refused in the user's terms", {
  edited <- function(change) {
    h <- small_histories
    h[names(change)] <- change
    h
  }
  n <- length(small_histories$ids)
  cases <- list(
    list(list(not_rated = 2e9L), "its not-rated code must be"),
    list(list(ratings = replace(small_histories$ratings, 2L, 99L)), "its ratings must be codes 1 to"),
    list(list(ratings = replace(small_histories$ratings, 2L, NA)), "its ratings must be codes 1 to"),
    list(list(dates = replace(small_histories$dates, 1L, NA)), "its dates must not be missing"),
    list(list(dates = as.numeric(small_histories$dates)), "its dates and ratings must be integer columns"),
    list(list(startPositions = rev(small_histories$startPositions)), "its start positions must rise"),
    list(list(ids = small_histories$ids[-n]), "its start positions must rise"),
    # below the engine's first day a date counted as not rated in the kept
    # totals and as rated in the sample totals
    list(list(dates = replace(small_histories$dates, 1L, -5L)), "its dates must be day numbers of"),
    list(list(range = NULL), "its range must be the first and the last of its dates"),
    list(list(range = c("2000-01-01", "2002-01-01")), "its range must be")
  )
  for (case in cases) {
    for (method in c("duration", "cohort")) {
      expect_error(estimate_transitions(edited(case[[1]]), method),
                   paste0("is not as rating_histories\\(\\) made it \\(", case[[2]]),
                   info = paste(names(case[[1]]), method))
    }
  }
})

test_that("a large simulation recovers its generator within Poisson error", {
  # Given the years T_i spent in rating i, the changes from i to j are Poisson
  # with mean q_ij * T_i, so the estimate N_ij / T_i is checked against the
  # central 1 - 2e-5 of that Poisson law (about 4.4 standard errors,
  # sqrt(q_ij / T_i), where counts are large; exact where they are small).
  # Over the 49 rates the chance of a false alarm is below 1e-3.
  set.seed(11)
  truth <- rating_actions_generator
  k <- nrow(truth)
  obligors <- 20000
  days <- 3652
  initial <- sample.int(k - 1, obligors, replace = TRUE, prob = c(1, 3, 6, 6, 4, 3, 1))
  actions <- simulate_rating_actions(truth, initial, horizon = days / 365.25)
  h <- rating_histories(actions)
  fit <- estimate_transitions(h, start = "2000-01-01", end = as.Date("2000-01-01") + days)
  exposure <- fit$totals$vector[-k]
  counts <- fit$totals$matrix[-k, ]
  expected <- truth[-k, ] * exposure
  off_diagonal <- row(counts) != col(counts)
  low <- qpois(1e-5, expected[off_diagonal])
  high <- qpois(1 - 1e-5, expected[off_diagonal])
  expect_true(all(counts[off_diagonal] >= low & counts[off_diagonal] <= high))
  stay_rate <- -diag(truth)[-k]
  expect_true(all(abs(diag(fit$generator)[-k] + stay_rate) <= 4.4 * sqrt(stay_rate / exposure)))
  expect_equal(unname(rowSums(fit$generator)), rep(0, k), tolerance = 1e-12)
})

test_that("a window reaching well beyond the data warns, one ending just after it does not", {
  # Actions from 2001 to 2005; the longest spell without any action is a year.
  actions <- data.frame(id = c("a", "a", "b", "b", "b"),
                        date = c("2001-01-01", "2003-01-01", "2002-01-01", "2004-01-01", "2005-01-01"),
                        rating = c("A", "B", "A", "B", "D"))
  h <- rating_histories(actions, labels = c("A", "B", "D"))
  expect_warning(estimate_transitions(h, end = "2030-01-01"),
                 paste("the window ends on 2030-01-01, 9,131 days after the last rating action",
                       "(2005-01-01), so every obligor's last rating is carried forward to the end;",
                       "the longest spell without any rating action in the data is 366 days"),
                 fixed = TRUE)
  expect_warning(estimate_transitions(h, "cohort", start = "1990-06-30", end = "2030-06-30"),
                 paste("the window starts on 1990-06-30, 3,838 days before the first rating action",
                       "(2001-01-01), and ends on 2030-06-30"), fixed = TRUE)
  expect_no_warning(estimate_transitions(h, end = "2005-12-31"))
  expect_no_warning(estimate_transitions(h, start = "2000-06-30"))
})

test_that("windows and records at the far end of the calendar count as near ones", {
  h <- rating_histories(data.frame(id = c("a", "a", "b"),
                                   date = c("2000-01-01", "2003-06-30", "2001-01-01"),
                                   rating = c("A", "B", "A")), labels = c("A", "B", "D"))
  # Snapshot dates were made from text, which has no year 10000 for the
  # month after December 9999.
  late <- suppressWarnings(estimate_transitions(h, "cohort", start = "9999-01-01",
                                                end = "9999-12-15", snapshots_per_year = 12))
  expect_identical(tail(late$settings$snapshot_dates, 2), as.Date(c("9999-11-15", "9999-12-15")))
  long <- suppressWarnings(lapply(c(FALSE, TRUE), function(keep) {
    estimate_transitions(h, "cohort", start = "2000-01-01", end = "9999-12-31",
                         keep_obligor_totals = keep)$totals
  }))
  expect_identical(long[[1]], long[[2]])
  # snapshots on 31 December 2000 to 9999: a steps from each, b from 2001's
  expect_identical(sum(long[[1]]$vector), 7999 + 7998)

  # A record past the counting entry's own bound on days (5475814-01-05)
  # failed when the per-obligor totals were kept.
  far <- as.Date(2000000001L - 719529L, origin = "1970-01-01")
  h <- rating_histories(data.frame(id = c("a", "a"), date = c(as.Date("2000-01-01"), far),
                                   rating = c("A", "B")), labels = c("A", "B", "D"))
  counted <- estimate_transitions(h, "cohort", start = "2000-01-01", end = "2005-12-31")
  kept <- estimate_transitions(h, "cohort", start = "2000-01-01", end = "2005-12-31",
                               keep_obligor_totals = TRUE)
  expect_identical(kept$totals, counted$totals)
  # Snapshots past that bound are refused on that road, in the user's terms.
  last <- as.Date(.Machine$integer.max - 719529L, origin = "1970-01-01")
  h_last <- rating_histories(data.frame(id = c(1, 1), date = c(last - 400, last), rating = c("A", "B")),
                             labels = c("A", "B", "D"))
  expect_error(
    estimate_transitions(h_last, "cohort", snapshots_per_year = 12, keep_obligor_totals = TRUE),
    "with the per-obligor totals kept, the cohort method counts snapshots up to 5475814-01-04",
    fixed = TRUE)
  # A cohort power of more than 2^53 steps cannot be the one asked for.
  expect_error(estimate_transitions(h, "cohort", start = "2000-01-01", end = "2005-12-31",
                                    horizon = 1e300),
               "a horizon of 1e+300 years makes 1e+300 steps of 1/1 year, more than can be counted",
               fixed = TRUE)
  # The longest quiet spell was found with a table of every day of the data.
  before <- gc(reset = TRUE)[2L, 6L]
  expect_warning(estimate_transitions(h, start = "1900-01-01", end = "2000-12-31"), NA)
  expect_lt(gc()[2L, 6L] - before, 100)
})
