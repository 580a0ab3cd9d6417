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

test_that("the command line parses flags that take no value", {
  parse <- Velmora:::parse_command_line
  expect_identical(parse(c("estimate", "-", "--quiet", "--withdrawn-as=state", "--fold-modifiers",
                           "--scale", "letters")),
                   list(file = "-", options = list(quiet = TRUE, `withdrawn-as` = "state",
                                                   `fold-modifiers` = TRUE, scale = "letters")))
  expect_error(parse(c("estimate", "a.csv", "--quiet=yes")), "option '--quiet' takes no value",
               fixed = TRUE)
  expect_error(parse(c("estimate", "a.csv", "--fold-modifiers=no")),
               "option '--fold-modifiers' takes no value", fixed = TRUE)
})

# The command line in this process: fast, and what it prints is captured.
run_velmora <- function(...) {
  messages <- character()
  out <- capture.output(status <- withCallingHandlers(
    Velmora:::run_command_line(c(...)),
    message = function(m) {
      messages <<- c(messages, sub("\n$", "", conditionMessage(m)))
      invokeRestart("muffleMessage")
    }))
  list(status = status, out = out, err = messages)
}

write_actions <- function(actions, file = tempfile(fileext = ".csv"), sep = ",") {
  lines <- c(paste(names(actions), collapse = sep), do.call(paste, c(unname(actions), sep = sep)))
  writeLines(lines, file)
  file
}

written_matrix <- function(file) {
  table <- utils::read.csv(file, check.names = FALSE, colClasses = c(from = "character"))
  matrix <- as.matrix(table[-1])
  dimnames(matrix) <- list(from = table$from, to = names(table)[-1])
  matrix
}

# Two rated years for each obligor: AAA, then BBB from 2002 on.
two_records_each <- function(ids) {
  data.frame(id = rep(ids, each = 2), date = rep(c("2000-01-01", "2002-01-01"), length(ids)),
             rating = rep(c("AAA", "BBB"), length(ids)))
}

test_that("identifiers that look alike as numbers or logical values stay distinct", {
  cases <- list(
    leading_zeros = c("0123", "123", "00123"),
    twenty_digits = c("12345678901234567890", "12345678901234567891"),
    logical_looking = c("T", "TRUE")
  )
  for (case in names(cases)) {
    ids <- cases[[case]]
    run <- run_velmora("estimate", write_actions(two_records_each(ids)), "--labels", "AAA,BBB,D")
    expect_identical(run$status, 0L, label = case)
    expect_match(run$out[2], sprintf("; %d obligors, %d records$", length(ids), 2L * length(ids)),
                 label = case)
  }
})

test_that("number-like ratings in a file are labels, not codes", {
  actions <- data.frame(id = c(1, 1, 2, 2, 3), rating = c(10, 20, 20, 30, 10),
                        date = c("2000-01-01", "2003-06-30", "2000-01-01", "2001-01-01", "2000-01-01"))
  file <- write_actions(actions)
  labelled <- data.frame(lapply(actions, as.character))
  for (labels in list(c("10", "20", "30"), NULL)) {
    out <- tempfile(fileext = ".csv")
    run <- run_velmora("estimate", file, if (length(labels)) c("--labels", paste(labels, collapse = ",")),
                       "--out", out)
    expect_identical(run$status, 0L)
    expected <- estimate_transitions(rating_histories(labelled, labels = c("10", "20", "30")))
    expect_equal(written_matrix(out), expected$probabilities, tolerance = 1e-14)
    inferred <- paste("velmora: warning: the rating scale is inferred from the data (alphabetical",
                      "order): 10, 20, 30; '30' is taken as the default state. Give the scale as",
                      "--labels or by name as --scale")
    expect_identical(run$err, if (is.null(labels)) inferred else character())
  }
})

