# Size and power of homogeneity_test(), markov_test() and
# test_same_transitions() at the 5% level, by seeded simulation, with the
# p-value each returns by default (and, where the build offers one beside
# it, the asymptotic chi-squared one on the same books).
#
#   R_LIBS=.lib Rscript bench/test-size.R [repetitions] [repetitions at 20000] [sizes]
#
# e.g. `Rscript bench/test-size.R 400 100 300,600,3000,20000`. Two cores
# (parallel::mclapply). Each repetition has its own seed, so that two builds
# see the same books.
#
# The book: 7 ratings (AAA to B and D) over five years, moves of 0.05% to 9%
# a year, a structural zero (AAA never defaults), withdrawal at 15% a year
# (a withdrawn code, censored), 30% of the obligors entering late (uniformly
# over the first four years). Homogeneity: yearly periods. Cohort method:
# four snapshots a year. Two samples: the book's obligors split in halves,
# each simulated on its own.
#
# Scenarios:
#   null          a homogeneous Markov chain; two samples from one law
#   frailty       as null, each obligor's migration rates multiplied by a
#                 gamma frailty (shape 1, mean 1; ten classes of equal
#                 probability). For test_same_transitions() the null holds
#                 (both samples draw from one mixture); for the other two it
#                 does not: a mixture of chains is not Markov, and selection
#                 changes the book's rates from year to year.
#   alternative   homogeneity: downgrade rates x1.5 from year 3; Markov:
#                 downgrade rates x2 after a downgrade; two samples: the
#                 second sample's downgrade rates x1.5.
#
# Figures (`Rscript bench/test-size.R 400 200`, two cores; about 4 minutes
# with chi-squared p-values only, 27 minutes with the resampled defaults,
# 13 of them at 20,000 obligors). Rejection rates at 5%; Monte Carlo
# standard errors about 0.011 (400 runs) and 0.015 (200 runs at 20,000).
# "asymptotic" is the chi-squared p-value (the default before the Monte
# Carlo and permutation ones), "default" the p-value returned by default
# now. In these runs the two-sample books were drawn after the other tests'
# replicates, so that its chi-squared rows come from other books than those
# of the run with chi-squared p-values only (whose figures are within the
# errors of these); the script now draws every book first.
#
#   scenario     test                  p-value     n=300  n=600 n=3000 n=20000
#   null         homogeneity_duration  asymptotic  0.045  0.070  0.118  0.090
#                                      default     0.050  0.045  0.070  0.045
#                homogeneity_cohort    asymptotic  0.055  0.063  0.120  0.105
#                                      default     0.055  0.048  0.078  0.030
#                markov_duration       asymptotic  0.038  0.033  0.045  0.030
#                                      default     0.065  0.073  0.055  0.030
#                markov_cohort         asymptotic  0.038  0.030  0.033  0.050
#                                      default     0.063  0.068  0.050  0.040
#                same_duration         asymptotic  0.158  0.138  0.105  0.050
#                                      default     0.093  0.063  0.045  0.015
#                same_cohort           asymptotic  0.140  0.123  0.078  0.040
#                                      default     0.075  0.063  0.043  0.015
#   frailty      homogeneity_duration  asymptotic  0.048  0.058  0.075  0.130
#                                      default     0.040  0.050  0.045  0.080
#                homogeneity_cohort    asymptotic  0.050  0.060  0.070  0.110
#                                      default     0.050  0.048  0.048  0.065
#                markov_duration       asymptotic  0.373  0.613  1.000  1.000
#                                      default     0.590  0.763  1.000  1.000
#                markov_cohort         asymptotic  0.353  0.525  1.000  1.000
#                                      default     0.553  0.693  1.000  1.000
#                same_duration         asymptotic  0.143  0.133  0.093  0.075
#                                      default     0.065  0.035  0.053  0.055
#                same_cohort           asymptotic  0.163  0.145  0.085  0.090
#                                      default     0.065  0.053  0.043  0.060
#   alternative  homogeneity_duration  asymptotic  0.108  0.188  0.803  1.000
#                                      default     0.108  0.178  0.735  1.000
#                homogeneity_cohort    asymptotic  0.108  0.193  0.773  1.000
#                                      default     0.115  0.180  0.695  1.000
#                markov_duration       asymptotic  0.135  0.260  0.975  1.000
#                                      default     0.268  0.358  0.985  1.000
#                markov_cohort         asymptotic  0.108  0.235  0.973  1.000
#                                      default     0.240  0.360  0.978  1.000
#                same_duration         asymptotic  0.268  0.435  0.985  1.000
#                                      default     0.155  0.313  0.973  1.000
#                same_cohort           asymptotic  0.260  0.420  0.983  1.000
#                                      default     0.143  0.278  0.960  1.000
suppressPackageStartupMessages(library(Velmora))
options(width = 200)

