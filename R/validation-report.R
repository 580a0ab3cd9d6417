#' A validation report in one page
#'
#' Writes the annual validation of a rating system as one self-contained
#' HTML page (its figures embedded, nothing fetched when it is opened): the
#' data and the one-year cohorts, the one-year cohort migration matrix with
#' its intervals (and weighted by exposure, with `exposure`), the matrix
#' weighted bandwidth and the stability test, the default rates and the
#' Jeffreys and binomial tests per grade against the master scale, the
#' Herfindahl index, the AUC, the default curves, the tests of homogeneity
#' over the years and of the Markov property, and the treatments and
#' warnings that applied.
#'
#' The page is made with R Markdown and pandoc (the rmarkdown package; see
#' [rmarkdown::pandoc_available()]). It is written to a temporary file in the
#' folder of `file` and renamed into place, so `file` is either as it was or
#' the complete report; an existing `file` is replaced only with
#' `overwrite = TRUE`.
#'
#' A `file` whose name ends in `.pdf` gets the same page printed to PDF by a
#' headless Chromium (or Chrome) browser, the route that needs no LaTeX:
#' pandoc alone writes no PDF. Without such a browser on the `PATH` a PDF is
#' refused before anything is computed.
#'
#' @param histories rating histories made by [rating_histories()].
#' @param pd the master scale: the PD of every grade, named by grade.
#' @param start,end the window, cut into one-year cohorts
#'   ([yearly_cohorts()]); by default the histories' first and last dates.
#' @param file the HTML file to write, or a PDF file (a name ending in
#'   `.pdf`).
#' @param overwrite whether an existing `file` may be replaced.
#' @param exposure `NULL`, or the obligors' exposures, as for
#'   [yearly_cohorts()], for the exposure-weighted migrations and default
#'   rates.
#' @param initial_auc,initial_hi the AUC and the Herfindahl index at the
#'   initial validation, for the tests of their change; `NULL` to leave the
#'   tests out (the AUC is then tested against no discrimination).
#' @param withdrawn_as the treatment of withdrawals in the estimates, as in
#'   [estimate_transitions()].
#' @param level the confidence level of the intervals and tests.
#' @param title the title of the page.
#' @return The path of the report, invisibly.
#' @examples
#' \donttest{
#' if (rmarkdown::pandoc_available()) {
#'   h <- rating_histories(subset(rating_actions, id %in% unique(id)[1:400]))
#'   master <- c(AAA = 0.0003, AA = 0.0005, A = 0.001, BBB = 0.003, BB = 0.01,
#'               B = 0.04, CCC = 0.2)
#'   page <- tempfile(fileext = ".html")
#'   validation_report(h, pd = master, start = "2010-01-01", end = "2015-01-01",
#'                     file = page)
#'   unlink(page)
#' }
#' }
#' @export
validation_report <- function(histories, pd, start = NULL, end = NULL, file = "report.html",
                              overwrite = FALSE, exposure = NULL, initial_auc = NULL,
                              initial_hi = NULL,
                              withdrawn_as = c("competing", "censor", "state", "default", "actuarial"),
                              level = 0.95, title = "Validation of the rating system") {
  check_histories(histories)
  if (!requireNamespace("rmarkdown", quietly = TRUE) || !rmarkdown::pandoc_available()) {
    stop("the report needs the rmarkdown package and pandoc", call. = FALSE)
  }
  withdrawn_as <- choose_withdrawn_treatment(withdrawn_as)
  level <- check_level(level)
  overwrite <- check_flag(overwrite, "overwrite")
  target <- report_target(file, overwrite)
  browser <- if (grepl("\\.pdf$", target, ignore.case = TRUE)) pdf_browser()
  report <- report_contents(histories, pd, start, end, exposure, initial_auc, initial_hi,
                            withdrawn_as, level, title)
  render_report(report, target, browser)
}

# The headless browser that prints the page to PDF.
pdf_browser <- function() {
  found <- Sys.which(c("chromium", "chromium-browser", "google-chrome", "google-chrome-stable"))
  found <- found[nzchar(found)]
  if (!length(found)) {
    stop(paste("a PDF report is printed by a headless Chromium or Chrome browser, and none is",
               "on the PATH: install one (on Debian, the package chromium) or write the HTML",
               "page"), call. = FALSE)
  }
  unname(found[1L])
}

# Prints a page to PDF; the browser's own messages go to a log that only a
# failure shows.
print_to_pdf <- function(browser, page, pdf) {
  log <- tempfile(fileext = ".log")
  on.exit(unlink(log))
  profile <- tempfile("velmora-browser-")
  on.exit(unlink(profile, recursive = TRUE), add = TRUE)
  status <- system2(browser, c("--headless", "--disable-gpu", "--no-sandbox",
                               paste0("--user-data-dir=", shQuote(profile)),
                               "--no-pdf-header-footer", paste0("--print-to-pdf=", shQuote(pdf)),
                               shQuote(paste0("file://", page))),
                    stdout = log, stderr = log, timeout = 120)
  opening <- if (file.exists(pdf)) readBin(pdf, "raw", 5L) else raw(0)
  if (!identical(status, 0L) || !identical(opening, charToRaw("%PDF-"))) {
    said <- if (file.exists(log)) utils::tail(readLines(log, warn = FALSE), 3L) else character(0)
    stop(sprintf("the browser could not print the report to PDF%s",
                 if (length(said)) paste0(": ", paste(said, collapse = " ")) else ""),
         call. = FALSE)
  }
}