test_that("semicolon and tab separated files with other date forms give the same estimate", {
  actions <- utils::read.csv(actions_csv)
  day <- as.POSIXlt(actions$date)
  variants <- list(
    list(sep = ";", date = sprintf("%02d-%s-%d", day$mday, month.abb[day$mon + 1], day$year + 1900),
         flags = character()),
    list(sep = "\t", date = format(as.Date(actions$date), "%Y%m%d"), flags = character()),
    list(sep = "\t", date = format(as.Date(actions$date), "%m/%d/%Y"),
         flags = c("--date-format", "%m/%d/%Y"))
  )
  expected <- estimate_transitions(rating_histories(actions, labels = strsplit(scale, ",")[[1]]),
                                   "cohort", snapshots_per_year = 4)
  for (variant in variants) {
    out <- tempfile(fileext = ".csv")
    file <- write_actions(transform(actions, date = variant$date), sep = variant$sep)
    run <- run_velmora("estimate", file, "--labels", scale, "--method", "cohort",
                       "--snapshots-per-year", "4", variant$flags, "--out", out)
    expect_identical(run$status, 0L, label = variant$date[1])
    expect_equal(written_matrix(out), expected$probabilities, tolerance = 1e-14)
  }
  ambiguous <- write_actions(transform(actions, date = format(as.Date(date), "%d/%m/%Y")))
  run <- run_velmora("estimate", ambiguous, "--labels", scale)
  expect_identical(run$status, 1L)
  expect_identical(run$err, paste(
    "velmora: error: column 'date' has '01/01/2000' in row 1, a form in which day and month",
    "come in either order; set --date-format to \"%d/%m/%Y\" (day first) or \"%m/%d/%Y\" (month first)"))
  missing <- run_velmora("estimate", actions_csv, "--rating", "grade")
  expect_identical(missing$err, sprintf(paste(
    "velmora: error: '%s' has no column 'grade' (the rating column);",
    "its columns are 'id', 'date', 'rating'"), actions_csv))
})

test_that("messages name the command line's flags, not the R arguments", {
  file <- write_actions(two_records_each(c("a", "b")))
  cases <- list(
    list(c("--method", "cohort", "--snapshots-per-year", "5"),
         "--snapshots-per-year must be one of 1, 2, 3, 4, 6, 12"),
    list(c("--horizon", "-1"), "--horizon must be one positive number of years"),
    list(c("--withdrawn-as", "drop"), "--withdrawn-as must be \"competing\", \"censor\", \"state\", \"default\" or \"actuarial\""),
    list(c("--date-format", "dmy"), "--date-format must be one format of dates such as \"%d/%m/%Y\""),
    list(c("--labels", "AAA"), "--labels must name at least two ratings, each once and none missing"),
    list(c("--start", "1/1/2001"),
         "--start must be one date (a Date or ISO-8601 text such as \"2020-12-31\")"),
    list(c("--labels", "AAA,BBB,D", "--scale", "letters"),
         "give the rating scale either as --labels or by name as --scale, not both"),
    list(c("--scale", "sp"), "--scale must be the name of a built-in scale: \"letters\", \"moodys\""),
    list(c("--labels", "AAA,BBB,D", "--fold-modifiers"),
         "--fold-modifiers needs a built-in --scale, whose modifiers it folds"),
    list(c("--labels", "AAA,BBB,D", "--default", "C"),
         "--default is 'C', which is not one of the ratings: AAA, BBB, D")
  )
  for (case in cases) {
    scale_given <- any(case[[1]] %in% c("--labels", "--scale"))
    run <- run_velmora("estimate", file, if (!scale_given) c("--labels", "AAA,BBB,D"), case[[1]])
    expect_identical(run$status, 1L, label = case[[2]])
    expect_identical(run$err, paste("velmora: error:", case[[2]]))
  }
})

