# What the package's hypothesis tests share about their p-values: which
# reference a call asks for, what older calls asked for it with, and the
# warning that a chi-squared reference stands on thin cells.

# The number of replicates a resampled p-value draws, or NA for the
# asymptotic one, which draws none and so refuses `replicates` and `seed`
# rather than ignore them.
p_value_replicates <- function(p_value, replicates, replicates_given, seed) {
  if (p_value == "asymptotic") {
    if (replicates_given || !is.null(seed)) {
      stop("`replicates` and `seed` set a resampled p-value; p_value = \"asymptotic\" draws none",
           call. = FALSE)
    }
    return(NA_integer_)
  }
  check_replicates(replicates, at_least = 1L)
}

# Older calls chose the Monte Carlo p-value with a flag; the flag still works
# and says what replaces it. Giving both would leave one of them unused.
p_value_from_flag <- function(simulate_p_value, p_value_given) {
  if (p_value_given) {
    stop("give `p_value` alone: `simulate_p_value` is its older, deprecated form", call. = FALSE)
  }
  simulate_p_value <- check_flag(simulate_p_value, "simulate_p_value")
  warning("`simulate_p_value` is deprecated: use p_value = \"monte_carlo\" or \"asymptotic\"",
          call. = FALSE)
  if (simulate_p_value) "monte_carlo" else "asymptotic"
}

# Cochran's rule for a chi-squared reference, as stats::chisq.test() applies
# it: at most a fifth of the cells compared may expect fewer than 5 moves.
warn_if_thin <- function(expected, where, advice) {
  thin <- sum(expected < 5)
  if (thin > length(expected) / 5) {
    warning(sprintf(paste("Chi-squared approximation may be incorrect: %d of the %d cells compared",
                          "expect fewer than 5 moves%s; %s"),
                    thin, length(expected), where, advice), call. = FALSE)
  }
}

# How a test's htest `method` names its reference.
reference_label <- function(p_value, replicates, resampled = "Monte Carlo") {
  if (p_value == "asymptotic") "chi-squared p-value"
  else sprintf("%s p-value, %d replicates", resampled, replicates)
}

# Cohort counts that treat withdrawals as a competing risk spread each
# sample's (period's, segment's) withdrawn steps by that sample's own moves:
# noise in one sample's moves is copied into its counts, and a test of
# equal samples rejects too often (0.10 to 0.14 at 5% in
# bench/segment-test-size.R). Such counts are refused.
refuse_competing_counts <- function(method, withdrawn_as, samples) {
  if (identical(method, "cohort") && isTRUE(any(withdrawn_as == "competing"))) {
    stop(sprintf(paste("the cohort estimates count withdrawals as a competing risk, spread by",
                       "each %s's own moves, which the test would read as a difference between",
                       "the %ss: estimate with withdrawn_as = \"censor\" to test them"),
                 samples, samples), call. = FALSE)
  }
}
