# Spread of the one-factor fits on seeded simulations: 30 periods of
# multinomial counts from the PIT matrices of the TTC matrix
# exp(rating_actions_generator) with rho = 0.08 and z_t ~ N(0, 1).
# Rscript bench/systematic-factor.R [RUNS]   (about 5 seconds a run, one core)
suppressPackageStartupMessages(library(Velmora))
runs <- if (length(commandArgs(TRUE))) as.integer(commandArgs(TRUE)[1]) else 40L
ttc <- expm::expm(rating_actions_generator)
dimnames(ttc) <- dimnames(rating_actions_generator)
obligors <- c(300, 800, 1500, 1500, 900, 600, 150, 0)
rho <- 0.08
results <- t(vapply(seq_len(runs), function(run) {
  set.seed(1000 + run)
  z <- rnorm(30)
  simulated <- simulate_factor_counts(ttc, z, rho, obligors)
  ml <- fit_systematic_factor(simulated$matrices, counts = simulated$counts, fit = "ml")
  ls <- fit_systematic_factor(simulated$matrices, counts = simulated$counts)
  c(ml_rho = ml$rho, ls_rho = ls$rho, ml_z_error = sqrt(mean((ml$z - z)^2)),
    ls_z_error = sqrt(mean((ls$z - z)^2)))
}, numeric(4)))
cat(sprintf("%d runs, true rho %.2f\n", runs, rho))
cat(sprintf("ML rho: mean %.4f, sd %.4f; LS rho: mean %.4f, sd %.4f\n",
            mean(results[, 1]), sd(results[, 1]), mean(results[, 2]), sd(results[, 2])))
cat(sprintf("root mean square error of z_t: ML %.3f, LS %.3f\n",
            mean(results[, 3]), mean(results[, 4])))
