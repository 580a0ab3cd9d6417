# The seeded rating histories of every benchmark: a book that looks like a
# rating agency's, 1 to 30 actions per obligor (5.4 on average), ratings that
# drift a notch or two at a time, some obligors ending in default, over the 20
# years 2000 to 2019. simulate_book() gives the actions as a user holds them,
# book_histories() the "rating_histories" object, entry_columns() the columns
# the counting entries read, with the awkward cases mixed in.

bench_labels <- c("AAA", "AA", "A", "BBB", "BB", "B", "CCC", "D")
bench_window <- as.Date(c("2000-01-01", "2019-12-31"))
day_origin <- 719529L  # the engine's day number of 1970-01-01

day_number <- function(date) as.integer(as.Date(date)) + day_origin

simulate_book <- function(obligors, seed = 1) {
  set.seed(seed)
  actions <- pmin(1L + stats::rgeom(obligors, prob = 1 / 5.4), 30L)
  id <- rep.int(seq_len(obligors), actions)
  days <- as.integer(diff(bench_window)) + 1L
  day <- sample.int(days, length(id), replace = TRUE) - 1L
  rows <- order(id, day, method = "radix")
  day <- day[rows]
  first <- c(TRUE, id[-1L] != id[-length(id)])
  initial <- sample.int(7L, obligors, replace = TRUE, prob = c(1, 3, 7, 8, 6, 4, 1))
  step <- sample(c(-2L, -1L, 1L, 2L), length(id), replace = TRUE, prob = c(1, 6, 6, 1))
  step[first] <- initial
  walk <- cumsum(step)
  walk <- walk - rep.int(walk[first] - initial, actions)
  rating <- pmin(pmax(walk, 1L), 7L)
  last <- cumsum(actions)
  defaults <- stats::runif(obligors) < c(0.001, 0.002, 0.005, 0.02, 0.08, 0.2, 0.4)[rating[last]]
  rating[last[defaults]] <- 8L
  data.frame(id = id, date = bench_window[1L] + day,
             rating = factor(bench_labels[rating], levels = bench_labels))
}

bench_results_dir <- function() {
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  file.path(if (length(file)) dirname(normalizePath(file)) else "bench", "results")
}

# Histories are made once per size and kept under bench/results/, so that the
# timed children start from the same prepared columns.
book_histories <- function(obligors, dir = bench_results_dir()) {
  dir.create(dir, showWarnings = FALSE, recursive = TRUE)
  file <- file.path(dir, sprintf("histories-%d.rds", as.integer(obligors)))
  if (file.exists(file)) return(readRDS(file))
  histories <- Velmora::rating_histories(simulate_book(obligors), labels = bench_labels)
  saveRDS(histories, file, compress = FALSE)
  histories
}

input_bytes <- function(histories) {
  as.numeric(object.size(histories$dates) + object.size(histories$ratings) +
             object.size(histories$startPositions))
}

# The columns of the counting entries, from the histories of the book: one row
# per record, each obligor's rows contiguous. The rows of about 1 obligor in
# 10 come out of date order; the duration column carries NaN (not yet rated)
# as the earliest rating of about 4% of obligors and a fractional code (3.5
# counts as 3) on about 2% of records. `shuffle = FALSE` keeps the histories
# as they are, for the estimate's own columns.
entry_columns <- function(histories, seed = 2, shuffle = TRUE) {
  numObligors <- length(histories$ids)
  startPositions <- histories$startPositions
  dates <- histories$dates
  ratings <- histories$ratings
  durationRatings <- as.double(ratings)
  if (shuffle) {
    set.seed(seed)
    counts <- diff(startPositions)
    obligor <- rep.int(seq_len(numObligors), counts)
    firstRow <- startPositions[-length(startPositions)]
    fractional <- stats::runif(length(ratings)) < 0.02
    durationRatings[fractional] <- durationRatings[fractional] + 0.5
    unrated <- stats::runif(numObligors) < 0.04
    durationRatings[firstRow[unrated]] <- NaN
    shuffled <- stats::runif(numObligors) < 0.10 & counts > 1L
    perm <- seq_along(dates)
    rows <- which(shuffled[obligor])
    perm[rows] <- rows[order(obligor[rows], stats::runif(length(rows)))]
    dates <- dates[perm]
    ratings <- ratings[perm]
    durationRatings <- durationRatings[perm]
  }
  list(numObligors = numObligors, dates = dates, ratings = ratings,
       durationRatings = durationRatings, startPositions = startPositions,
       notRatedCode = histories$not_rated)
}

make_histories <- function(numObligors) entry_columns(book_histories(numObligors))

# The calendar of the entry suite: 81 quarterly snapshot dates, the 7,305
# daily ones and the duration window, all over the book's 20 years.
quarterly_snapshots <- function() day_number(seq(bench_window[1L], by = "3 months", length.out = 81L))
daily_snapshots <- function() day_number(bench_window[1L] + 0:7304)
duration_window <- function() c(start = day_number(bench_window[1L]), end = day_number("2020-01-01"))
