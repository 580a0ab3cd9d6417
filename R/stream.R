#' Estimate a transition matrix from rating actions read in blocks
#'
#' Estimates from a source too large to hold in memory: a delimited file
#' ([rating_source_file()]) or a database table or query
#' ([rating_source_db()]). The rating actions are read in blocks of whole
#' obligors, each block is made into rating histories and counted chunk by
#' chunk, and only the block's small totals are kept, so memory stays bounded
#' by the block whatever the number of obligors. The result is the estimate
#' [estimate_transitions()] gives for the same rows held in memory (read
#' with identifiers and ratings as text), to the last bit: the sample totals
#' are whole-number tallies, which add up the same in any order. Kept
#' per-obligor totals come in the order of the source's obligors.
#'
#' A file must hold every obligor's rows together, with the obligors in
#' increasing order of their identifiers compared byte by byte (the order of
#' `LC_ALL=C sort`, of `data.table::setorder()` and of [order()] with
#' `method = "radix"`); the rows within an obligor may come in any order. An
#' obligor whose rows are not together, or that comes out of order, stops the
#' estimate with an error naming it. A database sorts the rows itself.
#'
#' The window and the rating scale must be known before counting: when
#' `start`, `end` or `labels` are not given, they are found by a first pass
#' over the source (for a file, a full read; for a database, two aggregate
#' queries), as [estimate_transitions()] and [rating_histories()] would
#' find them in memory.
#'
#' @param source a source of rating actions made by [rating_source_file()]
#'   or [rating_source_db()].
#' @param labels,withdrawn,scale,default,fold_modifiers the rating scale,
#'   the withdrawn labels, a built-in scale by name, the default state and
#'   the folding of modifiers, as for [rating_histories()]. With `scale`,
#'   `default` or `fold_modifiers` the first pass also reads the distinct
#'   ratings, as it does without `labels`.
#' @param block_obligors about how many obligors are read, made into
#'   histories and counted at a time; rounded to a whole number of chunks.
#'   Memory grows with it, speed hardly (the default reads a few megabytes of
#'   rows at a time).
#' @param workers the workers that count each block's chunks, as in
#'   [estimate_transitions()]. With `"future"`, a source of several parts
#'   ([rating_source_file()] over several files, [rating_source_db()] split
#'   into id ranges) gives each part to a future of the caller's
#'   `future::plan()`, which reads and tallies it, in the first pass and in
#'   the count, and sends back its totals only; a part that fails stops the
#'   estimate, naming the part, and progress is told once per part. A source
#'   of one part is read in this process.
#' @inheritParams estimate_transitions
#' @return An object of class `"transition_estimate"`, as from
#'   [estimate_transitions()].
#' @seealso [rating_source_file()], [rating_source_db()]
#' @examples
#' actions <- rating_actions[order(rating_actions$id, method = "radix"), ]
#' file <- tempfile(fileext = ".csv")
#' utils::write.csv(actions, file, row.names = FALSE)
#' streamed <- estimate_transitions_streamed(rating_source_file(file),
#'                                           labels = levels(actions$rating),
#'                                           block_obligors = 1000)
#' streamed
#' in_memory <- estimate_transitions(rating_histories(actions))
#' all.equal(streamed$probabilities, in_memory$probabilities)
#' unlink(file)
#' @export
estimate_transitions_streamed <- function(source, method = c("duration", "cohort"),
                                          labels = NULL, withdrawn = NULL,
                                          start = NULL, end = NULL, snapshots_per_year = 1,
                                          horizon = 1, chunk_size = 1000,
                                          block_obligors = 1e5, keep_obligor_totals = FALSE,
                                          withdrawn_as = c("competing", "censor", "state", "default", "actuarial"),
                                          scale = NULL, default = NULL, fold_modifiers = FALSE,
                                          workers = 1, prior = NULL, unit = c("year", "month")) {
  if (!inherits(source, "rating_source")) {
    stop("`source` must be made by rating_source_file() or rating_source_db()", call. = FALSE)
  }
  method <- choose_method(method)
  withdrawn_as <- choose_withdrawn_treatment(withdrawn_as)
  unit <- choose_unit(unit)
  horizon <- horizon_years(horizon, unit)
  chunk_size <- check_chunk_size(chunk_size)
  keep_obligor_totals <- check_flag(keep_obligor_totals, "keep_obligor_totals")
  fold_modifiers <- check_flag(fold_modifiers, "fold_modifiers")
  prior <- check_prior(prior)
  workers <- check_workers(workers)
  block_obligors <- whole_chunks(block_obligors, chunk_size)
  per_year <- if (method == "cohort") check_snapshots_per_year(snapshots_per_year) else NA_integer_
  if (method == "cohort") whole_steps(per_year, horizon)

  parts <- length(source_parts(source))
  # A source of several parts under futures gives each part to a future; one
  # part is read here and its blocks' chunks go to the futures.
  by_futures <- uses_futures(workers) && parts > 1L
  if (by_futures) portable_source(source)
  first_pass <- function() {
    overview <- combined_overview(over_parts(source, source_overview, by_futures))
    if (is.null(overview)) no_rating_actions(source)
    overview
  }
  scale <- source_scale(source, labels, withdrawn, scale, default, fold_modifiers,
                        need_range = is.null(start) || is.null(end), first_pass)
  window <- observation_window(list(range = scale$range), start, end)
  snapshots <- if (method == "cohort") snapshot_dates(window, per_year)
  counting <- if (method == "cohort") {
    cohort_counting(snapshots, scale$not_rated)
  } else {
    duration_counting(window, scale$not_rated)
  }
  counted <- over_parts(source, count_stream, by_futures, scale = scale, counting = counting,
                        chunk_size = chunk_size, block_obligors = block_obligors,
                        keep = keep_obligor_totals, workers = if (by_futures) 1L else workers,
                        progress = parts == 1L)
  counted <- add_parts(counted, source, scale, counting$method, keep_obligor_totals)
  estimate_from_counts(counted, scale$labels, scale$withdrawn, method, window, per_year,
                       snapshots, horizon, withdrawn_as, keep_obligor_totals,
                       obligors = counted$obligors, records = counted$records, prior = prior,
                       defaults = scale$defaults, unit = unit)
}

