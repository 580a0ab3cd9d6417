# Sources of several parts against the in-memory estimate of all their rows:
# parts counted in turn, by futures of a multisession plan and by the jobs of
# a batch scheduler's local backend; parts whose ids interleave; a book split
# so that an obligor is in two parts; parts that fail.
parts_actions <- local({
  a <- random_actions(obligors = 90, seed = 5)
  a$rating <- as.character(a$rating)
  a$rating[seq(4, nrow(a), by = 11)] <- "NR"
  a$date <- as.character(a$date)
  a[order(a$id, method = "radix"), ]
})
parts_labels <- c("A", "B", "C", "D")
parts_ids <- sort(unique(parts_actions$id), method = "radix")

# One file per group of obligors, in a folder of its own, each file grouped
# by obligor in byte order; `group` maps the obligors to files.
write_parts <- function(actions, group) {
  folder <- tempfile("book")
  dir.create(folder)
  part <- group[match(actions$id, parts_ids)]
  for (p in unique(part)) {
    data.table::fwrite(actions[part == p, ], file.path(folder, sprintf("q%d.csv", p)))
  }
  folder
}

memory_estimate <- function(actions, method, ...) {
  h <- rating_histories(actions, labels = parts_labels, withdrawn = "NR")
  estimate_transitions(h, method, chunk_size = 7, keep_obligor_totals = TRUE, ...)
}

parts_estimate <- function(source, method, workers = 1, ...) {
  estimate_transitions_streamed(source, method, labels = parts_labels, withdrawn = "NR",
                                chunk_size = 7, block_obligors = 14, keep_obligor_totals = TRUE,
                                workers = workers, ...)
}

with_plan <- function(..., code) {
  old <- future::plan(...)
  on.exit(future::plan(old), add = TRUE)
  code
}

# Three ranges of ids: the obligors' order is the in-memory one.
ranged <- write_parts(parts_actions, rep(1:3, each = ceiling(length(parts_ids) / 3))[seq_along(parts_ids)])
# Every third obligor in one file: each file's ids span the others'.
interleaved <- write_parts(parts_actions, rep(1:3, length.out = length(parts_ids)))

expected_parts <- list(
  duration = memory_estimate(parts_actions, "duration", withdrawn_as = "state"),
  cohort = memory_estimate(parts_actions, "cohort", snapshots_per_year = 4)
)

expect_parts_estimates <- function(workers, info) {
  for (method in names(expected_parts)) {
    arguments <- if (method == "cohort") list(snapshots_per_year = 4) else list(withdrawn_as = "state")
    got <- do.call(parts_estimate, c(list(rating_source_file(ranged), method, workers), arguments))
    expect_identical(got, expected_parts[[method]], info = paste(info, method))
    # interleaved parts: the same totals, the obligors in the order of the parts
    got <- do.call(parts_estimate, c(list(rating_source_file(interleaved), method, workers),
                                     arguments))
    expected <- expected_parts[[method]]
    expect_identical(got$totals, expected$totals, info = paste(info, method, "interleaved"))
    expect_identical(got$probabilities, expected$probabilities, info = paste(info, method))
    in_parts <- parts_ids[order(rep(1:3, length.out = length(parts_ids)))]
    expect_identical(rownames(got$obligor_totals), in_parts)
    expect_identical(as.matrix(got$obligor_totals), as.matrix(expected$obligor_totals[in_parts, ]))
  }
}

test_that("files counted in turn give the in-memory estimate", {
  expect_parts_estimates(1L, "in turn")
  # the first pass finds the window and the scale over all the parts
  found <- suppressWarnings(estimate_transitions_streamed(
    rating_source_file(interleaved), withdrawn = "NR", chunk_size = 7))
  h <- suppressWarnings(rating_histories(parts_actions, withdrawn = "NR"))
  expect_identical(found, estimate_transitions(h, chunk_size = 7))
  files <- file.path(ranged, c("q1.csv", "q2.csv", "q3.csv"))
  expect_identical(rating_source_file(files)$parts, rating_source_file(ranged)$parts)
  two <- rating_source_file(ranged, pattern = "q[12]")
  expect_identical(vapply(two$parts, `[[`, "", "file"), normalizePath(files[1:2]))
  expect_output(print(two), "Rating actions from 2 parts in the folder book.*part 2 of 2 \\(the file q2.csv\\)")
})

