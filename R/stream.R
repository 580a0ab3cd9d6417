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
#' @param labels,withdrawn the rating scale and the withdrawn labels, as for
#'   [rating_histories()].
#' @param block_obligors about how many obligors are read, made into
#'   histories and counted at a time; rounded to a whole number of chunks.
#'   Memory grows with it, speed hardly (the default reads a few megabytes of
#'   rows at a time).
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
                                          withdrawn_as = c("censor", "state", "default", "actuarial")) {
  if (!inherits(source, "rating_source")) {
    stop("`source` must be made by rating_source_file() or rating_source_db()", call. = FALSE)
  }
  method <- choose_method(method)
  withdrawn_as <- choose_withdrawn_treatment(withdrawn_as)
  horizon <- check_horizon(horizon)
  chunk_size <- check_chunk_size(chunk_size)
  keep_obligor_totals <- check_flag(keep_obligor_totals, "keep_obligor_totals")
  block_obligors <- whole_chunks(block_obligors, chunk_size)
  per_year <- if (method == "cohort") check_snapshots_per_year(snapshots_per_year) else NA_integer_
  if (method == "cohort") whole_steps(per_year, horizon)

  scale <- source_scale(source, labels, withdrawn, need_range = is.null(start) || is.null(end))
  window <- observation_window(list(range = scale$range), start, end)
  snapshots <- if (method == "cohort") snapshot_dates(window, per_year)
  counting <- if (method == "cohort") {
    cohort_counting(snapshots, scale$not_rated)
  } else {
    duration_counting(window, scale$not_rated)
  }
  counted <- count_stream(source, scale, counting, chunk_size, block_obligors,
                          keep_obligor_totals)
  estimate_from_counts(counted, scale$labels, scale$withdrawn, method, window, per_year,
                       snapshots, horizon, withdrawn_as, keep_obligor_totals,
                       obligors = counted$obligors, records = counted$records)
}

whole_chunks <- function(block_obligors, chunk_size) {
  if (!is.numeric(block_obligors) || length(block_obligors) != 1L ||
      !is.finite(block_obligors) || block_obligors < 1) {
    stop("`block_obligors` must be a number of obligors, at least 1", call. = FALSE)
  }
  max(1, round(block_obligors / chunk_size)) * chunk_size
}

# The labels, the withdrawn labels, the counting code of "not rated" and the
# date range, found as rating_histories() would find them in memory.
source_scale <- function(source, labels, withdrawn, need_range) {
  overview <- if (need_range || is.null(labels)) source_overview(source)
  if (is.null(labels)) {
    withdrawn <- check_withdrawn(withdrawn, as.character(overview$ratings), source$rating, NULL)
    labels <- rating_codes(overview$ratings, source$rating, NULL, withdrawn)$labels
  } else {
    labels <- check_labels(labels)
    withdrawn <- check_withdrawn(withdrawn, labels, source$rating, labels)
  }
  list(labels = labels, withdrawn = withdrawn,
       not_rated = length(labels) + 1L + (length(withdrawn) > 0L),
       range = if (need_range) overview$range)
}

# Rows are read into `pending` until it holds a block's worth of whole
# obligors (the last obligor read may go on in the next rows); the block
# taken from it is a whole number of chunks, so that its chunks are those of
# the in-memory count.
count_stream <- function(source, scale, counting, chunk_size, block_obligors, keep) {
  reader <- open_rows(source)
  on.exit(reader$close())
  pending <- NULL
  pending_row <- 1
  last_id <- NULL
  parts <- list()
  ids <- list()
  obligors <- 0
  records <- 0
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
    if (source$grouped) check_id_order(pending$id, runs[seq_len(taken)], last_id, pending_row)
    block <- take_rows(pending, seq_len(rows_taken))
    pending <- take_rows(pending, -seq_len(rows_taken))
    histories <- block_histories(block, scale, source, pending_row)
    pending_row <- pending_row + rows_taken
    last_id <- block$id[rows_taken]
    bounds <- chunk_bounds(length(histories$ids), chunk_size)
    parts[[length(parts) + 1L]] <- count_chunks(histories, bounds, seq_len(nrow(bounds)),
                                                counting, keep, offset = obligors)
    if (keep) ids[[length(ids) + 1L]] <- histories$ids
    obligors <- obligors + length(histories$ids)
    records <- records + length(histories$dates)
  }
  if (!obligors) stop("the source holds no rating actions", call. = FALSE)
  totals <- add_chunks(parts, list(not_rated = scale$not_rated,
                                   ids = if (keep) unlist(ids, use.names = FALSE)),
                       counting$method, keep)
  totals$obligors <- obligors
  totals$records <- records
  totals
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
  rank <- integer(length(run_ids))
  rank[order(run_ids, method = "radix")] <- seq_along(run_ids)
  behind <- which(diff(rank) < 0L)
  if (!length(behind)) return(invisible())
  at <- behind[1L] + 1L
  row <- first_row - 1 + run_starts[at - length(last_id)]
  stop(sprintf(paste("the rows must be grouped by obligor, the obligors in increasing order",
                     "of their ids (byte by byte, as LC_ALL=C sort orders them): obligor '%s'",
                     "in row %s comes after '%s'"),
               run_ids[at], format(row, scientific = FALSE), run_ids[at - 1L]), call. = FALSE)
}