whole_chunks <- function(block_obligors, chunk_size) {
  if (!is.numeric(block_obligors) || length(block_obligors) != 1L ||
      !is.finite(block_obligors) || block_obligors < 1) {
    stop("`block_obligors` must be a number of obligors, at least 1", call. = FALSE)
  }
  max(1, round(block_obligors / chunk_size)) * chunk_size
}

# The labels, the withdrawn labels, the counting code of "not rated" and the
# date range, found as rating_histories() would find them in memory. A
# built-in scale, a default or folded modifiers code the ratings as the
# in-memory road does, from the distinct ratings of the first pass; every
# block's ratings are then written as the labels they stand for.
source_scale <- function(source, labels, withdrawn, scale, default, fold_modifiers,
                         need_range, first_pass) {
  recoded <- !is.null(scale) || !is.null(default) || fold_modifiers
  overview <- if (need_range || is.null(labels) || recoded) first_pass()
  translation <- NULL
  if (is.null(labels) || recoded) {
    withdrawn <- check_withdrawn(withdrawn, as.character(overview$ratings), source$rating, labels)
    coded <- rating_codes(overview$ratings, source$rating, labels, withdrawn, scale, default,
                          fold_modifiers)
    labels <- coded$labels
    defaults <- coded$defaults
    if (recoded && !is.numeric(overview$ratings)) {
      translation <- list(from = as.character(overview$ratings),
                          to = c(labels, withdrawn[1L])[coded$codes])
    }
  } else {
    labels <- check_labels(labels)
    withdrawn <- check_withdrawn(withdrawn, labels, source$rating, labels)
    defaults <- labels[length(labels)]
  }
  list(labels = labels, withdrawn = withdrawn, translation = translation, defaults = defaults,
       not_rated = length(labels) + 1L + (length(withdrawn) > 0L),
       range = if (need_range) overview$range)
}

