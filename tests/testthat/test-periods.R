# Six obligors over 2020 and 2021 on the scale A, B, D. Yearly cohort steps:
# 2020: o1 A->B, o2 A->A, o3 B->B, o5 A->A, o6 D->D (o4 is first rated in
# March). 2021: o1 B->D, o2 A->A, o3 B->A, o4 D->D, o5 A->B, o6 D->D.
fixture <- rating_histories(data.frame(
  id = c("o1", "o1", "o1", "o2", "o3", "o3", "o4", "o4", "o5", "o5", "o6"),
  date = as.Date(c("2019-06-01", "2020-05-01", "2021-03-01", "2019-01-01", "2019-01-01",
                   "2021-07-01", "2020-03-01", "2020-09-01", "2018-01-01", "2021-12-31",
                   "2018-01-01")),
  rating = c("A", "B", "D", "A", "B", "A", "B", "D", "A", "B", "D")),
  labels = c("A", "B", "D"))

test_that("yearly cohort matrices, both averages and the default-rate table match a hand count", {
  yearly <- estimate_by_period(fixture, method = "cohort", start = "2020-01-01", end = "2022-01-01")
  expect_identical(length(yearly), 2L)
  expect_identical(yearly$periods$period, c("2020", "2021"))
  by_hand <- list(
    "2020" = rbind(c(2 / 3, 1 / 3, 0), c(0, 1, 0), c(0, 0, 1)),
    "2021" = rbind(c(1 / 2, 1 / 2, 0), c(1 / 2, 0, 1 / 2), c(0, 0, 1)))
  for (period in names(by_hand)) {
    expect_equal(unname(yearly[[period]]$probabilities), by_hand[[period]], tolerance = 1e-15)
  }
  expect_equal(unname(average_matrix(yearly, "mean")),
               rbind(c(7 / 12, 5 / 12, 0), c(1 / 4, 1 / 2, 1 / 4), c(0, 0, 1)), tolerance = 1e-15)
  expect_equal(unname(average_matrix(yearly, "pooled")),
               rbind(c(3 / 5, 2 / 5, 0), c(1 / 3, 1 / 3, 1 / 3), c(0, 0, 1)), tolerance = 1e-15)

  rates <- default_rates(yearly)
  expect_identical(rates$rates$obligors, c(3L, 1L, 2L, 2L))
  expect_identical(rates$rates$defaults, c(0L, 0L, 0L, 1L))
  b <- rates$summary[rates$summary$rating == "B", ]
  expect_equal(unlist(b[c("periods", "obligors", "defaults", "mean", "sd", "min", "max")]),
               c(periods = 2, obligors = 3, defaults = 1, mean = 0.25, sd = sqrt(0.125), min = 0,
                 max = 0.5))
  expect_output(print(rates), "reach D by its end")

  long <- as.data.frame(yearly)
  expect_identical(nrow(long), 18L)
  cell <- long[long$period == "2021" & long$from == "B" & long$to == "D", ]
  expect_identical(c(cell$probability, cell$count, cell$exposure), c(0.5, 1, 2))
  expect_identical(levels(long$to), c("A", "B", "D"))
})

test_that("a period's estimate reports the obligors and records of its period", {
  # 2020: o1, o2, o3, o5 and o6 hold ratings at the start and o4 is rated
  # inside (twice), o1 once more: 6 obligors, 5 + 3 records. 2021: all six
  # held at the start, o1, o3 and o5 change: 6 obligors, 6 + 3 records. o7,
  # withdrawn before 2021 and not rated again, belongs to 2020 only.
  actions <- data.frame(
    id = c("o1", "o1", "o1", "o2", "o3", "o3", "o4", "o4", "o5", "o5", "o6", "o7", "o7"),
    date = as.Date(c("2019-06-01", "2020-05-01", "2021-03-01", "2019-01-01", "2019-01-01",
                     "2021-07-01", "2020-03-01", "2020-09-01", "2018-01-01", "2021-12-31",
                     "2018-01-01", "2019-01-01", "2020-06-30")),
    rating = c("A", "B", "D", "A", "B", "A", "B", "D", "A", "B", "D", "A", "NR"))
  cases <- list(
    list(withdrawn = NULL, rows = -(12:13), sizes = list("2020" = c(6L, 8L), "2021" = c(6L, 9L))),
    list(withdrawn = "NR", rows = TRUE, sizes = list("2020" = c(7L, 10L), "2021" = c(6L, 9L))))
  for (case in cases) {
    h <- rating_histories(actions[case$rows, ], labels = c("A", "B", "D"), withdrawn = case$withdrawn)
    for (method in c("duration", "cohort")) {
      yearly <- estimate_by_period(h, method = method, start = "2020-01-01", end = "2022-01-01")
      for (period in names(case$sizes)) {
        info <- paste(method, period, format(case$withdrawn))
        settings <- yearly[[period]]$settings
        expect_identical(c(settings$obligors, settings$records), case$sizes[[period]], info = info)
        expect_output(print(yearly[[period]]),
                      sprintf("%d obligors, %d records", case$sizes[[period]][1L],
                              case$sizes[[period]][2L]), fixed = TRUE, info = info)
      }
    }
  }
})

