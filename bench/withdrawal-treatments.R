# Relative bias and 95% coverage of every cohort treatment of withdrawn
# ratings, by class of cell, on a book built to be hard: six ratings and
# default, moves of one notch common and of two or more rare, no upgrade into
# the best rating ever (a structural zero in every row below it), gamma
# frailty (shape 0.5) on every obligor's migration and default rates, late
# entry (half the book enters over the first six years of the ten), and
# withdrawal at a rate that grows from 0.6 to 1.4 times `withdrawal` from the
# best to the worst rating, the withdrawn state absorbing.
#
# The truth is what a treatment of withdrawals should recover: the one-year
# matrix of the obligors observed rated at each snapshot had they not
# withdrawn. Every obligor's rating path runs to the window's end without
# withdrawal; withdrawal is a separate clock that cuts the observed history.
# The cohort totals of the uncut paths over the steps that start before the
# cut, pooled over every repetition and sample size of a design, give the
# truth (the engine's counts of the uncut histories equal these, which the
# run checks); 100 books of 20,000 obligors of their own give it. Under frailty that matrix is not the same as without
# withdrawals, since who is still observed depends on the path, so it is
# counted rather than computed.
#
#   R_LIBS=.lib Rscript bench/withdrawal-treatments.R [repetitions] [cores] [treatments]
#
# `repetitions` at 300 and 3,000 obligors (a fifth of them, at least 20, at
# 20,000); `treatments` a comma-separated subset of censor, actuarial, state,
# default, competing (the ones the installed package knows). Prints one
# table per sample size: for each treatment, withdrawal rate, snapshots per
# year and class of cell, the largest relative bias of a cell (in absolute
# value) with its Monte Carlo standard error, the number of cells whose bias
# is neither below 2% nor within 2 standard errors (a cell's standard error
# is at least that of a Poisson count of its expected moves over the
# repetitions), the mean coverage of the
# analytic 95% intervals and the lowest coverage of a cell. Structural zeros
# show the largest mean estimate instead of a relative bias. With 300
# repetitions (60 at 20,000 obligors) the run takes about 4 minutes on two
# cores.
suppressPackageStartupMessages(library(Velmora))

args <- commandArgs(trailingOnly = TRUE)
repetitions <- if (length(args) >= 1L) as.integer(args[1L]) else 200L
cores <- if (length(args) >= 2L) min(2L, as.integer(args[2L])) else 2L
treatments <- if (length(args) >= 3L) strsplit(args[3L], ",")[[1L]] else
  c("censor", "actuarial", "state", "default", "competing")
sizes <- c(300L, 3000L, 20000L)
withdrawals <- c(0.10, 0.20, 0.25)
per_years <- c(1L, 4L)
start <- as.Date("2000-01-01")
end <- as.Date("2010-01-01")

labels <- c("R1", "R2", "R3", "R4", "R5", "R6", "D")
k <- length(labels)
rates <- matrix(0, k, k, dimnames = list(labels, labels))
rates["R1", c("R2", "R3", "D")] <- c(0.08, 0.005, 0.0003)
rates["R2", c("R3", "R4", "D")] <- c(0.10, 0.006, 0.001)
rates["R3", c("R2", "R4", "R5", "D")] <- c(0.06, 0.12, 0.008, 0.004)
rates["R4", c("R2", "R3", "R5", "R6", "D")] <- c(0.004, 0.07, 0.13, 0.01, 0.015)
rates["R5", c("R3", "R4", "R6", "D")] <- c(0.005, 0.08, 0.12, 0.04)
rates["R6", c("R4", "R5", "D")] <- c(0.006, 0.10, 0.15)
leave <- rowSums(rates)
withdrawal_scale <- c(0.6, 0.8, 1.0, 1.0, 1.2, 1.4, 0)
entry_shares <- c(0.08, 0.17, 0.25, 0.25, 0.15, 0.10)
frailty_shape <- 0.5

