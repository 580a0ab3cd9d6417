# Size and power of homogeneity_test() and markov_test() by seeded
# simulation: the rejection rate at the 5% level on histories simulated
# under each null hypothesis, and on histories with the alternative built in.
# Run from the package root after `make install`:
#   R_LIBS=.lib Rscript bench/assumption-tests.R [repetitions] [obligors]
suppressMessages(library(Velmora))
options(width = 160)

args <- commandArgs(trailingOnly = TRUE)
repetitions <- if (length(args) >= 1L) as.integer(args[1L]) else 400L
obligors <- if (length(args) >= 2L) as.integer(args[2L]) else 2000L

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
  first <- simulate_rating_actions(calm_q, initial(), years = calm, start = origin)
  last <- first[!duplicated(first$id, fromLast = TRUE), ]
  carried <- match(as.character(last$rating), labels)[order(last$id)]
  second <- simulate_rating_actions(later_q, carried, years = years, start = origin,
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
  actions <- simulate_rating_actions(g, (initial() - 1L) * 3L + 1L, years = years,
                                     start = origin)
  actions$rating <- factor(sub(" .*$", "", as.character(actions$rating)), levels = labels)
  rating_histories(actions, labels = labels)
}

p_values <- function(histories) {
  by_year <- function(method) {
    homogeneity_test(estimate_by_period(histories, method = method, end = end))$p_value
  }
  c(homogeneity_duration = by_year("duration"), homogeneity_cohort = by_year("cohort"),
    markov_duration = markov_test(histories, end = end)$p_value,
    markov_cohort = markov_test(histories, "cohort", end = end, snapshots_per_year = 4)$p_value)
}

scenarios <- list(
  "null: homogeneous Markov chain" = function() two_regimes(q, q, 2),
  "downgrade rates x1.5 in years 3-5" = function() two_regimes(q, with_downgrades_times(q, 1.5), 2),
  "downgrades after a downgrade x2" = function() momentum(2)
)

set.seed(20261221)
cat(sprintf("Rejection rates at the 5%% level: %d repetitions of %d obligors over %d years\n",
            repetitions, obligors, years))
cat("(homogeneity: yearly periods; markov: duration, and cohort with 4 snapshots a year)\n\n")
rates <- lapply(names(scenarios), function(name) {
  p <- vapply(seq_len(repetitions), function(r) p_values(scenarios[[name]]()), numeric(4))
  rowMeans(p < 0.05)
})
table <- data.frame(scenario = names(scenarios), do.call(rbind, rates), check.names = FALSE)
print(table, row.names = FALSE, digits = 3)
cat(sprintf("\nStandard error of a rate near 5%%: %.3f\n", sqrt(0.05 * 0.95 / repetitions)))
