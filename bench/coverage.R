# Coverage of the 95% intervals of confint() and pd_term_structure() on samples
# simulated from a known generator with rare moves, at 400 and 4,000 obligors
# followed over ten years. Prints, per sample size, method, quantity and
# class of cells, the share of intervals that cover the truth, with its Monte
# Carlo standard error (of the mean over repetitions of each repetition's
# share), and the shares that miss low and high.
#
#   R_LIBS=.lib Rscript bench/coverage.R [analytic repetitions] [bootstrap repetitions] [replicates]
#
# Cells whose true value is 0 (structural zeros, the absorbing default row)
# are covered by every interval and are left out. The Wald rows are the
# symmetric intervals of interval = "wald", for comparison (no bar).
#
# With 1000 analytic repetitions and 300 bootstrap repetitions of 1000
# replicates (about 12 minutes on two cores) every class of the analytic
# intervals covered 0.940 to 0.974 of the time, except the cohort method's
# five-year rare cells at 4,000 obligors (0.982, Monte Carlo error 0.004: one
# cell, B -> A, reached through a one-step move seen about 1.3 times a
# sample), and every class of the bootstrap 0.930 to 0.973.
suppressPackageStartupMessages(library(Velmora))

args <- as.integer(commandArgs(trailingOnly = TRUE))
analytic_repetitions <- if (length(args) >= 1L) args[1L] else 1000L
bootstrap_repetitions <- if (length(args) >= 2L) args[2L] else 300L
replicates <- if (length(args) >= 3L) args[3L] else 1000L
cores <- 2L
sizes <- c(400L, 4000L)
years <- 10
horizons <- 1:5

labels <- c("A", "BBB", "BB", "B", "D")
rates <- rbind(
  A   = c(0,     0.08,  0.006, 0.002, 0.0008),
  BBB = c(0.05,  0,     0.08,  0.008, 0.003),
  BB  = c(0.004, 0.07,  0,     0.09,  0.012),
  B   = c(0,     0.006, 0.08,  0,     0.05),
  D   = c(0,     0,     0,     0,     0)
)
dimnames(rates) <- list(labels, labels)
generator <- rates
diag(generator) <- -rowSums(rates)
initial_shares <- c(0.4, 0.3, 0.2, 0.1)
truth_at <- function(t) expm::expm(t * generator)
rated <- labels != "D"

rate_class <- function(q) {
  ifelse(row(q) == col(q), "diagonal", ifelse(abs(q) >= 0.01, "common", "rare"))
}
probability_class <- function(p) {
  default <- col(p) == ncol(p)
  ifelse(row(p) == col(p), "diagonal",
         ifelse(default, ifelse(p < 0.001, "PD < 0.1%", ifelse(p <= 0.01, "PD 0.1-1%", "PD > 1%")),
                ifelse(p >= 0.01, "common", "rare")))
}

# One row per (quantity, class): covered, low and high shares of its cells.
score <- function(quantity, truth, lower, upper, classes, keep) {
  keep <- keep & truth > 0 | (keep & row(truth) == col(truth))
  keep[is.na(lower) | is.na(upper)] <- FALSE
  low <- truth < lower - 1e-12
  high <- truth > upper + 1e-12
  do.call(rbind, lapply(split(which(keep), classes[keep]), function(cells) {
    data.frame(quantity = quantity, class = classes[cells[1L]],
               covered = mean(!low[cells] & !high[cells]), low = mean(low[cells]),
               high = mean(high[cells]))
  }))
}

keep_rated <- function(m) matrix(rated[row(m)], nrow(m), ncol(m))

score_intervals <- function(ci, name, truth_p, truth_q = NULL) {
  p <- interval_bounds(ci)
  rows <- score(name, truth_p, p$lower, p$upper, probability_class(truth_p), keep_rated(truth_p))
  if (!is.null(truth_q)) {
    q <- interval_bounds(ci, "generator")
    keep <- keep_rated(truth_q) & (truth_q != 0)
    rows <- rbind(rows, score("rates", truth_q, q$lower, q$upper, rate_class(truth_q), keep))
  }
  rows
}

score_curve <- function(curve, truth) {
  pd <- t(vapply(horizons, function(h) truth_at(h)[rated, "D"], numeric(sum(rated))))
  classes <- matrix(ifelse(pd < 0.001, "PD < 0.1%", ifelse(pd <= 0.01, "PD 0.1-1%", "PD > 1%")),
                    nrow(pd))
  keep <- matrix(TRUE, nrow(pd), ncol(pd))
  score("cumulative PD, years 1-5", pd, curve$lower, curve$upper, classes, keep)
}

simulate_sample <- function(n, seed) {
  set.seed(seed)
  initial <- sample.int(4L, n, replace = TRUE, prob = initial_shares)
  rating_histories(simulate_rating_actions(generator, initial, horizon = years), labels = labels)
}

