# Results on books with one default state, computed by two builds of the
# package and compared with identical(): the build before several default
# states, after_default and horizons in months, and the build after.
#
#   Rscript bench/one-default-unchanged.R <library before> <library after>
#
# Each build runs in its own process and saves its results; the fields that
# only the later build has (the default labels, the unit, the curves' PD)
# are left out of the comparison, everything else must be identical, printed
# output included.

args <- commandArgs(TRUE)
if (length(args) == 2L) {
  `%||%` <- function(a, b) if (is.null(a)) b else a
  script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1L])
  run <- function(library) {
    out <- tempfile(fileext = ".rds")
    status <- system2(file.path(R.home("bin"), "Rscript"),
                      c(shQuote(script), "--compute", shQuote(library), shQuote(out)))
    stopifnot(status == 0)
    readRDS(out)
  }
  before <- run(args[1L])
  after <- run(args[2L])
  strip <- function(x) {
    if (is.list(x)) {
      x <- x[setdiff(names(x) %||% rep("", length(x)),
                     c("default_labels", "unit", "pd", "default", "after_default",
                       "after_default_rows"))]
      x[] <- lapply(x, strip)
    }
    x
  }
  same <- vapply(names(before), function(n) identical(strip(before[[n]]), strip(after[[n]])), NA)
  print(data.frame(case = names(same), identical = unname(same)), row.names = FALSE)
  cat(sprintf("%d of %d cases identical\n", sum(same), length(same)))
  quit(status = if (all(same)) 0 else 1)
}

stopifnot(args[1L] == "--compute")
library(Velmora, lib.loc = args[2L])
set.seed(20240601)
actions <- rating_actions
withdrawn <- actions
withdrawn$rating <- as.character(withdrawn$rating)
withdrawn$rating[sample(nrow(withdrawn), 600)] <- "NR"
# A book on the letters scale with modifiers, D its only default.
letters_book <- actions
letters_book$rating <- as.character(letters_book$rating)
plus <- letters_book$rating %in% c("AA", "A", "BBB", "BB", "B")
letters_book$rating[plus] <- paste0(letters_book$rating[plus],
                                    sample(c("+", "", "-"), sum(plus), replace = TRUE))
quietly <- function(expr) suppressWarnings(expr)
printed <- function(x) quietly(capture.output(print(x)))

h <- rating_histories(actions)
hw <- rating_histories(withdrawn, withdrawn = "NR", scale = "letters")
hl <- quietly(rating_histories(letters_book, scale = "letters"))
hf <- quietly(rating_histories(letters_book, scale = "letters", fold_modifiers = TRUE))
duration <- estimate_transitions(h, keep_obligor_totals = TRUE)
cohort <- estimate_transitions(h, "cohort", snapshots_per_year = 4, horizon = 2)
prior <- transition_prior(0.5)
results <- list(
  histories = h, histories_withdrawn = hw, histories_letters = hl, histories_folded = hf,
  duration = duration, cohort = cohort,
  duration_2.5 = estimate_transitions(h, horizon = 2.5),
  letters = estimate_transitions(hl), folded = estimate_transitions(hf, "cohort"),
  prior = estimate_transitions(h, prior = prior),
  state = estimate_transitions(hw, withdrawn_as = "state"),
  competing_cohort = estimate_transitions(hw, "cohort", withdrawn_as = "competing"),
  as_default = estimate_transitions(hw, withdrawn_as = "default"),
  from_totals = transitions_from_totals(duration$totals, horizon = 3),
  summary = summary(duration),
  print_duration = printed(duration), print_cohort = printed(cohort),
  curve = pd_term_structure(duration, horizons = 1:5),
  curve_analytic = pd_term_structure(duration, horizons = c(1, 3), interval = "analytic"),
  curve_bootstrap = pd_term_structure(duration, horizons = 1:2, interval = "bootstrap",
                                      replicates = 50, seed = 1),
  curve_cohort = pd_term_structure(cohort, horizons = 1:3),
  curve_state = pd_term_structure(estimate_transitions(hw, withdrawn_as = "state"),
                                  horizons = 1:3, absorbing = "D"),
  curve_print = printed(pd_term_structure(duration, horizons = 1:5)),
  aalen_johansen = aalen_johansen(hw, start = "2002-01-01", end = "2006-01-01"),
  aalen_johansen_state = aalen_johansen(hw, start = "2002-01-01", end = "2006-01-01",
                                        withdrawn_as = "state", variance = FALSE),
  default_rates = default_rates(estimate_by_period(h, start = "2000-01-01", end = "2006-01-01")),
  default_rates_print = printed(default_rates(estimate_by_period(hw, start = "2000-01-01",
                                                                 end = "2006-01-01")))
)
saveRDS(results, args[3L])
