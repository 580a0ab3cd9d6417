# The command line's estimate command. The tool inst/bin/velmora runs
# run_command_line() (R/cli-main.R) and exits with the status it returns: 0
# on success, 1 when the estimate fails, 2 when the command line itself is
# wrong.

command_line_usage <- "Usage: velmora estimate FILE [options]
       velmora report FILE --pd MASTER.csv --out REPORT.html [options]
       velmora --help

'velmora report --help' gives the report's options.

Estimates a rating transition matrix from a file of rating actions, one row
per obligor, date and rating, and prints it in percent. FILE has a header
line and comma-, semicolon- or tab-separated fields (recognised), or is - for
standard input. Identifiers and ratings are read as text, as written.

Options:
  --id COL                  column of obligor identifiers (default: id)
  --date COL                column of action dates (default: date)
  --rating COL              column of ratings (default: rating)
  --date-format FORMAT      format of the dates, such as %d/%m/%Y or %m/%d/%Y
                            (default: recognised when it cannot be misread:
                            2024-03-31 with or without a time, 31-Mar-2024,
                            20240331)
  --labels AAA,AA,...       the rating scale, best first and default last
                            (default: the sorted ratings found in the file,
                            with a warning)
  --scale NAME              a built-in rating scale in place of --labels:
                            letters (AAA to C with +/- modifiers, SD, RD, D)
                            or moodys (Aaa to C with 1/2/3 modifiers); it
                            keeps the grades found in the file, in its order,
                            and ends with the default state
  --default SD,D            the default state, or several states of one
                            default event, moved to the end of the scale
                            (default: the last of --labels, or the default
                            grades of --scale: SD, RD, D for letters, C
                            for moodys)
  --fold-modifiers          with --scale, count every grade with its
                            modifiers as the grade (AA+ and AA- as AA)
  --withdrawn NR,WR         ratings that mean the rating was withdrawn (a
                            withdrawn code in the file must be declared here
                            unless --labels keeps it as a rating)
  --withdrawn-as competing|censor|state|default|actuarial
                            how a withdrawal is counted (default: competing)
  --method duration|cohort  estimation method (default: duration)
  --start DATE              first day of the window, such as 2005-01-01
                            (default: the earliest date)
  --end DATE                last day of the window (default: the latest date)
  --snapshots-per-year N    cohort snapshots per year: 1, 2, 3, 4, 6 or 12
                            (default: 1)
  --horizon N               horizon in years (default: 1)
  --out FILE.csv            also write the matrix (probabilities) to a CSV file,
                            or with - to standard output after the printed one
  --plot FILE.png           also draw the matrix as a heat map into a PNG, PDF
                            or SVG file, by the extension (.png, .pdf, .svg)
  --quiet                   no progress bar (shown on standard error for
                            files of more than 10 million rows)
  -h, --help                show this help
  --                        ends the options: what follows is the file, even
                            a name that starts with --

Neither --out nor --plot may name the input file or each other. Each is
written to a temporary file in its folder and renamed into place, so a failed
write leaves the old file as it was, and the new one takes the old one's
permissions; a device or a named pipe is written in place, a named pipe only
once the matrix is estimated and only if a reader has it open.
"

command_line_options <- c("id", "date", "rating", "date-format", "labels", "scale", "default",
                          "fold-modifiers", "withdrawn", "withdrawn-as", "method", "start", "end",
                          "snapshots-per-year", "horizon", "out", "plot", "quiet")

# Options that take no value.
command_line_flags <- c("fold-modifiers", "quiet")

# From this many rows on, the count takes long enough for a progress bar:
# about a second, in some thirty blocks.
progress_bar_rows <- 1e7

# The estimate command: its flags parsed, the estimate run, and failures
# said in the flags' terms.
run_estimate_cli <- function(args) {
  parsed <- tryCatch(parse_command_line(args), error = function(e) e)
  if (inherits(parsed, "error")) {
    message("velmora: ", command_line_terms(conditionMessage(parsed)))
    message("Run 'velmora --help' for the usage.")
    return(2L)
  }
  if (isTRUE(parsed$help)) {
    cat(command_line_usage)
    return(0L)
  }
  outcome <- tryCatch(with_warnings_as_messages(run_estimate_command(parsed)),
                      error = function(e) e)
  if (inherits(outcome, "error")) {
    message("velmora: error: ", command_line_terms(conditionMessage(outcome)))
    return(1L)
  }
  0L
}