# Rows are read into `pending` until it holds a block's worth of whole
# obligors (the last obligor read may go on in the next rows); the block
# taken from it is a whole number of chunks, so that its chunks are those of
# the in-memory count. What comes back is small: the tallies, the rows and
# records read, the days seen, the first and last ids (which bound a part's
# ids, see check_one_part_each()) and, when kept, the per-obligor totals as
# triplets with the ids.
count_stream <- function(source, scale, counting, chunk_size, block_obligors, keep, workers,
                         progress = TRUE) {
  reader <- open_rows(source)
  on.exit(reader$close())
  pending <- NULL
  pending_row <- 1
  first_id <- NA_character_
  last_id <- NULL
  last_ids <- NULL
  parts <- list()
  ids <- list()
  obligors <- 0
  records <- 0
  seen <- as.Date(c(Inf, -Inf))
  finished <- FALSE
  repeat {
    rows <- if (!finished) reader$next_rows()
    finished <- is.null(rows)
    if (!finished) pending <- if (is.null(pending)) rows else bind_rows(pending, rows)
    if (is.null(pending) || !length(pending$id)) break
    runs <- id_runs(pending$id)
    complete <- length(runs) - 1L - !finished
    if (!finished && complete < block_obligors) next
    taken <- if (finished) complete else floor(complete / chunk_size) * chunk_size
    rows_taken <- runs[taken + 1L] - 1L
    block_ids <- pending$id[runs[seq_len(taken)]]
    if (source$grouped) {
      check_id_order(pending$id, runs[seq_len(taken)], last_id, pending_row)
    } else {
      check_not_split(block_ids, last_ids, source)
      last_ids <- block_ids
    }
    block <- take_rows(pending, seq_len(rows_taken))
    pending <- take_rows(pending, -seq_len(rows_taken))
    histories <- block_histories(block, scale, source, pending_row)
    pending_row <- pending_row + rows_taken
    if (is.na(first_id)) first_id <- as.character(block$id[1L])
    last_id <- block$id[rows_taken]
    bounds <- chunk_bounds(length(histories$ids), chunk_size)
    parts <- c(parts, count_block_of_stream(histories, bounds, counting, keep, workers, obligors,
                                            progress))
    if (keep) ids[[length(ids) + 1L]] <- histories$ids
    obligors <- obligors + length(histories$ids)
    records <- records + length(histories$dates)
    seen <- c(min(seen[1L], histories$range[1L]), max(seen[2L], histories$range[2L]))
  }
  tallies <- 0
  for (part in parts) tallies <- tallies + part$tallies
  cells <- unlist(lapply(parts, `[[`, "cells"), recursive = FALSE)
  list(tallies = tallies, obligors = obligors, records = records, rows = pending_row - 1,
       seen = seen, first_id = first_id,
       last_id = if (is.null(last_id)) NA_character_ else as.character(last_id),
       cells = if (keep) list(gather_cells(cells)), ids = if (keep) unlist(ids, use.names = FALSE))
}

# The triplets of several chunks as one, in their order.
gather_cells <- function(cells) {
  gather <- function(name) unlist(lapply(cells, `[[`, name), use.names = FALSE)
  list(obligor = gather("obligor"), cell = gather("cell"), value = gather("value"))
}

# The counts of the parts, in their order, as one count: a part's obligors
# come after those of the parts before it.
add_parts <- function(counted, source, scale, method, keep) {
  obligors <- vapply(counted, `[[`, 0, "obligors")
  if (!sum(obligors)) no_rating_actions(source)
  check_one_part_each(source, vapply(counted, `[[`, "", "first_id"),
                      vapply(counted, `[[`, "", "last_id"), vapply(counted, `[[`, 0, "rows"))
  seen <- do.call(c, lapply(counted, `[[`, "seen"))
  check_range_read(c(min(seen), max(seen)), scale$range, source)
  if (keep) {
    before <- cumsum(c(0, obligors[-length(obligors)]))
    for (p in seq_along(counted)) {
      counted[[p]]$cells[[1L]]$obligor <- counted[[p]]$cells[[1L]]$obligor + before[p]
    }
  }
  # An empty part's tallies are a bare 0.
  counted <- counted[obligors > 0]
  totals <- add_chunks(counted, list(not_rated = scale$not_rated,
                                     ids = if (keep) unlist(lapply(counted, `[[`, "ids"),
                                                            use.names = FALSE)),
                       method, keep)
  totals$obligors <- sum(obligors)
  totals$records <- sum(vapply(counted, `[[`, 0, "records"))
  totals
}

