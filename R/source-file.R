# A delimited file of rating actions, read in blocks of raw bytes that end
# with a line break and parsed by fread(), every field as text.

#' A delimited file of rating actions, read in blocks
#'
#' Describes a delimited text file (comma-separated by default) with a
#' header row, for [estimate_transitions_streamed()], which reads it in
#' blocks of `block_bytes` bytes with [data.table::fread()], always reading
#' the identifiers, dates and ratings as text. Only the three named columns
#' are kept. Rows of one obligor on the same day are taken in the order of
#' the file, and the last one counts, as in memory ([rating_histories()]).
#' Fields must not hold line breaks, even quoted. Lines end with a
#' line feed, with a carriage return and a line feed, or with a carriage
#' return alone, one way throughout the file when the first line ends with a
#' carriage return alone (as [read_rating_actions()] reads such files). A
#' file packed by gzip, bzip2 or xz is unpacked as it is read, whatever its
#' name; a gzip file cut short is refused by the size its end records (which
#' also refuses one made of several gzip parts), while R's unpacking of a
#' bzip2 file cut short ends without a word, as it does in memory.
#'
#' A book published as several files (one per quarter of origination, say)
#' is one source of several parts: give the paths, or a folder whose files
#' (those whose names match `pattern`) are the parts, in the order of their
#' names. Each part is read on its own, in blocks, and may be counted by a
#' future of its own (see [estimate_transitions_streamed()]). Every obligor
#' must have all its rows in one part: the first and last id of each part
#' show which parts could share an obligor, those parts' ids are read once
#' more, and an obligor found in two parts stops the estimate, naming it and
#' both parts. Parts whose ids do not overlap, as when each file holds its own
#' range of ids, are not read again.
#'
#' @param file the path of the file; or the paths of the files, or of a
#'   folder, that hold the parts of one book.
#' @param id,date,rating the names of the columns, as in [rating_histories()].
#' @param sep the field separator, or `"auto"` to recognise it from the
#'   file's opening lines as [read_rating_actions()] does (commas,
#'   semicolons, tabs and others).
#' @param block_bytes how many bytes are read at a time.
#' @param date_format the format of the dates, as in [rating_histories()]; by
#'   default the forms that cannot be misread are recognised.
#' @param pattern for a folder, a regular expression that the names of its
#'   files to read match; by default every file in it.
#' @return An object of class `"rating_source"`; of several parts, also of
#'   class `"rating_source_parts"`.
#' @seealso [estimate_transitions_streamed()], [rating_source_db()]
#' @examples
#' file <- tempfile(fileext = ".csv")
#' writeLines(c("id,date,rating", "A,2020-01-01,BB", "A,2021-06-30,B",
#'              "B,2020-01-01,BBB"), file)
#' source <- rating_source_file(file)
#' source
#' estimate_transitions_streamed(source, labels = c("BBB", "BB", "B", "D"))
#'
#' # a book in two files, each obligor in one of them
#' other <- tempfile(fileext = ".csv")
#' writeLines(c("id,date,rating", "C,2020-03-01,B", "C,2021-01-31,D"), other)
#' both <- rating_source_file(c(file, other))
#' both
#' estimate_transitions_streamed(both, labels = c("BBB", "BB", "B", "D"))
#' unlink(c(file, other))
#' @export
rating_source_file <- function(file, id = "id", date = "date", rating = "rating", sep = "auto",
                               block_bytes = 2^24, date_format = NULL, pattern = NULL) {
  if (!is.character(file) || !length(file) || anyNA(file)) {
    stop("`file` must be the path of an existing file, or the paths of several, or a folder",
         call. = FALSE)
  }
  folder <- length(file) == 1L && dir.exists(file)
  if (!is.null(pattern) && !folder) {
    stop("`pattern` selects the files of a folder: give `file` as a folder, or no `pattern`",
         call. = FALSE)
  }
  if (folder) file <- folder_files(file, pattern)
  missing <- !file.exists(file) | dir.exists(file)
  if (any(missing)) {
    stop(sprintf("`file` must be the path of an existing file: %s is not",
                 file[missing][1L]), call. = FALSE)
  }
  for (role in c("id", "date", "rating")) check_column_name(get(role), role)
  if (!is.character(sep) || length(sep) != 1L || is.na(sep) ||
      nchar(sep) != 1L && sep != "auto") {
    stop("`sep` must be one character, or \"auto\"", call. = FALSE)
  }
  if (!is.numeric(block_bytes) || length(block_bytes) != 1L || !is.finite(block_bytes) ||
      block_bytes < 1024) {
    stop("`block_bytes` must be a number of bytes, at least 1024", call. = FALSE)
  }
  one_file <- function(path) {
    structure(list(file = normalizePath(path), id = id, date = date, rating = rating, sep = sep,
                   block_bytes = as.integer(min(block_bytes, 2^30)),
                   date_format = check_date_format(date_format), grouped = TRUE),
              class = c("rating_source_file", "rating_source"))
  }
  if (length(file) == 1L && !folder) return(one_file(file))
  paths <- normalizePath(file)
  if (anyDuplicated(paths)) {
    stop(sprintf("`file` names %s twice", paths[duplicated(paths)][1L]), call. = FALSE)
  }
  parts_source(lapply(paths, one_file), "rating_source_files",
               if (folder) sprintf("the folder %s", basename(dirname(paths[1L]))))
}