test_that("withdrawn ratings are treated as asked on the command line", {
  actions <- data.frame(
    id = c("a", "a", "a", "b", "b", "c", "c", "d"),
    date = c("2000-01-01", "2001-07-01", "2003-01-01", "2000-01-01", "2002-01-01",
             "2000-06-30", "2004-01-01", "2000-01-01"),
    rating = c("AAA", "NR", "BBB", "BBB", "WR", "AAA", "BBB", "BBB"))
  file <- write_actions(actions)
  histories <- rating_histories(actions, labels = c("AAA", "BBB", "D"), withdrawn = c("NR", "WR"))
  for (treatment in c("censor", "state", "default")) {
    out <- tempfile(fileext = ".csv")
    run <- run_velmora("estimate", file, "--labels", "AAA,BBB,D", "--withdrawn", "NR,WR",
                       "--withdrawn-as", treatment, "--out", out)
    expect_identical(run$status, 0L, label = treatment)
    expected <- estimate_transitions(histories, withdrawn_as = treatment)$probabilities
    expect_equal(written_matrix(out), expected, tolerance = 1e-14, label = treatment)
  }
})

# Letter grades with modifiers, a withdrawal (NR) and two defaults.
graded_actions <- data.frame(
  id = c("a", "a", "a", "b", "b", "b", "c", "c", "d", "d", "e"),
  date = c("2000-01-01", "2001-07-01", "2003-01-01", "2000-01-01", "2002-01-01", "2004-06-30",
           "2000-06-30", "2004-01-01", "2000-01-01", "2001-03-31", "2000-01-01"),
  rating = c("AA+", "AA", "BBB-", "BBB", "BB+", "D", "AA-", "NR", "BB+", "SD", "BBB"))

test_that("a built-in scale, its default and folded modifiers are chosen by flags", {
  file <- write_actions(graded_actions)
  cases <- list(
    letters = list(flags = c("--scale", "letters"), args = list(scale = "letters"),
                   labels = c("AA+", "AA", "AA-", "BBB", "BBB-", "BB+", "SD", "D")),
    folded = list(flags = c("--scale", "letters", "--fold-modifiers"),
                  args = list(scale = "letters", fold_modifiers = TRUE),
                  labels = c("AA", "BBB", "BB", "SD", "D")),
    own_default = list(flags = c("--scale=letters", "--default=SD"),
                       args = list(scale = "letters", default = "SD"),
                       labels = c("AA+", "AA", "AA-", "BBB", "BBB-", "BB+", "D", "SD")),
    labels_default = list(flags = c("--labels", "AA+,AA,AA-,BBB,BBB-,BB+,D,SD", "--default", "D"),
                          args = list(labels = c("AA+", "AA", "AA-", "BBB", "BBB-", "BB+", "D", "SD"),
                                      default = "D"),
                          labels = c("AA+", "AA", "AA-", "BBB", "BBB-", "BB+", "SD", "D")),
    two_defaults = list(flags = c("--labels", "AA+,AA,AA-,BBB,BBB-,BB+,D,SD", "--default", "SD,D"),
                        args = list(labels = c("AA+", "AA", "AA-", "BBB", "BBB-", "BB+", "D", "SD"),
                                    default = c("SD", "D")),
                        labels = c("AA+", "AA", "AA-", "BBB", "BBB-", "BB+", "SD", "D"))
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    out <- tempfile(fileext = ".csv")
    run <- run_velmora("estimate", file, case$flags, "--withdrawn", "NR", "--out", out)
    expect_identical(run$status, 0L, label = name)
    expect_identical(run$err, character(), label = name)
    histories <- do.call(rating_histories, c(list(graded_actions, withdrawn = "NR"), case$args))
    expect_identical(histories$labels, case$labels, label = name)
    expected <- estimate_transitions(histories)$probabilities
    expect_identical(rownames(written_matrix(out)), case$labels, label = name)
    expect_equal(written_matrix(out), expected, tolerance = 1e-14, label = name)
  }
})

