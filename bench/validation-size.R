# Size of the validation tests at the 5% level, on simulated portfolios
# whose null hypothesis holds: the Jeffreys and binomial calibration tests
# per grade and for the portfolio, the stability test of the migration
# matrix per cell class, the AUC test of a fall from the initial value, and
# the Herfindahl test of a rise in concentration. Every design is run at 300,
# 3,000 and 20,000 obligors, and every figure is printed with its Monte Carlo
# standard error; nothing is averaged over grades, cells or treatments.
#
#   R_LIBS=.lib Rscript bench/validation-size.R [repetitions] [cores]
#
# The defaults (2,000 repetitions, 400 for the histories, on 3 cores) take
# about two minutes.
#
# Designs (7 grades, shares 5/12/22/25/18/12/6%, PDs 0.03% to 25%):
# * calibration, exact: the size of the Jeffreys and binomial tests of one
#   grade, summed over the binomial law of its defaults, by the expected
#   number of defaults (N PD), at 300, 3,000 and 20,000 obligors.
# * calibration, "independent": one year, defaults binomial at the PD;
#   "frailty": five years pooled, each obligor's PD drawn from a Beta law
#   with the grade's PD as its mean (Beta(4 PD, 4 (1 - PD))), kept for the
#   five years;
#   "one factor": one year, defaults binomial given a common factor at
#   asset correlation 0.12, tested without and with that correlation.
# * calibration through histories: rating histories simulated in continuous
#   time (late entry over the first years, withdrawal at 0.15 a year, an
#   absorbing default), five yearly cohorts, jeffreys_test() from the
#   histories; the PD tested is either the one-year PD without withdrawals
#   (exp(Q)) or the one the cohorts can see, default before withdrawal
#   (exp(Q_W)).
# * stability: the two cells of a row compared have equal probabilities (the
#   boundary of the null), common (4% each) or rare (0.4% each), in a grade
#   holding a quarter of the obligors; one year, or five years pooled with a
#   gamma frailty (shape 0.5) on each obligor's move probabilities.
# * AUC: the initial AUC is the population AUC of the grades and PDs; one
#   year, or five years pooled with the Beta frailty of the calibration
#   design (which keeps each grade's mean PD, and so the population AUC);
#   DeLong and Mann-Whitney variances.
# * Herfindahl: the grades' shares as above, the initial index the
#   population one.
suppressPackageStartupMessages({
  library(Velmora)
  library(parallel)
})

args <- as.integer(commandArgs(trailingOnly = TRUE))
repetitions <- if (length(args) >= 1L && !is.na(args[1L])) args[1L] else 2000L
cores <- if (length(args) >= 2L && !is.na(args[2L])) args[2L] else 3L
history_repetitions <- max(100L, repetitions %/% 5L)
sizes <- c(300L, 3000L, 20000L)
alpha <- 0.05
RNGkind("L'Ecuyer-CMRG")
set.seed(20270101)

grades <- c("AAA", "AA", "A", "BBB", "BB", "B", "CCC")
shares <- c(0.05, 0.12, 0.22, 0.25, 0.18, 0.12, 0.06)
pd <- stats::setNames(c(0.0003, 0.001, 0.003, 0.01, 0.03, 0.08, 0.25), grades)
rho <- 0.12

# Runs `one(size)` `repetitions` times over the cores; each returns a
# logical (rejections) vector or matrix, averaged here.
rejection_rate <- function(one, size, n = repetitions) {
  runs <- mclapply(seq_len(n), function(r) one(size), mc.cores = cores, mc.set.seed = TRUE)
  Reduce(`+`, runs) / n
}
mc_error <- function(rate, n = repetitions) sqrt(pmax(rate * (1 - rate), 1e-12) / n)
shown <- function(rate, n = repetitions) sprintf("%.3f (%.3f)", rate, mc_error(rate, n))

# Each obligor's own PD, with its grade's PD as the mean.
beta_frailty <- function(p, concentration = 4) {
  stats::rbeta(length(p), concentration * p, concentration * (1 - p))
}

# --- calibration -----------------------------------------------------------
calibration_draw <- function(size, design) {
  obligors <- as.vector(stats::rmultinom(1, size, shares))
  if (design == "frailty") {
    grade <- rep(seq_along(grades), obligors)
    yearly <- beta_frailty(pd[grade])
    defaults <- tabulate(rep(grade, stats::rbinom(size, 5L, yearly)), length(grades))
    return(list(defaults = defaults, obligors = 5L * obligors))
  }
  p <- pd
  if (design == "one factor") {
    z <- stats::rnorm(1)
    p <- stats::pnorm((stats::qnorm(pd) - sqrt(rho) * z) / sqrt(1 - rho))
  }
  list(defaults = stats::rbinom(length(grades), obligors, p), obligors = obligors)
}