# A folder's files that match, in the byte order of their names.
folder_files <- function(folder, pattern) {
  if (!is.null(pattern) && (!is.character(pattern) || length(pattern) != 1L || is.na(pattern))) {
    stop("`pattern` must be one regular expression", call. = FALSE)
  }
  names <- list.files(folder, pattern = pattern, all.files = FALSE, no.. = TRUE)
  paths <- file.path(folder, names)
  paths <- paths[!dir.exists(paths)]
  if (!length(paths)) {
    stop(sprintf("the folder %s holds no files%s to read", basename(normalizePath(folder)),
                 if (is.null(pattern)) "" else sprintf(" whose names match '%s'", pattern)),
         call. = FALSE)
  }
  paths[order(basename(paths), method = "radix")]
}

# The file is read in blocks of raw bytes that end with a line break (the
# bytes after the block's last line break are read again with the next
# block, see R/file-bytes.R). Each block's text goes to fread() whole. A
# line longer than a block doubles the block.
#' @exportS3Method open_rows rating_source_file
#' @noRd
open_rows.rating_source_file <- function(source) {
  # A part read elsewhere may have gone since the source was described.
  file_bytes <- tryCatch(suppressWarnings(open_file_bytes(source$file)), error = function(e) {
    stop(sprintf("cannot open the file %s: %s", basename(source$file),
                 if (file.exists(source$file)) "it cannot be read" else "it no longer exists"),
         call. = FALSE)
  })
  closed <- FALSE
  close_file <- function() if (!closed) {
    file_bytes$close()
    closed <<- TRUE
  }
  at_end <- FALSE
  block_bytes <- source$block_bytes
  header <- NULL
  rows_read <- 0
  read_lines <- function() {
    repeat {
      bytes <- file_bytes$take(block_bytes)
      if (length(bytes) < block_bytes) {
        at_end <<- TRUE
        return(bytes)
      }
      cut <- last_line_break(bytes, header$eol)
      if (cut > 0L) break
      file_bytes$keep(bytes, 0L)
      block_bytes <<- 2 * block_bytes
    }
    file_bytes$keep(bytes, cut)
  }
  next_rows <- function() {
    while (!at_end) {
      if (is.null(header)) header <<- file_columns(read_header(file_bytes, source), source)
      rows <- parse_rows(read_lines(), header, source, rows_read)
      if (!is.null(rows)) {
        rows_read <<- rows_read + length(rows$id)
        return(rows)
      }
    }
    NULL
  }
  list(next_rows = next_rows, close = close_file)
}

# The header line's text, and the byte that ends the file's lines: a line
# feed (with or without a carriage return before it), or a carriage return
# alone when the first line ends so; the bytes after the header line are
# read again as the first data rows.
read_header <- function(file_bytes, source) {
  bytes <- file_bytes$take(65536L)
  end <- first_line_end(bytes)
  if (is.na(end)) {
    if (length(bytes) == 65536L) {
      stop(sprintf(paste("the file %s has no line break in its first 65,536 bytes: a file of",
                         "rating actions starts with a header line"), basename(source$file)),
           call. = FALSE)
    }
    end <- length(bytes)
  }
  opening <- bytes
  line <- file_bytes$keep(bytes, end)
  if (any(line == as.raw(0L))) {
    stop(sprintf(paste("the file %s is not text: it holds zero bytes, as a UTF-16 file or one",
                       "packed otherwise than by gzip, bzip2 or xz does; recode it as UTF-8",
                       "or unpack it first"),
                 basename(source$file)), call. = FALSE)
  }
  eol <- if (end && line[end] == as.raw(13L)) 13L else 10L
  list(line = rawToChar(line), eol = eol, opening = opening_lines(opening, eol))
}