# A block's rows made into histories; a problem the checks find in the
# block's n-th row is reported at the source's row.
block_histories <- function(block, scale, source, first_row) {
  tryCatch(
    rating_histories(as_rows_frame(block), id = "id", date = "date", rating = "rating",
                     labels = scale$labels, withdrawn = if (length(scale$withdrawn)) scale$withdrawn),
    error = function(e) {
      message <- conditionMessage(e)
      for (role in c("id", "date", "rating")) {
        message <- sub(sprintf("column '%s'", role), sprintf("column '%s'", source[[role]]),
                       message, fixed = TRUE)
      }
      stop(at_source_row(message, first_row), call. = FALSE)
    })
}

# "... in row n ..." of a block, as the row of the source.
at_source_row <- function(message, first_row) {
  at <- regexpr(" in row [0-9]+", message)
  if (at < 0L) return(message)
  found <- regmatches(message, at)
  row <- as.numeric(sub(" in row ", "", found, fixed = TRUE)) + first_row - 1
  regmatches(message, at) <- paste0(" in row ", format(row, scientific = FALSE))
  message
}

#' A delimited file of rating actions, read in blocks
#'
#' Describes a delimited text file (comma-separated by default) with a
#' header row, for [estimate_transitions_streamed()], which reads it in
#' blocks of `block_bytes` bytes with [data.table::fread()], always reading
#' the identifiers, dates and ratings as text. Only the three named columns
#' are kept. Fields must not hold line breaks, even quoted.
#'
#' @param file the path of the file.
#' @param id,date,rating the names of the columns, as in [rating_histories()].
#' @param sep the field separator.
#' @param block_bytes how many bytes are read at a time.
#' @return An object of class `"rating_source"`.
#' @seealso [estimate_transitions_streamed()], [rating_source_db()]
#' @examples
#' file <- tempfile(fileext = ".csv")
#' writeLines(c("id,date,rating", "A,2020-01-01,BB", "A,2021-06-30,B",
#'              "B,2020-01-01,BBB"), file)
#' source <- rating_source_file(file)
#' source
#' estimate_transitions_streamed(source, labels = c("BBB", "BB", "B", "D"))
#' unlink(file)
#' @export
rating_source_file <- function(file, id = "id", date = "date", rating = "rating", sep = ",",
                               block_bytes = 2^24) {
  if (!is.character(file) || length(file) != 1L || is.na(file) || !file.exists(file) ||
      dir.exists(file)) {
    stop("`file` must be the path of an existing file", call. = FALSE)
  }
  for (role in c("id", "date", "rating")) check_column_name(get(role), role)
  if (!is.character(sep) || length(sep) != 1L || nchar(sep) != 1L) {
    stop("`sep` must be one character", call. = FALSE)
  }
  if (!is.numeric(block_bytes) || length(block_bytes) != 1L || !is.finite(block_bytes) ||
      block_bytes < 1024) {
    stop("`block_bytes` must be a number of bytes, at least 1024", call. = FALSE)
  }
  structure(list(file = normalizePath(file), id = id, date = date, rating = rating, sep = sep,
                 block_bytes = as.integer(min(block_bytes, 2^30)), grouped = TRUE),
            class = c("rating_source_file", "rating_source"))
}

check_column_name <- function(column, role) {
  if (!is.character(column) || length(column) != 1L || is.na(column)) {
    stop(sprintf("`%s` must be one column name", role), call. = FALSE)
  }
}

#' @rdname rating_source_file
#' @param x a source, for `print()`.
#' @param ... not used.
#' @exportS3Method print rating_source
print.rating_source <- function(x, ...) {
  where <- if (inherits(x, "rating_source_file")) {
    sprintf("file %s", basename(x$file))
  } else {
    sprintf("database %s", x$from)
  }
  cat(sprintf("Rating actions from the %s: obligor '%s', date '%s', rating '%s'\n",
              where, x$id, x$date, x$rating))
  invisible(x)
}

# A reader gives the next rows (a data table with the columns id, date and
# rating, as the source holds them) until it gives NULL, and closes.
open_rows <- function(source) {
  if (inherits(source, "rating_source_db")) open_db_rows(source) else open_file_rows(source)
}

source_overview <- function(source) {
  if (inherits(source, "rating_source_db")) db_overview(source) else file_overview(source)
}

