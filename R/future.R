# With `workers = "future"` the chunks are counted by futures under the plan
# the user has set (the package never sets one). Each future counts one run
# of consecutive chunks and carries only that run's columns, so a worker on
# another machine receives its share of the histories and nothing else; it
# sends back the run's small tallies, which the caller adds up as it does
# for its own processes.

future_workers <- function() {
  if (!requireNamespace("future", quietly = TRUE)) {
    stop("`workers = \"future\"` needs the future package: install it and set a plan, ",
         "for instance future::plan(\"multisession\")", call. = FALSE)
  }
  "future"
}

uses_futures <- function(workers) identical(workers, "future")

count_with_futures <- function(histories, bounds, counting, keep,
                               obligors_per_future = 1e5) {
  runs <- shrinking_runs(nrow(bounds), future_count(nrow(bounds), bounds[nrow(bounds), 2L],
                                                    obligors_per_future))
  pack_all <- !local_plan()
  progress <- chunk_progress(nrow(bounds))
  futures <- list()
  interrupted <- FALSE
  on.exit(end_futures(futures, interrupted))
  withCallingHandlers({
    for (run in runs) {
      # One global: the future framework spends tens of milliseconds on every
      # function that is a global of its own, and nothing on one inside a list.
      job <- list(count = count_run, work = run_message(run, histories, bounds, pack_all),
                  counting = counting, keep = keep, progress = progress)
      futures[[length(futures) + 1L]] <- as_user_error(future::future(
        job$count(job), globals = list(job = job), packages = "Velmora", seed = NULL,
        lazy = FALSE))
    }
    results <- lapply(futures, function(f) as_user_error(future::value(f)))
  }, interrupt = function(e) interrupted <<- TRUE)
  futures <- list()
  results
}

# Futures still running when the caller stops on an error are waited for,
# so that no worker is left busy with a run whose result nobody will read.
# An interrupt is not made to wait: it may also have come in the middle of
# a message to or from a worker (R lets an interrupt through a wait on a
# socket), after which the worker would wait for the rest of the message,
# or the next reader would take a garbled one. So the plan's workers are
# restarted instead, as is an interrupt of the waiting.
end_futures <- function(futures, interrupted) {
  if (!interrupted && length(futures)) {
    interrupted <- tryCatch({
      for (f in futures) try(future::value(f, signal = FALSE), silent = TRUE)
      FALSE
    }, interrupt = function(e) TRUE)
  }
  if (interrupted) restart_plan_workers()
}

# Setting the plan again, the same plan, ends the workers the future
# framework started for it (multisession, or a cluster of hosts it
# connected), which starts new ones for the next future; workers still
# counting finish their run and end. Forks of a multicore plan are read
# whole or not at all and are left to finish; so are the nodes of a
# cluster the user made, which are the user's.
restart_plan_workers <- function() {
  if (inherits(future::plan(), "cluster")) future::plan(future::plan("list"), substitute = FALSE)
  invisible(NULL)
}

# One future per worker of the plan, since each costs a round trip and the
# shipping of its globals; a plan without a bound on its workers (a batch
# scheduler's) gets one future per `obligors_per_future` obligors instead.
future_count <- function(chunks, obligors, obligors_per_future) {
  workers <- future::nbrOfWorkers()
  if (!is.finite(workers)) workers <- ceiling(obligors / obligors_per_future)
  max(1L, min(chunks, workers))
}

# At most `parts` runs of consecutive chunks, each about a tenth smaller than
# the one before. A future starts only once the caller has built and sent the
# messages of the futures launched before it, so equal runs would end one
# after the other; shrinking ones end about together. Over many parts the
# shrink is milder, so that the first run holds at most about e times the
# chunks of the last and a plan of a hundred nodes does not hand its first
# node most of the book. Sizes are rounded by largest remainders, which keeps
# them in order and drops only runs that would be empty.
shrinking_runs <- function(chunks, parts) {
  parts <- max(1L, min(parts, chunks))
  shrink <- max(0.9, exp(-1 / max(1L, parts - 1L)))
  shares <- shrink^(seq_len(parts) - 1L)
  shares <- shares / sum(shares) * chunks
  sizes <- floor(shares)
  leftover <- chunks - sum(sizes)
  rounded_up <- order(sizes - shares)[seq_len(leftover)]
  sizes[rounded_up] <- sizes[rounded_up] + 1
  sizes <- sizes[sizes > 0]
  unname(split(seq_len(chunks), rep.int(seq_along(sizes), sizes)))
}

# Futures of these plans run on this machine, where a plain integer column
# costs less to send through a local socket (or not at all) than to pack;
# a cluster's nodes may be other machines, reached over a network.
local_plan <- function() {
  inherits(future::plan(), c("multisession", "multicore", "sequential"))
}

# A run's columns, its chunks' bounds inside them and the run's first row
# among all obligors. The identifiers stay behind: counting does not need
# them, and a million of them cost more to send than the columns. The rating
# codes always travel packed (one byte each instead of four, for the price of
# one pass); with `pack_all`, for plans whose nodes may be other machines, the
# dates and the records per obligor travel packed as well (see
# pack_integers()).
run_message <- function(run, histories, bounds, pack_all) {
  first <- bounds[run[1L], 1L]
  last <- bounds[run[length(run)], 2L]
  part <- chunk_columns(histories, first, last)
  columns <- if (pack_all) {
    list(dates = pack_integers(part$dates), records = pack_integers(diff(part$startPositions)))
  } else {
    part[c("dates", "startPositions")]
  }
  c(columns, list(ratings = pack_integers(part$ratings), not_rated = histories$not_rated,
                  bounds = bounds[run, , drop = FALSE] - (first - 1L), offset = first - 1L))
}

unpack_message <- function(work) {
  starts <- if (is.null(work$records)) work$startPositions
            else cumsum(c(1L, unpack_integers(work$records)))
  list(dates = unpack_integers(work$dates), ratings = unpack_integers(work$ratings),
       startPositions = starts, not_rated = work$not_rated)
}

# Integers as their offsets from the smallest in as few bytes each as the
# span needs: day numbers of a few decades fit in two, rating codes and the
# records per obligor in one. Integers whose span does not fit a signed
# 4-byte offset (or with missing values) stay as they are, and unpacking
# gives them back unchanged.
pack_integers <- function(x) {
  if (!length(x)) return(list(bytes = raw(0), base = 0L, size = 1L, n = 0L))
  # min() and max() read the column as it is; range() would copy it first.
  base <- min(x)
  # in double precision: the span of two integers need not be an integer
  span <- as.numeric(max(x)) - as.numeric(base)
  if (!is.finite(span) || span > .Machine$integer.max) return(x)
  size <- if (span < 256) 1L else if (span < 65536) 2L else 4L
  list(bytes = writeBin(as.integer(x - base), raw(), size = size), base = base, size = size,
       n = length(x))
}

unpack_integers <- function(packed) {
  if (!is.list(packed)) return(packed)
  readBin(packed$bytes, "integer", packed$n, size = packed$size,
          signed = packed$size == 4L) + packed$base
}

# Runs in the future. The progress signals are relayed to the caller by the
# future framework where the plan's backend relays conditions.
count_run <- function(job) {
  work <- job$work
  in_worker(count_chunks(unpack_message(work), work$bounds, seq_len(nrow(work$bounds)),
                         job$counting, job$keep, work$offset, progress = job$progress))
}