calibration_rejections <- function(size, design) {
  draw <- calibration_draw(size, design)
  tests <- list(
    jeffreys = jeffreys_test(draw$defaults, draw$obligors, pd),
    binomial = binomial_test(draw$defaults, draw$obligors, pd),
    `binomial, rho 0.12` = if (design == "one factor")
      binomial_test(draw$defaults, draw$obligors, pd, correlation = rho))
  tests <- Filter(Negate(is.null), tests)
  rejected <- vapply(tests, function(t) {
    p <- as.data.frame(t)$p.value
    !is.na(p) & p < alpha
  }, logical(length(grades) + 1L))
  rejected
}

cat(sprintf("Size of the validation tests at %.0f%%: %d repetitions (%d for histories), %d cores\n",
            100 * alpha, repetitions, history_repetitions, cores))
cat("Rejection rates of a true null, Monte Carlo standard errors in brackets.\n\n")
cat("== Calibration, exact size of the test of one grade, by expected defaults N PD\n")
exact_size <- function(n, expected) {
  p <- expected / n
  d <- 0:n
  law <- stats::dbinom(d, n, p)
  jeffreys <- stats::pbeta(p, d + 0.5, n - d + 0.5) < alpha
  binomial <- stats::pbinom(d - 1, n, p, lower.tail = FALSE) < alpha
  c(jeffreys = sum(law[jeffreys]), binomial = sum(law[binomial]))
}
expected_defaults <- c(0.05, 0.1, 0.15, 0.2, 0.3, 0.5, 1, 2, 3, 5, 10, 20, 50, 100)
exact <- do.call(rbind, lapply(sizes, function(n) {
  sizes_at <- vapply(expected_defaults, function(e) exact_size(n, e), c(jeffreys = 0, binomial = 0))
  data.frame(obligors = n, `N PD` = expected_defaults, jeffreys = round(sizes_at["jeffreys", ], 3),
             binomial = round(sizes_at["binomial", ], 3), check.names = FALSE)
}))
print(exact, row.names = FALSE)
cat("\n")
cat("== Calibration per grade and portfolio (expected defaults in the pool in brackets after the grade)\n")
started <- proc.time()[["elapsed"]]
for (design in c("independent", "frailty", "one factor")) {
  for (size in sizes) {
    rate <- rejection_rate(function(s) calibration_rejections(s, design), size)
    years <- if (design == "frailty") 5L else 1L
    expected <- c(years * size * shares * pd, years * size * sum(shares * pd))
    rows <- data.frame(design = design, obligors = size,
                       grade = sprintf("%s (%.2g)", c(grades, "portfolio"), expected),
                       check.names = FALSE)
    for (test in colnames(rate)) rows[[test]] <- shown(rate[, test])
    print(rows, row.names = FALSE, right = FALSE)
    cat("\n")
  }
}
cat(sprintf("(calibration: %.0f s)\n\n", proc.time()[["elapsed"]] - started))

# --- calibration through simulated histories -------------------------------
labels <- c(grades, "NR", "D")
history_generator <- function(withdrawal) {
  q <- matrix(0, 9, 9, dimnames = list(labels, labels))
  for (i in 1:7) {
    if (i > 1) q[i, i - 1] <- 0.06
    if (i < 7) q[i, i + 1] <- 0.08
    if (i > 2) q[i, i - 2] <- 0.006
    if (i < 6) q[i, i + 2] <- 0.008
    q[i, "D"] <- -log(1 - pd[i])
    q[i, "NR"] <- withdrawal
  }
  diag(q) <- -rowSums(q)
  q
}
with_withdrawal <- history_generator(0.15)
without <- history_generator(0)[-8, -8]
one_year <- function(q) {
  e <- eigen(q)
  Re(e$vectors %*% diag(exp(e$values)) %*% solve(e$vectors))
}
pd_true <- stats::setNames(one_year(without)[1:7, 8], grades)
pd_seen <- stats::setNames(one_year(with_withdrawal)[1:7, 9], grades)

history_rejections <- function(size) {
  initial <- sample(1:7, size, replace = TRUE, prob = shares)
  entry <- ifelse(stats::runif(size) < 0.5, 0, stats::runif(size, 0, 4))
  actions <- simulate_rating_actions(with_withdrawal, initial, horizon = 7,
                                     start = as.Date("2010-01-01"), entry = entry)
  h <- rating_histories(actions, labels = labels[-8], withdrawn = "NR")
  cohorts <- yearly_cohorts(h, start = "2012-01-01", end = "2017-01-01")
  seen <- stats::setNames(pd_seen[cohorts$grades], cohorts$grades)
  true <- stats::setNames(pd_true[cohorts$grades], cohorts$grades)
  p_seen <- as.data.frame(jeffreys_test(cohorts, pd = seen))$p.value
  p_true <- as.data.frame(jeffreys_test(cohorts, pd = true))$p.value
  cbind(`PD as seen (exp(Q_W))` = p_seen < alpha, `PD without withdrawals` = p_true < alpha)
}