# The file is read in blocks of raw bytes that end with a line break: after
# a full read the connection steps back to just after the block's last line
# break and the block is read again up to it, which costs less than cutting
# the vector (R copies a part of a raw vector element by element). Each
# block's text goes to fread() whole. A line longer than a block doubles the
# block.
open_file_rows <- function(source) {
  connection <- file(source$file, open = "rb")
  closed <- FALSE
  close_file <- function() if (!closed) {
    close(connection)
    closed <<- TRUE
  }
  at_end <- FALSE
  block_bytes <- source$block_bytes
  columns <- NULL
  read_lines <- function() {
    repeat {
      from <- seek(connection)
      bytes <- readBin(connection, "raw", block_bytes)
      if (length(bytes) < block_bytes) {
        at_end <<- TRUE
        return(bytes)
      }
      cut <- last_line_break(bytes)
      if (cut > 0L) break
      seek(connection, from)
      block_bytes <<- 2 * block_bytes
    }
    if (cut < length(bytes)) {
      seek(connection, from)
      bytes <- readBin(connection, "raw", cut)
    }
    bytes
  }
  next_rows <- function() {
    while (!at_end) {
      if (is.null(columns)) columns <<- file_columns(read_header(connection), source)
      rows <- parse_rows(read_lines(), columns, source)
      if (!is.null(rows)) return(rows)
    }
    NULL
  }
  list(next_rows = next_rows, close = close_file)
}

# The header line's text; the connection is left at the first data row.
read_header <- function(connection) {
  bytes <- readBin(connection, "raw", 65536L)
  end <- first_line_break(bytes, length(bytes))
  seek(connection, end)
  rawToChar(bytes[seq_len(end)])
}

# The positions of the three columns in the header line.
file_columns <- function(header, source) {
  header <- sub("^\ufeff", "", sub("\r?\n$", "", header))
  if (!nzchar(header)) stop(sprintf("the file %s has no header line", basename(source$file)),
                            call. = FALSE)
  names <- strsplit(header, source$sep, fixed = TRUE)[[1L]]
  names <- gsub('^"|"$', "", trimws(names))
  positions <- match(c(source$id, source$date, source$rating), names)
  missing <- which(is.na(positions))
  if (length(missing)) {
    role <- c("id", "date", "rating")[missing[1L]]
    stop(sprintf("column '%s' (the %s column) is not in the file", source[[role]], role),
         call. = FALSE)
  }
  positions
}

first_line_break <- function(bytes, none) {
  found <- which(bytes[seq_len(min(length(bytes), 65536L))] == as.raw(10L))
  if (length(found)) return(found[1L])
  found <- which(bytes == as.raw(10L))
  if (length(found)) found[1L] else none
}

last_line_break <- function(bytes) {
  newline <- as.raw(10L)
  from <- length(bytes)
  window <- 65536L
  while (from > 0L) {
    to <- max(1L, from - window + 1L)
    found <- which(bytes[to:from] == newline)
    if (length(found)) return(to - 1L + found[length(found)])
    from <- to - 1L
    window <- window * 4L
  }
  0L
}

parse_rows <- function(bytes, columns, source) {
  # only a short block can be blank (the end of the file)
  if (length(bytes) < 4096L && !any(bytes > as.raw(32L))) return(NULL)
  text <- rawToChar(bytes)
  # A warning from fread() means rows it did not read: an error here, or the
  # estimate would leave them out.
  rows <- withCallingHandlers(
    as_user_error(data.table::fread(
      text = text, sep = source$sep, header = FALSE, colClasses = "character",
      select = columns, col.names = c("id", "date", "rating"), blank.lines.skip = TRUE,
      showProgress = FALSE)),
    warning = function(w) {
      stop(sprintf("the file %s could not be read: %s", basename(source$file),
                   conditionMessage(w)), call. = FALSE)
    })
  as.list(rows)
}

# The first pass: the date range and the distinct ratings.
file_overview <- function(source) {
  reader <- open_rows(source)
  on.exit(reader$close())
  first <- NULL
  last <- NULL
  ratings <- character(0)
  row <- 1
  repeat {
    rows <- reader$next_rows()
    if (is.null(rows)) break
    days <- tryCatch(day_numbers(rows$date, source$date), error = function(e) {
      stop(at_source_row(conditionMessage(e), row), call. = FALSE)
    })
    first <- min(first, days)
    last <- max(last, days)
    ratings <- union(ratings, unique(rows$rating))
    row <- row + length(rows$id)
  }
  if (is.null(first)) stop("the source holds no rating actions", call. = FALSE)
  overview_of(c(first, last), ratings, source)
}

overview_of <- function(days, ratings, source) {
  check_no_missing(ratings, source$rating)
  list(range = as.Date(days - day_number_origin, origin = "1970-01-01"),
       ratings = if (is.numeric(ratings)) ratings else sort(ratings, method = "radix"))
}
