# Books whose defaults are written SD and D, some obligors moving from SD to D
# and some rated again after default.
agency_actions <- function(obligors = 300, seed = 11) {
  set.seed(seed)
  grades <- c("AA", "A", "BBB", "BB", "B", "CCC", "SD", "D", "NR")
  weights <- c(2, 4, 5, 4, 3, 2, 0.6, 0.9, 0.5)
  n <- obligors * 5
  data.frame(id = sample(sprintf("F%03d", seq_len(obligors)), n, replace = TRUE),
             date = as.Date("2001-01-01") + sample(0:(10 * 365), n, replace = TRUE),
             rating = sample(grades, n, replace = TRUE, prob = weights))
}

test_that("the letters scale takes SD, RD and D as one default event, and only those seen", {
  actions <- agency_actions()
  h <- suppressWarnings(rating_histories(actions, scale = "letters", withdrawn = "NR"))
  expect_identical(h$labels, c("AA", "A", "BBB", "BB", "B", "CCC", "SD", "D"))
  expect_identical(h$default_labels, c("SD", "D"))
  expect_identical(rating_scale("letters")$default, c("SD", "RD", "D"))
  # A book without SD or RD keeps the scale it had: D alone, kept unseen.
  no_sd <- subset(actions, !rating %in% c("SD", "D"))
  plain <- rating_histories(no_sd, scale = "letters", withdrawn = "NR")
  expect_identical(plain$labels, c("AA", "A", "BBB", "BB", "B", "CCC", "D"))
  expect_identical(plain$default_labels, "D")
  expect_identical(estimate_transitions(plain)$probabilities,
                   estimate_transitions(rating_histories(no_sd, scale = "letters", withdrawn = "NR",
                                                         default = "D"))$probabilities)
  # Given as labels or codes, the default states move to the end in the order given.
  coded <- rating_histories(data.frame(id = c("a", "a", "b"), date = c("2001-01-01", "2002-01-01",
                                                                        "2001-01-01"),
                                       rating = c("A", "D", "SD")),
                            labels = c("A", "SD", "B", "D"), default = c("SD", "D"))
  expect_identical(coded$labels, c("A", "B", "SD", "D"))
  expect_output(print(coded), "Default states: SD, D", fixed = TRUE)
})

test_that("the PD of an estimate, its curves and its default rates sum the default states", {
  actions <- agency_actions()
  h <- suppressWarnings(rating_histories(actions, scale = "letters", withdrawn = "NR"))
  fit <- suppressWarnings(estimate_transitions(h))
  p <- fit$probabilities
  expect_identical(fit$settings$default_labels, c("SD", "D"))
  expect_equal(summary(fit)$ratings$default, unname(p[, "SD"] + p[, "D"]), tolerance = 1e-15)
  shown <- suppressWarnings(capture.output(print(fit)))
  expect_match(shown[grep("PD$", shown)[1L]], "SD +D +PD$")
  expect_true(any(grepl("PD: the probability of being in default (SD, D) at the horizon",
                        shown, fixed = TRUE)))

  # Reference: SD written as D, one default state, made absorbing.
  merged <- transform(actions, rating = ifelse(rating == "SD", "D", rating))
  one <- suppressWarnings(estimate_transitions(rating_histories(merged, scale = "letters",
                                                                withdrawn = "NR")))
  curves <- pd_term_structure(fit, horizons = c(1, 3, 10))
  expect_identical(curves$absorbing, c("SD", "D"))
  expect_identical(curves$default, c("SD", "D"))
  reference <- pd_term_structure(one, horizons = c(1, 3, 10), absorbing = "D")
  expect_equal(curves$pd$cumulative, reference$cumulative[, , "D"], tolerance = 1e-12)
  expect_equal(curves$pd$conditional, reference$conditional[, , "D"], tolerance = 1e-12)
  expect_equal(1 - rowSums(curves$cumulative, dims = 2), curves$survival, tolerance = 1e-12)
  expect_output(print(curves), "Cumulative probabilities (%) of default (SD, D)", fixed = TRUE)

  # Default rates: reaching SD or D is one default of the pool of rated grades.
  yearly <- suppressWarnings(estimate_by_period(h, start = "2002-01-01", end = "2008-01-01"))
  rates <- default_rates(yearly)
  expect_identical(rates$default, c("SD", "D"))
  expect_identical(levels(rates$rates$rating), c("AA", "A", "BBB", "BB", "B", "CCC"))
  merged_h <- suppressWarnings(rating_histories(merged, scale = "letters", withdrawn = "NR"))
  merged_rates <- default_rates(suppressWarnings(
    estimate_by_period(merged_h, start = "2002-01-01", end = "2008-01-01")))
  expect_identical(rates$rates$defaults, merged_rates$rates$defaults)
  expect_identical(rates$rates$obligors, merged_rates$rates$obligors)
  expect_output(print(rates), "that reach SD or D by its end", fixed = TRUE)
  expect_identical(default_rates(yearly, default = "D")$default, "D")
  expect_error(default_rates(yearly, default = c("SD", "X")),
               "`default` must name some of the ratings, not all", fixed = TRUE)
})

