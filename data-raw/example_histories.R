# Makes inst/extdata/example_histories.csv: synthetic rating histories of 300
# obligors over the ten years 2010 to 2019, one row per rating record (the
# first rating of an obligor and every later change), with the columns id,
# date (ISO text) and rating (AAA, AA, A, BBB, BB, B, CCC, D; D absorbing).
# Run from the package root: Rscript data-raw/example_histories.R
set.seed(20240607)

labels <- c("AAA", "AA", "A", "BBB", "BB", "B", "CCC", "D")
# A plausible one-year migration matrix (rows: from, columns: to), in percent.
oneYear <- matrix(c(
  91.0,  8.0,  0.7,  0.2,  0.1,  0.0,  0.0,  0.0,
   0.7, 90.5,  7.8,  0.7,  0.2,  0.1,  0.0,  0.0,
   0.1,  2.3, 91.4,  5.5,  0.5,  0.1,  0.0,  0.1,
   0.0,  0.3,  5.9, 87.0,  5.2,  1.1,  0.2,  0.3,
   0.0,  0.1,  0.6,  7.7, 80.5,  8.8,  1.2,  1.1,
   0.0,  0.1,  0.2,  0.4,  6.5, 82.0,  6.0,  4.8,
   0.2,  0.0,  0.2,  1.2,  2.4, 10.0, 60.0, 26.0,
   0.0,  0.0,  0.0,  0.0,  0.0,  0.0,  0.0, 100.0
), 8, 8, byrow = TRUE) / 100
initial <- c(0.04, 0.10, 0.22, 0.28, 0.18, 0.12, 0.06, 0)

first <- as.Date("2010-01-01")
last <- as.Date("2019-12-31")
numObligors <- 300

rows <- vector("list", numObligors)
for (k in seq_len(numObligors)) {
  # Most obligors are rated from the start; the others enter later.
  start <- if (runif(1) < 0.75) first else first + sample.int(as.integer(last - first) - 365L, 1)
  rating <- sample.int(8, 1, prob = initial)
  dates <- start
  ratings <- rating
  yearStart <- start
  while (rating != 8 && yearStart + 365 <= last) {
    nextRating <- sample.int(8, 1, prob = oneYear[rating, ])
    if (nextRating != rating) {
      dates <- c(dates, yearStart + sample.int(365, 1))
      ratings <- c(ratings, nextRating)
      rating <- nextRating
    }
    yearStart <- yearStart + 365
  }
  rows[[k]] <- data.frame(id = sprintf("OBL%03d", k), date = format(dates),
                          rating = labels[ratings])
}
histories <- do.call(rbind, rows)
write.csv(histories, file.path("inst", "extdata", "example_histories.csv"),
          row.names = FALSE, quote = FALSE)
