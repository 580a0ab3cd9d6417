write_lines_file <- function(lines, fileext = ".csv") {
  file <- tempfile(fileext = fileext)
  writeLines(lines, file)
  file
}

test_that("identifiers and ratings are read as text, as written", {
  file <- write_lines_file(c(
    "id,date,rating,sector",
    "0123,2000-01-01,10,1",
    "123,2000-01-01,20,2",
    "00123,2000-01-01,T,3",
    "12345678901234567890,2000-01-01,TRUE,4",
    "12345678901234567891,2000-01-01,30,5"
  ))
  actions <- read_rating_actions(file)
  expect_identical(actions, data.frame(
    id = c("0123", "123", "00123", "12345678901234567890", "12345678901234567891"),
    date = data.table::as.IDate(rep("2000-01-01", 5)),
    rating = c("10", "20", "T", "TRUE", "30"),
    sector = 1:5, stringsAsFactors = FALSE))
  # Ratings that read as numbers or logical values sort as text.
  expect_warning(h <- rating_histories(actions),
                 "the rating scale is inferred from the data (alphabetical order): 10, 20, 30, T, TRUE;",
                 fixed = TRUE)
  expect_length(h$ids, 5L)
  expect_identical(h$labels, c("10", "20", "30", "T", "TRUE"))
})

test_that("comma, semicolon and tab separated files give the same actions", {
  rows <- list(c("firm", "when", "grade"), c("A1", "2001-02-03", "BB"), c("A2", "2002-03-04", "B"))
  expected <- data.frame(firm = c("A1", "A2"), when = data.table::as.IDate(c("2001-02-03", "2002-03-04")),
                         grade = c("BB", "B"))
  for (sep in c(",", ";", "\t", "|")) {
    file <- write_lines_file(vapply(rows, paste, "", collapse = sep))
    expect_identical(read_rating_actions(file, id = "firm", date = "when", rating = "grade"),
                     expected, label = sprintf("separator '%s'", sep))
  }
  semicolons <- write_lines_file(c("id;date;rating;note", "1;2001-02-03;A,B;x"))
  expect_identical(read_rating_actions(semicolons, sep = ";")$rating, "A,B")
  expect_identical(read_rating_actions(semicolons, select = c("id", "date", "rating")),
                   data.frame(id = "1", date = data.table::as.IDate("2001-02-03"), rating = "A,B"))
})

test_that("dates in ISO form come as Dates, other forms as text that rating_histories() reads", {
  late_other_form <- c("id,date,rating", sprintf("%d,2001-01-01,A", 1:150), "1,20020101,D")
  cases <- list(
    compact = list(c("id,date,rating", "1,20010101,A", "1,20020101,D"), c("20010101", "20020101")),
    iso_with_time = list(c("id,date,rating", "1,2001-01-01 10:00:00+05:00,A", "1,2002-01-01T01:00:00+05:00,D"),
                         c("2001-01-01 10:00:00+05:00", "2002-01-01T01:00:00+05:00")),
    late_other_form = list(late_other_form, c(rep("2001-01-01", 150), "20020101"))
  )
  for (case in names(cases)) {
    actions <- read_rating_actions(write_lines_file(cases[[case]][[1]]))
    expect_identical(actions$date, cases[[case]][[2]], label = case)
    expect_identical(range(rating_histories(actions, labels = c("A", "D"))$range),
                     as.Date(c("2001-01-01", "2002-01-01")), label = case)
  }
})

test_that("empty fields are missing values, named by rating_histories()", {
  file <- write_lines_file(c("id,date,rating", "1,2001-01-01,A", ",2002-01-01,B", "3,2003-01-01,"))
  actions <- read_rating_actions(file)
  expect_identical(actions$id, c("1", NA, "3"))
  expect_identical(actions$rating, c("A", "B", NA))
  expect_error(rating_histories(actions), "column 'id' has a missing value in row 2", fixed = TRUE)
})