test_that("a withdrawn state goes before all the default states", {
  actions <- agency_actions(120)
  h <- suppressWarnings(rating_histories(actions, scale = "letters", withdrawn = "NR"))
  fit <- suppressWarnings(estimate_transitions(h, withdrawn_as = "state"))
  expect_identical(rownames(fit$probabilities),
                   c("AA", "A", "BBB", "BB", "B", "CCC", "NR", "SD", "D"))
  expect_identical(fit$settings$default_labels, c("SD", "D"))
  aj <- suppressWarnings(aalen_johansen(h, withdrawn_as = "state", variance = FALSE))
  expect_identical(rownames(aj$probabilities), rownames(fit$probabilities))
  # Moves in the counts follow their states: the rated block is the same.
  censored <- suppressWarnings(estimate_transitions(h, withdrawn_as = "censor"))
  rated <- c("AA", "A", "BBB", "BB", "B", "CCC", "SD", "D")
  expect_identical(fit$totals$matrix[rated, rated], censored$totals$matrix[rated, rated])
})

# Each obligor's rows, one at a time: ended at the first default, and with
# `split` each later stretch from a rated row on made an obligor "id#k".
literal_after_default <- function(frame, defaults, withdrawn, split) {
  parts <- lapply(split(frame, factor(frame$id, levels = unique(frame$id))), function(rows) {
    kept <- list()
    part <- 1L
    in_default <- FALSE
    for (r in seq_len(nrow(rows))) {
      rating <- as.character(rows$rating[r])
      if (in_default) {
        if (!split || rating %in% c(defaults, withdrawn)) next
        part <- part + 1L
        in_default <- FALSE
      }
      row <- rows[r, ]
      row$id <- if (part == 1L) as.character(row$id) else paste0(row$id, "#", part)
      kept[[length(kept) + 1L]] <- row
      if (rating %in% defaults) in_default <- TRUE
    }
    do.call(rbind, kept)
  })
  out <- do.call(rbind, parts)
  rownames(out) <- NULL
  out
}

test_that("after_default ends histories at the first default, or starts a new obligor", {
  actions <- agency_actions(400, seed = 5)
  for (treatment in c("absorb", "new_obligor")) {
    h <- rating_histories(actions, scale = "letters", withdrawn = "NR", after_default = treatment)
    keep <- suppressWarnings(rating_histories(actions, scale = "letters", withdrawn = "NR"))
    expected <- literal_after_default(as.data.frame(keep), c("SD", "D"), "NR",
                                      treatment == "new_obligor")
    got <- as.data.frame(h)
    got$id <- as.character(got$id)
    expect_identical(got, expected, label = treatment)
    expect_identical(h$after_default_rows, nrow(as.data.frame(keep)) - nrow(expected))
    expect_identical(h$range, keep$range)
    # Nobody leaves default any more, so neither estimate warns.
    fit <- estimate_transitions(h)
    expect_silent(capture.output(print(fit)))
    expect_silent(aalen_johansen(h, variance = FALSE))
    expect_true(all(fit$totals$matrix[c("SD", "D"), c("AA", "A", "BBB", "BB", "B", "CCC")] == 0))
  }
})

test_that("re-rated parts get ids that no obligor has, and numbers become text", {
  actions <- data.frame(
    id = c("X", "X", "X", "X", "X", "X#2", "Y", "Y", "Y"),
    date = c("2001-01-01", "2002-01-01", "2002-06-01", "2003-01-01", "2004-01-01", "2001-01-01",
             "2001-01-01", "2002-01-01", "2003-01-01"),
    rating = c("B", "D", "NR", "BB", "SD", "A", "B", "SD", "D"))
  cases <- list(
    absorb = list(ids = c("X", "X#2", "Y"), rows = 5L),
    new_obligor = list(ids = c("X", "X##2", "X#2", "Y"), rows = 7L))
  for (treatment in names(cases)) {
    h <- rating_histories(actions, scale = "letters", withdrawn = "NR", after_default = treatment)
    expect_identical(h$ids, cases[[treatment]]$ids, label = treatment)
    expect_identical(length(h$dates), cases[[treatment]]$rows, label = treatment)
  }
  numbers <- data.frame(id = c(4711, 4711, 4711, 12), date = c("2001-01-01", "2002-01-01",
                                                               "2003-01-01", "2001-01-01"),
                        rating = c("B", "D", "B", "A"))
  split <- rating_histories(numbers, scale = "letters", after_default = "new_obligor")
  expect_identical(split$ids, c("12", "4711", "4711#2"))
  expect_error(rating_histories(numbers, scale = "letters", after_default = "drop"),
               "`after_default` must be \"keep\", \"absorb\" or \"new_obligor\"", fixed = TRUE)
})

test_that("moves out of default are reported where the default column is read", {
  h <- suppressWarnings(rating_histories(agency_actions(200), scale = "letters", withdrawn = "NR"))
  fit <- estimate_transitions(h)
  out <- sum(fit$totals$matrix[c("SD", "D"), c("AA", "A", "BBB", "BB", "B", "CCC")])
  expect_gt(out, 0)
  warnings <- character()
  withCallingHandlers(capture.output(print(fit)), warning = function(w) {
    warnings <<- c(warnings, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  expect_identical(warnings, sprintf(paste(
    "the estimate counts %s moves out of default (SD, D): its default column is the probability",
    "of being in default at the horizon, not of having defaulted by then; pd_term_structure()",
    "gives that, and rating_histories(after_default = \"absorb\") ends each history at its",
    "first default"), format(out)))
  expect_warning(aalen_johansen(h, variance = FALSE),
                 "the Aalen-Johansen estimate counts", fixed = TRUE)
  # A move from SD to D is no move out of default.
  between <- rating_histories(data.frame(id = c("a", "a", "a", "b"),
                                         date = c("2001-01-01", "2002-01-01", "2003-01-01",
                                                  "2001-01-01"),
                                         rating = c("B", "SD", "D", "A")), scale = "letters")
  expect_silent(capture.output(print(estimate_transitions(between))))
  expect_silent(aalen_johansen(between, variance = FALSE))
})
