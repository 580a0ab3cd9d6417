# The report command of the command line tool: velmora report FILE --pd
# MASTER.csv [options] writes validation_report() of the file's histories.
# It exits as the estimate command does: 0 on success, 1 when the report
# fails, 2 when the command line is wrong.

report_command_usage <- "Usage: velmora report FILE --pd MASTER.csv [options]

Writes the validation of a rating system as one self-contained HTML page:
migrations, bandwidth and stability, default rates and calibration tests
per grade, concentration, AUC, default curves and the tests of homogeneity
and of the Markov property. FILE holds the rating actions, as for 'velmora
estimate'.

Options:
  --pd MASTER.csv           the master scale: a CSV file with the columns
                            grade and pd, one row per grade (required)
  --out FILE.html           the page to write (default: report.html)
  --overwrite               replace FILE.html if it exists
  --start DATE, --end DATE  the window, cut into one-year cohorts from its
                            start (default: the earliest and latest date)
  --exposure COL            a column of FILE with each obligor's exposure as
                            of the action's date, for exposure-weighted
                            migrations and default rates
  --initial-auc X           the AUC at the initial validation, tested for a fall
  --initial-hi X            the Herfindahl index at the initial validation
  --withdrawn-as competing|censor|state|default|actuarial
                            how a withdrawal is treated in the estimates
                            (default: competing)
  --id, --date, --rating, --date-format, --labels, --scale, --default,
  --fold-modifiers, --withdrawn
                            the columns and the rating scale, as for
                            'velmora estimate'
  -h, --help                show this help
"

report_command_options <- c("id", "date", "rating", "date-format", "labels", "scale", "default",
                            "fold-modifiers", "withdrawn", "withdrawn-as", "start", "end", "pd",
                            "out", "overwrite", "exposure", "initial-auc", "initial-hi")

report_command_flags <- c("fold-modifiers", "overwrite")

run_report_command <- function(args) {
  if (any(args %in% c("-h", "--help"))) {
    cat(report_command_usage)
    return(0L)
  }
  parsed <- tryCatch(parse_report_command(args), error = function(e) e)
  if (inherits(parsed, "error")) {
    message("velmora: ", conditionMessage(parsed))
    message("Run 'velmora report --help' for the usage.")
    return(2L)
  }
  outcome <- tryCatch(with_warnings_as_messages(write_report_command(parsed)),
                      error = function(e) e)
  if (inherits(outcome, "error")) {
    message("velmora: error: ", report_command_terms(conditionMessage(outcome)))
    return(1L)
  }
  0L
}

parse_report_command <- function(args) {
  options <- list()
  files <- character(0)
  while (length(args)) {
    arg <- args[1L]
    args <- args[-1L]
    if (arg == "--") {
      files <- c(files, args)
      break
    }
    if (!startsWith(arg, "--")) {
      files <- c(files, arg)
      next
    }
    name <- sub("^--([^=]*).*$", "\\1", arg)
    if (!name %in% report_command_options) stop(sprintf("unknown option '%s'", arg), call. = FALSE)
    if (name %in% report_command_flags) {
      if (grepl("=", arg, fixed = TRUE)) stop(sprintf("option '--%s' takes no value", name), call. = FALSE)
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
  if (length(files) != 1L) stop("give exactly one file of rating actions", call. = FALSE)
  if (is.null(options$pd)) stop("give the master scale with --pd MASTER.csv", call. = FALSE)
  list(file = files, options = options)
}

write_report_command <- function(parsed) {
  options <- parsed$options
  or <- function(name, default) if (is.null(options[[name]])) default else options[[name]]
  out <- or("out", "report.html")
  if (identical(resolved_path(out), resolved_path(parsed$file)) ||
      identical(resolved_path(out), resolved_path(options$pd))) {
    stop(sprintf("--out '%s' is an input file; name another file", out), call. = FALSE)
  }
  master <- read_master_scale(options$pd)
  columns <- list(id = or("id", "id"), date = or("date", "date"), rating = or("rating", "rating"))
  actions <- read_rating_actions(parsed$file, columns$id, columns$date, columns$rating,
                                 dates_as_text = !is.null(options[["date-format"]]))
  histories <- rating_histories(actions, columns$id, columns$date, columns$rating,
                                labels = option_list(options, "labels"),
                                withdrawn = option_list(options, "withdrawn"),
                                scale = options[["scale"]], default = options[["default"]],
                                fold_modifiers = isTRUE(options[["fold-modifiers"]]),
                                date_format = options[["date-format"]])
  exposure <- NULL
  if (!is.null(options$exposure)) {
    column <- options$exposure
    if (!column %in% names(actions)) {
      stop(sprintf("column '%s' (the --exposure column) is not in the file", column), call. = FALSE)
    }
    values <- suppressWarnings(as.numeric(actions[[column]]))
    days <- day_numbers(actions[[columns$date]], columns$date, options[["date-format"]])
    exposure <- data.frame(id = actions[[columns$id]],
                           date = as.Date(days - day_number_origin, origin = "1970-01-01"),
                           exposure = values)
    if (anyNA(values)) {
      stop(sprintf("column '%s' must hold an exposure (a number) in every row", column),
           call. = FALSE)
    }
  }
  rm(actions)
  path <- validation_report(histories, pd = master, start = options$start, end = options$end,
                            file = out, overwrite = isTRUE(options$overwrite), exposure = exposure,
                            initial_auc = report_option_number(options, "initial-auc"),
                            initial_hi = report_option_number(options, "initial-hi"),
                            withdrawn_as = or("withdrawn-as", "competing"))
  message(sprintf("velmora: wrote %s", out))
  invisible(path)
}

report_option_number <- function(options, name) {
  if (is.null(options[[name]])) return(NULL)
  option_number(options, name, NULL)
}

# A master scale file: a grade and a PD per row, under the header grade,pd.
read_master_scale <- function(file) {
  if (!file.exists(file)) stop(sprintf("cannot read the master scale '%s': no such file", file),
                               call. = FALSE)
  table <- tryCatch(utils::read.csv(file, colClasses = "character", strip.white = TRUE),
                    error = function(e) {
                      stop(sprintf("cannot read the master scale '%s': %s", file,
                                   conditionMessage(e)), call. = FALSE)
                    })
  if (!all(c("grade", "pd") %in% names(table)) || !nrow(table)) {
    stop(sprintf("the master scale '%s' must have the columns grade and pd, one row per grade",
                 file), call. = FALSE)
  }
  pd <- suppressWarnings(as.numeric(table$pd))
  if (anyNA(pd) || anyDuplicated(table$grade)) {
    stop(sprintf("the master scale '%s' must give one numeric pd per grade", file), call. = FALSE)
  }
  stats::setNames(pd, table$grade)
}

# The report's arguments as the command line names them.
report_command_terms <- function(message) {
  replacements <- c("`pd`" = "--pd", "`overwrite = TRUE`" = "--overwrite",
                    "`initial`" = "--initial-auc or --initial-hi")
  for (argument in names(replacements)) {
    message <- gsub(argument, replacements[[argument]], message, fixed = TRUE)
  }
  command_line_terms(message)
}
