# The one door between the R layer and the counting engine: every call into a
# native entry goes through the functions of this file, by the generated
# wrappers of R/RcppExports.R, and every engine error leaves it as an error
# in the user's terms. Above the door the histories are cut into chunks of
# consecutive obligors, so that only one chunk's per-obligor record is alive
# at a time, and the records are read back into sample totals and cells.

as_user_error <- function(expr) {
  tryCatch(expr, error = function(e) stop(conditionMessage(e), call. = FALSE))
}

chunk_bounds <- function(obligors, chunk_size) {
  first <- seq.int(1, obligors, by = chunk_size)
  cbind(as.integer(first), as.integer(pmin(first + chunk_size - 1, obligors)))
}

# One chunk's rows, with its start positions rebased to its first row.
chunk_columns <- function(histories, first, last) {
  starts <- histories$startPositions
  if (first == 1L && last == length(starts) - 1L) {
    return(histories[c("dates", "ratings", "startPositions")])
  }
  rows <- seq.int(starts[first], starts[last + 1L] - 1L)
  list(dates = histories$dates[rows], ratings = histories$ratings[rows],
       startPositions = starts[first:(last + 1L)] - (starts[first] - 1L))
}

# Histories with withdrawn ratings are counted with one more rating, the
# withdrawn state, after the scale.
counting_states <- function(histories) histories$not_rated - 1L

# A counter counts the obligors first to last of some histories. Counters
# travel to worker processes: their arguments are forced so that an
# unevaluated promise does not carry the caller's frame (the histories) along.
cohort_counter <- function(snapshots, not_rated) {
  force(not_rated)
  snapshot_days <- as.integer(snapshots) + day_number_origin
  function(histories, first, last) {
    columns <- chunk_columns(histories, first, last)
    as_user_error(getidTotCntCohortRCPP(length(columns$startPositions), columns$dates,
                                        columns$ratings, columns$startPositions,
                                        snapshot_days, not_rated))
  }
}

duration_counter <- function(window, not_rated) {
  force(not_rated)
  first_day <- as.integer(window$start) + day_number_origin
  last_day <- as.integer(window$end) + day_number_origin
  function(histories, first, last) {
    columns <- chunk_columns(histories, first, last)
    as_user_error(getidTotCntDurationRCPP(length(columns$startPositions), columns$dates,
                                          as.double(columns$ratings), columns$startPositions,
                                          not_rated, "duration", first_day, last_day))
  }
}

# Counts the given chunks one after the other, so that only one chunk's
# record is alive at a time. `totals` holds the chunks' sample totals (the
# exposure, then the counts column by column): their running sum, or with
# `per_chunk` a column per chunk, which workers send back so that the caller
# can add the chunks in their order. `cells` holds each chunk's per-obligor
# totals as triplets, when they are kept, with rows counted from `offset`.
# `progress` is told of every chunk counted (see chunk_progress()).
count_chunks <- function(histories, bounds, chunks, method, counter, keep, offset = 0L,
                         per_chunk = FALSE, progress = chunk_progress(length(chunks))) {
  k <- counting_states(histories)
  totals <- matrix(0, k + k * k, if (per_chunk) length(chunks) else 1L)
  cells <- vector("list", if (keep) length(chunks) else 0L)
  for (j in seq_along(chunks)) {
    first <- bounds[chunks[j], 1L]
    last <- bounds[chunks[j], 2L]
    record <- counter(histories, first, last)
    obligors <- last - first + 1L
    sums <- sample_totals(record, method, obligors + 1L, k)
    column <- if (per_chunk) j else 1L
    totals[, column] <- totals[, column] + c(sums$vector, sums$matrix)
    if (keep) cells[[j]] <- record_cells(record, obligors, k, offset + first - 1L, method)
    progress(j, length(chunks))
  }
  list(totals = totals, cells = cells)
}

# Adds up the columns of totals in their order: one process's running sum
# comes out the same to the last bit as the sum of its chunks' columns.
add_chunks <- function(counted, histories, keep) {
  k <- counting_states(histories)
  totals <- numeric(k + k * k)
  for (part in counted) {
    for (column in seq_len(ncol(part$totals))) totals <- totals + part$totals[, column]
  }
  list(vector = totals[seq_len(k)], matrix = matrix(totals[-seq_len(k)], k, k),
       obligor_totals = if (keep) {
         compact_totals(unlist(lapply(counted, `[[`, "cells"), recursive = FALSE), histories$ids, k)
       })
}

sample_totals <- function(record, method, num_elements, k) {
  sums <- as_user_error(getSampleTotals(record$idTotCnt_totalsMat, record$idTotCnt_totalsVec,
                                        method, num_elements, k, k))
  list(vector = dense_matrix(sums$totalsVec)[, 1L], matrix = dense_matrix(sums$totalsMat))
}

dense_matrix <- function(sparse) {
  size <- sparse@Dim
  dense <- matrix(0, size[1L], size[2L])
  columns <- rep.int(seq_len(size[2L]), diff(sparse@p))
  dense[cbind(sparse@i + 1L, columns)] <- sparse@x
  dense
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

# The engine's fit of sample totals: the frequencies of the steps (cohort) or
# the generator and its exponential over a whole horizon (duration).
engine_fit <- function(matrix, vector, method, horizon) {
  as_user_error(getTransitionProbability(matrix, vector, method, 0L, horizon))
}

# The engine's chained products of I + G over `steps` steps.
engine_chained_steps <- function(generator, steps) {
  as_user_error(getTransitionProbabilityTNH(generator, as.integer(steps), 1L))$transMat
}
