#' Read rating actions from a delimited file
#'
#' Reads a file of rating actions, one row per obligor, date and rating, with
#' [data.table::fread()] and returns it ready for [rating_histories()]. The
#' identifier and rating columns are always read as text: identifiers such
#' as `0123` and `123`, or two 20-digit numbers, stay distinct, and ratings
#' such as `10` or `T` stay labels, never numbers or logical values. Dates in
#' ISO form (`2024-03-31`) are read as Dates (of data.table's class `IDate`),
#' dates in other forms as text, which [rating_histories()] reads; a column
#' that holds other forms or times beyond its first rows is read as text
#' whole, so that every row's day is read by the same rule. With
#' `dates_as_text`, the dates stay text, for a `date_format` of
#' [rating_histories()] (dates such as `2024-31-03` read as ISO days would be
#' wrong).
#'
#' Comma-, semicolon-, tab- and otherwise separated files are recognised with
#' `sep = "auto"`. Empty fields and `NA` are missing values. A file whose rows
#' do not all have the header's number of fields, a header that lacks one of
#' the columns or names it twice, and a file without rows are refused.
#'
#' @param file path of the file, or `"-"` for standard input.
#' @param id,date,rating names of the columns holding the obligor identifier,
#'   the date of the action and the rating assigned.
#' @param sep the field separator, or `"auto"` to detect it.
#' @param dates_as_text whether to keep the dates as text.
#' @param ... further arguments to [data.table::fread()], for instance
#'   `select` (the columns to keep), `nrows` or `encoding` (not `colClasses`,
#'   which is set here).
#' @return A data frame with the file's columns (those of `select`, if given),
#'   the identifier and rating columns as text.
#' @seealso [rating_histories()]
#' @examples
#' file <- tempfile(fileext = ".csv")
#' writeLines(c("id;date;rating", "0123;2020-01-01;A", "123;2020-01-01;BBB",
#'              "0123;2021-06-30;BBB"), file)
#' actions <- read_rating_actions(file)
#' actions
#' rating_histories(actions, labels = c("A", "BBB", "D"))
#' @export
read_rating_actions <- function(file, id = "id", date = "date", rating = "rating",
                                sep = "auto", dates_as_text = FALSE, ...) {
  columns <- c(id = id, date = date, rating = rating)
  for (role in c("id", "date", "rating")) check_column_name(columns[[role]], role)
  if (!is.character(sep) || length(sep) != 1L || is.na(sep)) {
    stop("`sep` must be one separator, or \"auto\"", call. = FALSE)
  }
  dates_as_text <- check_flag(dates_as_text, "dates_as_text")
  path <- readable_path(file)
  if (!identical(path, file)) on.exit(unlink(path))

  options <- list(...)
  read <- function(...) {
    settings <- utils::modifyList(options, list(...))
    do.call(fread_strictly, c(list(path, file, sep = sep, na.strings = c("", "NA"),
                                   blank.lines.skip = TRUE), settings))
  }
  head <- read(nrows = min(100, options$nrows), colClasses = "character")
  check_header(names(head), columns, file)
  # fread reads ISO days as Dates several times faster than R parses text;
  # other forms (20240331 would become a number) stay text.
  iso_days <- !dates_as_text && all(is_iso_text(stats::na.omit(head[[date]])))
  text <- unname(if (iso_days) columns[c("id", "rating")] else columns)
  actions <- read(colClasses = list(character = text))
  # Past the first rows fread may have met times, or zones it converts to
  # another day: the column is read again as text, read by one rule.
  if (!is.character(actions[[date]]) && !inherits(actions[[date]], "Date") ||
      inherits(actions[[date]], "POSIXt")) {
    actions <- read(colClasses = list(character = unname(columns)))
  }
  if (!nrow(actions)) stop(sprintf("'%s' has no rows of rating actions", file), call. = FALSE)
  actions
}

