# Relative bias of the one-year default probabilities when obligors withdraw
# at 0.2 a year, with one cohort snapshot a year: the cohort method with the
# withdrawal step censored (dropped) or counted as half a step
# (withdrawn_as = "actuarial"), and the duration method's censoring. The
# truth is exp(Q) of the generator without withdrawals; withdrawals are
# independent of the ratings. Prints, per rating, the true PD, the mean
# estimate over the repetitions, the relative bias and its Monte Carlo
# standard error.
#
#   R_LIBS=.lib Rscript bench/withdrawal-bias.R [repetitions] [obligors]
#
# The defaults (400 repetitions of 20,000 obligors over ten years) take about
# a minute on two cores. They gave relative biases of +9.8%, +10.2% and
# +10.2% for censoring (Monte Carlo standard errors 0.5%, 0.2%, 0.1%), -1.2%,
# -0.6% and -0.3% for the actuarial treatment and +0.1% for the duration
# method.
suppressPackageStartupMessages(library(Velmora))

args <- as.integer(commandArgs(trailingOnly = TRUE))
repetitions <- if (length(args) >= 1L) args[1L] else 400L
obligors <- if (length(args) >= 2L) args[2L] else 20000L
withdrawal <- 0.2

labels <- c("A", "B", "C", "D")
rates <- rbind(A = c(0, 0.10, 0.01, 0.004), B = c(0.06, 0, 0.10, 0.02),
               C = c(0.01, 0.12, 0, 0.09), D = c(0, 0, 0, 0))
dimnames(rates) <- list(labels, labels)
rated_generator <- rates
diag(rated_generator) <- -rowSums(rates)
truth <- expm::expm(rated_generator)[1:3, "D"]

with_withdrawal <- rbind(cbind(rates, NR = c(rep(withdrawal, 3), 0)), NR = 0)
with_withdrawal <- with_withdrawal[c(labels, "NR"), c(labels, "NR")]
diag(with_withdrawal) <- -rowSums(with_withdrawal)

estimates <- function(seed) {
  set.seed(seed)
  initial <- sample.int(3L, obligors, replace = TRUE)
  actions <- simulate_rating_actions(with_withdrawal, initial, horizon = 10)
  h <- rating_histories(actions, labels = labels, withdrawn = "NR")
  fit <- function(method, treatment) {
    estimate_transitions(h, method, start = "2000-01-01", end = "2010-01-01",
                         withdrawn_as = treatment)$probabilities[1:3, "D"]
  }
  rbind(`cohort, censor` = fit("cohort", "censor"),
        `cohort, actuarial` = fit("cohort", "actuarial"),
        `duration, censor` = fit("duration", "censor"))
}

started <- Sys.time()
runs <- parallel::mclapply(seq_len(repetitions), estimates, mc.cores = 2L)
draws <- simplify2array(runs)
relative <- sweep(draws, 2L, truth, "/") - 1
table <- do.call(rbind, lapply(dimnames(draws)[[1L]], function(way) {
  data.frame(estimate = way, rating = labels[1:3], true_pd = truth,
             mean_pd = rowMeans(draws[way, , , drop = FALSE][1L, , ]),
             relative_bias = rowMeans(relative[way, , , drop = FALSE][1L, , ]),
             mc_se = apply(relative[way, , , drop = FALSE][1L, , ], 1L, stats::sd) /
               sqrt(repetitions))
}))
rownames(table) <- NULL
shown <- table
for (column in c("true_pd", "mean_pd")) shown[[column]] <- sprintf("%.4f%%", 100 * shown[[column]])
shown$relative_bias <- sprintf("%+.2f%%", 100 * shown$relative_bias)
shown$mc_se <- sprintf("%.2f%%", 100 * shown$mc_se)
cat(sprintf("Withdrawal at %.1f a year, one snapshot a year: %d repetitions of %d obligors\n",
            withdrawal, repetitions, obligors))
print(shown, right = FALSE, row.names = FALSE)
cat(sprintf("%.1f minutes\n", as.numeric(difftime(Sys.time(), started, units = "mins"))))
