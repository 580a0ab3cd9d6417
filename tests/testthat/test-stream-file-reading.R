# A file streamed in blocks must give the records read_rating_actions()
# reads from it, or be refused in words that name what is wrong with it.
reading_actions <- local({
  a <- random_actions(obligors = 300, seed = 11)
  a$rating <- as.character(a$rating)
  a$date <- as.character(a$date)
  a[order(a$id, method = "radix"), ]
})
reading_labels <- c("A", "B", "C", "D")

# The estimate of each road, or its error message.
read_both_ways <- function(file, source = list()) {
  memory <- tryCatch({
    actions <- read_rating_actions(file)
    estimate_transitions(rating_histories(actions, labels = reading_labels),
                         keep_obligor_totals = TRUE)
  }, error = conditionMessage)
  stream <- tryCatch(
    estimate_transitions_streamed(do.call(rating_source_file, c(list(file), source)),
                                  labels = reading_labels, block_obligors = 30,
                                  chunk_size = 10, keep_obligor_totals = TRUE),
    error = conditionMessage)
  list(memory = memory, stream = stream)
}

written <- function(bytes) {
  file <- tempfile(fileext = ".csv")
  writeBin(bytes, file)
  file
}

test_that("lines ended by carriage returns alone stream as they read in memory", {
  file <- tempfile(fileext = ".csv")
  on.exit(unlink(file))
  data.table::fwrite(reading_actions, file, eol = "\r")
  # blocks of 1 KiB cut between lines; the default reads the file at once
  for (block_bytes in c(1024, 2^24)) {
    got <- read_both_ways(file, list(block_bytes = block_bytes))
    expect_s3_class(got$memory, "transition_estimate")
    expect_identical(got$stream, got$memory, label = paste("blocks of", block_bytes))
  }
  # A line feed among them would make fread() read the carriage returns as
  # bytes of the fields: both roads refuse the file.
  text <- readBin(file, "raw", file.size(file))
  mixed <- written(replace(text, which(text == as.raw(13L))[500], as.raw(10L)))
  on.exit(unlink(mixed), add = TRUE)
  got <- read_both_ways(mixed, list(block_bytes = 1024))
  expect_type(got$memory, "character")
  expect_identical(got$stream, paste0(
    "cannot read '", basename(mixed), "': its first line ends with a carriage return alone ",
    "(the line ends of old Mac files) but other lines end with a line feed; write every ",
    "line end the same way"))
})

test_that("a header line that does not end where it can be found is refused", {
  long <- written(charToRaw(paste0(strrep("x", 70000), ",id,date,rating\n1,2000-01-01,A\n")))
  on.exit(unlink(long))
  expect_error(estimate_transitions_streamed(rating_source_file(long), labels = reading_labels),
               paste("has no line break in its first 65,536 bytes: a file of rating actions",
                     "starts with a header line"), fixed = TRUE)
})

test_that("a zero byte in a row stops the stream with one line that names the row", {
  file <- tempfile(fileext = ".csv")
  data.table::fwrite(reading_actions, file)
  text <- readBin(file, "raw", file.size(file))
  line_ends <- which(text == as.raw(10L))
  # in the first rows, and in a later block
  for (row in c(3L, 700L)) {
    zeroed <- written(replace(text, line_ends[row] + 3L, as.raw(0L)))
    message <- tryCatch(
      estimate_transitions_streamed(rating_source_file(zeroed, block_bytes = 4096),
                                    labels = reading_labels),
      error = conditionMessage)
    expect_identical(message, sprintf(paste0(
      "cannot read '%s': row %d holds a zero byte, which text does not (a UTF-16 file or a ",
      "damaged one does)"), basename(zeroed), row), label = paste("row", row))
    unlink(zeroed)
  }
  unlink(file)
})

test_that("the separator is recognised as read_rating_actions() recognises it", {
  for (sep in c(",", ";", "\t", "|")) {
    file <- tempfile(fileext = ".csv")
    data.table::fwrite(reading_actions, file, sep = sep)
    got <- read_both_ways(file, list(block_bytes = 1024))
    expect_s3_class(got$memory, "transition_estimate")
    expect_identical(got$stream, got$memory, label = sprintf("sep '%s'", sep))
    unlink(file)
  }
  # a comma inside the fields of a semicolon-separated file
  file <- written(charToRaw(paste0("name;id;date;rating\n", paste0(
    "Firm, ", reading_actions$id, ";", reading_actions$id, ";", reading_actions$date, ";",
    reading_actions$rating, "\n", collapse = ""))))
  on.exit(unlink(file))
  got <- read_both_ways(file)
  expect_s3_class(got$memory, "transition_estimate")
  expect_identical(got$stream, got$memory)
  expect_error(rating_source_file(file, sep = ";;"), "`sep` must be one character, or \"auto\"",
               fixed = TRUE)
})

test_that("files packed by gzip, bzip2 or xz stream as the unpacked file reads", {
  plain <- tempfile(fileext = ".csv")
  on.exit(unlink(plain))
  data.table::fwrite(reading_actions, plain, sep = ";")
  expected <- read_both_ways(plain)$memory
  text <- readBin(plain, "raw", file.size(plain))
  packers <- list(gz = gzfile, bz2 = bzfile, xz = xzfile)
  for (kind in names(packers)) {
    packed <- tempfile(fileext = paste0(".csv.", kind))
    connection <- packers[[kind]](packed, "wb")
    writeBin(text, connection)
    close(connection)
    # blocks smaller and larger than the 64 KiB read for the header
    for (block_bytes in c(1024, 2^24)) {
      got <- read_both_ways(packed, list(block_bytes = block_bytes))
      expect_identical(got$stream, expected, label = paste(kind, block_bytes))
      if (kind != "xz" && requireNamespace("R.utils", quietly = TRUE)) {
        expect_identical(got$memory, expected, label = paste(kind, "in memory"))
      }
    }
    # A file cut short is refused, not read as far as it goes.
    bytes <- readBin(packed, "raw", file.size(packed))
    short <- tempfile(fileext = paste0(".csv.", kind))
    writeBin(bytes[seq_len(length(bytes) %/% 2)], short)
    expect_error(estimate_transitions_streamed(rating_source_file(short),
                                               labels = reading_labels),
                 sprintf("cannot read '%s': ", basename(short)), fixed = TRUE,
                 label = paste(kind, "cut short"))
    unlink(c(packed, short))
  }
})