test_that("a withdrawn code in the file is refused until --withdrawn declares it", {
  file <- write_actions(graded_actions)
  inferred <- run_velmora("estimate", file)
  expect_identical(inferred$status, 1L)
  expect_identical(inferred$err, paste(
    "velmora: error: column 'rating' has 'NR', which reads as a withdrawn rating; declare it",
    "with --withdrawn NR, or give the scale as --labels to keep it as a rating"))
  on_scale <- run_velmora("estimate", file, "--scale", "letters")
  expect_identical(on_scale$status, 1L)
  expect_identical(on_scale$err, paste(
    "velmora: error: column 'rating' has 'NR', which the scale \"letters\" reads as a withdrawn",
    "rating; declare it with --withdrawn NR and choose its treatment with --withdrawn-as"))

  # Declared, NR is a withdrawal and the alphabetical scale ends in SD, which the
  # warning names.
  out <- tempfile(fileext = ".csv")
  declared <- run_velmora("estimate", file, "--withdrawn", "NR", "--out", out)
  expect_identical(declared$status, 0L)
  expect_identical(declared$err, paste(
    "velmora: warning: the rating scale is inferred from the data (alphabetical order):",
    "AA, AA+, AA-, BB+, BBB, BBB-, D, SD; 'SD' is taken as the default state. Give the scale as",
    "--labels or by name as --scale; the ratings fit --scale letters"))
  expect_identical(rownames(written_matrix(out)), c("AA", "AA+", "AA-", "BB+", "BBB", "BBB-", "D", "SD"))
  expected <- suppressWarnings(rating_histories(graded_actions, withdrawn = "NR"))
  expect_equal(written_matrix(out), estimate_transitions(expected)$probabilities, tolerance = 1e-14)
})

test_that("warnings reach standard error in the flags' terms before the matrix", {
  skip_on_cran()
  file <- write_actions(two_records_each(c("a", "b")))
  run <- velmora("estimate", shQuote(file))
  expect_identical(run$status, 0L)
  expect_identical(run$err, paste(
    "velmora: warning: the rating scale is inferred from the data (alphabetical order): AAA, BBB;",
    "'BBB' is taken as the default state. Give the scale as --labels or by name as --scale;",
    "the ratings fit --scale letters"))
  expect_identical(run$out[1], "Duration method, horizon 1 year")
})

# A fresh working folder that holds in.csv, the actions of two obligors;
# gives the folder to return to.
enter_folder_with_actions <- function() {
  folder <- tempfile("velmora-")
  dir.create(folder)
  old <- setwd(folder)
  write_actions(two_records_each(c("a", "b")), "in.csv")
  old
}

test_that("outputs that would replace the input or each other are refused before anything is written", {
  old <- enter_folder_with_actions()
  on.exit(setwd(old))
  folder <- getwd()
  original <- readLines("in.csv")
  file.symlink(file.path(folder, "in.csv"), "link.csv")
  cases <- list(
    list(c("--out", "in.csv"), "--out 'in.csv' is the input file; name another file"),
    list(c("--out", "./in.csv"), "--out './in.csv' is the input file; name another file"),
    list(c("--out", file.path("..", basename(folder), "in.csv")), "is the input file"),
    list(c("--plot", "in.csv"), "--plot 'in.csv' is the input file; name another file"),
    list(c("--out", "link.csv"), "--out 'link.csv' is the input file; name another file"),
    list(c("--out", "x.png", "--plot", "x.png"), "--out and --plot name the same file 'x.png'"),
    list(c("--out", "x.png", "--plot", "./x.png"), "--out and --plot name the same file 'x.png'"),
    list(c("--out", "no-folder/x.csv"), "cannot write 'no-folder/x.csv': no such folder 'no-folder'"),
    list(c("--out", "."), "--out '.' is a folder"),
    list(c("--plot", "x.jpg"), "--plot 'x.jpg' must end in .png, .pdf or .svg, which gives its format"),
    list(c("--plot", "heatmap"), "--plot 'heatmap' must end in .png, .pdf or .svg")
  )
  for (case in cases) {
    run <- run_velmora("estimate", "in.csv", case[[1]])
    expect_identical(run$status, 1L, label = case[[2]])
    expect_identical(run$out, character(), label = case[[2]])
    expect_match(run$err, case[[2]], fixed = TRUE)
    expect_identical(readLines("in.csv"), original)
    expect_setequal(list.files(all.files = TRUE, no.. = TRUE), c("in.csv", "link.csv"))
  }
})