estimate_both <- function(h, keep) {
  window <- list(start = "2000-01-01", end = "2010-01-01")
  list(duration = estimate_transitions(h, "duration", start = window$start, end = window$end,
                                       keep_obligor_totals = keep),
       cohort = estimate_transitions(h, "cohort", start = window$start, end = window$end,
                                     keep_obligor_totals = keep))
}

five_years <- function(fit) {
  refit <- transitions_from_totals(fit$totals, horizon = 5)
  refit$settings$snapshots_per_year <- fit$settings$snapshots_per_year
  refit
}

analytic_repetition <- function(n, seed) {
  fits <- estimate_both(simulate_sample(n, seed), keep = FALSE)
  one <- truth_at(1)
  five <- truth_at(5)
  rows <- list()
  for (method in names(fits)) {
    fit <- fits[[method]]
    for (interval in c("analytic", "wald")) {
      truth_q <- if (method == "duration") generator
      rows[[length(rows) + 1L]] <- cbind(interval = interval, method = method, rbind(
        score_intervals(confint(fit, interval = interval), "one-year matrix", one, truth_q),
        score_intervals(confint(five_years(fit), interval = interval), "five-year matrix", five)
      ))
    }
    curve <- pd_term_structure(fit, horizons = horizons, absorbing = "D", interval = "analytic")
    rows[[length(rows) + 1L]] <- cbind(interval = "analytic", method = method,
                                       score_curve(list(lower = curve$lower$cumulative[, , "D"],
                                                        upper = curve$upper$cumulative[, , "D"])))
  }
  cbind(obligors = n, repetition = seed, do.call(rbind, rows))
}

bootstrap_repetition <- function(n, seed) {
  fits <- estimate_both(simulate_sample(n, seed), keep = TRUE)
  rows <- lapply(names(fits), function(method) {
    ci <- confint(fits[[method]], interval = "bootstrap", replicates = replicates, seed = seed)
    cbind(interval = "bootstrap", method = method,
          score_intervals(ci, "one-year matrix", truth_at(1),
                          if (method == "duration") generator))
  })
  cbind(obligors = n, repetition = seed, do.call(rbind, rows))
}

run <- function(repetitions, repetition, offset) {
  jobs <- expand.grid(seed = offset + seq_len(repetitions), n = sizes)
  pieces <- parallel::mclapply(seq_len(nrow(jobs)), function(j) {
    repetition(jobs$n[j], jobs$seed[j])
  }, mc.cores = cores, mc.preschedule = FALSE)
  failed <- vapply(pieces, inherits, NA, "try-error")
  if (any(failed)) stop(pieces[[which(failed)[1L]]])
  do.call(rbind, pieces)
}

started <- Sys.time()
results <- rbind(run(analytic_repetitions, analytic_repetition, 0L),
                 if (bootstrap_repetitions > 0L) run(bootstrap_repetitions, bootstrap_repetition, 100000L))

summarise <- function(results) {
  groups <- split(results, results[c("obligors", "interval", "method", "quantity", "class")],
                  drop = TRUE)
  table <- do.call(rbind, lapply(groups, function(g) {
    data.frame(obligors = g$obligors[1L], interval = g$interval[1L], method = g$method[1L],
               quantity = g$quantity[1L], class = g$class[1L], repetitions = nrow(g),
               coverage = mean(g$covered), mc_se = stats::sd(g$covered) / sqrt(nrow(g)),
               miss_low = mean(g$low), miss_high = mean(g$high))
  }))
  class_order <- c("common", "rare", "diagonal", "PD < 0.1%", "PD 0.1-1%", "PD > 1%")
  table <- table[order(table$obligors, match(table$interval, c("analytic", "bootstrap", "wald")),
                       table$method, table$quantity, match(table$class, class_order)), ]
  rownames(table) <- NULL
  table
}
table <- summarise(results)
bars <- list(analytic = c(0.93, 0.98), bootstrap = c(0.90, 0.99))
table$bar <- vapply(seq_len(nrow(table)), function(i) {
  bar <- bars[[table$interval[i]]]
  if (is.null(bar)) return("")
  if (table$coverage[i] >= bar[1L] && table$coverage[i] <= bar[2L]) "ok" else "OUT"
}, "")
shown <- table
for (column in c("coverage", "mc_se", "miss_low", "miss_high")) {
  shown[[column]] <- formatC(shown[[column]], format = "f", digits = 3)
}
cat(sprintf("Coverage of 95%% intervals: %d analytic repetitions, %d bootstrap repetitions of %d replicates\n",
            analytic_repetitions, bootstrap_repetitions, replicates))
options(width = 200)
print(shown, right = FALSE, row.names = FALSE)
measured <- table[table$interval != "wald", ]
cat(sprintf("\n%d of %d classes within the bar; %.1f minutes\n", sum(measured$bar == "ok"),
            nrow(measured), as.numeric(difftime(Sys.time(), started, units = "mins"))))