# Rating paths without withdrawal, spell by spell for all obligors at once,
# and the withdrawal clock: within a spell in rating s the obligor withdraws
# after an exponential time of rate lambda_s if that falls inside the spell.
simulate_book <- function(n, withdrawal) {
  frailty <- stats::rgamma(n, frailty_shape, frailty_shape)
  entry <- ifelse(stats::runif(n) < 0.5, 0, stats::runif(n, 0, 6))
  state <- sample.int(k - 1L, n, replace = TRUE, prob = entry_shares)
  time <- entry
  cut <- rep(Inf, n)
  ids <- list(seq_len(n))
  times <- list(entry)
  states <- list(state)
  active <- seq_len(n)
  horizon <- as.numeric(end - start) / 365.25
  while (length(active)) {
    s <- state[active]
    spell <- stats::rexp(length(active), pmax(frailty[active] * leave[s], 1e-300))
    spell[leave[s] == 0] <- Inf
    clock <- stats::rexp(length(active), pmax(withdrawal * withdrawal_scale[s], 1e-300))
    clock[withdrawal_scale[s] == 0] <- Inf
    hit <- is.infinite(cut[active]) & clock < pmin(spell, horizon - time[active])
    cut[active[hit]] <- time[active[hit]] + clock[hit]
    time[active] <- time[active] + spell
    moving <- time[active] < horizon
    active <- active[moving]
    if (!length(active)) break
    s <- state[active]
    cumulative <- (rates[s, , drop = FALSE] %*% upper.tri(diag(k), diag = TRUE)) / leave[s]
    state[active] <- 1L + rowSums(stats::runif(length(active)) > cumulative)
    ids[[length(ids) + 1L]] <- active
    times[[length(times) + 1L]] <- time[active]
    states[[length(states) + 1L]] <- state[active]
  }
  path <- data.frame(id = unlist(ids), time = unlist(times), state = unlist(states))
  path$day <- start + floor(path$time * 365.25)
  path <- path[order(path$id, path$time), ]
  list(path = path, cut_day = start + floor(cut * 365.25), cut = cut)
}

# Observed histories: the path up to the withdrawal, then "NR".
observed_actions <- function(book) {
  path <- book$path
  kept <- path$time < book$cut[path$id]
  cut_ids <- which(is.finite(book$cut))
  actions <- rbind(
    data.frame(id = path$id[kept], date = path$day[kept], rating = labels[path$state[kept]]),
    data.frame(id = cut_ids, date = book$cut_day[cut_ids], rating = rep("NR", length(cut_ids)))
  )
  actions[order(actions$id, actions$date), ]
}

# Cohort counts of the uncut paths over the steps whose start snapshot comes
# before the withdrawal: the rating at a snapshot is the last action on or
# before it.
oracle_counts <- function(book, snapshots) {
  path <- book$path
  key <- path$id * 1e6 + as.numeric(path$day)
  n <- max(path$id)
  at <- function(d) {
    found <- findInterval(seq_len(n) * 1e6 + as.numeric(d), key)
    same <- found > 0L
    same[same] <- path$id[found[same]] == seq_len(n)[same]
    ifelse(same, path$state[pmax(found, 1L)], NA_integer_)
  }
  counts <- matrix(0, k, k)
  for (step in seq_len(length(snapshots) - 1L)) {
    from <- at(snapshots[step])
    to <- at(snapshots[step + 1L])
    observed <- !is.na(from) & book$cut_day > snapshots[step]
    counts <- counts + table(factor(from[observed], seq_len(k)), factor(to[observed], seq_len(k)))
  }
  unclass(counts)
}

one_run <- function(seed, n, withdrawal) {
  set.seed(seed)
  book <- simulate_book(n, withdrawal)
  h <- rating_histories(observed_actions(book), labels = labels, withdrawn = "NR")
  out <- list()
  for (per_year in per_years) {
    fits <- lapply(treatments, function(treatment) {
      fit <- estimate_transitions(h, "cohort", start = start, end = end,
                                  snapshots_per_year = per_year, withdrawn_as = treatment)
      ci <- interval_bounds(confint(fit, level = 0.95))
      rated <- labels
      list(p = fit$probabilities[rated, rated], lower = ci$lower[rated, rated],
           upper = ci$upper[rated, rated])
    })
    names(fits) <- treatments
    snapshots <- estimate_transitions(h, "cohort", start = start, end = end,
                                      snapshots_per_year = per_year,
                                      withdrawn_as = "censor")$settings$snapshot_dates
    oracle <- oracle_counts(book, snapshots)
    if (seed %% 100L == 1L) {
      # The oracle's counting rule is the engine's: the uncut paths as histories.
      uncut <- data.frame(id = book$path$id, date = book$path$day, rating = labels[book$path$state])
      plain <- estimate_transitions(rating_histories(uncut, labels = labels), "cohort",
                                    start = start, end = end, snapshots_per_year = per_year)
      everyone <- book
      everyone$cut_day[] <- end + 1
      stopifnot(all(plain$totals$matrix == oracle_counts(everyone, snapshots)))
    }
    out[[as.character(per_year)]] <- list(fits = fits, oracle = oracle)
  }
  out
}

# The truth of a design from books of its own, 20,000 obligors each, apart
# from the estimates' books.
truth_books <- 100L
truth_counts <- function(seed, withdrawal) {
  set.seed(seed)
  book <- simulate_book(20000L, withdrawal)
  out <- lapply(per_years, function(per_year) {
    dates <- Velmora:::snapshot_dates(list(start = start, end = end), per_year)
    oracle_counts(book, dates)
  })
  names(out) <- as.character(per_years)
  out
}