test_that("a failed write exits non-zero with the system's reason and leaves no part of a file", {
  skip_if_not(file.exists("/dev/full"))
  file <- write_actions(two_records_each(c("a", "b")))
  run <- run_velmora("estimate", file, "--labels", "AAA,BBB,D", "--out", "/dev/full")
  expect_identical(run$status, 1L)
  expect_identical(run$err, "velmora: error: cannot write '/dev/full': No space left on device")

  folder <- tempfile("velmora-")
  dir.create(folder)
  target <- file.path(folder, "matrix.csv")
  writeLines("the old matrix", target)
  output <- Velmora:::output_target(target, "out")
  expect_error(Velmora:::write_file_safely(list("not bytes"), output),
               sprintf("cannot write '%s': can only write vector objects", target), fixed = TRUE)
  expect_identical(readLines(target), "the old matrix")
  expect_identical(list.files(folder, all.files = TRUE, no.. = TRUE), "matrix.csv")
  Velmora:::write_file_safely(charToRaw("the new matrix\n"), output)
  expect_identical(readLines(target), "the new matrix")
  expect_identical(list.files(folder, all.files = TRUE, no.. = TRUE), "matrix.csv")
  Sys.chmod(folder, "0555")
  on.exit(Sys.chmod(folder, "0755"))
  skip_if(file.access(folder, 2L) == 0L, "the folder stays writable for this user (root)")
  run <- run_velmora("estimate", file, "--labels", "AAA,BBB,D", "--out", target)
  expect_identical(run$status, 1L)
  expect_identical(run$err, sprintf("velmora: error: cannot write '%s': permission denied in folder '%s'",
                                    target, folder))
})

test_that("the input must be a readable file of rating actions", {
  folder <- tempfile("velmora-")
  dir.create(folder)
  ragged <- file.path(folder, "ragged.csv")
  writeLines(c("id,date,rating", "a,2000-01-01,AAA", "a,2001-01-01,BBB,x", "a,2002-01-01,D"), ragged)
  doubled <- file.path(folder, "doubled.csv")
  writeLines(c("id,date,rating,rating", "a,2000-01-01,AAA,BBB"), doubled)
  cases <- list(
    list(folder, sprintf("cannot read '%s': it is a folder", folder)),
    list(ragged, sprintf("cannot read '%s': line 3 has 4 fields where the lines before it have 3", ragged)),
    list(doubled, sprintf("'%s' has 2 columns named 'rating' (the rating column); rename all but one",
                          doubled))
  )
  for (case in cases) {
    run <- run_velmora("estimate", case[[1]])
    expect_identical(run$status, 1L)
    expect_identical(run$err, paste("velmora: error:", case[[2]]))
  }
})

test_that("the heat map is drawn in the format of the file's extension", {
  file <- write_actions(two_records_each(c("a", "b")))
  signatures <- list(png = as.raw(c(0x89, 0x50, 0x4e, 0x47)), pdf = charToRaw("%PDF"),
                     svg = charToRaw("<?xm"))
  capable <- c(png = capabilities("png"), pdf = TRUE, svg = capabilities("cairo"))
  for (format in names(signatures)[capable]) {
    plot <- tempfile(fileext = paste0(".", toupper(format)))
    run <- run_velmora("estimate", file, "--labels", "AAA,BBB,D", "--plot", plot)
    expect_identical(run$status, 0L, label = format)
    expect_identical(readBin(plot, "raw", 4L), signatures[[format]], label = format)
  }
})

test_that("a progress bar on standard error is shown for large inputs unless --quiet", {
  counting <- function() {
    step <- progressr::progressor(steps = 4L)
    for (i in 1:4) step()
    "counted"
  }
  bar <- function(rows, quiet) {
    shown <- capture.output(value <- Velmora:::with_progress_bar(counting(), rows, quiet),
                            type = "message")
    expect_identical(value, "counted")
    paste(shown, collapse = "")
  }
  expect_match(bar(2e7, quiet = FALSE), "100%", fixed = TRUE)
  expect_identical(bar(2e7, quiet = TRUE), "")
  expect_identical(bar(1e3, quiet = FALSE), "")
})

