fit <- estimate_transitions(rating_histories(random_actions()), "cohort", snapshots_per_year = 4)

test_that("print shows the settings and the matrix in percent", {
  # The helper's obligors leave default, which print() says.
  expect_warning(shown <- capture.output(print(fit)), "not of having defaulted by then",
                 fixed = TRUE)
  expect_match(shown[1], "^Cohort method, 4 snapshots per year, horizon 1 year$")
  expect_identical(shown[2], sprintf("Window %s to %s; %d obligors, %d records",
                                     fit$settings$start, fit$settings$end,
                                     fit$settings$obligors, fit$settings$records))
  expect_true(any(grepl("Transition probabilities \\(%\\)", shown)))
  first_row <- shown[grep("^ +A ", shown)]
  expect_match(first_row, formatC(100 * fit$probabilities[1, 1], format = "f", digits = 2),
               fixed = TRUE)
  expect_warning(capture.output(printed <- withVisible(print(fit))), "out of default")
  expect_false(printed$visible)
  expect_identical(printed$value, fit)
})

test_that("summary gives exposure, moves out, staying and default per rating", {
  s <- summary(fit)
  expect_s3_class(s, "summary.transition_estimate")
  expect_identical(levels(s$ratings$rating), c("A", "B", "C", "D"))
  expect_identical(s$ratings$exposure, unname(fit$totals$vector))
  expect_identical(s$ratings$transitions_out,
                   unname(rowSums(fit$totals$matrix) - diag(fit$totals$matrix)))
  expect_identical(s$ratings$stay, unname(diag(fit$probabilities)))
  expect_identical(s$ratings$default, unname(fit$probabilities[, 4]))
  expect_output(print(s), "Exposure in snapshot steps")
})

test_that("as.matrix and as.data.frame give the matrix and its long form", {
  expect_identical(as.matrix(fit), fit$probabilities)
  long <- as.data.frame(fit)
  expect_identical(names(long), c("from", "to", "probability"))
  expect_identical(nrow(long), 16L)
  expect_identical(levels(long$from), c("A", "B", "C", "D"))
  expect_identical(long$probability[long$from == "B" & long$to == "C"],
                   fit$probabilities["B", "C"])
  expect_identical(matrix(long$probability, 4, byrow = TRUE), unname(fit$probabilities))
})

test_that("plot draws a heat map on any device", {
  file <- tempfile(fileext = ".pdf")
  grDevices::pdf(file)
  expect_identical(plot(fit), fit)
  grDevices::dev.off()
  expect_gt(file.size(file), 1000)
})

test_that("ratings without data are unit rows and print and summary name them", {
  # Three obligors on A, B and D that never default; nobody is in D.
  no_defaults <- rating_histories(data.frame(
    id = c("a", "a", "b", "b", "c"),
    date = c("2001-01-01", "2003-01-01", "2001-01-01", "2002-01-01", "2001-01-01"),
    rating = c("A", "B", "B", "A", "A")
  ), labels = c("A", "B", "D"))
  for (method in c("cohort", "duration")) {
    fit <- estimate_transitions(no_defaults, method, end = "2004-01-01", horizon = 2)
    expect_identical(fit$probabilities["D", ], c(A = 0, B = 0, D = 1), label = method)
    expect_true(is_stochastic(fit), label = method)
    expect_output(print(fit),
                  "No data for D (no exposure in the window): its row is the unit row, as the rating keeps itself",
                  fixed = TRUE)
    expect_identical(summary(fit)$no_data, "D")
    expect_output(print(summary(fit)), "No data for D", fixed = TRUE)
  }
  expect_warning(shown <- capture.output(print(estimate_transitions(rating_histories(random_actions())))),
                 "out of default")
  expect_false(any(grepl("No data", shown)))
})

test_that("results with rows come back as data frames in long form", {
  sample_actions <- subset(rating_actions, id %in% unique(id)[1:150])
  h <- rating_histories(sample_actions)
  # Histories back to their actions make the same histories again.
  actions <- as.data.frame(h)
  expect_named(actions, c("id", "date", "rating"))
  expect_identical(nrow(actions), length(h$dates))
  expect_identical(unclass(rating_histories(actions, labels = h$labels))[names(unclass(h))],
                   unclass(h))
  withdrawn <- rating_histories(data.frame(id = c(1, 1, 1, 2), rating = c("A", "NR", "B", "B"),
                                           date = as.Date("2020-01-01") + c(0, 100, 200, 0)),
                                labels = c("A", "B", "D"), withdrawn = "NR")
  expect_identical(as.character(as.data.frame(withdrawn)$rating), c("A", "NR", "B", "B"))

  aj <- aalen_johansen(h)
  long <- as.data.frame(aj)
  expect_identical(long$probability[long$from == "BB" & long$to == "B"],
                   unname(aj$probabilities["BB", "B"]))
  expect_equal(long$standard_error^2, as.vector(t(aj$variance)))

  rates <- suppressWarnings(default_rates(estimate_by_period(h, by = "year", method = "cohort")))
  expect_identical(as.data.frame(rates), rates$rates)
  expect_identical(as.data.frame(rates, what = "summary"), rates$summary)

  ttc <- matrix(c(0.9, 0.08, 0.02, 0.1, 0.8, 0.1, 0, 0, 1), 3, byrow = TRUE,
                dimnames = list(c("A", "B", "D"), c("A", "B", "D")))
  series <- ttc_to_pit(ttc, c(y1 = -1, y2 = 0.5, y3 = 1), 0.1)
  factor_fit <- fit_systematic_factor(series, ttc = ttc)
  expect_identical(as.data.frame(factor_fit)$z, unname(factor_fit$z))
  expect_identical(levels(as.data.frame(factor_fit)$period), c("y1", "y2", "y3"))
})

test_that("histories with segments come back with each record's segment", {
  actions <- data.frame(id = c("a", "a", "b", "c"), rating = c("A", "B", "B", "A"),
                        date = as.Date("2020-01-01") + c(0, 90, 0, 0),
                        industry = c("energy", "energy", "retail", "energy"))
  h <- rating_histories(actions, labels = c("A", "B", "D"), segment = "industry")
  back <- as.data.frame(h)
  expect_identical(as.character(back$segment), actions$industry)
  expect_identical(unclass(rating_histories(back, labels = c("A", "B", "D"),
                                            segment = "segment"))[names(unclass(h))],
                   unclass(h))
})
