velmora <- function(..., env = character()) {
  script <- system.file("bin", "velmora", package = "Velmora")
  library_path <- paste0("R_LIBS=", shQuote(paste(.libPaths(), collapse = .Platform$path.sep)))
  stdout <- tempfile()
  stderr <- tempfile()
  status <- system2(file.path(R.home("bin"), "Rscript"), c(shQuote(script), ...),
                    stdout = stdout, stderr = stderr, env = c(library_path, env))
  list(status = status, out = readLines(stdout), err = readLines(stderr))
}

actions_csv <- system.file("extdata", "rating_actions.csv", package = "Velmora")
scale <- "AAA,AA,A,BBB,BB,B,CCC,D"

test_that("the command line estimates, prints and writes the matrix and the heat map", {
  skip_on_cran()
  out <- tempfile(fileext = ".csv")
  png <- tempfile(fileext = ".png")
  run <- velmora("estimate", shQuote(actions_csv), "--labels", scale, "--method", "cohort",
                 "--snapshots-per-year=4", "--start", "2005-01-01", "--end", "2020-12-31",
                 "--out", shQuote(out), if (capabilities("png")) c("--plot", shQuote(png)))
  expect_identical(run$status, 0L)
  expect_identical(run$out[1], "Cohort method, 4 snapshots per year, horizon 1 year")
  expect_match(run$out[2], "^Window 2005-01-01 to 2020-12-31; 3000 obligors, [0-9]+ records$")

  actions <- read.csv(actions_csv)
  expected <- estimate_transitions(
    rating_histories(actions, labels = strsplit(scale, ",")[[1]]), "cohort",
    start = "2005-01-01", end = "2020-12-31", snapshots_per_year = 4)
  written <- read.csv(out, check.names = FALSE)
  expect_identical(names(written), c("from", strsplit(scale, ",")[[1]]))
  expect_equal(unname(as.matrix(written[-1])), unname(expected$probabilities), tolerance = 1e-14)
  if (capabilities("png")) {
    expect_identical(readBin(png, "raw", 8), as.raw(c(0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a)))
  }
})

test_that("the command line reports errors on stderr with a non-zero status", {
  skip_on_cran()
  bad_rating <- velmora("estimate", shQuote(actions_csv), "--labels", "AAA,AA,A")
  expect_identical(bad_rating$status, 1L)
  expect_identical(bad_rating$out, character())
  expect_match(bad_rating$err[1], "velmora: error: column 'rating' has '.*', which is not one of the labels in row")

  missing_file <- velmora("estimate", "no-such-file.csv")
  expect_identical(missing_file$status, 1L)
  expect_match(missing_file$err[1], "cannot read 'no-such-file.csv'")

  help <- velmora("--help")
  expect_identical(help$status, 0L)
  expect_match(help$out[1], "^Usage: velmora estimate FILE \\[options\\]$")
})

test_that("the command line is parsed strictly", {
  parse <- Velmora:::parse_command_line
  expect_identical(parse(c("estimate", "a.csv", "--horizon=2", "--method", "cohort")),
                   list(file = "a.csv", options = list(horizon = "2", method = "cohort")))
  expect_true(parse(character())$help)
  expect_true(parse(c("estimate", "a.csv", "-h"))$help)
  cases <- list(
    list(c("fit", "a.csv"), "unknown command 'fit'"),
    list(c("estimate", "a.csv", "--colour", "red"), "unknown option '--colour'"),
    list(c("estimate", "a.csv", "--horizon"), "option '--horizon' needs a value"),
    list(c("estimate"), "give exactly one file of rating actions"),
    list(c("estimate", "a.csv", "b.csv"), "give exactly one file of rating actions")
  )
  for (case in cases) expect_error(parse(case[[1]]), case[[2]])
  expect_message(status <- Velmora:::run_command_line(c("estimate", "a.csv", "--horizon", "two")),
                 "--horizon must be a number, not 'two'")
  expect_identical(status, 1L)
  expect_message(status <- Velmora:::run_command_line("fit"), "unknown command")
  expect_identical(status, 2L)
})
