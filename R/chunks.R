# Histories are counted in chunks of consecutive obligors: the bounds of the
# chunks, one chunk's columns, and runs of chunks for blocks and workers.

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

# Positions in `chunks` in blocks of about tally_block_obligors obligors.
tally_blocks <- function(bounds, chunks) {
  chunk_size <- bounds[1L, 2L] - bounds[1L, 1L] + 1L
  split_evenly(seq_along(chunks), max(1L, tally_block_obligors %/% chunk_size))
}

# At most `parts` runs of consecutive elements of x, as even as they come.
split_into <- function(x, parts) {
  parts <- min(parts, length(x))
  unname(split(x, rep(seq_len(parts), diff(round(seq(0, length(x), length.out = parts + 1L))))))
}

# Obligors per tally: a block's columns stay in the processor's cache, where
# a pass costs a fraction of one over a million obligors.
tally_block_obligors <- 65536L
