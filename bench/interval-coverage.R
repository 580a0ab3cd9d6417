# Coverage of the 95% intervals of confint(), analytic and bootstrap, on
# simulated books with 7 ratings: common and rare moves, structural zeros (no
# direct AAA -> BBB, AAA -> BB, AAA -> B, AA -> B, BBB -> AAA, ... moves; the
# one-year probabilities are still positive through other ratings) and an
# absorbing default, followed over ten years. Designs:
#
#   homogeneous   every obligor enters at the start and follows one generator
#   frailty       each obligor's rates are multiplied by its own gamma
#                 frailty (shape 0.2, mean 1): the moves of one obligor
#                 cluster, so the sample holds far less information than its
#                 count of moves suggests
#   entry+wd      60% of obligors enter later (uniform over the first 8
#                 years) and every rated obligor withdraws at 0.2 a year
#                 (about 18% a year), withdrawals censored
#
# at 300, 3,000 and 20,000 obligors, by the duration and the cohort method
# (one snapshot a year), for the one-year and the five-year matrices.
#
# The truth of a cell is the value its estimator converges to in the design:
# the matrix from the totals of every sample of the design pooled (2.3
# million obligors at the defaults). Under frailty or censored cohort
# withdrawals this differs from exp(Q); the intervals are judged on what they
# claim to cover, the estimate's sampling error, and the bias of a
# treatment is a separate question (bench/withdrawal-bias.R).
#
# Cell classes of the matrices (rows of the rated grades): "diagonal";
# "common" (rate at least 0.01 a year) and "rare" (below 0.01) moves;
# "structural zero" (no direct rate); the default column by its true
# probability, "PD < 1%", "PD 1-10%", "PD > 10%". Each class's coverage is the
# share of (repetition, cell) pairs whose interval holds the truth, with its
# Monte Carlo error (over repetitions) and the shares missed low and high.
#
#   R_LIBS=.lib Rscript bench/interval-coverage.R [repetitions] [replicates] [output.rds]
#
# Runs on 2 cores (BENCH_CORES); BENCH_SIZES="300 3000" leaves out the
# largest books. With BENCH_VARIANTS=1 the bootstrap variants "percentile"
# (plain percentiles of the replicates, the same on the logit scale) and
# "bc" (Efron's bias-corrected percentiles) are computed from the same
# replicates as "bootstrap", where the package has them.
#
# A last table scores the default column of the designs without frailty
# against the model's own exp(tQ) (withdrawals left out), where the
# estimators' bias counts as a miss.
#
# 200 repetitions of 400 replicates (about 25 minutes on two busy cores):
# the bootstrap intervals covered 0.922 to 0.987 in all 234 classes (the
# diagonal under frailty 0.939 to 0.956); before they took the analytic
# bound wherever it was wider and covered 0.858 to 0.988 in 227 (the
# diagonal under frailty 0.858 to 0.920). The analytic intervals covered
# 0.93 to 0.98 in 201 classes: 29 of the 33 others are the frailty design
# (its diagonal 0.816 to 0.899), whose clustering of moves they cannot see;
# then the smallest five-year PDs at 300 obligors (0.922, 0.925) and two
# classes of structural zeros above 0.98 (0.986, 0.989). The cohort
# five-year PDs of 1-10% at 3,000 obligors covered 0.948 to 0.953 in every
# design, but 0.895 against exp(5Q) under censored withdrawals, all misses
# low, and 0.708 at 20,000: the treatment's bias, not the interval.
suppressPackageStartupMessages(library(Velmora))

args <- commandArgs(trailingOnly = TRUE)
repetitions <- if (length(args) >= 1L) as.integer(args[1L]) else 200L
replicates <- if (length(args) >= 2L) as.integer(args[2L]) else 400L
output <- if (length(args) >= 3L) args[3L] else NA_character_
cores <- as.integer(Sys.getenv("BENCH_CORES", "2"))
sizes <- as.integer(strsplit(Sys.getenv("BENCH_SIZES", "300 3000 20000"), " ")[[1L]])
years <- 10
designs <- c("homogeneous", "frailty", "entry+wd")

labels <- c("AAA", "AA", "A", "BBB", "BB", "B", "D")
rates <- rbind(
  AAA = c(0,      0.08,  0.005, 0,     0,     0,     0.0004),
  AA  = c(0.02,   0,     0.09,  0.006, 0.001, 0,     0.0008),
  A   = c(0.002,  0.05,  0,     0.08,  0.006, 0.002, 0.0015),
  BBB = c(0,      0.003, 0.06,  0,     0.08,  0.01,  0.004),
  BB  = c(0,      0,     0.004, 0.07,  0,     0.09,  0.015),
  B   = c(0,      0,     0,     0.006, 0.08,  0,     0.06),
  D   = c(0,      0,     0,     0,     0,     0,     0)
)
dimnames(rates) <- list(labels, labels)
initial_shares <- c(0.1, 0.15, 0.25, 0.25, 0.15, 0.1)
withdrawal <- 0.2
rated <- labels != "D"
k <- length(labels)