# A warning (an inferred rating scale, a window beyond the data) is said on
# standard error at once, in the flags' terms, rather than by R after the
# matrix has been printed.
with_warnings_as_messages <- function(expr) {
  withCallingHandlers(expr, warning = function(w) {
    message("velmora: warning: ", command_line_terms(conditionMessage(w)))
    invokeRestart("muffleWarning")
  })
}

# The R functions name their arguments (`snapshots_per_year`, or with a
# value, `withdrawn = "NR"`); the user of the command line knows the flags
# (--snapshots-per-year, --withdrawn NR), and no R function behind them.
command_line_terms <- function(message) {
  quoted <- unique(regmatches(message, gregexpr("`[A-Za-z_]+( = \"[^\"`]*\")?`", message))[[1L]])
  for (argument in quoted) {
    parts <- regmatches(argument, regexec("^`([A-Za-z_]+)( = \"([^\"`]*)\")?`$", argument))[[1L]]
    flag <- gsub("_", "-", parts[2L], fixed = TRUE)
    if (flag %in% command_line_options) {
      replacement <- paste0("--", flag, if (nzchar(parts[3L])) paste0(" ", parts[4L]))
      message <- gsub(argument, replacement, message, fixed = TRUE)
    }
  }
  gsub("(--[a-z-]+) (in|of) [A-Za-z_.]+\\(\\)", "\\1", message)
}

parse_command_line <- function(args) {
  if (!length(args) || any(args %in% c("-h", "--help"))) return(list(help = TRUE))
  if (args[1L] != "estimate") {
    stop(sprintf("unknown command '%s'; the commands are 'estimate' and 'report'", args[1L]), call. = FALSE)
  }
  args <- args[-1L]
  options <- list()
  files <- character(0)
  while (length(args)) {
    arg <- args[1L]
    args <- args[-1L]
    if (arg == "--") {
      files <- c(files, args) # what follows is file names, even those that start with --
      break
    }
    if (!startsWith(arg, "--")) {
      files <- c(files, arg)
      next
    }
    name <- sub("^--([^=]*).*$", "\\1", arg)
    if (!name %in% command_line_options) stop(sprintf("unknown option '%s'", arg), call. = FALSE)
    if (name %in% command_line_flags) {
      if (grepl("=", arg, fixed = TRUE)) {
        stop(sprintf("option '--%s' takes no value", name), call. = FALSE)
      }
      value <- TRUE
    } else if (grepl("=", arg, fixed = TRUE)) {
      value <- sub("^[^=]*=", "", arg)
    } else {
      if (!length(args)) stop(sprintf("option '--%s' needs a value", name), call. = FALSE)
      value <- args[1L]
      args <- args[-1L]
    }
    options[[name]] <- value
  }
  if (length(files) != 1L) {
    stop("give exactly one file of rating actions (or - for standard input)", call. = FALSE)
  }
  list(file = files, options = options)
}

option_number <- function(options, name, default) {
  value <- options[[name]]
  if (is.null(value)) return(default)
  number <- suppressWarnings(as.numeric(value))
  if (is.na(number)) stop(sprintf("--%s must be a number, not '%s'", name, value), call. = FALSE)
  number
}

option_list <- function(options, name) {
  value <- options[[name]]
  if (is.null(value)) return(NULL)
  trimws(strsplit(value, ",", fixed = TRUE)[[1L]])
}

run_estimate_command <- function(parsed) {
  options <- parsed$options
  or <- function(name, default) if (is.null(options[[name]])) default else options[[name]]
  per_year <- option_number(options, "snapshots-per-year", 1)
  horizon <- option_number(options, "horizon", 1)
  outputs <- checked_outputs(options, parsed$file)

  columns <- list(id = or("id", "id"), date = or("date", "date"), rating = or("rating", "rating"))
  actions <- read_rating_actions(parsed$file, columns$id, columns$date, columns$rating,
                                 dates_as_text = !is.null(options[["date-format"]]))
  histories <- rating_histories(actions, columns$id, columns$date, columns$rating,
                                labels = option_list(options, "labels"),
                                withdrawn = option_list(options, "withdrawn"),
                                scale = options[["scale"]], default = option_list(options, "default"),
                                fold_modifiers = isTRUE(options[["fold-modifiers"]]),
                                date_format = options[["date-format"]])
  rm(actions)
  estimate <- with_progress_bar(
    estimate_transitions(histories, method = or("method", "duration"),
                         start = options$start, end = options$end,
                         snapshots_per_year = per_year, horizon = horizon,
                         withdrawn_as = or("withdrawn-as", "competing")),
    rows = length(histories$dates), quiet = isTRUE(options$quiet))
  print(estimate)
  if (!is.null(outputs$out)) write_file_safely(matrix_csv(estimate), outputs$out)
  if (!is.null(outputs$plot)) write_file_safely(heat_map(estimate, outputs$plot$format), outputs$plot)
  invisible(estimate)
}

