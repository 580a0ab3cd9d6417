# Slow, obviously correct pure-R references for the cohort road (snapshots
# and cohort counts), independent of the C++ code.

upper_sentinel <- 2000000000

# The snapshot rule step by step, over plain R vectors. Equal dates keep input order
# (order() is stable), so of two records on one date the later row wins.
ref_snapshots <- function(obligorIndex, dates, ratings, startPositions, snapshotDates) {
  k <- obligorIndex + 1
  if (obligorIndex < 0 || k + 1 > length(startPositions))
    stop("Mat::operator(): index out of bounds")
  first <- startPositions[k] - 1
  last <- startPositions[k + 1] - 2
  if (first < 0 || first > last || last >= length(dates) || last >= length(ratings))
    stop("Col::subvec(): indices out of bounds or incorrectly used")
  rows <- seq(first, last) + 1
  n <- length(rows)
  U <- c(0, dates[rows], upper_sentinel)
  X <- c(NaN, as.numeric(ratings[rows]))
  P <- order(U)
  if (any(P[seq_len(n + 1)] > n + 1)) stop("Mat::elem(): index out of bounds")
  Xs <- X[P[seq_len(n + 1)]]
  U <- U[P]
  result <- numeric(length(snapshotDates))
  for (kk in seq_len(n + 1)) {
    hit <- which(U[kk] <= snapshotDates & snapshotDates < U[kk + 1])
    if (length(hit)) result[min(hit):max(hit)] <- Xs[kk]
  }
  result
}

# The rating in force at each (ascending) snapshot date, said differently: the
# latest record on or before the date (the later row among equal dates), NaN
# from day 0 on while there is none (or only records dated below 0), 0 outside
# the span.
ref_in_force <- function(obligorIndex, dates, ratings, startPositions, snapshotDates) {
  rows <- seq(startPositions[obligorIndex + 1], startPositions[obligorIndex + 2] - 1)
  d <- dates[rows]
  r <- ratings[rows]
  vapply(snapshotDates, function(s) {
    if (s >= upper_sentinel) return(0)
    before <- which(d <= s)
    if (!length(before)) return(if (s >= 0) NaN else 0)
    latest <- before[d[before] == max(d[before])]
    last <- latest[length(latest)]
    if (s >= 0 && d[last] < 0) NaN else as.numeric(r[last])
  }, numeric(1))
}

# Per-obligor cohort counts as dense R matrices: for obligor k, vec[[k]] is the
# (S - 1) x 1 column of steps per starting rating and mat[[k]] the
# (S - 1) x (S - 1) matrix of steps per pair of ratings.
ref_cohort_counts <- function(numElements, dates, ratings, startPositions, snapshotDates,
                              notRatedCode) {
  S <- notRatedCode
  vec <- list()
  mat <- list()
  for (k in seq_len(max(numElements - 1, 0))) {
    snap <- ref_snapshots(k - 1, dates, ratings, startPositions, snapshotDates)
    snap[is.nan(snap)] <- S
    C <- matrix(0, S - 1, 1)
    M <- matrix(0, S - 1, S - 1)
    if (length(snap) >= 2) {
      for (j in 2:length(snap)) {
        from <- snap[j - 1]
        to <- snap[j]
        if (from == S) next
        if (from < 1 || from > S - 1 || to < 1 || to > S - 1)
          stop("SpMat::operator(): out of bounds")
        C[from, 1] <- C[from, 1] + 1
        M[from, to] <- M[from, to] + 1
      }
    }
    vec[[k]] <- C
    mat[[k]] <- M
  }
  list(vec = vec, mat = mat)
}

# A seeded random data set of rating histories: numObligors obligors with 1 to
# maxRecords records each, dates on 0 .. horizon, given out of date order,
# ratings 1 .. S - 1 (the last rating absorbing). With fromDayZero every
# obligor's first record is on day 0, so that no snapshot from day 0 on is
# unrated.
random_histories <- function(seed, numObligors, maxRecords, S, horizon = 3650L,
                             fromDayZero = FALSE) {
  set.seed(seed)
  counts <- sample.int(maxRecords, numObligors, replace = TRUE)
  dates <- integer(0)
  ratings <- integer(0)
  for (n in counts) {
    d <- sort(sample.int(horizon, n, replace = TRUE))
    if (fromDayZero) d[1] <- 0L
    r <- integer(n)
    r[1] <- sample.int(S - 2, 1)
    for (j in seq_len(n)[-1]) {
      r[j] <- if (r[j - 1] == S - 1) S - 1L else
        max(1L, min(S - 1L, r[j - 1] + sample(-2:2, 1)))
    }
    shuffle <- sample.int(n)
    dates <- c(dates, d[shuffle])
    ratings <- c(ratings, r[shuffle])
  }
  list(dates = dates, ratings = as.integer(ratings),
       startPositions = as.integer(cumsum(c(1L, counts))))
}

dense <- function(x) as.matrix(x)