test_that("files that cannot be read as rating actions are refused with the reason", {
  folder <- tempfile("folder")
  dir.create(folder)
  cases <- list(
    list(c("id;date;rating", "1;2001-01-01;A"), list(id = "firm"),
         " has no column 'firm' (the id column); its columns are 'id', 'date', 'rating'"),
    list(c("id;date;rating", "1;2001-01-01;A"), list(sep = ","),
         " has no column 'id' (the id column); its columns are 'id;date;rating'"),
    list(c("id,date,rating,rating", "1,2001-01-01,A,B"), list(),
         " has 2 columns named 'rating' (the rating column); rename all but one"),
    list(c("id,date,rating", "1,2001-01-01,A", "2,2001-01-01,B,extra", "3,2001-01-01,C"), list(),
         ": line 3 has 4 fields where the lines before it have 3"),
    list(c("id,date,rating", "1,2001-01-01,A", "2,2001-01-01", "3,2001-01-01,C"), list(),
         ": line 3 has 2 fields where the lines before it have 3"),
    list(c("id,date,rating", "1,2001-01-01,A", "2,2001-01-01,B", "3,2001-01-01,C,x"), list(),
         ": its last line '3,2001-01-01,C,x' has another number of fields than the lines before it"),
    list(c("id,date,rating", "1,1,2001-01-01,A", "2,2,2001-01-01,B"), list(),
         ": its first lines have 3 and 4 fields: every row must have one field for each column of the header"),
    # fread takes the longest run of lines with one number of fields for the
    # table, and the short row for its header
    list(c("id,date,rating", "1,2001-01-01", "1,2002-01-01,B", "2,2001-01-01,B"), list(),
         ": its first lines have 2 and 3 fields: every row must have one field for each column of the header"),
    list(character(0), list(), ": it is empty"),
    list(c("id,date,rating"), list(), " has no rows of rating actions")
  )
  for (case in cases) {
    file <- write_lines_file(case[[1]])
    expect_error(do.call(read_rating_actions, c(list(file), case[[2]])),
                 paste0("'", file, "'", case[[3]]), fixed = TRUE)
  }
  expect_error(read_rating_actions(folder), sprintf("cannot read '%s': it is a folder", folder),
               fixed = TRUE)
  expect_error(read_rating_actions(file.path(folder, "none.csv")),
               sprintf("cannot read '%s': no such file", file.path(folder, "none.csv")), fixed = TRUE)
  expect_error(read_rating_actions(c("a.csv", "b.csv")), "`file` must be one file name")
  expect_error(read_rating_actions("a.csv", rating = NA), "`rating` must be one column name")
})

test_that("an identifier column that is a list is refused in the user's terms", {
  actions <- data.frame(date = c("2001-01-01", "2002-01-01"), rating = c("A", "D"))
  actions$id <- list(1, 2)
  expect_error(rating_histories(actions),
               "column 'id' must hold identifiers (text or numbers), not list", fixed = TRUE)
})

test_that("every row's day is read by one rule, wherever the row is", {
  # fread guesses a column's type from all its rows: past the first hundred,
  # a time with a zone made the column UTC times, and its day another day.
  rows <- c(sprintf("%d,2000-01-01,A", 1:200), "1,2001-03-31T23:30:00-05:00,D")
  late <- write_lines_file(c("id,date,rating", rows))
  early <- write_lines_file(c("id,date,rating", rows[201], rows[-201]))
  for (file in c(late, early)) {
    h <- rating_histories(read_rating_actions(file), labels = c("A", "D"))
    expect_identical(h$range, as.Date(c("2000-01-01", "2001-03-31")), label = file)
  }
  # Blank lines are left out wherever they are.
  blank <- write_lines_file(c("id,date,rating", rows[1:2], "", rows[3:150], "", rows[151:200]))
  expect_identical(nrow(read_rating_actions(blank)), 200L)
  # An error in reading the file is not hidden by rating_histories().
  expect_error(rating_histories(read_rating_actions(file.path(tempdir(), "none.csv"))),
               "no such file", fixed = TRUE)
})

test_that("a named pipe is read whole, as the file behind it", {
  skip_on_os("windows")
  file <- write_lines_file(c("id,date,rating", "A,2020-01-01,BB", "A,2021-06-30,B",
                             "B,2020-01-01,BBB"))
  fifo <- tempfile("actions-")
  skip_if(system2("mkfifo", fifo) != 0L, "mkfifo is not available")
  on.exit(unlink(c(file, fifo)))
  # The writer blocks until the pipe is opened for reading; it ends after the
  # copy whatever happens, so no process is left behind.
  system2("sh", c("-c", shQuote(sprintf("cat %s > %s", shQuote(file), shQuote(fifo)))),
          wait = FALSE)
  expect_identical(read_rating_actions(fifo), read_rating_actions(file))
})
