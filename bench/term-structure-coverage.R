# Coverage of the bootstrap intervals of pd_term_structure(): the cumulative
# PD at one and five years, by class of true PD (below 1%, 1-10%, above
# 10%), counting method, sample size and design, on books simulated from a
# known generator over ten years.
#
#   R_LIBS=.lib Rscript bench/term-structure-coverage.R [repetitions] [replicates] [label]
#
# Designs:
# * plain: every obligor rated from the start and followed for ten years;
# * frailty: each obligor's rates multiplied by its own gamma frailty (shape
#   0.2, mean 1; drawn in 20 groups of equal size by quantile), so obligors
#   differ in how fast they move and moves of one obligor are dependent;
# * late entry + withdrawal: entry uniform over the first five years, and
#   withdrawal at 0.2 a year from every rating but default.
# Seven ratings and default, with rare moves (0.02-0.1% a year) and a
# structural zero (nobody leaves AAA for B, CCC or D directly).
#
# The target of an interval is what its estimate tends to as the book grows:
# the model's curve where the estimator is consistent for it (plain; the
# duration method under independent withdrawal), otherwise (frailty; the
# cohort method, which drops the step of a withdrawn obligor) the estimate
# from one book of `target_obligors` obligors, cached in bench/results/.
# The gap between target and model is printed apart: it is the estimator's,
# not the interval's.
#
# Every repetition draws its own book (seed: the repetition, the design and
# the size) and its own replicates (seed: the repetition). Repetitions: the
# first argument at 300 and 3,000 obligors, half of it at 20,000.
#
# Measured (300 repetitions before, 200 after, of 400 replicates; 150 and
# 100 at 20,000 obligors; about 10 minutes each on two cores), coverage of
# the PD < 1% class, the one that missed:
#
#   design, obligors          percentile (before)        Wilson + zero counts (after)
#                             duration      cohort       duration      cohort
#   plain      300            0.427-0.650   0.301-0.591  0.939-0.948   0.955-0.959
#   plain      3,000          0.731-0.763   0.574-0.740  0.943-0.945   0.932-0.950
#   plain      20,000         0.943-0.951   0.730-0.913  0.940-0.943   0.915-0.947
#   frailty    300            0.467-0.591   0.363-0.618  0.945-0.954   0.945-0.957
#   frailty    3,000          0.706-0.758   0.670-0.763  0.939-0.957   0.930-0.950
#   frailty    20,000         0.923-0.924   0.791-0.822  0.967-0.970   0.950-0.953
#   withdrawal 300            0.292-0.598   0.138-0.521  0.948-0.962   0.951-0.970
#   withdrawal 3,000          0.575-0.724   0.461-0.669  0.956-0.980   0.970-0.987
#   withdrawal 20,000         0.858-0.867   0.690-0.878  0.960-0.967   0.960-0.963
#
# (the range over the two horizons), almost all misses on the high side
# before. Before, 69 of the 105 classes were within 0.90-0.99 (also 1-10%
# at 300 obligors with withdrawal: 0.843-0.895); after, all 105 (0.910 to
# 0.987). The frailty targets come from one book of a million obligors, so
# the smallest (AAA at one year, about 1e-5) carry noise of their own.
suppressPackageStartupMessages(library(Velmora))

args <- commandArgs(trailingOnly = TRUE)
repetitions <- if (length(args) >= 1L) as.integer(args[1L]) else 200L
replicates <- if (length(args) >= 2L) as.integer(args[2L]) else 400L
label <- if (length(args) >= 3L) args[3L] else "run"
cores <- 2L
sizes <- c(300L, 3000L, 20000L)
designs <- c("plain", "frailty", "late entry + withdrawal")
methods <- c("duration", "cohort")
horizons <- c(1, 5)
years <- 10
target_obligors <- 1e6