cat("== Jeffreys test from simulated histories (late entry, withdrawal 0.15 a year, 5 yearly cohorts)\n")
cat(sprintf("One-year PDs without withdrawals: %s\n", paste(sprintf("%.4g", pd_true), collapse = ", ")))
cat(sprintf("Default before withdrawal:        %s\n\n", paste(sprintf("%.4g", pd_seen), collapse = ", ")))
started <- proc.time()[["elapsed"]]
for (size in sizes) {
  rate <- rejection_rate(history_rejections, size, history_repetitions)
  rows <- data.frame(obligors = size, grade = c(grades, "portfolio"))
  for (test in colnames(rate)) rows[[test]] <- shown(rate[, test], history_repetitions)
  print(rows, row.names = FALSE, right = FALSE)
  cat("\n")
}
cat(sprintf("(histories: %.0f s)\n\n", proc.time()[["elapsed"]] - started))

# --- stability test --------------------------------------------------------
# Grade BBB's row: BBB -> BB (the neighbour) and BBB -> B at equal
# probability; above the diagonal the test compares (BBB, B) with (BBB, BB).
stability_rejections <- function(size, cell, design) {
  row_obligors <- stats::rbinom(1, size, shares[4])
  years <- if (design == "frailty") 5L else 1L
  frailty <- if (design == "frailty") stats::rgamma(row_obligors, 0.5, 0.5) else rep(1, row_obligors)
  p <- pmin(cell * frailty, 0.45)
  u <- stats::runif(row_obligors * years)
  p <- rep(p, each = years)
  neighbour <- sum(u < p)
  farther <- sum(u >= p & u < 2 * p)
  counts <- matrix(0, 7, 7, dimnames = list(grades, grades))
  counts[4, ] <- c(0, 0, 0, row_obligors * years - neighbour - farther, neighbour, farther, 0)
  diag(counts)[-4] <- 100 # other rows do not enter the cell's test
  cells <- as.data.frame(migration_stability_test(counts))
  tested <- cells[cells$from == "BBB" & cells$to == "B", ]
  !is.na(tested$p.value) && tested$p.value < alpha
}

cat("== Stability test: a cell against an equal neighbour (BBB -> B against BBB -> BB)\n")
rows <- list()
for (design in c("one year", "frailty")) {
  for (cell in c(common = 0.04, rare = 0.004)) {
    for (size in sizes) {
      rate <- rejection_rate(function(s) stability_rejections(s, cell, design), size)
      rows[[length(rows) + 1L]] <- data.frame(
        design = design, cell = sprintf("%s (%.3g each)", if (cell > 0.01) "common" else "rare", cell),
        obligors = size, `moves expected` = sprintf("%.3g", size * shares[4] * cell *
                                                       if (design == "frailty") 5 else 1),
        size = shown(rate), check.names = FALSE)
    }
  }
}
print(do.call(rbind, rows), row.names = FALSE, right = FALSE)
cat("\n")

# --- AUC -------------------------------------------------------------------
population_auc <- function() {
  defaulted <- shares * pd
  performing <- shares * (1 - pd)
  below <- cumsum(performing) - performing
  sum(defaulted * (below + performing / 2)) / (sum(defaulted) * sum(performing))
}
true_auc <- population_auc()

auc_rejections <- function(size, design) {
  grade <- sample(seq_along(grades), size, replace = TRUE, prob = shares)
  years <- if (design == "frailty") 5L else 1L
  p <- if (design == "frailty") beta_frailty(pd[grade]) else pd[grade]
  grade <- rep(grade, each = years)
  defaulted <- stats::runif(size * years) < rep(p, each = years)
  if (!any(defaulted) || all(defaulted)) return(c(delong = FALSE, mann_whitney = FALSE))
  scores <- factor(grades[grade], levels = grades)
  c(delong = rating_auc(scores, defaulted, initial = true_auc)$p.value < alpha,
    mann_whitney = if (sum(defaulted) >= 2) {
      rating_auc(scores, defaulted, initial = true_auc, variance = "mann_whitney")$p.value < alpha
    } else FALSE)
}

cat(sprintf("== AUC test of a fall from the initial value (population AUC %.4f)\n", true_auc))
rows <- list()
for (design in c("one year", "frailty")) {
  for (size in sizes) {
    rate <- rejection_rate(function(s) auc_rejections(s, design), size)
    rows[[length(rows) + 1L]] <- data.frame(
      design = design, obligors = size,
      `defaults expected` = sprintf("%.3g", size * sum(shares * pd) * if (design == "frailty") 5 else 1),
      DeLong = shown(rate[["delong"]]), `Mann-Whitney` = shown(rate[["mann_whitney"]]),
      check.names = FALSE)
  }
}
print(do.call(rbind, rows), row.names = FALSE, right = FALSE)
cat("\n")

# --- Herfindahl ------------------------------------------------------------
initial_hi <- herfindahl_index(shares)$index
cat(sprintf("== Herfindahl test of a rise in concentration (population HI %.4f)\n", initial_hi))
rows <- list()
for (size in sizes) {
  rate <- rejection_rate(function(s) {
    herfindahl_test(as.vector(stats::rmultinom(1, s, shares)), initial = initial_hi)$p.value < alpha
  }, size)
  rows[[length(rows) + 1L]] <- data.frame(obligors = size, size = shown(rate))
}
print(do.call(rbind, rows), row.names = FALSE, right = FALSE)
