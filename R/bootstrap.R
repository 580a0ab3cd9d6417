# The obligor bootstrap. Drawing n obligors with replacement gives every
# obligor a multinomial weight, the number of times it was drawn, and the
# replicate's totals are the weighted column sums of the per-obligor totals.
# A block of replicates is one obligors x replicates weight matrix, so its
# totals are one product of the sparse per-obligor totals with it. About 63%
# of the weights (1 - 1/e) are not zero, so the weights are held dense, as
# integers: a sparse copy would take three times the memory and far longer to
# build. Blocks keep at most about `bootstrap_block_entries` weights alive.

bootstrap_block_entries <- 1e7

# Percentile intervals of the replicates. Resampling N moves gives about
# Poisson(N) counts, centred on N, while a score interval is centred on
# N + z^2 / 2: when N is small both percentile bounds fall short on the side
# of more moves (both are 0 when N is 0). Each bound is therefore moved out
# to the analytic bound where it falls short of it on that side: up off the
# diagonal, down on it.
bootstrap_intervals <- function(estimate, level, replicates, seed) {
  if (is.null(estimate$obligor_totals)) {
    stop(paste("the bootstrap resamples obligors and needs their totals: estimate again with",
               "keep_obligor_totals = TRUE, or use method = \"analytic\""), call. = FALSE)
  }
  settings <- estimate$settings
  source <- totals_source(estimate)
  k <- length(source$labels)
  duration <- settings$method == "duration"
  statistic <- function(totals) {
    totals <- with_prior_totals(totals, settings$prior)
    fitted <- probabilities_from_totals(totals$vector, totals$matrix, settings$method,
                                        settings$horizon, settings$snapshots_per_year)
    values <- c(fitted$probabilities, if (duration) fitted$generator)
    unexposed <- totals$vector == 0
    values[rep(unexposed, times = length(values) / k)] <- NA
    values
  }
  draws <- bootstrap_replicates(source, replicates, seed, statistic)
  tails <- c((1 - level) / 2, (1 + level) / 2)
  bounds <- apply(draws, 2L, stats::quantile, probs = tails, na.rm = TRUE, names = FALSE)
  se <- apply(draws, 2L, stats::sd, na.rm = TRUE)
  cells <- seq_len(k * k)
  analytic <- analytic_intervals(estimate, stats::qnorm((1 + level) / 2), wald = FALSE)
  set_of <- function(estimate_matrix, columns, analytic_set) {
    set <- interval_set(estimate_matrix, bounds[1L, columns], bounds[2L, columns], se[columns])
    more_moves_side(set, analytic_set)
  }
  list(probabilities = set_of(estimate$probabilities, cells, analytic$probabilities),
       generator = if (duration) set_of(estimate$generator, k * k + cells, analytic$generator),
       one_step = NULL)
}

more_moves_side <- function(set, analytic) {
  diagonal <- row(set$estimate) == col(set$estimate)
  for (bound in c("lower", "upper")) {
    b <- set[[bound]]
    a <- analytic[[bound]]
    b[!diagonal] <- pmax(b[!diagonal], a[!diagonal])
    b[diagonal] <- pmin(b[diagonal], a[diagonal])
    set[[bound]] <- b
  }
  set
}

# Calls `statistic(totals)` on the totals of each replicate and returns the
# replicates x statistics matrix.
bootstrap_replicates <- function(source, replicates, seed, statistic) {
  compact <- source$compact
  n <- nrow(compact)
  block <- max(1L, min(replicates, floor(bootstrap_block_entries / n)))
  # About a hundred progress signals, whatever the number of replicates.
  progress <- progressr::progressor(steps = replicates)
  tick <- max(1L, replicates %/% 100L)
  with_seed(seed, {
    results <- vector("list", replicates)
    done <- 0L
    while (done < replicates) {
      size <- min(block, replicates - done)
      cells <- as.matrix(Matrix::crossprod(resampling_weights(n, size), compact))
      for (r in seq_len(size)) {
        totals <- totals_from_cells(cells[r, ], source$labels, source$method, source$per_year)
        results[[done + r]] <- statistic(totals)
        if ((done + r) %% tick == 0L) progress(amount = tick)
      }
      done <- done + size
    }
  })
  do.call(rbind, results)
}

# Multinomial weights of `size` replicates of n draws among n obligors, as an
# n x size integer matrix. An index is made from one uniform number, as
# floor(n u) + 1: its departure from uniform, below n / 2^32 of an obligor's
# chance, is far below the bootstrap's own noise, and it costs half of what
# sample.int() does, whose draws would otherwise take most of the time.
resampling_weights <- function(n, size) {
  weights <- matrix(0L, n, size)
  for (r in seq_len(size)) {
    weights[, r] <- tabulate(as.integer(stats::runif(n) * n) + 1L, n)
  }
  weights
}

# Runs `expr` with the random numbers of `seed`, leaving the caller's stream
# as it was; with a NULL seed the caller's stream is used and moves on.
with_seed <- function(seed, expr) {
  if (is.null(seed)) return(expr)
  if (!is.numeric(seed) || length(seed) != 1L || !is.finite(seed)) {
    stop("`seed` must be one number or NULL", call. = FALSE)
  }
  global <- globalenv()
  had_seed <- exists(".Random.seed", envir = global, inherits = FALSE)
  saved <- if (had_seed) get(".Random.seed", envir = global, inherits = FALSE)
  on.exit(if (had_seed) assign(".Random.seed", saved, envir = global)
          else rm(".Random.seed", envir = global))
  set.seed(seed)
  expr
}
