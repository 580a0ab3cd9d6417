# Size and power of homogeneity_test() and markov_test() by seeded
# simulation: the rejection rate at the 5% level on histories simulated
# under each null hypothesis, and on histories with the alternative built in,
# of the chi-squared p-value and of the Monte Carlo one (the default), both
# on the same histories.
# Run from the package root after `make install`:
#   R_LIBS=.lib Rscript bench/assumption-tests.R [repetitions] [obligors] [replicates]
suppressMessages(library(Velmora))
options(width = 160)

args <- commandArgs(trailingOnly = TRUE)
repetitions <- if (length(args) >= 1L) as.integer(args[1L]) else 400L
obligors <- if (length(args) >= 2L) as.integer(args[2L]) else 2000L
replicates <- if (length(args) >= 3L) as.integer(args[3L]) else 2000L

q <- rating_actions_generator
labels <- rownames(q)
k <- length(labels)
years <- 5
origin <- as.Date("2000-01-01")
end <- as.Date("2005-01-01")
initial <- function() sample.int(k - 1L, obligors, replace = TRUE, prob = c(1, 3, 7, 8, 6, 4, 1))

with_downgrades_times <- function(q, factor) {
  q[upper.tri(q)] <- factor * q[upper.tri(q)]
  diag(q) <- 0
  diag(q) <- -rowSums(q)
  q
}

# Rates that change after `calm` years: the calm chain first, then every
# obligor carries its rating into the second.
two_regimes <- function(calm_q, later_q, calm) {
  first <- simulate_rating_actions(calm_q, initial(), horizon = calm, start = origin)
  last <- first[!duplicated(first$id, fromLast = TRUE), ]
  carried <- match(as.character(last$rating), labels)[order(last$id)]
  second <- simulate_rating_actions(later_q, carried, horizon = years, start = origin,
                                    entry = calm)
  rating_histories(rbind(first, second), labels = labels)
}

# Momentum: a chain on ratings split by the direction of the last move, in
# which the downgrade rates of a rating entered by a downgrade are
# multiplied by `factor`. The histories show the ratings only.
momentum <- function(factor) {
  directions <- c("first", "up", "down")
  split <- paste(rep(labels, each = 3L), directions)
  g <- matrix(0, 3L * k, 3L * k, dimnames = list(split, split))
  for (i in seq_len(k)) for (d in 1:3) for (j in seq_len(k)[-i]) {
    into <- (j - 1L) * 3L + if (j < i) 2L else 3L
    g[(i - 1L) * 3L + d, into] <- q[i, j] * if (d == 3L && j > i) factor else 1
  }
  diag(g) <- -rowSums(g)
  actions <- simulate_rating_actions(g, (initial() - 1L) * 3L + 1L, horizon = years,
                                     start = origin)
  actions$rating <- factor(sub(" .*$", "", as.character(actions$rating)), levels = labels)
  rating_histories(actions, labels = labels)
}

# The Monte Carlo replicates draw from a stream of their own, so that the
# histories, and with them the chi-squared figures, are those of a run that
# computes the chi-squared p-values alone.
set.seed(20261222)
replicate_stream <- .Random.seed
in_replicate_stream <- function(expr) {
  histories_stream <- .Random.seed
  assign(".Random.seed", replicate_stream, envir = globalenv())
  on.exit({
    replicate_stream <<- .Random.seed
    assign(".Random.seed", histories_stream, envir = globalenv())
  })
  expr
}

# Both p-values of a test: the chi-squared one from its statistic and degrees
# of freedom, as print() shows it without simulation, and the Monte Carlo one.
both_p_values <- function(test) {
  c(chi_squared = stats::pchisq(unname(test$statistic), unname(test$parameter), lower.tail = FALSE),
    monte_carlo = test$p.value)
}

p_values <- function(histories) {
  by_year <- function(method) {
    yearly <- estimate_by_period(histories, method = method, end = end)
    in_replicate_stream(homogeneity_test(yearly, replicates = replicates))
  }
  markov <- function(...) {
    in_replicate_stream(markov_test(histories, end = end, ..., replicates = replicates))
  }
  tests <- list(homogeneity_duration = by_year("duration"), homogeneity_cohort = by_year("cohort"),
                markov_duration = markov(), markov_cohort = markov("cohort", snapshots_per_year = 4))
  vapply(tests, both_p_values, numeric(2))
}

