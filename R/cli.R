# The command line tool inst/bin/velmora runs run_command_line() and exits
# with the status it returns: 0 on success, 1 when the estimate fails, 2 when
# the command line itself is wrong.

command_line_usage <- "Usage: velmora estimate FILE.csv [options]
       velmora --help

Estimates a rating transition matrix from a CSV file of rating actions, one
row per obligor, date (ISO-8601, e.g. 2024-03-31) and rating, and prints it
in percent.

Options:
  --id COL                  column of obligor identifiers (default: id)
  --date COL                column of action dates (default: date)
  --rating COL              column of ratings (default: rating)
  --labels AAA,AA,...       the rating scale, best first and default last
                            (default: the sorted ratings found in the file)
  --method duration|cohort  estimation method (default: duration)
  --start DATE              first day of the window (default: earliest date)
  --end DATE                last day of the window (default: latest date)
  --snapshots-per-year N    cohort snapshots per year: 1, 2, 3, 4, 6 or 12
                            (default: 1)
  --horizon N               horizon in years (default: 1)
  --out FILE.csv            also write the matrix (probabilities) to a CSV file
  --plot FILE.png           also draw the matrix as a heat map into a PNG file
  -h, --help                show this help
"

command_line_options <- c("id", "date", "rating", "labels", "method", "start", "end",
                          "snapshots-per-year", "horizon", "out", "plot")

run_command_line <- function(args) {
  parsed <- tryCatch(parse_command_line(args), error = function(e) e)
  if (inherits(parsed, "error")) {
    message("velmora: ", conditionMessage(parsed))
    message("Run 'velmora --help' for the usage.")
    return(2L)
  }
  if (isTRUE(parsed$help)) {
    cat(command_line_usage)
    return(0L)
  }
  outcome <- tryCatch(run_estimate_command(parsed), error = function(e) e)
  if (inherits(outcome, "error")) {
    message("velmora: error: ", conditionMessage(outcome))
    return(1L)
  }
  0L
}

parse_command_line <- function(args) {
  if (!length(args) || any(args %in% c("-h", "--help"))) return(list(help = TRUE))
  if (args[1L] != "estimate") {
    stop(sprintf("unknown command '%s'; the command is 'estimate'", args[1L]), call. = FALSE)
  }
  args <- args[-1L]
  options <- list()
  files <- character(0)
  while (length(args)) {
    arg <- args[1L]
    args <- args[-1L]
    if (!startsWith(arg, "--")) {
      files <- c(files, arg)
      next
    }
    name <- sub("^--([^=]*).*$", "\\1", arg)
    if (!name %in% command_line_options) stop(sprintf("unknown option '%s'", arg), call. = FALSE)
    if (grepl("=", arg, fixed = TRUE)) {
      value <- sub("^[^=]*=", "", arg)
    } else {
      if (!length(args)) stop(sprintf("option '--%s' needs a value", name), call. = FALSE)
      value <- args[1L]
      args <- args[-1L]
    }
    options[[name]] <- value
  }
  if (length(files) != 1L) stop("give exactly one CSV file of rating actions", call. = FALSE)
  list(file = files, options = options)
}

option_number <- function(options, name, default) {
  value <- options[[name]]
  if (is.null(value)) return(default)
  number <- suppressWarnings(as.numeric(value))
  if (is.na(number)) stop(sprintf("--%s must be a number, not '%s'", name, value), call. = FALSE)
  number
}

run_estimate_command <- function(parsed) {
  options <- parsed$options
  or <- function(name, default) if (is.null(options[[name]])) default else options[[name]]
  per_year <- option_number(options, "snapshots-per-year", 1)
  horizon <- option_number(options, "horizon", 1)
  labels <- if (!is.null(options$labels)) trimws(strsplit(options$labels, ",", fixed = TRUE)[[1L]])
  if (!file.exists(parsed$file)) {
    stop(sprintf("cannot read '%s': no such file", parsed$file), call. = FALSE)
  }
  actions <- utils::read.csv(parsed$file, stringsAsFactors = FALSE, check.names = FALSE,
                             strip.white = TRUE)
  histories <- rating_histories(actions, id = or("id", "id"), date = or("date", "date"),
                                rating = or("rating", "rating"), labels = labels)
  estimate <- estimate_transitions(histories, method = or("method", "duration"),
                                   start = options$start, end = options$end,
                                   snapshots_per_year = per_year, horizon = horizon)
  print(estimate)
  if (!is.null(options$out)) write_matrix_csv(estimate, options$out)
  if (!is.null(options$plot)) draw_heat_map(estimate, options$plot)
  invisible(estimate)
}

write_matrix_csv <- function(estimate, file) {
  p <- estimate$probabilities
  table <- data.frame(from = rownames(p), p, check.names = FALSE, row.names = NULL)
  utils::write.csv(table, file, row.names = FALSE)
}

draw_heat_map <- function(estimate, file) {
  grDevices::png(file, width = 900, height = 800, res = 110)
  on.exit(grDevices::dev.off())
  graphics::par(mar = c(5, 5, 4, 2))
  plot(estimate)
}