test_that("duration periods split the window's totals without losing or doubling any", {
  # Years of 365 days throughout: the year fraction of a spell depends on the
  # length of the year it ends in, so across a leap year the periods' times
  # differ from the whole window's by a few days in thousands.
  h <- rating_histories(rating_actions)
  whole <- estimate_transitions(h, start = "2001-03-15", end = "2003-12-31")
  for (by in list("year", "quarter", as.Date(c("2001-03-15", "2002-07-01", "2003-12-31")))) {
    periods <- estimate_by_period(h, by = by, start = "2001-03-15", end = "2003-12-31")
    long <- as.data.frame(periods)
    expect_equal(unname(tapply(long$count, list(long$from, long$to), sum)),
                 unname(whole$totals$matrix))
    exposure <- Reduce(`+`, lapply(periods$estimates, function(e) e$totals$vector))
    expect_equal(exposure, whole$totals$vector, tolerance = 1e-12)
    expect_equal(average_matrix(periods, "pooled"), whole$probabilities, tolerance = 1e-10)
  }
  quarters <- estimate_by_period(h, by = "quarter", start = "2001-03-15", end = "2002-01-01")
  expect_identical(quarters$periods$period, c("2001Q1", "2001Q2", "2001Q3", "2001Q4"))
  expect_identical(quarters$periods$start[1:2], as.Date(c("2001-03-15", "2001-04-01")))
  months <- estimate_by_period(h, by = "month", start = "2001-01-01", end = "2001-03-01")
  expect_identical(names(months$estimates), c("2001-01", "2001-02"))
})

test_that("per-period estimates keep every withdrawn treatment's scale", {
  actions <- rating_actions
  actions$rating <- as.character(actions$rating)
  set.seed(1)
  actions$rating[sample(nrow(actions), 300)] <- "NR"
  h <- rating_histories(actions, labels = levels(rating_actions$rating), withdrawn = "NR")
  for (treatment in c("censor", "state", "default")) {
    periods <- estimate_by_period(h, start = "2001-01-01", end = "2003-01-01",
                                  withdrawn_as = treatment)
    alone <- estimate_transitions(h, start = "2002-01-01", end = "2003-01-01",
                                  withdrawn_as = treatment)
    expect_identical(periods[["2002"]]$probabilities, alone$probabilities)
    expect_identical(periods$labels, rownames(alone$probabilities))
  }
})

test_that("per-period estimates report progress once per period", {
  old <- options(progressr.enable = TRUE)
  on.exit(options(old))
  seen <- character(0)
  withCallingHandlers(
    estimate_by_period(fixture, start = "2020-01-01", end = "2022-01-01"),
    progression = function(p) if (identical(p$type, "update")) seen <<- c(seen, p$message))
  expect_identical(seen, c("2020", "2021"))
})

test_that("per-period estimates print, summarise, plot and refuse bad periods", {
  h <- rating_histories(rating_actions)
  yearly <- estimate_by_period(h, start = "2000-01-01", end = "2006-01-01")
  expect_output(print(yearly), "Duration estimates for 6 periods, 2000-01-01 to 2006-01-01")
  s <- summary(yearly)
  expect_identical(names(s$periods), c("period", "start", "end", "exposure", "transitions",
                                       "defaults", "downgrades", "upgrades"))
  expect_equal(s$periods$defaults,
               vapply(yearly$estimates, function(e) sum(e$totals$matrix[-8, 8]), 0), ignore_attr = TRUE)
  expect_output(print(s), "moves per period")
  file <- tempfile(fileext = ".png")
  grDevices::png(file, width = 900, height = 700)
  expect_identical(plot(yearly), yearly)
  plot(yearly, from = "B", to = "CCC")
  grDevices::dev.off()
  expect_gt(file.size(file), 5000)

  cases <- list(
    list(list(by = "week"), "`by` must be \"year\", \"quarter\", \"month\" or at least two increasing break dates"),
    list(list(by = c("2001-01-01", "2000-01-01")), "`by` must be \"year\", \"quarter\", \"month\" or at least two increasing break dates"),
    list(list(method = "cohort", start = "2001-01-01", end = "2001-08-01"),
         "period 2001: the window from 2001-01-01 to 2001-08-01 holds fewer than two snapshot dates at 1 per year")
  )
  for (case in cases) expect_error(do.call(estimate_by_period, c(list(h), case[[1]])), case[[2]], fixed = TRUE)
  expect_error(yearly[["1999"]], "there is no period 1999; the periods are 2000, 2001", fixed = TRUE)
  expect_error(plot(yearly, to = "X"), "`to` must name one of the ratings", fixed = TRUE)
  expect_error(average_matrix(h), "`x` must be per-period estimates from estimate_by_period()", fixed = TRUE)
})