# The chunked counting reports progress through progressr when it has
# enough to do; the bar is set up here, where the user is known to watch.
# progressr shows nothing in a non-interactive session unless enabled.
with_progress_bar <- function(expr, rows, quiet) {
  if (quiet || rows <= progress_bar_rows) return(expr)
  bar <- progressr::handler_txtprogressbar(file = stderr(), enable = TRUE)
  progressr::with_progress(expr, handlers = list(bar), enable = TRUE)
}

# Every output is checked before the input is read: a refusal costs nothing
# and nothing has been written yet.
checked_outputs <- function(options, input) {
  flags <- intersect(c("out", "plot"), names(options))
  outputs <- lapply(stats::setNames(flags, flags), function(flag) output_target(options[[flag]], flag))
  if (length(outputs) == 2L && identical(outputs$out$path, outputs$plot$path)) {
    stop(sprintf("--out and --plot name the same file '%s'", options$out), call. = FALSE)
  }
  input_path <- if (identical(input, "-")) NA_character_ else resolved_path(input)
  for (output in outputs) {
    if (!is.na(output$path) && identical(output$path, input_path)) {
      stop(sprintf("--%s '%s' is the input file; name another file", output$flag, output$shown),
           call. = FALSE)
    }
  }
  if (!is.null(outputs$plot)) outputs$plot$format <- plot_format(outputs$plot$shown)
  outputs
}

# The same file however it is named: ./in.csv, a path through a symbolic
# link (one whose target is not written yet too: it is written through, as
# an existing link is), or a file not yet written in an existing folder.
resolved_path <- function(path) {
  for (hop in seq_len(40L)) { # the system's own bound on a chain of links
    target <- Sys.readlink(path)
    if (is.na(target) || !nzchar(target)) break
    path <- if (startsWith(target, "/")) target else file.path(dirname(path), target)
  }
  if (file.exists(path)) return(suppressWarnings(normalizePath(path))) # a pipe has no path
  file.path(normalizePath(dirname(path), mustWork = FALSE), basename(path))
}

# A name the system cannot take draws R's warnings at every step; it is
# refused once, in the flag's terms.
check_name_length <- function(shown, flag) {
  parts <- strsplit(shown, "/", fixed = TRUE)[[1L]]
  if (nchar(shown, "bytes") >= 4096L || any(nchar(parts, "bytes") > 255L)) {
    stop(sprintf(paste("--%s '%s...' is too long a file name (the system takes at most 255",
                       "bytes a name and 4095 a path)"), flag, substr(shown, 1L, 40L)),
         call. = FALSE)
  }
}

output_target <- function(shown, flag) {
  if (!nzchar(shown)) stop(sprintf("--%s needs a file name", flag), call. = FALSE)
  check_name_length(shown, flag)
  if (identical(shown, "-")) {
    return(list(flag = flag, shown = "standard output", path = NA_character_, in_place = TRUE,
                standard_output = TRUE))
  }
  path <- resolved_path(shown)
  if (dir.exists(path)) stop(sprintf("--%s '%s' is a folder", flag, shown), call. = FALSE)
  # A named pipe is opened only once the output is ready: before, the open
  # would wait for a reader, and the input would not even be read.
  if (is_named_pipe(path)) {
    return(list(flag = flag, shown = shown, path = path, in_place = TRUE, named_pipe = TRUE))
  }
  through_descriptor <- grepl("^/(dev|proc)/", shown) && path != shown # /dev/stdout, /dev/fd/3
  connection <- if (!through_descriptor) special_file_connection(path, shown)
  in_place <- through_descriptor || !is.null(connection)
  folder <- dirname(path)
  if (!in_place && !dir.exists(folder)) {
    stop(sprintf("cannot write '%s': no such folder '%s'", shown, dirname(shown)), call. = FALSE)
  }
  if (!in_place && file.access(folder, 2L) != 0L) {
    stop(sprintf("cannot write '%s': permission denied in folder '%s'", shown, dirname(shown)),
         call. = FALSE)
  }
  list(flag = flag, shown = shown, path = path, in_place = in_place, connection = connection)
}