args <- commandArgs(trailingOnly = TRUE)
repetitions <- if (length(args) >= 1L) as.integer(args[1L]) else 400L
repetitions_largest <- if (length(args) >= 2L) as.integer(args[2L]) else 100L
sizes <- if (length(args) >= 3L) as.integer(strsplit(args[3L], ",")[[1L]]) else c(300L, 600L, 3000L, 20000L)
cores <- 2L

labels <- c("AAA", "AA", "A", "BBB", "BB", "B", "D")
rated <- 6L
rates <- rbind(
  AAA = c(0, 0.08, 0.005, 0.001, 0, 0, 0),
  AA = c(0.02, 0, 0.09, 0.006, 0.001, 0.0005, 0.0002),
  A = c(0.002, 0.03, 0, 0.07, 0.006, 0.002, 0.0006),
  BBB = c(0.0005, 0.004, 0.05, 0, 0.06, 0.01, 0.003),
  BB = c(0, 0.001, 0.006, 0.07, 0, 0.09, 0.012),
  B = c(0, 0, 0.002, 0.008, 0.07, 0, 0.05),
  D = 0)
dimnames(rates) <- list(labels, labels)
withdrawal <- 0.15
years <- 5
origin <- as.Date("2000-01-01")
end <- as.Date("2005-01-01")
initial_share <- c(1, 3, 7, 8, 6, 4)

downgrades_times <- function(r, factor) {
  r[upper.tri(r)] <- factor * r[upper.tri(r)]
  r
}

# A generator with the withdrawn code as an absorbing state beside D.
with_withdrawal <- function(r) {
  k <- nrow(r)
  g <- rbind(cbind(r, NR = c(rep(withdrawal, k - 1L), 0)), NR = 0)
  diag(g) <- -rowSums(g)
  g
}

frailty_classes <- stats::qgamma((seq_len(10) - 0.5) / 10, shape = 1, rate = 1)

entry_times <- function(n) ifelse(stats::runif(n) < 0.3, stats::runif(n, 0, 4), 0)

# Obligors of one law; `frailty` multiplies each obligor's migration rates
# (not its withdrawal) by its class's value.
simulate_book <- function(n, r = rates, frailty = FALSE, start_id = 0L) {
  initial <- sample.int(rated, n, replace = TRUE, prob = initial_share)
  entry <- entry_times(n)
  class <- if (frailty) sample.int(length(frailty_classes), n, replace = TRUE) else rep(1L, n)
  do.call(rbind, lapply(unique(class), function(c) {
    who <- which(class == c)
    scale <- if (frailty) frailty_classes[c] else 1
    actions <- simulate_rating_actions(with_withdrawal(scale * r), initial[who], years,
                                       start = origin, entry = entry[who])
    actions$id <- start_id + who[actions$id]
    actions
  }))
}

histories_of <- function(actions) {
  rating_histories(actions, labels = labels, withdrawn = "NR")
}