# The header and the lines after it in the first bytes read, for
# recognising the separator; NULL where they cannot be made text.
opening_lines <- function(bytes, eol) {
  bytes <- bytes[seq_len(last_line_break(bytes, eol))]
  if (eol == 13L) bytes[bytes == as.raw(13L)] <- as.raw(10L)
  tryCatch(rawToChar(bytes), error = function(e) NULL)
}

# The number of fields of the header line and the positions of the three
# columns among them. Names are read as fread() reads them: quoted ones may
# hold the separator.
file_columns <- function(header, source) {
  eol <- header$eol
  opening <- header$opening
  header <- sub("^\ufeff", "", sub("(\r?\n|\r)$", "", header$line))
  if (!nzchar(trimws(header))) {
    stop(sprintf("the file %s has no header line", basename(source$file)), call. = FALSE)
  }
  sep <- if (source$sep == "auto") detect_separator(header, opening) else source$sep
  names <- header_names(header, sep)
  columns <- c(id = source$id, date = source$date, rating = source$rating)
  check_header(names, columns, basename(source$file))
  list(fields = length(names), positions = match(columns, names), sep = sep, eol = eol)
}

header_names <- function(header, sep) {
  scan(text = header, what = "", sep = sep, quote = "\"", quiet = TRUE,
       na.strings = character(0), strip.white = TRUE, comment.char = "")
}

# The separator that read_rating_actions() finds: fread() recognises it from
# the file's opening lines, and it is the candidate of fread()'s that splits
# the header into the names fread() read. A header that no candidate splits
# is one column, whatever the separator.
detect_separator <- function(header, opening) {
  found <- if (!is.null(opening)) tryCatch(suppressWarnings(names(data.table::fread(
    text = opening, sep = "auto", header = TRUE, nrows = 100L, colClasses = "character",
    showProgress = FALSE))), error = function(e) NULL)
  for (sep in c(",", "\t", "|", ";", ":", " ")) {
    if (identical(header_names(header, sep), found)) return(sep)
  }
  ","
}

# Where the first line ends: at its line feed, or at a carriage return
# that no line feed follows; NA when no line ends in `bytes`.
first_line_end <- function(bytes) {
  feed <- which(bytes == as.raw(10L))[1L]
  carriage <- which(bytes == as.raw(13L))[1L]
  if (!is.na(carriage) && (is.na(feed) || carriage < feed - 1L)) carriage else feed
}

