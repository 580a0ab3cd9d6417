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
