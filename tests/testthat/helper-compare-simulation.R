# One seeded replication for the size and power of test_same_transitions():
# two samples of 400 obligors followed for 6 years from the generator of
# rating_actions, the second with the downgrade rates out of BBB and BB
# multiplied by `factor` (1 under the null). The size test of
# test-compare.R and bench/compare-test.R both run it.

compare_sample <- function(generator, obligors = 400) {
  initial <- sample(1:7, obligors, replace = TRUE, prob = c(1, 2, 4, 4, 3, 2, 1))
  actions <- Velmora::simulate_rating_actions(generator, initial, 6)
  Velmora::estimate_transitions(Velmora::rating_histories(actions), end = "2005-12-31",
                                keep_obligor_totals = TRUE)
}

changed_generator <- function(factor) {
  q <- Velmora::rating_actions_generator
  for (row in c("BBB", "BB")) {
    worse <- seq_len(ncol(q)) > match(row, rownames(q))
    q[row, worse] <- factor * q[row, worse]
    q[row, row] <- 0
    q[row, row] <- -sum(q[row, ])
  }
  q
}

# The likelihood ratio p-value and whether the test warned that the
# chi-squared approximation may be incorrect (the warning is muffled: the
# simulation counts it).
likelihood_ratio_once <- function(a, b) {
  warned <- FALSE
  p <- withCallingHandlers(Velmora::test_same_transitions(a, b, p_value = "asymptotic")$p.value, warning = function(w) {
    if (startsWith(conditionMessage(w), "Chi-squared approximation may be incorrect")) {
      warned <<- TRUE
      invokeRestart("muffleWarning")
    }
  })
  c(likelihood_ratio = p, warned = warned)
}

compare_once <- function(factor, permutations = 0) {
  a <- compare_sample(Velmora::rating_actions_generator)
  b <- compare_sample(changed_generator(factor))
  lr <- likelihood_ratio_once(a, b)
  c(likelihood_ratio = lr[["likelihood_ratio"]],
    permutation = if (permutations > 0) {
      Velmora::test_same_transitions(a, b, replicates = permutations)$p.value
    } else NA,
    warned = lr[["warned"]])
}
