# Size and power of test_same_transitions() at the 5% level, by seeded
# simulation: Rscript bench/compare-test.R [RUNS] from the package root, with
# Velmora installed (RUNS defaults to 400; about 25 seconds at 300 runs, one
# core). It also reports the share of runs in which the likelihood ratio test
# warned that its chi-squared approximation may be incorrect. The simulation
# is the one the size test of tests/testthat/test-compare.R runs, at fewer
# replications; both take it from tests/testthat/helper-compare-simulation.R,
# so that they cannot drift apart.
source(file.path("tests", "testthat", "helper-compare-simulation.R"))
set.seed(2024)
runs <- if (length(commandArgs(TRUE))) as.integer(commandArgs(TRUE)[1]) else 400L
null <- t(replicate(runs, compare_once(1, permutations = 199)))
alternative <- t(replicate(runs / 2, compare_once(1.6, permutations = 199)))
rate <- function(p) mean(p < 0.05)
cat(sprintf("Rejections at 5%%: likelihood ratio size %.3f (%d runs), power %.3f (%d runs)\n",
            rate(null[, 1]), runs, rate(alternative[, 1]), runs / 2))
cat(sprintf("                   permutation (199) size %.3f, power %.3f\n",
            rate(null[, 2]), rate(alternative[, 2])))
cat(sprintf("Chi-squared warning of the likelihood ratio test fired in %.3f of null runs, %.3f of alternative runs\n",
            mean(null[, "warned"]), mean(alternative[, "warned"])))