test_that("standard input is read from -, and standard output is written in place", {
  skip_on_cran()
  script <- system.file("bin", "velmora", package = "Velmora")
  library_path <- paste0("R_LIBS=", shQuote(paste(.libPaths(), collapse = .Platform$path.sep)))
  lines <- system2(file.path(R.home("bin"), "Rscript"), c(shQuote(script), "estimate", "-", "--labels", scale),
                   stdin = actions_csv, stdout = TRUE, stderr = TRUE, env = library_path)
  expect_null(attr(lines, "status"))
  expect_match(lines[2], "; 3000 obligors, [0-9]+ records$")

  # /dev/stdout sent to a file is appended to, not replaced by a renamed file.
  skip_if_not(file.exists("/dev/stdout"))
  printed <- tempfile()
  status <- system2(file.path(R.home("bin"), "Rscript"),
                    c(shQuote(script), "estimate", shQuote(actions_csv), "--labels", scale,
                      "--out", "/dev/stdout"), stdout = printed, env = library_path)
  expect_identical(status, 0L)
  lines <- readLines(printed)
  expect_identical(lines[1], "Duration method, horizon 1 year")
  expect_identical(tail(lines, 9)[1], paste0('"from",', paste0('"', strsplit(scale, ",")[[1]], '"', collapse = ",")))
})

test_that("an output keeps what it replaces: a file's permissions, a named pipe's reader", {
  old <- enter_folder_with_actions()
  on.exit(setwd(old))
  writeLines("the old matrix", "private.csv")
  Sys.chmod("private.csv", "0600", use_umask = FALSE)
  run <- run_velmora("estimate", "in.csv", "--labels", "AAA,BBB,D", "--out", "private.csv")
  expect_identical(run$status, 0L)
  expect_identical(as.character(file.mode("private.csv")), "600")
  expect_identical(rownames(written_matrix("private.csv")), c("AAA", "BBB", "D"))

  # A file name after -- is a file, even one that reads as a flag.
  file.copy("in.csv", "--in.csv")
  run <- run_velmora("estimate", "--labels", "AAA,BBB,D", "--", "--in.csv")
  expect_identical(run$status, 0L)
  expect_match(run$out[2], "; 2 obligors, 4 records$")

  # Opening a pipe to test it, and closing it, once ended its reader's input
  # before the matrix was written, and the write then waited for a reader.
  skip_on_cran()
  skip_if(Sys.which("mkfifo") == "" || Sys.which("cat") == "")
  skip_if(system2("mkfifo", "pipe") != 0L)
  system2("sh", c("-c", shQuote("cat pipe > received.csv")), wait = FALSE)
  status <- system2(file.path(R.home("bin"), "Rscript"),
                    c(shQuote(system.file("bin", "velmora", package = "Velmora")), "estimate",
                      "in.csv", "--labels", "AAA,BBB,D", "--out", "pipe"),
                    stdout = FALSE, timeout = 60,
                    env = paste0("R_LIBS=", shQuote(paste(.libPaths(), collapse = .Platform$path.sep))))
  expect_identical(status, 0L)
  for (wait in 1:50) if (length(readLines("received.csv")) == 4L) break else Sys.sleep(0.1)
  expect_identical(rownames(written_matrix("received.csv")), c("AAA", "BBB", "D"))
})

test_that("--date-format reads dates that also look like ISO days", {
  file <- write_actions(data.frame(id = c("a", "a", "b", "b"),
                                   date = c("2000-01-02", "2000-01-12", "2000-01-02", "2000-01-05"),
                                   rating = c("AAA", "BBB", "AAA", "D")))
  run <- run_velmora("estimate", file, "--labels", "AAA,BBB,D", "--date-format", "%Y-%d-%m")
  expect_identical(run$status, 0L)
  expect_match(run$out[2], "^Window 2000-02-01 to 2000-12-01;")
})

