# Size of test_same_segments() at the 5% level, by seeded simulation:
#   R_LIBS=.lib Rscript bench/segment-test-size.R [RUNS] [CORES]
# from the package root (RUNS per sample size, default 400; CORES default 3).
#
# Every book is drawn under the null: three segments (half, 30% and 20% of
# the obligors) share one generator of 7 ratings with rare moves (a few per
# thousand obligor-years) and structural zeros (nobody moves from AAA to D or
# from CCC to AAA). In the design "frailty" obligors differ in their rates:
# each has a gamma frailty (shape 0.5, mean 1) that multiplies all its rates,
# drawn from the same law in every segment; in the design "none" they share
# them. 40% enter late, uniformly over the first four years;
# ratings are withdrawn at 0.15 a year (WR). The window is five years. Each
# book is estimated by both methods (cohort: 4 snapshots a year) with the
# withdrawals censored and tested by the three p-values: permutation of
# obligors, Monte Carlo conditional on the totals, and the chi-squared
# reference, each resampling p-value with 199 replicates. The cohort
# estimate with withdrawals as a competing risk (the default) is tested too,
# by the permutation and the chi-squared reference: its counts are not whole,
# which the Monte Carlo p-value needs; test_same_segments() refuses them,
# and these figures are the reason. Reported: the share of books with
# p < 0.05 and its Monte Carlo standard error, per design, method, test and
# size. About 25 minutes at 1000 runs on 3 cores.
suppressPackageStartupMessages(library(Velmora))

arguments <- commandArgs(TRUE)
runs <- if (length(arguments) >= 1L) as.integer(arguments[1L]) else 400L
cores <- if (length(arguments) >= 2L) as.integer(arguments[2L]) else 3L
sizes <- c(300L, 3000L, 20000L)
replicates <- 199L

labels <- c("AAA", "AA", "A", "BBB", "BB", "B", "CCC", "D")[-2L]
rates <- rbind(
  AAA = c(0,     0.060, 0.004, 0.001, 0.0005, 0.0002, 0),
  A   = c(0.010, 0,     0.050, 0.004, 0.0010, 0.0002, 0.0004),
  BBB = c(0.002, 0.040, 0,     0.045, 0.0060, 0.0010, 0.0020),
  BB  = c(0.001, 0.004, 0.060, 0,     0.0700, 0.0080, 0.0080),
  B   = c(0.000, 0.002, 0.005, 0.060, 0,      0.0500, 0.0300),
  CCC = c(0,     0.002, 0.004, 0.015, 0.0900, 0,      0.2200),
  D   = rep(0, 7))
dimnames(rates) <- list(labels, labels)
initial_shares <- c(0.05, 0.25, 0.30, 0.20, 0.15, 0.05, 0)
years <- 5
withdrawal <- 0.15
first_day <- as.Date("2015-01-01")

# One book: every obligor's actions from its entry to the window's end, its
# withdrawal or its default, whichever comes first.
simulate_book <- function(n, heterogeneous) {
  frailty <- if (heterogeneous) stats::rgamma(n, shape = 0.5, rate = 0.5) else rep(1, n)
  entry <- ifelse(stats::runif(n) < 0.4, stats::runif(n, 0, 4), 0)
  leaves <- entry + stats::rexp(n, withdrawal)
  state <- sample.int(7L, n, replace = TRUE, prob = initial_shares)
  time <- entry
  out_rate <- rowSums(rates)
  jumps <- t(apply(rates, 1L, function(r) if (sum(r) > 0) cumsum(r) / sum(r) else rep(1, 7)))
  ids <- list(seq_len(n))
  days <- list(entry)
  states <- list(state)
  active <- seq_len(n)
  while (length(active)) {
    s <- state[active]
    wait <- stats::rexp(length(active), pmax(out_rate[s] * frailty[active], 1e-300))
    t_next <- time[active] + wait
    moving <- out_rate[s] > 0 & t_next < pmin(years, leaves[active])
    movers <- active[moving]
    if (!length(movers)) break
    u <- stats::runif(length(movers))
    to <- 1L + rowSums(u > jumps[state[movers], , drop = FALSE])
    time[movers] <- t_next[moving]
    state[movers] <- to
    ids[[length(ids) + 1L]] <- movers
    days[[length(days) + 1L]] <- time[movers]
    states[[length(states) + 1L]] <- to
    active <- movers[to != 7L]
  }
  withdrawn <- which(leaves < years & state != 7L)
  actions <- data.frame(
    id = c(unlist(ids), withdrawn),
    date = first_day + floor(365.25 * c(unlist(days), leaves[withdrawn])),
    rating = c(labels[unlist(states)], rep("WR", length(withdrawn))),
    stringsAsFactors = FALSE)
  # Time order decides a same-day tie: the later action wins.
  actions <- actions[order(actions$id, actions$date), ]
  segment <- c("first", "second", "third")[findInterval(seq_len(n) / n, c(0, 0.5, 0.8),
                                                        left.open = TRUE)]
  actions$segment <- segment[actions$id]
  actions
}