labels <- c("AAA", "AA", "A", "BBB", "BB", "B", "CCC", "D")
rates <- rbind(
  AAA = c(0,     0.07,  0.005, 0.0005, 0.0002, 0,      0,     0),
  AA  = c(0.02,  0,     0.08,  0.005,  0.001,  0.0002, 0,     0.0002),
  A   = c(0.002, 0.025, 0,     0.07,   0.006,  0.001,  0.0002, 0.0005),
  BBB = c(0,     0.003, 0.04,  0,      0.06,   0.008,  0.001, 0.002),
  BB  = c(0,     0,     0.004, 0.05,   0,      0.08,   0.01,  0.008),
  B   = c(0,     0,     0,     0.005,  0.05,   0,      0.07,  0.04),
  CCC = c(0,     0,     0,     0,      0.02,   0.10,   0,     0.25),
  D   = 0
)
dimnames(rates) <- list(labels, labels)
generator <- rates
diag(generator) <- -rowSums(rates)
initial_shares <- c(0.08, 0.12, 0.2, 0.22, 0.18, 0.13, 0.07)
rated <- labels[-length(labels)]
window <- c(start = "2000-01-01", end = "2010-01-01")
withdrawal <- 0.2
frailty_shape <- 0.2
frailty_groups <- 20L

model_curve <- function() {
  t(vapply(horizons, function(h) expm::expm(h * generator)[rated, "D"], numeric(length(rated))))
}

simulate_book <- function(n, design, seed) {
  set.seed(seed)
  initial <- sample.int(length(rated), n, replace = TRUE, prob = initial_shares)
  if (design == "plain") {
    return(rating_histories(simulate_rating_actions(generator, initial, years), labels = labels))
  }
  if (design == "frailty") {
    frailty <- stats::rgamma(n, shape = frailty_shape, rate = frailty_shape)
    group <- cut(rank(frailty, ties.method = "first"), frailty_groups, labels = FALSE)
    pieces <- lapply(seq_len(frailty_groups), function(g) {
      members <- which(group == g)
      actions <- simulate_rating_actions(mean(frailty[members]) * generator, initial[members],
                                         years)
      actions$id <- members[actions$id]
      actions
    })
    return(rating_histories(do.call(rbind, pieces), labels = labels))
  }
  leaving <- rbind(cbind(rates, NR = c(rep(withdrawal, length(rated)), 0)), NR = 0)
  diag(leaving) <- -rowSums(leaving)
  entry <- stats::runif(n, 0, 5)
  actions <- simulate_rating_actions(leaving, initial, years, entry = entry)
  rating_histories(actions, labels = labels, withdrawn = "NR")
}

estimate <- function(h, method, keep = TRUE) {
  estimate_transitions(h, method, start = window[["start"]], end = window[["end"]],
                       keep_obligor_totals = keep)
}

curve_of <- function(fit) {
  pd <- pd_term_structure(fit, horizons = horizons, absorbing = "D")
  unname(pd$cumulative[, , "D"])
}

targets <- local({
  file <- "bench/results/term-structure-targets.rds"
  if (file.exists(file)) return(readRDS(file))
  dir.create(dirname(file), showWarnings = FALSE, recursive = TRUE)
  model <- model_curve()
  out <- list()
  for (design in designs) {
    h <- if (design == "plain") NULL else simulate_book(target_obligors, design, 424242L)
    for (method in methods) {
      consistent <- design == "plain" || (design != "frailty" && method == "duration")
      out[[paste(design, method)]] <- if (consistent) model else curve_of(estimate(h, method, FALSE))
    }
    rm(h)
    gc()
  }
  saveRDS(out, file)
  out
})

class_of <- function(pd) {
  ifelse(pd < 0.01, "PD < 1%", ifelse(pd <= 0.10, "PD 1-10%", "PD > 10%"))
}