test_that("files counted by futures of a multisession plan give the in-memory estimate", {
  skip_on_cran()
  skip_if_not_installed("future")
  with_plan("multisession", workers = 2, code = {
    expect_parts_estimates("future", "multisession")
    # one step a part in the first pass and one in the count, none from the
    # chunks, all told to the caller
    signals <- progress_signals(parts_estimate(rating_source_file(ranged), "duration", "future"))
    expect_identical(unique(signals$pid), Sys.getpid())
    expect_identical(signals$steps[signals$type == "initiate"], c(3, 3))
    expect_equal(sum(signals$amount[signals$type == "update"]), 6)
    given <- progress_signals(parts_estimate(rating_source_file(ranged), "duration", "future",
                                             start = "2001-01-01", end = "2009-01-01"))
    expect_progress_of_caller(given, 3)
  })
})

test_that("files counted by a batch scheduler's jobs give the in-memory estimate", {
  skip_on_cran()
  skip_if_not_installed("future.batchtools")
  # the jobs are R processes of their own, started in the scheduler's
  # folder, which goes in the session's temporary folder
  libraries <- Sys.getenv("R_LIBS")
  jobs <- tempfile("jobs")
  old <- options(future.cache.path = jobs)
  on.exit({
    Sys.setenv(R_LIBS = libraries)
    options(old)
    unlink(jobs, recursive = TRUE)
  })
  Sys.setenv(R_LIBS = paste(normalizePath(.libPaths()), collapse = .Platform$path.sep))
  with_plan(future.batchtools::batchtools_local, code = {
    got <- parts_estimate(rating_source_file(ranged), "cohort", "future", snapshots_per_year = 4)
    expect_identical(got, expected_parts$cohort)
  })
})

test_that("an obligor with rows in two parts stops the estimate, naming both", {
  # F07 in the first and the third file, whose ids interleave
  split <- rbind(parts_actions, parts_actions[parts_actions$id == "F07", ][1, ])
  split <- split[order(split$id, method = "radix"), ]
  folder <- tempfile("book")
  dir.create(folder)
  on.exit(unlink(folder, recursive = TRUE))
  group <- rep(1:3, length.out = length(parts_ids))
  part <- group[match(split$id, parts_ids)]
  part[split$id == "F07"][1L] <- 3L
  for (p in 1:3) data.table::fwrite(split[part == p, ], file.path(folder, sprintf("q%d.csv", p)))
  message <- paste("obligor 'F07' has rows in part 1 of 3 (the file q1.csv) and in part 3 of 3",
                   "(the file q3.csv): every obligor's rows must be in one part")
  expect_error(parts_estimate(rating_source_file(folder), "duration"), message, fixed = TRUE)
  skip_on_cran()
  skip_if_not_installed("future")
  with_plan("multisession", workers = 2, code = {
    expect_error(parts_estimate(rating_source_file(folder), "duration", "future"), message,
                 fixed = TRUE)
  })
})

test_that("a part that cannot be read stops the estimate, naming the part", {
  folder <- tempfile("book")
  dir.create(folder)
  on.exit(unlink(folder, recursive = TRUE))
  file.copy(list.files(ranged, full.names = TRUE), folder)
  source <- rating_source_file(folder)
  unlink(file.path(folder, "q2.csv"))
  message <- paste("part 2 of 3 (the file q2.csv) failed: cannot open the file q2.csv: it no",
                   "longer exists")
  expect_error(parts_estimate(source, "duration"), message, fixed = TRUE)
  # the first pass too, when the window is to be found
  expect_error(estimate_transitions_streamed(source, labels = parts_labels, withdrawn = "NR"),
               message, fixed = TRUE)
  skip_on_cran()
  skip_if_not_installed("future")
  with_plan("multisession", workers = 2, code = {
    expect_error(parts_estimate(source, "duration", "future"), message, fixed = TRUE)
  })
})

