# How a method counts the obligors of some histories, chunk by chunk: the
# sample totals as whole-number tallies (R/tallies.R) and, when they are
# kept, the engine's per-obligor records read back into cells. The counted
# parts, from one process or from workers, add up to one count.

# The last day number the cohort entry counts: its records are made with
# days up to it.
cohort_entry_last_day <- 2e9

refuse_snapshots_past_entry <- function() {
  last <- as.Date(cohort_entry_last_day - 1 - day_number_origin, origin = "1970-01-01")
  stop(sprintf(paste("with the per-obligor totals kept, the cohort method counts snapshots up",
                     "to %s; end the window by then"), format(last)), call. = FALSE)
}

# A counting says how a method counts the obligors first to last of some
# histories: `tally` gives their sample totals as whole-number tallies (see
# R/tallies.R), `record` the engine's per-obligor record, which is made only
# when the per-obligor totals are kept. Countings travel to worker
# processes: their arguments are forced so that an unevaluated promise does
# not carry the caller's frame (the histories) along.
cohort_counting <- function(snapshots, not_rated) {
  force(not_rated)
  snapshot_days <- as.integer(snapshots) + day_number_origin
  after_snapshots <- as.double(snapshot_days[length(snapshot_days)]) + 1
  list(method = "cohort", tally = cohort_tallier(snapshots, not_rated),
       record = function(histories, first, last) {
         columns <- chunk_columns(histories, first, last)
         # The entry's own bound on days lies below the latest day a history
         # may hold; every day after the last snapshot counts alike, and
         # their order stays.
         if (after_snapshots > cohort_entry_last_day) refuse_snapshots_past_entry()
         columns$dates <- pmin(columns$dates, as.integer(after_snapshots))
         engine_cohort_record(columns, snapshot_days, not_rated)
       })
}

duration_counting <- function(window, not_rated) {
  force(not_rated)
  first_day <- as.integer(window$start) + day_number_origin
  last_day <- as.integer(window$end) + day_number_origin
  list(method = "duration", tally = duration_tallier(window, not_rated),
       record = function(histories, first, last) {
         columns <- chunk_columns(histories, first, last)
         engine_duration_record(columns, not_rated, first_day, last_day)
       })
}

# Counts the given chunks, which follow one another, in blocks of whole
# chunks (see tally_block_obligors). `tallies` holds their sum; `cells` each
# chunk's per-obligor totals as triplets, when they are kept, with rows
# counted from `offset`, from one record alive at a time. `progress` is told
# of the chunks counted after every block (see chunk_progress()).
count_chunks <- function(histories, bounds, chunks, counting, keep, offset = 0L,
                         progress = chunk_progress(length(chunks))) {
  k <- counting_states(histories)
  tallies <- numeric(k + k * k)
  cells <- vector("list", if (keep) length(chunks) else 0L)
  for (block in tally_blocks(bounds, chunks)) {
    tallies <- tallies + counting$tally(histories, bounds[chunks[block[1L]], 1L],
                                        bounds[chunks[block[length(block)]], 2L])
    if (keep) {
      for (j in block) {
        first <- bounds[chunks[j], 1L]
        last <- bounds[chunks[j], 2L]
        cells[[j]] <- record_cells(counting$record(histories, first, last), last - first + 1L,
                                   k, offset + first - 1L, counting$method)
      }
    }
    progress(block[length(block)], length(chunks))
  }
  list(tallies = tallies, cells = cells)
}

# Adds up the tallies of the counted parts, which is exact in any order.
add_chunks <- function(counted, histories, method, keep) {
  k <- counting_states(histories)
  tallies <- numeric(k + k * k)
  for (part in counted) tallies <- tallies + part$tallies
  totals <- totals_from_tallies(tallies, method, k)
  totals$obligor_totals <- if (keep) {
    compact_totals(unlist(lapply(counted, `[[`, "cells"), recursive = FALSE), histories$ids, k)
  }
  totals
}

# The stored entries of a chunk's record as (obligor, cell, value) triplets.
# The slots of all the chunk's sparse matrices are gathered in one pass each
# and everything else is computed on the gathered vectors. A cohort
# exposure is the row sum of the obligor's counts, so for the cohort method
# the exposure cells come from the counts and their slots need no pass.
record_cells <- function(record, obligors, k, offset, method) {
  entries <- seq_len(obligors)
  matrices <- record$idTotCnt_totalsMat[entries]
  count_values <- lapply(matrices, attr, "x")
  column_starts <- matrix(unlist(lapply(matrices, attr, "p"), use.names = FALSE), k + 1L)
  per_column <- as.vector(column_starts[-1L, , drop = FALSE] - column_starts[-(k + 1L), , drop = FALSE])
  count_to <- rep.int(rep.int(seq_len(k), obligors), per_column)
  count_from <- unlist(lapply(matrices, attr, "i"), use.names = FALSE) + 1L
  count_obligor <- rep.int(entries, lengths(count_values))
  count_values <- unlist(count_values, use.names = FALSE)
  if (method == "cohort") {
    exposure <- list(obligor = count_obligor, cell = count_from, value = count_values)
  } else {
    vectors <- record$idTotCnt_totalsVec[entries]
    exposure_values <- lapply(vectors, attr, "x")
    exposure <- list(obligor = rep.int(entries, lengths(exposure_values)),
                     cell = unlist(lapply(vectors, attr, "i"), use.names = FALSE) + 1L,
                     value = unlist(exposure_values, use.names = FALSE))
  }
  list(obligor = offset + c(exposure$obligor, count_obligor),
       cell = c(exposure$cell, k + (count_to - 1L) * k + count_from),
       value = c(exposure$value, count_values))
}

compact_totals <- function(pieces, ids, k) {
  gather <- function(name) unlist(lapply(pieces, `[[`, name), use.names = FALSE)
  Matrix::sparseMatrix(i = gather("obligor"), j = gather("cell"), x = gather("value"),
                       dims = c(length(ids), k + k * k),
                       dimnames = list(as.character(ids), NULL))
}

# Failures in a worker come back as values, so that the caller can raise the
# worker's own message; so does an interrupt, which a worker receives only
# when it is sent to the worker itself.
in_worker <- function(expr) {
  failure <- function(message) structure(list(message = message),
                                         class = "velmora_worker_failure")
  tryCatch(expr, error = function(e) failure(conditionMessage(e)),
           interrupt = function(e) {
             failure(sprintf("worker process %d was interrupted before it counted its chunks",
                             Sys.getpid()))
           })
}

stop_at_first_failure <- function(results) {
  for (result in results) {
    if (inherits(result, "velmora_worker_failure")) stop(result$message, call. = FALSE)
    if (inherits(result, "try-error")) {
      # A fork that failed outside its expression returns bare text.
      condition <- attr(result, "condition")
      stop(if (is.null(condition)) paste("a worker process failed:", trimws(result))
           else conditionMessage(condition), call. = FALSE)
    }
    if (is.null(result)) {
      stop("a worker process ended without returning its chunk's totals", call. = FALSE)
    }
  }
}