test_that("--out - writes to standard output, and a named pipe without a reader is refused", {
  skip_on_cran()
  old <- enter_folder_with_actions()
  on.exit(setwd(old))
  run <- velmora("estimate", "in.csv", "--labels", "AAA,BBB,D", "--out", "-")
  expect_identical(run$status, 0L)
  expect_identical(run$out[1], "Duration method, horizon 1 year")
  written <- utils::read.csv(text = tail(run$out, 4L), check.names = FALSE)
  expect_identical(names(written), c("from", "AAA", "BBB", "D"))
  expected <- estimate_transitions(rating_histories(read_rating_actions("in.csv"),
                                                    labels = c("AAA", "BBB", "D")))
  expect_equal(unname(as.matrix(written[-1])), unname(expected$probabilities), tolerance = 1e-14)
  expect_false(file.exists("-"))

  # The open of a pipe with no reader used to wait, before the input was read.
  skip_if(Sys.which("mkfifo") == "")
  skip_if(system2("mkfifo", "unread") != 0L)
  started <- Sys.time()
  status <- system2(file.path(R.home("bin"), "Rscript"),
                    c(shQuote(system.file("bin", "velmora", package = "Velmora")), "estimate",
                      "in.csv", "--labels", "AAA,BBB,D", "--out", "unread"),
                    stdout = "printed.txt", stderr = "errors.txt", timeout = 60,
                    env = paste0("R_LIBS=", shQuote(paste(.libPaths(), collapse = .Platform$path.sep))))
  expect_lt(as.numeric(Sys.time() - started, units = "secs"), 30)
  expect_identical(status, 1L)
  expect_identical(readLines("printed.txt")[1], "Duration method, horizon 1 year")
  expect_identical(readLines("errors.txt"),
                   "velmora: error: cannot write 'unread': the named pipe has no reader")
})

test_that("links, leftovers of killed runs and overlong names are handled at the output", {
  skip_on_cran()
  folder <- tempfile("outputs-")
  dir.create(folder)
  on.exit(unlink(folder, recursive = TRUE))
  small <- write_actions(two_records_each(c("a", "b", "c")), file.path(folder, "in.csv"))
  in_folder <- function(name) file.path(folder, name)

  # A link whose target is not written yet is written through, as an
  # existing link is, and the same-file check sees through it.
  file.symlink("target.csv", in_folder("link.csv"))
  expect_identical(run_velmora("estimate", small, "--labels", "AAA,BBB,D", "--out",
                               in_folder("link.csv"))$status, 0L)
  expect_identical(Sys.readlink(in_folder("link.csv")), "target.csv")
  expect_true(file.exists(in_folder("target.csv")))
  file.symlink("drawing.png", in_folder("pointer.csv"))
  same <- run_velmora("estimate", small, "--labels", "AAA,BBB,D", "--out", in_folder("pointer.csv"),
                      "--plot", in_folder("drawing.png"))
  expect_identical(same$status, 1L)
  expect_match(paste(same$err, collapse = " "), "--out and --plot name the same file")

  # A partial file of a process that is gone is removed by the next write of
  # its target; one of a live process stays.
  stale <- in_folder(".out.csv-velmora999999999-x1")
  live <- in_folder(sprintf(".out.csv-velmora%d-x2", Sys.getpid()))
  file.create(c(stale, live))
  expect_identical(run_velmora("estimate", small, "--labels", "AAA,BBB,D", "--out",
                               in_folder("out.csv"))$status, 0L)
  expect_false(file.exists(stale))
  expect_true(file.exists(live))

  # A name the system cannot take is refused once, in the flag's terms.
  long <- run_velmora("estimate", small, "--labels", "AAA,BBB,D", "--out",
                      in_folder(paste0(strrep("n", 300), ".csv")))
  expect_identical(long$status, 1L)
  expect_length(long$err, 1L)
  expect_match(long$err, "--out '.*\\.\\.\\.' is too long a file name")
})