# A device or a pipe (/dev/stdout, /dev/full) is written in place: renaming
# a file over it would replace the device itself, or (for /dev/stdout sent
# to a file) the file the matrix was printed to, which is appended to
# instead. R warns when it opens a file that is not a regular one; opening
# for appending writes nothing. The connection to such a file stays open
# until the output is written through it: a named pipe's reader would take
# a first open and close for the end of the output.
special_file_connection <- function(path, shown) {
  if (!file.exists(path)) return(NULL)
  opened <- open_noting_warnings(path, "ab")
  if (is.null(opened$connection)) failed_write(shown, opened$warning)
  if (!is.null(opened$warning)) return(c(opened, special = TRUE))
  close(opened$connection)
  NULL
}

open_noting_warnings <- function(path, mode, raw = FALSE) {
  warning <- NULL
  connection <- withCallingHandlers(
    tryCatch(file(path, mode, raw = raw), error = function(e) NULL),
    warning = function(w) {
      if (is.null(warning)) warning <<- w
      invokeRestart("muffleWarning")
    })
  list(connection = connection, warning = warning)
}

plot_devices <- list(
  png = function(file) grDevices::png(file, width = 900, height = 800, res = 110),
  pdf = function(file) grDevices::pdf(file, width = 9, height = 8),
  svg = function(file) grDevices::svg(file, width = 9, height = 8)
)

plot_format <- function(file) {
  extension <- tolower(sub("^.*\\.", "", basename(file)))
  if (!grepl(".", basename(file), fixed = TRUE) || !extension %in% names(plot_devices)) {
    stop(sprintf("--plot '%s' must end in .png, .pdf or .svg, which gives its format", file),
         call. = FALSE)
  }
  capability <- c(png = "png", pdf = NA, svg = "cairo")[[extension]]
  if (!is.na(capability) && !capabilities(capability)) {
    stop(sprintf("--plot '%s': this R cannot draw %s files", file, toupper(extension)),
         call. = FALSE)
  }
  extension
}

matrix_csv <- function(estimate) {
  p <- estimate$probabilities
  table <- data.frame(from = rownames(p), p, check.names = FALSE, row.names = NULL)
  connection <- textConnection(NULL, "w")
  on.exit(close(connection))
  utils::write.csv(table, connection, row.names = FALSE)
  charToRaw(paste0(textConnectionValue(connection), "\n", collapse = ""))
}

# Graphics devices do not report a failed write, so the drawing is made in
# the session's temporary folder, checked for its last bytes, and copied
# from there like any other output.
heat_map <- function(estimate, format) {
  drawing <- tempfile(fileext = paste0(".", format))
  on.exit(unlink(drawing))
  plot_devices[[format]](drawing)
  device <- grDevices::dev.cur()
  tryCatch({
    graphics::par(mar = c(5, 5, 4, 2))
    plot(estimate)
  }, finally = grDevices::dev.off(device))
  bytes <- readBin(drawing, "raw", file.size(drawing))
  if (!is_complete_drawing(bytes, format)) {
    stop(sprintf("the %s drawing could not be completed", toupper(format)), call. = FALSE)
  }
  bytes
}

is_complete_drawing <- function(bytes, format) {
  n <- length(bytes)
  if (n < 16L) return(FALSE)
  if (format == "png") {
    return(identical(bytes[(n - 7L):n], as.raw(c(0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82))))
  }
  ending <- rawToChar(bytes[(n - 15L):n])
  grepl(if (format == "pdf") "%%EOF" else "</svg>", ending, fixed = TRUE)
}

is_named_pipe <- function(path) {
  file.exists(path) && .Platform$OS.type == "unix" && nzchar(Sys.which("test")) &&
    system2("test", c("-p", shQuote(path))) == 0L
}