# Nobody holds B in 2021: b is rated B from 2020-01-01 and defaults on
# 2020-07-01, 182 of 2020's 366 days later.
sparse <- rating_histories(data.frame(
  id = c("a", "a", "b", "b", "c"),
  date = c("2020-01-01", "2022-01-01", "2020-01-01", "2020-07-01", "2020-01-01"),
  rating = c("A", "A", "B", "D", "A")), labels = c("A", "B", "C", "D"))

test_that("the mean matrix averages each row over the periods that saw its rating", {
  pe <- estimate_by_period(sparse, withdrawn_as = "censor")
  expect_identical(pe$periods$period, c("2020", "2021"))
  stays <- exp(-366 / 182)
  mean <- average_matrix(pe, "mean")
  expect_equal(mean["B", ], c(A = 0, B = stays, C = 0, D = 1 - stays), tolerance = 1e-12)
  # C is held in no period and keeps the identity row, as in the pooled matrix.
  expect_equal(mean["C", ], c(A = 0, B = 0, C = 1, D = 0))
  expect_equal(mean["C", ], average_matrix(pe, "pooled")["C", ])
  expect_equal(mean["A", ], c(A = 1, B = 0, C = 0, D = 0))

  shown <- capture.output(print(pe))
  expect_match(shown[grep("^ *2020", shown)], "^ *2020 +0\\.00 +86\\.61 *$")
  expect_match(shown[grep("^ *2021", shown)], "^ *2021 +0\\.00 *$")
  expect_true("Blank: nobody held the rating in the period." %in% shown)
})

test_that("a cut-short last or first period without two snapshots is left out, by name", {
  h <- rating_histories(rating_actions)
  expect_warning(
    yearly <- estimate_by_period(h, method = "cohort", start = "2019-03-01"),
    "left out the partial periods 2019 (2019-03-01 to 2020-01-01) and 2024 (2024-01-01 to 2024-12-29): fewer than two snapshot dates at 1 per year",
    fixed = TRUE)
  expect_identical(yearly$periods$period, c("2020", "2021", "2022", "2023"))
  expect_identical(names(yearly$periods), c("period", "start", "end"))
  expect_identical(yearly[["2022"]]$probabilities,
                   estimate_transitions(h, "cohort", start = "2022-01-01", end = "2023-01-01")$probabilities)
  # A partial period long enough for its steps stays.
  quarterly <- expect_silent(estimate_by_period(h, method = "cohort", snapshots_per_year = 4,
                                                start = "2023-01-01"))
  expect_identical(quarterly$periods$end[2L], as.Date("2024-12-29"))
  # Whole periods too short for a step are still refused.
  expect_error(estimate_by_period(h, by = "quarter", method = "cohort", start = "2023-01-01",
                                  end = "2024-01-01"),
               "period 2023Q1: the window from 2023-01-01 to 2023-04-01 holds fewer than two snapshot dates",
               fixed = TRUE)
})

test_that("default rates count real defaults only, and say so beside withdrawals as defaults", {
  h <- rating_histories(data.frame(
    id = c("a", "a", "b", "b"), date = c("2020-01-01", "2020-06-01", "2020-01-01", "2021-01-01"),
    rating = c("A", "WR", "A", "A")), labels = c("A", "D"), withdrawn = "WR")
  pe <- estimate_by_period(h, withdrawn_as = "default", end = "2021-01-01")
  expect_gt(pe[[1]]$probabilities["A", "D"], 0.4)
  rates <- default_rates(pe)
  expect_identical(rates$rates$obligors, 2L)
  expect_identical(rates$rates$defaults, 0L)
  expect_output(print(rates), "Withdrawals are not counted as defaults here", fixed = TRUE)
  censored <- default_rates(estimate_by_period(h, end = "2021-01-01"))
  expect_false(any(grepl("Withdrawals", capture.output(print(censored)))))
})