# Downgrade rates x1.5 from year 2: the calm chain first, then every obligor
# still rated carries its rating into the second; late entrants after year 2
# start in the second.
two_regimes <- function(n) {
  initial <- sample.int(rated, n, replace = TRUE, prob = initial_share)
  entry <- entry_times(n)
  calm <- 2
  early <- which(entry < calm)
  first <- simulate_rating_actions(with_withdrawal(rates), initial[early], calm, start = origin,
                                   entry = entry[early])
  first$id <- early[first$id]
  last <- first[!duplicated(first$id, fromLast = TRUE), ]
  carried <- last[as.character(last$rating) %in% labels[seq_len(rated)], ]
  later <- c(as.integer(carried$id), which(entry >= calm))
  start_rating <- c(match(as.character(carried$rating), labels), initial[entry >= calm])
  second <- simulate_rating_actions(with_withdrawal(downgrades_times(rates, 1.5)), start_rating,
                                    years, start = origin, entry = pmax(entry[later], calm))
  second$id <- later[second$id]
  actions <- rbind(first, second)
  actions[order(actions$id, actions$date), ]
}

# Downgrade rates x2 after a downgrade: a chain on ratings split by the
# direction of the last move; the histories show the ratings only.
momentum <- function(n, factor = 2) {
  directions <- c("first", "up", "down")
  split <- c(paste(rep(labels, each = 3L), directions))
  k <- length(labels)
  g <- matrix(0, 3L * k, 3L * k, dimnames = list(split, split))
  for (i in seq_len(k)) for (d in 1:3) for (j in seq_len(k)[-i]) {
    into <- (j - 1L) * 3L + if (j < i) 2L else 3L
    g[(i - 1L) * 3L + d, into] <- rates[i, j] * if (d == 3L && j > i) factor else 1
  }
  g <- rbind(cbind(g, NR = ifelse(rep(seq_len(k), each = 3L) <= rated, withdrawal, 0)), NR = 0)
  diag(g) <- 0
  diag(g) <- -rowSums(g)
  initial <- sample.int(rated, n, replace = TRUE, prob = initial_share)
  actions <- simulate_rating_actions(g, (initial - 1L) * 3L + 1L, years, start = origin,
                                     entry = entry_times(n))
  actions$rating <- factor(sub(" .*$", "", as.character(actions$rating)), levels = c(labels, "NR"))
  actions
}

new_api <- "p_value" %in% names(formals(homogeneity_test))
p_of <- function(test) if (!is.null(test$p.value)) test$p.value else test$p_value

# The default p-value and, with the new arguments, the asymptotic one.
both <- function(call_default, call_asymptotic) {
  default <- p_of(call_default())
  asymptotic <- if (new_api) p_of(suppressWarnings(call_asymptotic())) else default
  c(default = default, asymptotic = asymptotic)
}

run_tests <- function(book, first, second) {
  # All three books are drawn before any test draws its replicates.
  force(book)
  force(first)
  force(second)
  h <- histories_of(book)
  yearly_d <- estimate_by_period(h, start = origin, end = end)
  yearly_c <- estimate_by_period(h, method = "cohort", start = origin, end = end,
                                 snapshots_per_year = 4)
  same <- function(method) {
    fit <- function(a) {
      estimate_transitions(histories_of(a), method, start = origin, end = end,
                           snapshots_per_year = if (method == "cohort") 4 else 1,
                           keep_obligor_totals = TRUE)
    }
    x <- fit(first)
    y <- fit(second)
    both(function() suppressWarnings(test_same_transitions(x, y)),
         function() test_same_transitions(x, y, p_value = "asymptotic"))
  }
  rbind(
    homogeneity_duration = both(function() homogeneity_test(yearly_d),
                                function() homogeneity_test(yearly_d, p_value = "asymptotic")),
    homogeneity_cohort = both(function() homogeneity_test(yearly_c),
                              function() homogeneity_test(yearly_c, p_value = "asymptotic")),
    markov_duration = both(function() markov_test(h, start = origin, end = end),
                           function() markov_test(h, start = origin, end = end,
                                                  p_value = "asymptotic")),
    markov_cohort = both(function() markov_test(h, "cohort", start = origin, end = end,
                                                snapshots_per_year = 4),
                         function() markov_test(h, "cohort", start = origin, end = end,
                                                snapshots_per_year = 4, p_value = "asymptotic")),
    same_duration = same("duration"),
    same_cohort = same("cohort"))
}