# A named pipe without a reader is refused rather than waited for, which
# could be for ever: a first open that does not wait tells. The output is
# then written through an ordinary open, made while the first is still
# open, since a reader takes the last close of a writer for the end.
open_named_pipe <- function(output) {
  probe <- withCallingHandlers(
    tryCatch(fifo(output$path, "wb", blocking = FALSE), error = function(e) NULL),
    warning = function(w) invokeRestart("muffleWarning"))
  if (is.null(probe)) {
    stop(sprintf("cannot write '%s': the named pipe has no reader", output$shown), call. = FALSE)
  }
  on.exit(close(probe))
  # R warns that a pipe is not a regular file; a failed open leaves no connection
  c(open_noting_warnings(output$path, "ab", raw = TRUE), special = TRUE)
}

# A regular file is written next to its target and renamed into place, so
# that the target is either the old file or the complete new one.
write_file_safely <- function(bytes, output) {
  if (isTRUE(output$standard_output)) {
    cat(rawToChar(bytes))
    flush(stdout())
    return(invisible(NULL))
  }
  if (isTRUE(output$named_pipe)) {
    flush(stdout())
    return(write_through(bytes, open_named_pipe(output), output$shown))
  }
  if (output$in_place) {
    flush(stdout())
    opened <- output$connection
    if (is.null(opened)) opened <- open_noting_warnings(output$path, "ab", raw = TRUE)
    return(write_through(bytes, opened, output$shown))
  }
  remove_stale_partials(output$path)
  temporary <- tempfile(partial_prefix(output$path, Sys.getpid()), tmpdir = dirname(output$path))
  on.exit(unlink(temporary))
  write_through(bytes, open_noting_warnings(temporary, "wb", raw = TRUE), output$shown)
  # The file it replaces keeps its permissions.
  if (file.exists(output$path)) Sys.chmod(temporary, file.mode(output$path), use_umask = FALSE)
  renamed <- withCallingHandlers(file.rename(temporary, output$path),
                                 warning = function(w) failed_write(output$shown, w))
  if (!renamed) stop(sprintf("cannot write '%s'", output$shown), call. = FALSE)
  invisible(output$path)
}

# A partial file carries the id of the process writing it: one killed before
# it could rename or remove its partial file leaves it behind, and the next
# write of the same target removes the partial files of processes that are
# gone (a live one's stays).
partial_prefix <- function(path, pid) sprintf(".%s-velmora%d-", basename(path), pid)

remove_stale_partials <- function(path) {
  pattern <- paste0("^", gsub("([][{}()+*^$|\\\\?.])", "\\\\\\1", partial_prefix(path, 0L)))
  pattern <- sub("velmora0-$", "velmora([0-9]+)-", pattern)
  found <- list.files(dirname(path), pattern = pattern, all.files = TRUE)
  if (!length(found)) return(invisible())
  pids <- as.integer(sub(paste0(pattern, ".*$"), "\\1", found))
  unlink(file.path(dirname(path), found[!vapply(pids, process_alive, TRUE)]))
}

process_alive <- function(pid) {
  if (is.na(pid)) return(TRUE)
  if (dir.exists("/proc/self")) return(dir.exists(file.path("/proc", pid)))
  isTRUE(tools::pskill(pid, 0L))
}

# R reports the system's reason for a failed open, write or close in a
# warning or an error, and goes on; here the first of them ends the command,
# once the connection is closed.
write_through <- function(bytes, opened, shown) {
  if (is.null(opened$connection)) failed_write(shown, opened$warning)
  problem <- if (!isTRUE(opened$special)) opened$warning
  note <- function(condition) {
    if (is.null(problem)) problem <<- condition
    if (inherits(condition, "warning")) invokeRestart("muffleWarning")
  }
  withCallingHandlers({
    tryCatch(writeBin(bytes, opened$connection), error = note)
    close(opened$connection)
  }, warning = note)
  if (!is.null(problem)) failed_write(shown, problem)
}

failed_write <- function(shown, condition) {
  message <- if (is.null(condition)) "" else conditionMessage(condition)
  reason <- regmatches(message, regexec("reason '(.*)'", message))[[1L]]
  reason <- if (length(reason)) reason[2L] else trimws(sub("^.*:", "", message))
  stop(sprintf("cannot write '%s'%s", shown, if (nzchar(reason)) paste(":", reason) else ""),
       call. = FALSE)
}