classify <- function(truth) {
  class <- matrix("common", k, k)
  class[truth < 0.01] <- "rare"
  class[truth == 0] <- "structural zero"
  class[, k] <- "default"
  diag(class) <- "diagonal"
  class[k, ] <- NA # the absorbing default row is not estimated
  class
}

started <- Sys.time()
results <- list()
for (withdrawal in withdrawals) {
  runs <- list()
  for (n in sizes) {
    reps <- if (n == 20000L) max(20L, repetitions %/% 5L) else repetitions
    seeds <- 1e5 * match(n, sizes) + 1e4 * match(withdrawal, withdrawals) + seq_len(reps)
    runs[[as.character(n)]] <- parallel::mclapply(seeds, one_run, n = n, withdrawal = withdrawal,
                                                  mc.cores = cores, mc.preschedule = TRUE)
  }
  truth_runs <- parallel::mclapply(9e5 + 1e4 * match(withdrawal, withdrawals) + seq_len(truth_books),
                                   truth_counts, withdrawal = withdrawal, mc.cores = cores)
  for (per_year in as.character(per_years)) {
    pooled <- Reduce(`+`, lapply(truth_runs, `[[`, per_year))
    one_step <- pooled / pmax(rowSums(pooled), 1)
    one_step[k, ] <- c(rep(0, k - 1L), 1)
    truth <- Reduce(`%*%`, rep(list(one_step), as.integer(per_year)))
    class <- classify(truth)
    for (n in names(runs)) {
      for (treatment in treatments) {
        p <- simplify2array(lapply(runs[[n]], function(r) r[[per_year]]$fits[[treatment]]$p))
        lower <- simplify2array(lapply(runs[[n]], function(r) r[[per_year]]$fits[[treatment]]$lower))
        upper <- simplify2array(lapply(runs[[n]], function(r) r[[per_year]]$fits[[treatment]]$upper))
        reps <- dim(p)[3L]
        mean_p <- apply(p, 1:2, mean)
        # A cell seen a few times over all repetitions has a sample standard
        # deviation far below its true one: the Monte Carlo error is at least
        # that of a Poisson count of the moves expected over the repetitions.
        steps <- Reduce(`+`, lapply(runs[[n]], function(r) rowSums(r[[per_year]]$oracle)))
        expected <- truth * steps / as.integer(per_year)
        se <- pmax(apply(p, 1:2, stats::sd) / sqrt(reps), truth / sqrt(pmax(expected, 1e-12)))
        covered <- apply(sweep(lower, 1:2, truth, "<=") & sweep(upper, 1:2, truth, ">="), 1:2, mean)
        for (cls in c("diagonal", "common", "rare", "default", "structural zero")) {
          cells <- which(class == cls)
          if (!length(cells)) next
          if (cls == "structural zero") {
            bias <- mean_p[cells]
            bias_se <- se[cells]
            failing <- sum(bias > 0)
          } else {
            bias <- mean_p[cells] / truth[cells] - 1
            bias_se <- se[cells] / truth[cells]
            failing <- sum(abs(bias) >= 0.02 & abs(bias) > 2 * bias_se)
          }
          worst <- which.max(abs(bias))
          results[[length(results) + 1L]] <- data.frame(
            obligors = as.integer(n), treatment = treatment, withdrawal = withdrawal,
            per_year = as.integer(per_year), class = cls, cells = length(cells), reps = reps,
            worst_bias = bias[worst], worst_se = bias_se[worst], failing = failing,
            mean_coverage = mean(covered[cells]), min_coverage = min(covered[cells]))
        }
      }
    }
  }
}
table <- do.call(rbind, results)
saveRDS(table, file.path(tempdir(), "withdrawal-treatments.rds"))
for (n in sizes) {
  shown <- table[table$obligors == n, ]
  zero <- shown$class == "structural zero"
  shown$worst_bias <- ifelse(zero, sprintf("%.1e", shown$worst_bias),
                             sprintf("%+.1f%%", 100 * shown$worst_bias))
  shown$worst_se <- ifelse(zero, sprintf("%.1e", shown$worst_se), sprintf("%.1f%%", 100 * shown$worst_se))
  shown$mean_coverage <- sprintf("%.3f", shown$mean_coverage)
  shown$min_coverage <- sprintf("%.3f", shown$min_coverage)
  cat(sprintf("\n%d obligors, %d repetitions\n", n, shown$reps[1L]))
  print(shown[, setdiff(names(shown), c("obligors", "reps"))], row.names = FALSE, right = FALSE)
}
cat(sprintf("%.1f minutes\n", as.numeric(difftime(Sys.time(), started, units = "mins"))))
