# Seeded rating histories that look like a rating agency's book: 1 to 30
# actions per obligor (5.4 on average), ratings that drift a notch or two at a
# time, some obligors ending in default, over the 20 years 2000 to 2019.

bench_labels <- c("AAA", "AA", "A", "BBB", "BB", "B", "CCC", "D")
bench_window <- as.Date(c("2000-01-01", "2019-12-31"))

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

# Histories are made once per size and kept under bench/results/, so that the
# timed children start from the same prepared columns.
book_histories <- function(obligors, dir = "bench/results") {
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