last_line_break <- function(bytes, eol = 10L) {
  newline <- as.raw(eol)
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

# A block's rows, read as the in-memory read reads them: every field as text,
# empty fields and NA missing. What fread() warns about is rows it did not
# read, an error here (raised once fread() has cleaned up), or the estimate
# would leave them out.
parse_rows <- function(bytes, header, source, rows_before) {
  # only a short block can be blank (the end of the file)
  if (length(bytes) < 4096L && !any(bytes > as.raw(32L))) return(NULL)
  if (header$eol == 13L) bytes <- line_feeds_for_returns(bytes, source)
  check_opening_lines(bytes, header, source, rows_before)
  rows <- fread_strictly(
    NULL, basename(source$file), text = block_text(bytes, source, rows_before), sep = header$sep, header = FALSE,
    colClasses = "character", select = header$positions,
    col.names = c("id", "date", "rating"), na.strings = c("", "NA"), blank.lines.skip = TRUE,
    describe = function(message, read) block_problem(message, rows_before + nrow(read)))
  for (role in c("id", "date", "rating")) {
    if (anyNA(rows[[role]])) {
      stop(sprintf("column '%s' has a missing value in row %s", source[[role]],
                   format(rows_before + which(is.na(rows[[role]]))[1L], scientific = FALSE)),
           call. = FALSE)
    }
  }
  as.list(rows)
}

# A file whose lines end with a carriage return alone is read as fread()
# reads it whole: only when it holds no line feed, which would make fread()
# take the carriage returns for bytes of the fields. Its blocks become
# lines that end with line feeds, as the checks of a block's rows expect.
line_feeds_for_returns <- function(bytes, source) {
  if (any(bytes == as.raw(10L))) {
    stop(sprintf(paste("cannot read '%s': its first line ends with a carriage return alone (the",
                       "line ends of old Mac files) but other lines end with a line feed;",
                       "write every line end the same way"), basename(source$file)),
         call. = FALSE)
  }
  bytes[bytes == as.raw(13L)] <- as.raw(10L)
  bytes
}

# A block's text. R's strings cannot hold a zero byte, and its complaint
# would quote the whole block: the row is named instead.
block_text <- function(bytes, source, rows_before) {
  tryCatch(rawToChar(bytes), error = function(e) {
    zero <- which(bytes == as.raw(0L))[1L]
    if (is.na(zero)) stop(e)
    row <- rows_before + sum(bytes[seq_len(zero)] == as.raw(10L)) + 1
    stop(sprintf(paste("cannot read '%s': row %s holds a zero byte, which text does not (a",
                       "UTF-16 file or a damaged one does)"),
                 basename(source$file), format(row, scientific = FALSE)), call. = FALSE)
  })
}

# fread() starts a text at the first of its opening lines from which the
# number of fields holds, leaving out the lines before it without a word; a
# block whose first hundred lines have the header's number of fields leaves
# it none to skip, and a line after them that breaks the number stops it
# with a warning.
check_opening_lines <- function(bytes, header, source, rows_before) {
  fields <- header$fields
  window <- bytes[seq_len(min(length(bytes), 65536L))]
  lines <- strsplit(block_text(window, source, rows_before), "\n", fixed = TRUE, useBytes = TRUE)[[1L]]
  if (length(window) < length(bytes)) lines <- lines[-length(lines)] # cut inside a line
  lines <- utils::head(lines[grepl("[^[:space:]]", lines, useBytes = TRUE)], 100L)
  if (!length(lines)) return(invisible())
  counted <- utils::count.fields(textConnection(lines), sep = header$sep, quote = "\"",
                                 comment.char = "", blank.lines.skip = FALSE)
  off <- which(counted != fields)
  if (length(off)) {
    stop(sprintf("cannot read '%s': row %s has %d field%s where its header names %d columns",
                 basename(source$file), format(rows_before + off[1L], scientific = FALSE),
                 counted[off[1L]], if (counted[off[1L]] == 1L) "" else "s", fields),
         call. = FALSE)
  }
}

# fread()'s complaint about a block, in rows of the file: `read` rows of the
# file came before the line it names.
block_problem <- function(message, read) {
  line <- regmatches(message, regexec(
    "Expected ([0-9]+) fields but found ([0-9]+).*<<(.*)>>", message))[[1L]]
  if (!length(line)) {
    line <- regmatches(message, regexec("Discarded single-line footer: <<(.*)>>", message))[[1L]]
    if (length(line)) {
      return(sprintf("row %s ('%s') has another number of fields than the rows before it",
                     format(read + 1, scientific = FALSE), line[2L]))
    }
    return(fread_problem(message))
  }
  sprintf("row %s ('%s') has %s fields where the rows before it have %s",
          format(read + 1, scientific = FALSE), line[4L], line[3L], line[2L])
}

#' @exportS3Method source_overview rating_source_file
#' @noRd
source_overview.rating_source_file <- function(source) {
  reader <- open_rows(source)
  on.exit(reader$close())
  first <- NULL
  last <- NULL
  ratings <- character(0)
  row <- 1
  repeat {
    rows <- reader$next_rows()
    if (is.null(rows)) break
    days <- tryCatch(day_numbers(rows$date, source$date, source$date_format), error = function(e) {
      stop(at_source_row(conditionMessage(e), row), call. = FALSE)
    })
    first <- min(first, days)
    last <- max(last, days)
    ratings <- union(ratings, unique(rows$rating))
    row <- row + length(rows$id)
  }
  if (is.null(first)) return(NULL)
  overview_of(c(first, last), ratings, source)
}

#' @exportS3Method source_description rating_source_file
#' @noRd
source_description.rating_source_file <- function(source) {
  sprintf("the file %s", basename(source$file))
}