scenarios <- list(
  "null: homogeneous Markov chain" = function() two_regimes(q, q, 2),
  "downgrade rates x1.5 in years 3-5" = function() two_regimes(q, with_downgrades_times(q, 1.5), 2),
  "downgrades after a downgrade x2" = function() momentum(2)
)

set.seed(20261221)
cat(sprintf("Rejection rates at the 5%% level: %d repetitions of %d obligors over %d years\n",
            repetitions, obligors, years))
cat("(homogeneity: yearly periods; markov: duration, and cohort with 4 snapshots a year)\n")
cat(sprintf("chi-squared p-value, and Monte Carlo p-value with %d replicates, on the same histories;\n",
            replicates))
cat("(se) is the Monte Carlo standard error of a rate over the repetitions, and of the\n")
cat("difference of the two rates on the same histories\n\n")
seconds <- system.time(rejections <- lapply(names(scenarios), function(name) {
  p <- vapply(seq_len(repetitions), function(r) p_values(scenarios[[name]]()),
              matrix(0, 2L, 4L))
  p < 0.05
}))[["elapsed"]]
with_se <- function(x) {
  sprintf("%.3f (%.3f)", mean(x), stats::sd(x) / sqrt(length(x)))
}
table <- do.call(rbind, Map(function(name, rejected) {
  tests <- dimnames(rejected)[[2L]]
  data.frame(scenario = name, test = tests,
             chi_squared = vapply(tests, function(t) with_se(rejected["chi_squared", t, ]), ""),
             monte_carlo = vapply(tests, function(t) with_se(rejected["monte_carlo", t, ]), ""),
             difference = vapply(tests, function(t) {
               with_se(rejected["monte_carlo", t, ] - rejected["chi_squared", t, ])
             }, ""))
}, names(scenarios), rejections))
print(table, row.names = FALSE, right = FALSE)
cat(sprintf("\nStandard error of a rate near 5%%: %.3f\n", sqrt(0.05 * 0.95 / repetitions)))
cat(sprintf("%.0f seconds\n", seconds))

# What the Monte Carlo p-value costs: each test on one sample under the null,
# with and without simulation, timed in turn. homogeneity_test() takes the
# per-period estimates, whose time is shown beside it; markov_test() counts
# the histories itself.
seconds_per_call <- function(f, times = 10L) {
  system.time(for (i in seq_len(times)) f())[["elapsed"]] / times
}
histories <- scenarios[[1L]]()
timings <- do.call(rbind, lapply(c("duration", "cohort"), function(method) {
  estimating <- seconds_per_call(function() estimate_by_period(histories, method = method, end = end))
  yearly <- estimate_by_period(histories, method = method, end = end)
  per_year <- if (method == "cohort") 4 else 1
  # The chi-squared p-value takes no replicates.
  reference <- function(simulate) {
    if (simulate) list(replicates = replicates) else list(p_value = "asymptotic")
  }
  tests <- list(
    homogeneity_test = function(simulate) {
      suppressWarnings(do.call(homogeneity_test, c(list(yearly), reference(simulate))))
    },
    markov_test = function(simulate) {
      suppressWarnings(do.call(markov_test, c(list(histories, method, end = end,
                                                   snapshots_per_year = per_year),
                                              reference(simulate))))
    })
  do.call(rbind, lapply(names(tests), function(name) {
    chi_squared <- seconds_per_call(function() tests[[name]](FALSE))
    monte_carlo <- seconds_per_call(function() tests[[name]](TRUE))
    data.frame(method = method, test = name, estimate_by_period = estimating,
               chi_squared = chi_squared, monte_carlo = monte_carlo,
               ratio = monte_carlo / chi_squared)
  }))
}))
cat(sprintf("\nSeconds per call on one sample of %d obligors (10 calls each, in turn; %d replicates)\n",
            obligors, replicates))
print(timings, row.names = FALSE, digits = 3)