test_book <- function(n, heterogeneous) {
  actions <- simulate_book(n, heterogeneous)
  h <- rating_histories(actions, labels = labels, withdrawn = "WR", segment = "segment")
  end <- first_day + floor(365.25 * years) - 1
  p <- c()
  treatments <- list(c("duration", "censor"), c("cohort", "censor"), c("cohort", "competing"))
  for (treatment in treatments) {
    fit <- estimate_by_segment(h, treatment[1L], start = first_day, end = end,
                               snapshots_per_year = 4, withdrawn_as = treatment[2L],
                               keep_obligor_totals = TRUE)
    tests <- c("permutation", if (treatment[2L] == "censor") "monte_carlo", "asymptotic")
    for (test in tests) {
      # test_same_segments() refuses competing-risk cohort estimates; their
      # size, the reason, comes from the test's own internal function.
      tested <- if (treatment[2L] == "competing") {
        suppressWarnings(Velmora:::segment_test(fit$estimates, rep(TRUE, length(labels)), test,
                                                replicates, NULL, ""))
      } else if (test == "asymptotic") {
        suppressWarnings(test_same_segments(fit, p_value = test))
      } else {
        test_same_segments(fit, p_value = test, replicates = replicates)
      }
      p[paste(treatment[1L], treatment[2L], test)] <- tested$p.value
    }
  }
  p
}

started <- Sys.time()
designs <- c(frailty = TRUE, none = FALSE)
results <- lapply(designs, function(heterogeneous) lapply(sizes, function(n) {
  RNGkind("L'Ecuyer-CMRG")
  set.seed(20270101 + n + 7 * heterogeneous)
  parallel::mc.reset.stream()
  p <- parallel::mclapply(seq_len(runs), function(r) test_book(n, heterogeneous),
                          mc.cores = cores, mc.set.seed = TRUE)
  do.call(rbind, p)
}))
cat(sprintf("Size at 5%%: %d books per size, %d replicates per resampling p-value, %.0f s\n",
            runs, replicates, as.numeric(Sys.time() - started, units = "secs")))
cat(sprintf("%-8s %-9s %-10s %-12s %14s %14s %14s\n", "frailty", "method", "withdrawn",
            "test", sizes[1], sizes[2], sizes[3]))
for (design in names(designs)) {
  for (column in colnames(results[[design]][[1L]])) {
    parts <- strsplit(column, " ")[[1L]]
    shown <- vapply(results[[design]], function(p) {
      rate <- mean(p[, column] < 0.05)
      sprintf("%.3f (%.3f)", rate, sqrt(rate * (1 - rate) / nrow(p)))
    }, "")
    cat(sprintf("%-8s %-9s %-10s %-12s %s\n", design, parts[1L], parts[2L], parts[3L],
                paste(formatC(shown, width = 14), collapse = " ")))
  }
}
cat("(Monte Carlo standard errors in brackets.)\n")