test_that("a table split into id ranges gives the in-memory estimate", {
  skip_if_not_installed("RSQLite")
  path <- tempfile(fileext = ".sqlite")
  on.exit(unlink(path))
  conn <- DBI::dbConnect(RSQLite::SQLite(), path)
  table <- transform(parts_actions, seq = seq_len(nrow(parts_actions)))
  DBI::dbWriteTable(conn, "actions", table[sample(nrow(table)), ])
  DBI::dbDisconnect(conn)
  connect <- local({
    path <- path
    function() DBI::dbConnect(RSQLite::SQLite(), path)
  })
  ranges <- list(quantiles = rating_source_db(connect, "actions", order_by = "seq", parts = 4,
                                              fetch_rows = 25),
                 breaks = rating_source_db(connect, "actions", order_by = "seq",
                                           breaks = c("F10", "F55", "F56")))
  expect_length(source_parts(ranges$quantiles), 4L)
  expect_identical(source_description(source_parts(ranges$breaks)[[2]]),
                   "the database's `actions`, ids from 'F10' below 'F55'")
  for (name in names(ranges)) {
    expect_identical(parts_estimate(ranges[[name]], "duration", withdrawn_as = "state"),
                     expected_parts$duration, info = name)
  }
  skip_on_cran()
  skip_if_not_installed("future")
  with_plan("multisession", workers = 2, code = {
    expect_identical(parts_estimate(ranges$quantiles, "cohort", "future", snapshots_per_year = 4),
                     expected_parts$cohort)
    # a plain connection cannot go to another process
    conn <- DBI::dbConnect(RSQLite::SQLite(), path)
    on.exit(DBI::dbDisconnect(conn), add = TRUE)
    expect_error(parts_estimate(rating_source_db(conn, "actions", parts = 2), "duration", "future"),
                 "a database source read by futures needs `conn` to be a function that opens a connection",
                 fixed = TRUE)
    # a worker that dies while reading its part
    dying <- rating_source_db(connect, "actions", breaks = "F50")
    dying$parts[[2]]$connect <- function() tools::pskill(Sys.getpid(), tools::SIGKILL)
    expect_error(parts_estimate(dying, "duration", "future"),
                 "part 2 of 2 (the database's `actions`, ids from 'F50' on) failed: ", fixed = TRUE)
  })
})

test_that("database ranges refuse what would count rows twice or not at all", {
  skip_if_not_installed("RSQLite")
  conn <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
  on.exit(DBI::dbDisconnect(conn))
  DBI::dbWriteTable(conn, "actions", parts_actions)
  # out of order: the first range (below F50) and the last (from F20 on) overlap
  expect_error(parts_estimate(rating_source_db(conn, "actions", breaks = c("F50", "F20")),
                              "duration"),
               paste("the parts of the database's `actions`, split by id hold 476 rows where the",
                     "table holds 360"), fixed = TRUE)
  expect_error(rating_source_db(conn, "actions", parts = 2, breaks = "F50"),
               "give `parts` or `breaks`, not both", fixed = TRUE)
  expect_error(rating_source_db(conn, "actions", parts = 0),
               "`parts` must be a whole number of id ranges, at least 1", fixed = TRUE)
  expect_error(rating_source_db(function() "no", "actions"),
               "the function in `conn` must return a connection made by DBI::dbConnect()",
               fixed = TRUE)
  expect_error(rating_source_file(ranged, pattern = "^none$"),
               "the folder book", fixed = TRUE)
  expect_error(rating_source_file(file.path(ranged, "q1.csv"), pattern = "q"),
               "`pattern` selects the files of a folder", fixed = TRUE)
})
