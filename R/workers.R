# Who counts the chunks: this process, forked workers, a cluster or the
# futures of the caller's plan. Every road returns the counted parts, which
# add up to the same totals to the last bit.

check_workers <- function(workers) {
  if (identical(workers, "future")) return(future_workers())
  if (inherits(workers, "cluster")) {
    if (length(workers) == 0L) stop("the cluster in `workers` has no nodes", call. = FALSE)
    return(workers)
  }
  if (!is.numeric(workers) || length(workers) != 1L || !is.finite(workers) ||
      workers < 1 || workers != round(workers)) {
    stop("`workers` must be a whole number of processes, at least 1, ",
         "or a cluster made by the parallel package, or \"future\" for the futures ",
         "of the current future::plan()", call. = FALSE)
  }
  as.integer(min(workers, .Machine$integer.max))
}

one_process <- function(workers) identical(workers, 1L)

# Counts the histories chunk by chunk and adds up the tallies.
count_in_chunks <- function(histories, counting, chunk_size, keep, workers = 1L) {
  bounds <- chunk_bounds(length(histories$ids), chunk_size)
  counted <- if (one_process(workers)) {
    list(count_chunks(histories, bounds, seq_len(nrow(bounds)), counting, keep))
  } else {
    count_in_parallel(histories, bounds, counting, keep, workers)
  }
  add_chunks(counted, histories, counting$method, keep)
}

count_in_parallel <- function(histories, bounds, counting, keep, workers) {
  results <- if (uses_futures(workers)) {
    count_with_futures(histories, bounds, counting, keep)
  } else if (inherits(workers, "cluster")) {
    count_on_cluster(workers, histories, bounds, counting, keep)
  } else if (.Platform$OS.type == "unix") {
    count_on_forks(workers, histories, bounds, counting, keep)
  } else {
    count_on_new_cluster(workers, histories, bounds, counting, keep)
  }
  stop_at_first_failure(results)
  results
}