report_target <- function(file, overwrite) {
  if (!is.character(file) || length(file) != 1L || is.na(file) || !nzchar(file)) {
    stop("`file` must name one HTML or PDF file", call. = FALSE)
  }
  if (dir.exists(file)) stop(sprintf("`file` '%s' is a folder", file), call. = FALSE)
  if (file.exists(file) && !overwrite) {
    stop(sprintf("'%s' exists: give `overwrite = TRUE` to replace it", file), call. = FALSE)
  }
  folder <- dirname(file)
  if (!dir.exists(folder)) {
    stop(sprintf("cannot write '%s': no such folder '%s'", file, folder), call. = FALSE)
  }
  if (file.access(folder, 2L) != 0L) {
    stop(sprintf("cannot write '%s': permission denied in folder '%s'", file, folder),
         call. = FALSE)
  }
  file.path(normalizePath(folder), basename(file))
}

# Everything the page shows, computed before anything is rendered: a
# failure here leaves no trace on disk. Warnings are kept for the page's
# last section rather than lost in the console.
report_contents <- function(histories, pd, start, end, exposure, initial_auc, initial_hi,
                            withdrawn_as, level, title) {
  warnings <- character(0)
  collect <- function(expr) withCallingHandlers(expr, warning = function(w) {
    warnings <<- c(warnings, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  collect({
    window <- observation_window(histories, start, end)
    cohorts <- yearly_cohorts(histories, window$start, window$end, exposure)
    years <- cohorts$periods
    last <- years$end[nrow(years)]
    fit <- estimate_transitions(histories, "cohort", start = years$start[1L], end = last,
                                withdrawn_as = withdrawn_as)
    intervals <- stats::confint(fit, level = level)
    jeffreys <- jeffreys_test(cohorts, pd = pd)
    binomial <- binomial_test(cohorts, pd = pd)
    stability <- migration_stability_test(cohorts, level = level)
    concentration <- herfindahl_index(cohorts)
    weighted_concentration <- if (!is.null(exposure)) herfindahl_index(cohorts, weight = "exposure")
    auc <- rating_auc(cohorts, initial = initial_auc, level = level)
    curves <- pd_term_structure(fit, horizons = 1:10)
    # Monte Carlo p-values with a fixed seed: the same book gives the same report.
    # Competing-risk counts spread each period's withdrawals by its own
    # moves, which the test would take for a difference between periods: the
    # periods are tested on censored counts.
    tested_as <- if (withdrawn_as == "competing") "censor" else withdrawn_as
    homogeneity <- if (nrow(years) >= 2L) {
      homogeneity_test(estimate_by_period(histories, by = as.Date(c(years$start, last)),
                                          method = "cohort", withdrawn_as = tested_as),
                       seed = 1)
    } else "One year only: no test of homogeneity over the years."
    markov <- markov_test(histories, method = "cohort", start = years$start[1L], end = last,
                          withdrawn_as = withdrawn_as, seed = 1)
  })
  summary <- summary(cohorts)
  calibration <- data.frame(
    grade = as.data.frame(jeffreys)$grade, obligors = as.data.frame(jeffreys)$obligors,
    defaults = as.data.frame(jeffreys)$defaults,
    `default rate (%)` = percent_text(as.data.frame(jeffreys)$default_rate),
    `PD (%)` = percent_text(as.data.frame(jeffreys)$pd),
    `Jeffreys p` = signif(as.data.frame(jeffreys)$p.value, 4),
    `binomial p` = signif(as.data.frame(binomial)$p.value, 4), check.names = FALSE)
  if (!is.null(exposure)) {
    rated <- match(as.character(calibration$grade), as.character(summary$grade))
    calibration$`exposure-weighted rate (%)` <- percent_text(summary$exposure_default_rate[rated])
  }
  rates <- cohort_table(cohorts)
  per_year <- rates$defaults / ifelse(rates$obligors > 0, rates$obligors, NA_real_)
  per_year <- per_year[, colSums(rates$obligors) > 0, drop = FALSE]
  rownames(per_year) <- format(years$start, "%Y")
  year_table <- data.frame(year = years$period, obligors = rowSums(rates$obligors),
                           defaults = rowSums(rates$defaults),
                           withdrawn = rowSums(cohorts$counts[, , "withdrawn", drop = FALSE]),
                           check.names = FALSE)
  bandwidth <- as.data.frame(matrix_weighted_bandwidth(cohorts))
  bandwidth$weight <- "obligors"
  if (!is.null(exposure)) {
    weighted <- as.data.frame(matrix_weighted_bandwidth(cohorts, weight = "exposure"))
    weighted$weight <- "exposure"
    bandwidth <- rbind(bandwidth, weighted)
  }
  cells <- as.data.frame(stability)
  cells <- cells[!is.na(cells$statistic), c("from", "to", "neighbour", "obligors", "rate",
                                            "neighbour_rate", "statistic", "p.value",
                                            "confirmed", "breaks", "significant_break")]
  concentration_rows <- function(index, weight) {
    test <- if (!is.null(initial_hi)) herfindahl_test(index, initial = initial_hi)
    data.frame(weight = weight, HI = index$index, CV = index$cv,
               `initial HI` = if (is.null(initial_hi)) NA_real_ else initial_hi,
               `p-value of a rise` = if (is.null(test)) NA_real_ else test$p.value,
               check.names = FALSE)
  }
  concentration_table <- concentration_rows(concentration, "obligors")
  if (!is.null(weighted_concentration)) {
    concentration_table <- rbind(concentration_table,
                                 concentration_rows(weighted_concentration, "exposure"))
  }
  list(
    title = title, date = format(Sys.Date()), level = level,
    data = data.frame(c("Obligors", "Records", "Dates in the data", "Rating scale", "Withdrawn labels",
                        "Window", "One-year cohorts"),
                      c(length(histories$ids), length(histories$dates),
                        paste(histories$range, collapse = " to "),
                        paste(histories$labels, collapse = ", "),
                        if (length(histories$withdrawn)) paste(histories$withdrawn, collapse = ", ") else "none",
                        paste(years$start[1L], "to", last), nrow(years))),
    years = year_table, estimate = fit, matrix = interval_text(intervals, fit),
    exposure_matrix = if (!is.null(exposure)) exposure_migration_text(cohorts),
    bandwidth = bandwidth, stability = cells, calibration = calibration, rates = per_year,
    concentration = concentration_table, auc = auc, curves = curves,
    homogeneity = homogeneity, markov = markov,
    treatments = data.frame(
      c("Migration matrix", "Withdrawals", "Default state", "Cohorts", "Calibration",
        "Discrimination"),
      c("cohort method, one snapshot a year",
        sprintf("withdrawn_as = \"%s\" in the estimates; in the cohorts a withdrawn obligor is neither a migration nor a default", withdrawn_as),
        sprintf("%s, left out of the bandwidth and the stability test", cohorts$default),
        "obligors rated on each year's first day; a default within the year counts whatever follows it",
        "obligor-years of the window pooled per grade; portfolio PD the obligor-weighted mean",
        sprintf("AUC with DeLong variance%s", if (is.null(initial_auc)) ", tested against 0.5" else
          sprintf(", tested against the initial %s", format(initial_auc))))),
    warnings = unique(warnings))
}

percent_text <- function(x, digits = 2) {
  ifelse(is.na(x), "", formatC(100 * x, format = "f", digits = digits))
}

# Each cell as "estimate [lower, upper]" in percent.
interval_text <- function(intervals, fit) {
  p <- interval_bounds(intervals)
  text <- sprintf("%s [%s, %s]", percent_text(p$estimate), percent_text(p$lower),
                  percent_text(p$upper))
  text <- matrix(text, nrow(p$estimate), dimnames = dimnames(fit$probabilities))
  text
}

exposure_migration_text <- function(cohorts) {
  values <- apply(cohorts$exposure, c(2L, 3L), sum)
  shares <- values / ifelse(rowSums(values) > 0, rowSums(values), NA_real_)
  matrix(percent_text(shares), nrow(shares), dimnames = dimnames(shares))
}

render_report <- function(report, target, browser = NULL) {
  workspace <- tempfile("velmora-report-")
  dir.create(workspace)
  on.exit(unlink(workspace, recursive = TRUE), add = TRUE)
  template <- system.file("report", "validation-report.Rmd", package = "Velmora", mustWork = TRUE)
  input <- file.path(workspace, "validation-report.Rmd")
  file.copy(template, input)
  as_pdf <- !is.null(browser)
  partial <- tempfile(paste0(".", basename(target), "-"), tmpdir = dirname(target),
                      fileext = if (as_pdf) ".pdf" else ".html")
  on.exit(unlink(partial), add = TRUE)
  page <- if (as_pdf) file.path(workspace, "report.html") else partial
  environment <- new.env(parent = globalenv())
  environment$report <- report
  rendered <- rmarkdown::render(input, output_file = basename(page),
                                output_dir = dirname(page), intermediates_dir = workspace,
                                knit_root_dir = workspace, envir = environment, quiet = TRUE)
  if (!file.exists(rendered) || file.size(rendered) == 0) {
    stop(sprintf("the report could not be written to '%s'", target), call. = FALSE)
  }
  if (as_pdf) print_to_pdf(browser, rendered, partial)
  if (!file.rename(partial, target)) {
    stop(sprintf("cannot write '%s'", target), call. = FALSE)
  }
  invisible(target)
}
