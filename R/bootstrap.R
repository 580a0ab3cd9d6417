# The obligor bootstrap. Drawing n obligors with replacement gives every
# obligor a multinomial weight, the number of times it was drawn, and the
# replicate's totals are the weighted column sums of the per-obligor totals.
# A block of replicates is one sparse obligors x replicates weight matrix, so
# its totals are one sparse product; blocks keep the weights of at most about
# `bootstrap_block_entries` obligor draws alive at a time.

bootstrap_block_entries <- 1e7

# Calls `statistic(totals)` on the totals of each replicate and returns the
# replicates x statistics matrix.
bootstrap_replicates <- function(source, replicates, seed, statistic) {
  compact <- source$compact
  n <- nrow(compact)
  block <- max(1L, min(replicates, floor(bootstrap_block_entries / n)))
  with_seed(seed, {
    results <- vector("list", replicates)
    done <- 0L
    while (done < replicates) {
      size <- min(block, replicates - done)
      cells <- as.matrix(Matrix::crossprod(resampling_weights(n, size), compact))
      for (r in seq_len(size)) {
        totals <- totals_from_cells(cells[r, ], source$labels, source$method, source$per_year)
        results[[done + r]] <- statistic(totals)
      }
      done <- done + size
    }
  })
  do.call(rbind, results)
}

# Multinomial weights of `size` replicates, each n draws of n obligors, as an
# n x size "dgCMatrix" built straight from the counts (they come out in
# column order).
resampling_weights <- function(n, size) {
  draws <- sample.int(n, n * size, replace = TRUE) +
    rep(seq.int(0L, by = n, length.out = size), each = n)
  counts <- tabulate(draws, n * size)
  drawn <- which(counts > 0L)
  methods::new("dgCMatrix", i = as.integer((drawn - 1L) %% n),
               p = c(0L, cumsum(tabulate((drawn - 1L) %/% n + 1L, size))),
               x = as.double(counts[drawn]), Dim = c(as.integer(n), as.integer(size)))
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