test_that("per-period estimates give per-period intervals and refuse one-estimate tools", {
  pe <- estimate_by_period(fixture, start = "2020-01-01", end = "2022-01-01")
  intervals <- confint(pe, level = 0.9)
  expect_identical(names(intervals), c("2020", "2021"))
  expect_identical(intervals[["2021"]], confint(pe[["2021"]], level = 0.9))
  chosen <- confint(pe, parm = 2, level = 0.9)
  expect_identical(chosen[["2021"]], confint(pe[["2021"]], parm = 2, level = 0.9))
  expect_identical(nrow(chosen[["2020"]]), 1L)
  cohort <- estimate_by_period(fixture, method = "cohort", start = "2020-01-01", end = "2022-01-01")
  expect_error(prudent_bounds(cohort),
               "prudent bounds take one cohort estimate (one period's, x[[k]]), or obligors and defaults",
               fixed = TRUE)
  expect_identical(prudent_bounds(cohort[[1]]), prudent_bounds(c(A = 3, B = 1), c(0, 0)))
})

test_that("the pooled average adds a prior once to the periods' counts", {
  prior <- transition_prior(0.5)
  yearly <- estimate_by_period(fixture, method = "cohort", start = "2020-01-01", end = "2022-01-01",
                               prior = prior)
  # The hand count above, pooled: A (3, 2, 0), B (1, 1, 1), D (0, 0, 3); half
  # a pseudo-step in every cell of A and B, once.
  expect_equal(unname(average_matrix(yearly, "pooled")),
               rbind(c(3.5, 2.5, 0.5) / 6.5, c(1.5, 1.5, 1.5) / 4.5, c(0, 0, 1)), tolerance = 1e-15)
  whole <- estimate_transitions(fixture, "cohort", start = "2020-01-01", end = "2022-01-01",
                                prior = prior)
  expect_equal(average_matrix(yearly, "pooled"), whole$probabilities, tolerance = 1e-15)
  # The long form and the summary show the steps counted, not pseudo-steps.
  plain <- estimate_by_period(fixture, method = "cohort", start = "2020-01-01", end = "2022-01-01")
  long <- as.data.frame(yearly)
  expect_identical(long[c("count", "exposure")], as.data.frame(plain)[c("count", "exposure")])
  expect_identical(long$probability[long$period == "2021" & long$from == "B" & long$to == "D"],
                   1.5 / 3.5)
  expect_identical(summary(yearly)$periods, summary(plain)$periods)
})

test_that("the summary leaves the withdrawn state out of upgrades and downgrades", {
  # a: A, withdrawn on 2000-06-01, A again on 2000-09-01; b: B, D on 2000-03-01.
  d <- data.frame(id = c("a", "a", "a", "b", "b"),
                  date = c("2000-01-01", "2000-06-01", "2000-09-01", "2000-01-01", "2000-03-01"),
                  rating = c("A", "NR", "A", "B", "D"))
  h <- rating_histories(d, labels = c("A", "B", "D"), withdrawn = "NR")
  by <- c("2000-01-01", "2001-01-01", "2002-01-01")
  for (method in c("duration", "cohort")) {
    pe <- suppressWarnings(estimate_by_period(h, method = method, snapshots_per_year = 12,
                                              withdrawn_as = "state", by = by))
    s <- summary(pe)$periods
    expect_identical(names(s), c("period", "start", "end", "exposure", "transitions", "defaults",
                                 "downgrades", "upgrades", "withdrawals", "reinstatements"))
    expect_identical(unlist(s[1, c("transitions", "defaults", "downgrades", "upgrades",
                                   "withdrawals", "reinstatements")]),
                     c(transitions = 1, defaults = 1, downgrades = 1, upgrades = 0,
                       withdrawals = 1, reinstatements = 1), label = method)
    # Exposure of the ratings A and B only: a is rated A for 152 days, then
    # 122 days to the period's end (the last days of a spell count over the
    # year it ends in), b is B for 60 days; monthly steps: 9 of A, 2 of B.
    exposure <- if (method == "duration") (152 + 60) / 366 + 122 / 365 else 9 + 2
    expect_equal(s$exposure[1], exposure, tolerance = 1e-12, label = method)
    expect_output(print(summary(pe)), "ratings before D, NR left out")
    censored <- summary(suppressWarnings(estimate_by_period(h, method = method,
                                                            snapshots_per_year = 12, by = by)))
    expect_false("withdrawals" %in% names(censored$periods))
  }
})
