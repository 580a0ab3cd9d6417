# The parts of a source go through a task (the first pass, the count) in
# turn in this process, or one future each under the caller's plan; either
# way each part's result comes back in the order of the parts, progress is
# told once per part done, and a part that fails stops the whole with the
# part named, so that a book is never counted without one of its parts.

# `task(part, ...)` for every part of `source`. A source of one part is its
# own task, its errors as they are.
over_parts <- function(source, task, futures, ...) {
  parts <- source_parts(source)
  if (length(parts) == 1L) return(list(task(parts[[1L]], ...)))
  progress <- progressr::progressor(steps = length(parts))
  fail <- function(j, message) {
    stop(sprintf("%s failed: %s", part_label(source, j), message), call. = FALSE)
  }
  if (!futures) {
    return(lapply(seq_along(parts), function(j) {
      result <- tryCatch(task(parts[[j]], ...), error = function(e) fail(j, conditionMessage(e)))
      progress()
      result
    }))
  }
  arguments <- list(...)
  running <- list()
  # Futures still running when the caller stops are waited for, so that no
  # worker is left busy with a part whose result nobody will read.
  on.exit(for (f in running) try(future::value(f, signal = FALSE), silent = TRUE))
  for (j in seq_along(parts)) {
    job <- list(run = run_part, task = task, part = parts[[j]], arguments = arguments)
    running[[j]] <- tryCatch(
      future::future(job$run(job), globals = list(job = job), packages = "Velmora",
                     seed = NULL, lazy = FALSE),
      error = function(e) fail(j, conditionMessage(e)))
  }
  results <- vector("list", length(parts))
  waiting <- seq_along(parts)
  while (length(waiting)) {
    done <- waiting[vapply(running[waiting], part_resolved, NA)]
    if (!length(done)) {
      Sys.sleep(0.02)
      next
    }
    for (j in done) {
      result <- tryCatch(future::value(running[[j]]), error = function(e) {
        worker_failure(first_line(conditionMessage(e)))
      })
      running[j] <- list(NULL)
      if (inherits(result, "velmora_worker_failure")) fail(j, result$message)
      if (is.null(result)) fail(j, "its worker ended without returning its totals")
      results[[j]] <- result
      progress()
    }
    waiting <- setdiff(waiting, done)
  }
  results
}

# Runs in the future.
run_part <- function(job) in_worker(do.call(job$task, c(list(job$part), job$arguments)))

# A future whose worker has died reports it when asked whether it is done.
part_resolved <- function(f) {
  if (is.null(f)) return(TRUE)
  tryCatch(future::resolved(f), error = function(e) TRUE)
}

worker_failure <- function(message) {
  structure(list(message = message), class = "velmora_worker_failure")
}

# The framework's message on a lost worker runs over many lines of
# diagnostics; its first says what happened.
first_line <- function(message) sub("\n.*", "", message)
