# The obligor bootstrap. Drawing n obligors with replacement gives every
# obligor a multinomial weight, the number of times it was drawn, and the
# replicate's totals are the weighted column sums of the per-obligor totals.
# A block of replicates is one obligors x replicates weight matrix, so its
# totals are one product of the sparse per-obligor totals with it. About 63%
# of the weights (1 - 1/e) are not zero, so the weights are held dense, as
# integers: a sparse copy would take three times the memory and far longer to
# build. Blocks keep at most about `bootstrap_block_entries` weights alive.
# What is made of the replicates (intervals of a matrix, of a curve, a test's
# reference distribution) is the caller's.

bootstrap_block_entries <- 1e7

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
