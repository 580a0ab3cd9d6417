skip_if_not(requireNamespace("rmarkdown", quietly = TRUE) && rmarkdown::pandoc_available(),
            "pandoc is not available")

# A fresh folder that is removed when the calling test ends.
report_folder <- function(env = parent.frame()) {
  folder <- tempfile("report-")
  dir.create(folder)
  do.call(on.exit, list(substitute(unlink(f, recursive = TRUE), list(f = folder)), add = TRUE),
          envir = env)
  folder
}

report_master <- c(AAA = 0.0003, AA = 0.0005, A = 0.001, BBB = 0.003, BB = 0.01, B = 0.04,
                   CCC = 0.2)

test_that("the report is one self-contained page with every section", {
  folder <- report_folder()
  h <- validation_sample(300)
  exposure <- stats::setNames(seq_along(h$ids), h$ids)
  page <- file.path(folder, "report.html")
  expect_identical(validation_report(h, pd = report_master, start = "2008-01-01",
                                     end = "2012-01-01", file = page, exposure = exposure,
                                     initial_auc = 0.9, initial_hi = 0.2),
                   normalizePath(page))
  html <- paste(readLines(page, warn = FALSE), collapse = "\n")
  for (section in c("Data", "One-year migration matrix", "Matrix weighted bandwidth and stability",
                    "Default rates and calibration", "Concentration", "Discriminatory power",
                    "Default curves", "Tests of homogeneity and of the Markov property",
                    "Treatments and warnings", "Migrations weighted by exposure")) {
    expect_match(html, section, fixed = TRUE, info = section)
  }
  # Three figures, embedded; nothing to fetch when the page is opened.
  expect_equal(lengths(regmatches(html, gregexpr("<img src=\"data:image/png;base64,", html))), 3L)
  expect_false(grepl("(src|href)=\"(https?:)?//", html))
  expect_identical(list.files(folder, all.files = TRUE, no.. = TRUE), "report.html")

  if (nzchar(Sys.which("chromium"))) {
    shot <- file.path(folder, "shot.png")
    status <- system2("chromium", c("--headless", "--disable-gpu", "--no-sandbox",
                                    "--window-size=1200,2000", paste0("--screenshot=", shot),
                                    paste0("file://", normalizePath(page))),
                      stdout = FALSE, stderr = FALSE)
    expect_equal(status, 0L)
    expect_gt(file.size(shot), 20000)
    dom <- system2("chromium", c("--headless", "--disable-gpu", "--no-sandbox", "--dump-dom",
                                 paste0("file://", normalizePath(page))),
                   stdout = TRUE, stderr = FALSE)
    expect_true(any(grepl("Treatments and warnings", dom, fixed = TRUE)))
  }
})

test_that("an existing report is kept unless overwrite is given, and a failure writes nothing", {
  folder <- report_folder()
  page <- file.path(folder, "report.html")
  writeLines("old", page)
  h <- validation_sample(200)
  expect_error(validation_report(h, pd = report_master, start = "2008-01-01", end = "2010-01-01",
                                 file = page),
               sprintf("'%s' exists: give `overwrite = TRUE` to replace it", page), fixed = TRUE)
  expect_error(validation_report(h, pd = report_master[-1], start = "2008-01-01",
                                 end = "2010-01-01", file = page, overwrite = TRUE),
               "the master scale `pd` has no PD for grade 'AAA'", fixed = TRUE)
  expect_identical(readLines(page), "old")
  expect_identical(list.files(folder, all.files = TRUE, no.. = TRUE), "report.html")
  validation_report(h, pd = report_master, start = "2008-01-01", end = "2010-01-01",
                    file = page, overwrite = TRUE)
  expect_gt(file.size(page), 10000)
  expect_error(validation_report(h, pd = report_master, file = file.path(folder, "no", "r.html")),
               "no such folder", fixed = TRUE)
})