# A database orders the rows by its own collation of the ids: one that
# takes "a" and "A" for the same (the default of several servers) mixes
# their rows, and a block would end inside an obligor. Within a block the
# histories group them again; an id of the block before is an obligor cut
# in two.
check_not_split <- function(block_ids, last_ids, source) {
  again <- block_ids[block_ids %in% last_ids]
  if (!length(again)) return(invisible())
  stop(sprintf(paste("obligor '%s' has rows in two blocks: the database orders column '%s' so",
                     "that one obligor's rows are not together, as a collation that ignores",
                     "case does; give a `query` that selects the ids with a collation that",
                     "compares their bytes (in SQLite, SELECT %s COLLATE BINARY AS %s, ...)"),
               again[1L], source$id, source$id, source$id), call. = FALSE)
}

# The window found by the first pass must be the dates counted. A database
# finds it with MIN() and MAX(), which compare text dates as text: right for
# ISO days (2024-03-31), wrong for 31-Mar-2024 or for forms mixed in one
# column, whose records outside the wrong window would be left out.
check_range_read <- function(seen, range, source) {
  if (is.null(range) || identical(as.integer(seen), as.integer(range))) return(invisible())
  dates_out_of_order(source, sprintf("run from %s to %s, but the first pass found %s to %s",
                                     seen[1L], seen[2L], range[1L], range[2L]))
}

# Rows travel as plain lists of the three columns: a data frame's or data
# table's subsetting costs more than the vectors'.
bind_rows <- function(a, b) Map(c, a, b)

take_rows <- function(rows, which) lapply(rows, `[`, which)

as_rows_frame <- function(rows) {
  structure(rows, class = "data.frame", row.names = c(NA_integer_, -length(rows$id)))
}

# The first row of every run of equal ids, and one past the last row.
id_runs <- function(ids) {
  n <- length(ids)
  c(which(c(TRUE, ids[-1L] != ids[-n])), n + 1L)
}

# The obligors of a block, and the last one before it, must come in strictly
# increasing order of their ids (byte by byte, as the radix order compares
# text); an obligor met again after other obligors breaks that order.
check_id_order <- function(ids, run_starts, last_id, first_row) {
  run_ids <- c(last_id, ids[run_starts])
  # Marked as bytes, text that is not valid in the session's encoding (a
  # latin1 file read in UTF-8) is ordered too, and valid UTF-8 keeps its
  # order.
  as_bytes <- run_ids
  Encoding(as_bytes) <- "bytes"
  rank <- integer(length(run_ids))
  rank[order(as_bytes, method = "radix")] <- seq_along(run_ids)
  behind <- which(diff(rank) < 0L)
  if (!length(behind)) return(invisible())
  at <- behind[1L] + 1L
  row <- first_row - 1 + run_starts[at - length(last_id)]
  stop(sprintf(paste("the rows must be grouped by obligor, the obligors in increasing order",
                     "of their ids (byte by byte, as LC_ALL=C sort orders them): obligor '%s'",
                     "in row %s comes after '%s'"),
               run_ids[at], format(row, scientific = FALSE), run_ids[at - 1L]), call. = FALSE)
}

# The parts counted of one block, its obligors' rows counted from `offset`.
count_block_of_stream <- function(histories, bounds, counting, keep, workers, offset,
                                  progress = TRUE) {
  if (one_process(workers)) {
    return(list(count_chunks(histories, bounds, seq_len(nrow(bounds)), counting, keep,
                             offset = offset,
                             progress = if (progress) chunk_progress(nrow(bounds)) else no_progress)))
  }
  parts <- count_in_parallel(histories, bounds, counting, keep, workers)
  if (keep) {
    for (p in seq_along(parts)) {
      parts[[p]]$cells <- lapply(parts[[p]]$cells, function(cells) {
        cells$obligor <- cells$obligor + offset
        cells
      })
    }
  }
  parts
}

# A block's rows made into histories; a problem the checks find in the
# block's n-th row is reported at the source's row.
block_histories <- function(block, scale, source, first_row) {
  if (!is.null(scale$translation)) {
    block$rating <- scale$translation$to[data.table::chmatch(block$rating,
                                                             scale$translation$from)]
  }
  tryCatch(
    rating_histories(as_rows_frame(block), id = "id", date = "date", rating = "rating",
                     labels = scale$labels, withdrawn = if (length(scale$withdrawn)) scale$withdrawn,
                     date_format = source$date_format),
    error = function(e) {
      message <- conditionMessage(e)
      for (role in c("id", "date", "rating")) {
        message <- sub(sprintf("column '%s'", role), sprintf("column '%s'", source[[role]]),
                       message, fixed = TRUE)
      }
      stop(at_source_row(message, first_row), call. = FALSE)
    })
}