generator_of <- function(scale, withdraw) {
  r <- scale * rates
  if (withdraw > 0) {
    r <- rbind(cbind(r, NR = c(rep(withdraw, k - 1L), 0)), NR = 0)
  }
  diag(r) <- -rowSums(r)
  r
}

simulate_book <- function(design, n, seed) {
  set.seed(seed)
  initial <- sample.int(k - 1L, n, replace = TRUE, prob = initial_shares)
  entry <- if (design == "entry+wd") ifelse(stats::runif(n) < 0.6, stats::runif(n, 0, 8), 0) else 0
  withdraw <- if (design == "entry+wd") withdrawal else 0
  if (design != "frailty") {
    actions <- simulate_rating_actions(generator_of(1, withdraw), initial, years, entry = entry)
  } else {
    # Twenty groups of obligors by their frailty, each at its mean frailty.
    frailty <- stats::rgamma(n, shape = 0.2, rate = 0.2)
    group <- cut(rank(frailty, ties.method = "first"), 20L, labels = FALSE)
    pieces <- lapply(split(seq_len(n), group), function(who) {
      a <- simulate_rating_actions(generator_of(mean(frailty[who]), 0), initial[who], years)
      a$id <- who[a$id]
      a
    })
    actions <- do.call(rbind, pieces)
    actions <- actions[order(actions$id, actions$date), ]
  }
  rating_histories(actions, labels = labels, withdrawn = if (withdraw > 0) "NR")
}

# The package's interval argument and bound accessor, before and after their
# renaming, so the same study runs on both builds.
new_interface <- "interval" %in% names(formals(getS3method("confint", "transition_estimate")))
intervals_of <- function(fit, type, ...) {
  if (new_interface) {
    ci <- confint(fit, interval = type, ...)
    Velmora::interval_bounds(ci)
  } else {
    confint(fit, method = type, ...)$probabilities
  }
}
with_horizon <- getFromNamespace("with_horizon", "Velmora")
variants <- if (new_interface && Sys.getenv("BENCH_VARIANTS") == "1") {
  getFromNamespace("bootstrap_variants", "Velmora")
}

repetition <- function(design, n, seed) {
  h <- simulate_book(design, n, seed)
  rows <- list()
  for (method in c("duration", "cohort")) {
    fit <- estimate_transitions(h, method, start = "2000-01-01", end = "2010-01-01",
                                keep_obligor_totals = TRUE)
    for (horizon in c(1, 5)) {
      at <- if (horizon == 1) fit else with_horizon(fit, horizon)
      add <- function(type, b) {
        rows[[length(rows) + 1L]] <<- list(design = design, obligors = n, seed = seed,
                                           method = method, horizon = horizon, type = type,
                                           lower = unname(b$lower), upper = unname(b$upper))
      }
      add("analytic", intervals_of(at, "analytic"))
      add("bootstrap", intervals_of(at, "bootstrap", replicates = replicates, seed = seed))
      if (!is.null(variants)) {
        extra <- variants(at, 0.95, replicates, seed)
        for (v in setdiff(names(extra), "score")) add(v, extra[[v]])
      }
    }
    rows[[length(rows) + 1L]] <- list(design = design, obligors = n, seed = seed,
                                      method = method, type = "totals",
                                      vector = unname(fit$totals$vector),
                                      matrix = unname(fit$totals$matrix))
  }
  rows
}

started <- Sys.time()
jobs <- expand.grid(seed = seq_len(repetitions), n = sizes, design = designs,
                    stringsAsFactors = FALSE)
pieces <- parallel::mclapply(seq_len(nrow(jobs)), function(j) {
  repetition(jobs$design[j], jobs$n[j], 1000L * match(jobs$design[j], designs) + jobs$seed[j] +
               100000L * match(jobs$n[j], sizes))
}, mc.cores = cores, mc.preschedule = FALSE)
failed <- vapply(pieces, inherits, NA, "try-error")
if (any(failed)) stop(pieces[[which(failed)[1L]]])
rows <- unlist(pieces, recursive = FALSE)

# The truth: the estimators' limits, from the pooled totals of each design.
truth_of <- function(design, method, horizon) {
  totals <- Filter(function(r) r$type == "totals" && r$design == design && r$method == method,
                   rows)
  vector <- Reduce(`+`, lapply(totals, `[[`, "vector"))
  counts <- Reduce(`+`, lapply(totals, `[[`, "matrix"))
  if (method == "duration") {
    q <- counts / vector
    diag(q) <- 0
    q[!is.finite(q)] <- 0
    diag(q) <- -rowSums(q)
    expm::expm(horizon * q)
  } else {
    p <- counts / rowSums(counts)
    p[k, ] <- 0
    p[k, k] <- 1
    out <- diag(k)
    for (s in seq_len(horizon)) out <- out %*% p
    out
  }
}

