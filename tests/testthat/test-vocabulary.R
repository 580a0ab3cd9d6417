# Every choice of the package is spelt out in full: an abbreviation is refused
# alike, whichever function takes it.
test_that("choices refuse abbreviations alike everywhere", {
  h <- rating_histories(subset(rating_actions, id %in% unique(id)[1:200]))
  periods <- suppressWarnings(estimate_by_period(h, by = "year", method = "cohort"))
  p <- matrix(c(0.9, 0.1, 0, 1), 2, byrow = TRUE, dimnames = list(c("A", "D"), c("A", "D")))
  cases <- list(
    list(function() estimate_transitions(h, method = "coh"),
         "`method` must be \"duration\" or \"cohort\""),
    list(function() estimate_transitions(h, withdrawn_as = "cens"),
         "`withdrawn_as` must be \"competing\", \"censor\", \"state\", \"default\" or \"actuarial\""),
    list(function() average_matrix(periods, type = "pool"), "`type` must be \"pooled\" or \"mean\""),
    list(function() generator_from_matrix(p, adjustment = "diag"),
         "`adjustment` must be \"diagonal\", \"weighted\", \"quasi\" or \"em\""),
    list(function() fit_systematic_factor(list(p, p), fit = "least"),
         "`fit` must be \"least_squares\" or \"ml\"")
  )
  for (case in cases) expect_error(case[[1]](), case[[2]], fixed = TRUE)
})
