# Seeded synthetic rating histories in the column layout the counting entries
# read: one row per rating record, each obligor's rows contiguous.
#
# Shape of the data (chosen to resemble an agency's long-run history):
# - 1 to 30 records per obligor, about 5.4 on average (a truncated geometric
#   count), on distinct days between 1995 and 2020;
# - ratings 1 to 7 wander by a notch or two per action; about 6% of obligors
#   default, which makes their last record rating 8 (absorbing);
# - the rows of about 1 obligor in 10 come out of date order;
# - the duration columns carry NaN as the first (earliest) rating of about 4%
#   of obligors, a not-yet-rated record, and a fractional code (3.5 is used
#   as 3) on about 2% of records.
# No record falls on 29 February: the year fraction of an interval starting
# on that day is left open by the counting rules, so the check would have to
# guess it.

DAY_OF_1970 <- 719529L
NUM_RATINGS <- 8L                  # codes 1..8, 8 = default
NOT_RATED <- NUM_RATINGS + 1L

day_number <- function(date) as.integer(as.Date(date)) + DAY_OF_1970

quarterly_snapshots <- function() day_number(seq(as.Date("2000-01-01"), by = "3 months", length.out = 81L))
daily_snapshots <- function() day_number(as.Date("2000-01-01") + 0:7304)
duration_window <- function() c(start = day_number("2000-01-01"), end = day_number("2020-01-01"))

# Geometric parameter that puts the mean of min(30, 1 + G) at 5.4.
records_mean_p <- function(mean = 5.4, cap = 30L) {
  f <- function(p) { q <- 1 - p; 1 + q * (1 - q^(cap - 1)) / (1 - q) - mean }
  uniroot(f, c(0.05, 0.9), tol = 1e-12)$root
}

# Resamples days until no obligor holds the same day twice.
distinct_days <- function(obligor, pool) {
  day <- sample(pool, length(obligor), replace = TRUE)
  repeat {
    dup <- duplicated(obligor * 16384 + (day - pool[1]))
    if (!any(dup)) return(day)
    day[dup] <- sample(pool, sum(dup), replace = TRUE)
  }
}

# Ratings walk record by record, all obligors at once; position j of every
# obligor is one vectorised step.
rating_walk <- function(counts, position, firstRow) {
  n <- length(position)
  rating <- integer(n)
  start <- sample(1:7, length(counts), replace = TRUE, prob = c(2, 4, 8, 10, 8, 5, 2))
  rating[firstRow] <- start
  step <- sample(-2:2, n, replace = TRUE, prob = c(0.05, 0.30, 0.12, 0.43, 0.10))
  for (j in seq_len(max(counts))[-1]) {
    rows <- which(position == j)
    rating[rows] <- pmin(7L, pmax(1L, rating[rows - 1L] + step[rows]))
  }
  rating
}

make_histories <- function(numObligors, seed = 20240101L) {
  set.seed(seed)
  numObligors <- as.integer(numObligors)
  counts <- pmin(30L, 1L + rgeom(numObligors, records_mean_p()))
  obligor <- rep.int(seq_len(numObligors), counts)
  firstRow <- cumsum(c(1L, counts[-numObligors]))
  position <- seq_along(obligor) - firstRow[obligor] + 1L

  pool <- seq(day_number("1995-01-01"), day_number("2020-12-31"))
  pool <- pool[format(as.Date(pool - DAY_OF_1970, origin = "1970-01-01"), "%m-%d") != "02-29"]
  day <- distinct_days(obligor, pool)
  o <- order(obligor, day)                  # rows in date order for the walk
  day <- day[o]

  rating <- rating_walk(counts, position, firstRow)
  lastRow <- firstRow + counts - 1L
  defaulted <- runif(numObligors) < 0.06
  rating[lastRow[defaulted]] <- NUM_RATINGS

  durationRating <- as.double(rating)
  fractional <- runif(length(rating)) < 0.02
  durationRating[fractional] <- durationRating[fractional] + 0.5
  unrated <- runif(numObligors) < 0.04
  durationRating[firstRow[unrated]] <- NaN

  # Out of date order for about 1 obligor in 10: its rows in random order.
  shuffled <- runif(numObligors) < 0.10 & counts > 1L
  perm <- seq_along(day)
  rows <- which(shuffled[obligor])
  perm[rows] <- rows[order(obligor[rows], runif(length(rows)))]
  list(
    numObligors = numObligors,
    dates = day[perm],
    ratings = rating[perm],
    durationRatings = durationRating[perm],
    startPositions = c(firstRow, length(day) + 1L),
    notRatedCode = NOT_RATED
  )
}