classes_of <- function(truth) {
  default <- col(truth) == k
  pd <- ifelse(truth < 0.01, "PD < 1%", ifelse(truth <= 0.10, "PD 1-10%", "PD > 10%"))
  off <- ifelse(rates == 0, "structural zero", ifelse(rates >= 0.01, "common", "rare"))
  classes <- ifelse(row(truth) == col(truth), "diagonal", ifelse(default, pd, off))
  classes[!rated, ] <- NA
  classes
}

scored <- do.call(rbind, lapply(Filter(function(r) r$type != "totals", rows), function(r) {
  truth <- truth_of(r$design, r$method, r$horizon)
  classes <- classes_of(truth)
  keep <- !is.na(classes) & !is.na(r$lower) & !is.na(r$upper)
  low <- truth < r$lower - 1e-12
  high <- truth > r$upper + 1e-12
  do.call(rbind, lapply(split(which(keep), classes[keep]), function(cells) {
    data.frame(design = r$design, obligors = r$obligors, method = r$method,
               horizon = r$horizon, type = r$type, class = classes[cells[1L]],
               seed = r$seed, covered = mean(!low[cells] & !high[cells]),
               low = mean(low[cells]), high = mean(high[cells]), stringsAsFactors = FALSE)
  }))
}))
if (!is.na(output)) saveRDS(list(rows = rows, scored = scored), output)

keys <- c("design", "obligors", "method", "horizon", "type", "class")
groups <- split(scored, scored[keys], drop = TRUE)
table <- do.call(rbind, lapply(groups, function(g) {
  data.frame(g[1L, keys], repetitions = nrow(g), coverage = mean(g$covered),
             mc_se = stats::sd(g$covered) / sqrt(nrow(g)), miss_low = mean(g$low),
             miss_high = mean(g$high), stringsAsFactors = FALSE)
}))
class_order <- c("diagonal", "common", "rare", "structural zero", "PD < 1%", "PD 1-10%",
                 "PD > 10%")
type_order <- c("analytic", "bootstrap", "percentile", "bc")
table <- table[order(match(table$design, designs), table$obligors, table$method,
                     table$horizon, match(table$class, class_order),
                     match(table$type, type_order)), ]
bars <- list(analytic = c(0.93, 0.98), bootstrap = c(0.90, 0.99))
table$bar <- vapply(seq_len(nrow(table)), function(i) {
  bar <- bars[[table$type[i]]]
  if (is.null(bar)) return("")
  if (table$coverage[i] >= bar[1L] && table$coverage[i] <= bar[2L]) "ok" else "OUT"
}, "")
shown <- table
for (column in c("coverage", "mc_se", "miss_low", "miss_high")) {
  shown[[column]] <- formatC(shown[[column]], format = "f", digits = 3)
}
cat(sprintf("Coverage of 95%% intervals: %d repetitions per design and size, %d bootstrap replicates\n",
            repetitions, replicates))
options(width = 200)
print(shown, right = FALSE, row.names = FALSE)
for (type in names(bars)) {
  mine <- table[table$type == type, ]
  cat(sprintf("%s: %d of %d classes within %.2f-%.2f; coverage %.3f to %.3f\n", type,
              sum(mine$bar == "ok"), nrow(mine), bars[[type]][1L], bars[[type]][2L],
              min(mine$coverage), max(mine$coverage)))
}

# The default column against exp(tQ) of the model.
model_rows <- Filter(function(r) r$type %in% c("analytic", "bootstrap") &&
                       r$design != "frailty", rows)
model <- do.call(rbind, lapply(model_rows, function(r) {
  truth <- expm::expm(r$horizon * generator_of(1, 0))
  classes <- classes_of(truth)
  pd <- which(col(truth) == k & !is.na(classes) & !is.na(r$lower))
  covered <- truth[pd] >= r$lower[pd] - 1e-12 & truth[pd] <= r$upper[pd] + 1e-12
  do.call(rbind, lapply(split(seq_along(pd), classes[pd]), function(i) {
    data.frame(design = r$design, obligors = r$obligors, method = r$method,
               horizon = r$horizon, type = r$type, class = classes[pd][i[1L]],
               covered = mean(covered[i]), low = mean(truth[pd][i] < r$lower[pd][i] - 1e-12),
               stringsAsFactors = FALSE)
  }))
}))
model <- aggregate(cbind(covered, low) ~ design + obligors + method + horizon + type + class,
                   model, mean)
model <- model[order(model$design, model$obligors, model$method, model$horizon, model$class,
                     model$type), ]
model$covered <- formatC(model$covered, format = "f", digits = 3)
model$low <- formatC(model$low, format = "f", digits = 3)
cat("\nDefault column against exp(tQ) of the model (no frailty designs): covered, share missed low\n")
print(model, right = FALSE, row.names = FALSE)
cat(sprintf("%.1f minutes\n", as.numeric(difftime(Sys.time(), started, units = "mins"))))