# Rows of the result that each scenario tests: under the alternative the
# homogeneity rows see the two regimes, the Markov rows the momentum chain.
one_repetition <- function(n, scenario, seed) {
  set.seed(seed)
  half <- n %/% 2L
  if (scenario == "alternative") {
    regimes <- run_tests(two_regimes(n), simulate_book(half), simulate_book(half, start_id = half))
    markov <- run_tests(momentum(n), simulate_book(half),
                        simulate_book(half, downgrades_times(rates, 1.5), start_id = half))
    out <- regimes
    out[c("markov_duration", "markov_cohort"), ] <- markov[c("markov_duration", "markov_cohort"), ]
    out[c("same_duration", "same_cohort"), ] <- markov[c("same_duration", "same_cohort"), ]
    return(out)
  }
  frailty <- scenario == "frailty"
  run_tests(simulate_book(n, frailty = frailty), simulate_book(half, frailty = frailty),
            simulate_book(half, frailty = frailty, start_id = half))
}

scenarios <- c("null", "frailty", "alternative")
cat(sprintf("Build: %s (%s)\n", if (new_api) "new arguments" else "old arguments",
            as.character(utils::packageVersion("Velmora"))))
cat(sprintf("Rejection rates at 5%%; %d repetitions (%d at 20000 obligors), %d cores\n",
            repetitions, repetitions_largest, cores))
results <- list()
for (n in sizes) {
  reps <- if (n >= 20000L) repetitions_largest else repetitions
  for (scenario in scenarios) {
    started <- Sys.time()
    seeds <- 1e6 * match(scenario, scenarios) + 1e4 * match(n, sizes) + seq_len(reps)
    runs <- parallel::mclapply(seeds, function(s) one_repetition(n, scenario, s),
                               mc.cores = cores, mc.preschedule = TRUE)
    failed <- vapply(runs, inherits, logical(1), "try-error")
    if (any(failed)) stop(runs[[which(failed)[1L]]])
    p <- simplify2array(runs)
    seconds <- as.numeric(difftime(Sys.time(), started, units = "secs"))
    for (test in dimnames(p)[[1L]]) {
      for (reference in c("default", "asymptotic")) {
        values <- p[test, reference, ]
        results[[length(results) + 1L]] <- data.frame(
          obligors = n, scenario = scenario, test = test, p_value = reference,
          runs = sum(!is.na(values)), rejected = mean(values < 0.05, na.rm = TRUE),
          mc_se = sqrt(mean(values < 0.05, na.rm = TRUE) * (1 - mean(values < 0.05, na.rm = TRUE)) /
                         sum(!is.na(values))))
      }
    }
    cat(sprintf("  %6d obligors, %-11s %5d runs in %6.0f s\n", n, scenario, reps, seconds))
  }
}
table <- do.call(rbind, results)
if (!new_api) table <- table[table$p_value == "default", ]
wide <- reshape(table[c("obligors", "scenario", "test", "p_value", "rejected")],
                idvar = c("scenario", "test", "p_value"), timevar = "obligors", direction = "wide")
names(wide) <- sub("rejected.", "n=", names(wide), fixed = TRUE)
wide <- wide[order(match(wide$scenario, scenarios), wide$test, wide$p_value), ]
cat("\nRejection rate at 5% (Monte Carlo standard error about 0.011 at 400 runs, 0.022 at 100)\n")
print(wide, row.names = FALSE, digits = 3)
dir.create(file.path("bench", "results"), showWarnings = FALSE)
out <- file.path("bench", "results", sprintf("test-size-%s.csv", if (new_api) "after" else "before"))
utils::write.csv(table, paste0(out, ".tmp"), row.names = FALSE)
invisible(file.rename(paste0(out, ".tmp"), out))