readable_path <- function(file) {
  if (!is.character(file) || length(file) != 1L || is.na(file) || !nzchar(file)) {
    stop("`file` must be one file name, or \"-\" for standard input", call. = FALSE)
  }
  if (identical(file, "-")) return(copy_of_stream(file("stdin", "rb")))
  if (dir.exists(file)) stop(sprintf("cannot read '%s': it is a folder", file), call. = FALSE)
  if (!file.exists(file)) stop(sprintf("cannot read '%s': no such file", file), call. = FALSE)
  if (file.access(file, 4L) != 0L) {
    stop(sprintf("cannot read '%s': permission denied", file), call. = FALSE)
  }
  # A pipe (a named one, or the shell's <(...)) can be read once, and the
  # file is read twice: its rows are copied first, as standard input is.
  if (is_pipe(file)) return(copy_of_stream(file(file, "rb", raw = TRUE)))
  file
}

is_pipe <- function(file) {
  identical(suppressWarnings(system2("test", c("-p", shQuote(file)))), 0L)
}

# fread needs a file it can map or seek, which a pipe is not.
copy_of_stream <- function(input) {
  copy <- tempfile("rating-actions-")
  on.exit(close(input))
  output <- file(copy, "wb")
  on.exit(close(output), add = TRUE)
  repeat {
    block <- readBin(input, "raw", 1048576L)
    if (!length(block)) break
    writeBin(block, output)
  }
  copy
}

# fread reads what it can and warns about the rest (a ragged line, a footer,
# stray quotes); rows silently left out would change the estimate, so every
# warning is an error here, raised once fread has finished and cleaned up
# (an error raised inside fread would leave it unable to read again).
# `describe` turns fread's message into the user's terms, given the rows
# fread did read (none after an error). Without a `path`, `...` names the
# text to read.
fread_strictly <- function(path, file, ...,
                           describe = function(message, read) fread_problem(message)) {
  fail <- function(condition, read) {
    stop(sprintf("cannot read '%s': %s", file, describe(conditionMessage(condition), read)),
         call. = FALSE)
  }
  problem <- NULL
  table <- withCallingHandlers(
    tryCatch(if (is.null(path)) data.table::fread(data.table = FALSE, showProgress = FALSE, ...)
             else data.table::fread(path, data.table = FALSE, showProgress = FALSE, ...),
             error = function(e) fail(e, NULL)),
    warning = function(w) {
      if (is.null(problem)) problem <<- w
      invokeRestart("muffleWarning")
    })
  if (!is.null(problem)) fail(problem, table)
  table
}

fread_problem <- function(message) {
  stopped <- regmatches(message, regexec(
    "Stopped early on line ([0-9]+)\\. Expected ([0-9]+) fields but found ([0-9]+)", message))[[1L]]
  if (length(stopped)) {
    return(sprintf("line %s has %s fields where the lines before it have %s",
                   stopped[2L], stopped[4L], stopped[3L]))
  }
  footer <- regmatches(message, regexec("Discarded single-line footer: <<(.*)>>", message))[[1L]]
  if (length(footer)) {
    return(sprintf("its last line '%s' has another number of fields than the lines before it",
                   footer[2L]))
  }
  # fread takes for the header whichever of the first lines starts the
  # longest run of lines with one number of fields.
  extra <- regmatches(message, regexec(
    "Detected ([0-9]+) column names but the data has ([0-9]+) columns", message))[[1L]]
  if (length(extra)) {
    return(sprintf(paste("its first lines have %s and %s fields: every row must have one field",
                         "for each column of the header"), extra[2L], extra[3L]))
  }
  if (grepl("has size 0", message, fixed = TRUE)) return("it is empty")
  message
}

check_header <- function(found, columns, file) {
  for (role in names(columns)) {
    times <- sum(found == columns[[role]])
    if (times == 0L) {
      stop(sprintf("'%s' has no column '%s' (the %s column); its columns are %s",
                   file, columns[[role]], role, paste0("'", found, "'", collapse = ", ")),
           call. = FALSE)
    }
    if (times > 1L) {
      stop(sprintf("'%s' has %d columns named '%s' (the %s column); rename all but one",
                   file, times, columns[[role]], role), call. = FALSE)
    }
  }
}