repetition <- function(n, design, r) {
  seed <- r + 1000L * match(design, designs) + 100000L * match(n, sizes)
  h <- simulate_book(n, design, seed)
  rows <- lapply(methods, function(method) {
    fit <- suppressWarnings(estimate(h, method))
    pd <- pd_term_structure(fit, horizons = horizons, absorbing = "D", level = 0.95,
                            interval = "bootstrap", replicates = replicates, seed = r)
    target <- targets[[paste(design, method)]]
    lower <- unname(pd$lower$cumulative[, , "D"])
    upper <- unname(pd$upper$cumulative[, , "D"])
    low <- target < lower - 1e-12
    high <- target > upper + 1e-12
    data.frame(design = design, obligors = n, method = method,
               horizon = rep(horizons, length(rated)),
               class = as.vector(class_of(target)), rating = rep(rated, each = length(horizons)),
               low = as.vector(low), high = as.vector(high), stringsAsFactors = FALSE)
  })
  cbind(repetition = r, do.call(rbind, rows))
}

jobs <- do.call(rbind, lapply(sizes, function(n) {
  count <- if (n >= 20000L) max(1L, repetitions %/% 2L) else repetitions
  expand.grid(r = seq_len(count), design = designs, n = n, stringsAsFactors = FALSE)
}))
started <- Sys.time()
RNGkind("L'Ecuyer-CMRG")
pieces <- parallel::mclapply(seq_len(nrow(jobs)), function(j) {
  repetition(jobs$n[j], jobs$design[j], jobs$r[j])
}, mc.cores = cores, mc.preschedule = FALSE)
failed <- vapply(pieces, inherits, NA, "try-error")
if (any(failed)) stop(pieces[[which(failed)[1L]]])
results <- do.call(rbind, pieces)
dir.create("bench/results", showWarnings = FALSE)
saveRDS(results, sprintf("bench/results/term-structure-coverage-%s.rds", label))

# A repetition's share of its class's cells covered; coverage is the mean
# of those shares, with the Monte Carlo error of that mean.
groups <- split(results, results[c("design", "obligors", "method", "horizon", "class")],
                drop = TRUE)
table <- do.call(rbind, lapply(groups, function(g) {
  per <- lapply(split(g, g$repetition), function(x) {
    c(covered = mean(!x$low & !x$high), low = mean(x$low), high = mean(x$high))
  })
  per <- do.call(rbind, per)
  data.frame(design = g$design[1L], obligors = g$obligors[1L], method = g$method[1L],
             horizon = g$horizon[1L], class = g$class[1L],
             ratings = paste(unique(g$rating), collapse = " "), repetitions = nrow(per),
             coverage = mean(per[, "covered"]),
             mc_se = stats::sd(per[, "covered"]) / sqrt(nrow(per)),
             miss_low = mean(per[, "low"]), miss_high = mean(per[, "high"]))
}))
table <- table[order(match(table$design, designs), table$obligors, table$method, table$horizon,
                     match(table$class, c("PD < 1%", "PD 1-10%", "PD > 10%"))), ]
table$bar <- ifelse(table$coverage >= 0.90 & table$coverage <= 0.99, "ok", "OUT")
shown <- table
for (column in c("coverage", "mc_se", "miss_low", "miss_high")) {
  shown[[column]] <- formatC(shown[[column]], format = "f", digits = 3)
}
options(width = 200)
cat(sprintf("Coverage of 95%% bootstrap intervals of the cumulative PD (%s): %d replicates\n",
            label, replicates))
print(shown, right = FALSE, row.names = FALSE)
cat(sprintf("\n%d of %d classes within 0.90-0.99; %.1f minutes on %d cores\n",
            sum(table$bar == "ok"), nrow(table),
            as.numeric(difftime(Sys.time(), started, units = "mins")), cores))

cat("\nTargets against the model (relative difference of the cumulative PD, %):\n")
model <- model_curve()
gap <- do.call(rbind, lapply(names(targets), function(name) {
  data.frame(case = name, horizon = rep(horizons, length(rated)),
             rating = rep(rated, each = length(horizons)),
             gap = round(100 * as.vector(targets[[name]] / model - 1), 1))
}))
print(stats::reshape(gap, idvar = c("case", "horizon"), timevar = "rating",
                     direction = "wide"), row.names = FALSE)