test_that("velmora report writes the page from a file of actions and a master scale", {
  folder <- report_folder()
  ids <- unique(rating_actions$id)[1:300]
  actions <- rating_actions[rating_actions$id %in% ids, ]
  actions$balance <- seq_len(nrow(actions))
  utils::write.csv(actions, file.path(folder, "actions.csv"), row.names = FALSE)
  writeLines(c("grade,pd", sprintf("%s,%s", names(report_master), report_master)),
             file.path(folder, "master.csv"))
  script <- system.file("bin", "velmora", package = "Velmora")
  run <- function(...) {
    library_path <- paste0("R_LIBS=", shQuote(paste(.libPaths(), collapse = .Platform$path.sep)))
    output <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"), c(shQuote(script), ...),
                                       stdout = TRUE, stderr = TRUE, env = library_path))
    list(status = if (is.null(attr(output, "status"))) 0L else attr(output, "status"),
         output = output)
  }
  here <- function(name) shQuote(file.path(folder, name))
  written <- run("report", here("actions.csv"), "--scale", "letters", "--pd", here("master.csv"),
                 "--out", here("report.html"), "--start", "2008-01-01", "--end", "2012-01-01",
                 "--exposure", "balance")
  expect_equal(written$status, 0L)
  html <- paste(readLines(file.path(folder, "report.html"), warn = FALSE), collapse = "\n")
  expect_match(html, "Migrations weighted by exposure", fixed = TRUE)
  again <- run("report", here("actions.csv"), "--scale", "letters", "--pd", here("master.csv"),
               "--out", here("report.html"))
  expect_equal(again$status, 1L)
  expect_match(again$output, "exists: give --overwrite to replace it", fixed = TRUE, all = FALSE)

  cases <- list(
    list(args = c("report", "a.csv"), status = 2L, message = "give the master scale with --pd MASTER.csv"),
    list(args = c("report", "a.csv", "--pd", "m.csv", "--plot", "x.png"), status = 2L,
         message = "unknown option '--plot'"),
    list(args = c("report", file.path(folder, "actions.csv"), "--pd", file.path(folder, "none.csv")),
         status = 1L, message = "cannot read the master scale"),
    list(args = c("report", file.path(folder, "actions.csv"), "--pd", file.path(folder, "master.csv"),
                  "--out", file.path(folder, "actions.csv")),
         status = 1L, message = "is an input file; name another file"))
  for (case in cases) {
    said <- character(0)
    status <- withCallingHandlers(Velmora:::run_command_line(case$args), message = function(m) {
      said <<- c(said, conditionMessage(m))
      invokeRestart("muffleMessage")
    })
    expect_match(said, case$message, fixed = TRUE, all = FALSE)
    expect_equal(status, case$status, info = case$message)
  }
  expect_output(status <- Velmora:::run_command_line(c("report", "--help")),
                "Usage: velmora report FILE --pd MASTER.csv", fixed = TRUE)
})

test_that("a .pdf report is the page printed by a headless browser, or refused without one", {
  folder <- report_folder()
  h <- validation_sample(300)
  pdf <- file.path(folder, "report.pdf")
  withr_path <- Sys.getenv("PATH")
  Sys.setenv(PATH = folder)  # no browser here
  expect_error(validation_report(h, pd = report_master, start = "2008-01-01",
                                 end = "2012-01-01", file = pdf),
               "a PDF report is printed by a headless Chromium or Chrome browser")
  Sys.setenv(PATH = withr_path)
  expect_identical(list.files(folder, all.files = TRUE, no.. = TRUE), character(0))
  skip_if(!nzchar(Sys.which("chromium")), "chromium is not installed")
  validation_report(h, pd = report_master, start = "2008-01-01", end = "2012-01-01",
                    file = pdf)
  expect_identical(readBin(pdf, "raw", 5L), charToRaw("%PDF-"))
  expect_gt(file.size(pdf), 20000)
  # nothing of the rendering is left beside it
  expect_identical(list.files(folder, all.files = TRUE, no.. = TRUE), "report.pdf")
})
