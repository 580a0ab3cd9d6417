# The one reference of every benchmark: independent computations of the
# totals in vectorised base R, and the peers a user would reach for. All of
# them read the entry columns of bench/histories.R. The counting references
# work on record segments (the span from one record of an obligor to its
# next), not on snapshot-by-snapshot lookups, so they share no algorithm with
# the engine; they return flat totals (see floors.cpp).

# The obligor (1, 2, ...) of every row.
obligor_index <- function(h) rep.int(seq_len(h$numObligors), diff(h$startPositions))

# Records of all obligors in (obligor, date) order.
sorted_records <- function(h, ratings = h$ratings) {
  obligor <- obligor_index(h)
  o <- order(obligor, h$dates)
  list(obligor = obligor[o], date = h$dates[o], rating = ratings[o])
}

# Position of the record in force on `date` for `obligor` (the latest record
# dated on or before it), or NA. Records as sorted_records returns them.
in_force <- function(rec, obligor, date) {
  base <- min(rec$date, date) - 1
  span <- max(rec$date, date) - base + 1
  key <- rec$obligor * span + (rec$date - base)
  at <- findInterval(obligor * span + (date - base), key)
  at[at == 0L] <- NA_integer_
  at[!is.na(at) & rec$obligor[at] != obligor] <- NA_integer_
  at
}

# Flat totals from (obligor, row, col, amount) terms, summed per cell in the
# order the terms come (rowsum adds doubles in input order).
flat_totals <- function(numObligors, numRatings, vecTerms, matTerms) {
  vkey <- (vecTerms$obligor - 1) * numRatings + (vecTerms$row - 1)
  vsum <- rowsum(as.double(vecTerms$amount), vkey, reorder = TRUE)
  vkeys <- as.numeric(rownames(vsum))
  keep <- vsum[, 1] != 0
  vsum <- vsum[keep, 1]; vkeys <- vkeys[keep]
  vObligor <- vkeys %/% numRatings + 1

  n2 <- numRatings * numRatings
  mkey <- (matTerms$obligor - 1) * n2 + (matTerms$col - 1) * numRatings + (matTerms$row - 1)
  msum <- rowsum(as.double(matTerms$amount), mkey, reorder = TRUE)
  mkeys <- as.numeric(rownames(msum))
  keep <- msum[, 1] != 0
  msum <- msum[keep, 1]; mkeys <- mkeys[keep]
  mObligor <- mkeys %/% n2 + 1
  mCol <- (mkeys %% n2) %/% numRatings + 1

  matPtr <- c(0L, cumsum(tabulate(mObligor, numObligors)))
  perColumn <- tabulate((mObligor - 1) * numRatings + mCol, numObligors * numRatings)
  running <- matrix(cumsum(perColumn), numRatings) - rep(matPtr[-length(matPtr)], each = numRatings)
  list(
    vecPtr = c(0L, cumsum(tabulate(vObligor, numObligors))),
    vecRows = as.integer(vkeys %% numRatings),
    vecValues = unname(vsum),
    matPtr = as.integer(matPtr),
    matColPtr = rbind(0L, matrix(as.integer(running), numRatings)),
    matRows = as.integer(mkeys %% numRatings),
    matValues = unname(msum)
  )
}

# Each record holds from its date to its obligor's next record date (the
# last record to the end of time): the number of snapshot dates it covers,
# and how many snapshot dates lie before that span ends.
record_spans <- function(h, snapshotDates) {
  rec <- sorted_records(h)
  n <- length(rec$date)
  last <- c(rec$obligor[-1] != rec$obligor[-n], TRUE)
  nextDate <- c(rec$date[-1], 0L)
  nextDate[last] <- .Machine$integer.max
  before <- function(d) findInterval(d - 0.5, snapshotDates)
  upTo <- before(nextDate)
  list(records = rec, upTo = upTo, covered = upTo - before(rec$date))
}

# Cohort totals: a record holding from its date to its next record's date
# covers c snapshots, which give c - 1 stays and, unless the last of them is
# the last snapshot date, one step into the rating in force at the next one.
cohort_reference <- function(h, snapshotDates) {
  spans <- record_spans(h, snapshotDates)
  rec <- spans$records
  upTo <- spans$upTo
  covered <- spans$covered
  seg <- which(covered > 0)
  onward <- seg[upTo[seg] < length(snapshotDates)]
  nextSnapshot <- snapshotDates[upTo[onward] + 1L]
  target <- rec$rating[in_force(rec, rec$obligor[onward], nextSnapshot)]

  numRatings <- h$notRatedCode - 1L
  vecTerms <- list(obligor = rec$obligor[seg], row = rec$rating[seg],
                   amount = covered[seg] - !(seg %in% onward))
  stays <- seg[covered[seg] > 1L]
  matTerms <- list(
    obligor = c(rec$obligor[stays], rec$obligor[onward]),
    row = c(rec$rating[stays], rec$rating[onward]),
    col = c(rec$rating[stays], target),
    amount = c(covered[stays] - 1, rep(1, length(onward)))
  )
  flat_totals(h$numObligors, numRatings, vecTerms, matTerms)
}

# Calendar arithmetic on days since 1970-01-01 (proleptic Gregorian).
days_from_civil <- function(y, m, d) {
  y <- y - (m <= 2L)
  era <- y %/% 400L
  yoe <- y - era * 400L
  doy <- (153L * (m + ifelse(m > 2L, -3L, 9L)) + 2L) %/% 5L + d - 1L
  era * 146097L + yoe * 365L + yoe %/% 4L - yoe %/% 100L + doy - 719468L
}
leap_year <- function(y) (y %% 4L == 0L & y %% 100L != 0L) | y %% 400L == 0L

# Years from day number a to day number b: whole years between the two
# calendar years, plus the days from a's anniversary in b's year over the
# length of b's year. 29 February has its anniversary on 1 March in a common
# year.
year_fraction <- function(a, b) {
  A <- a - day_origin; B <- b - day_origin
  ca <- as.POSIXlt(structure(as.double(A), class = "Date"))
  yb <- as.POSIXlt(structure(as.double(B), class = "Date"))$year + 1900L
  ya <- ca$year + 1900L; ma <- ca$mon + 1L; da <- ca$mday
  bumped <- ma == 2L & da == 29L & !leap_year(yb)
  ma[bumped] <- 3L
  da[bumped] <- 1L
  (yb - ya) + (B - days_from_civil(yb, ma, da)) / ifelse(leap_year(yb), 366, 365)
}

# Duration totals: the window's rows (opening rating, the records inside,
# closing rating) per obligor; each interval is timed in the rating of its
# earlier row, and each change of code between rows is counted.
duration_reference <- function(h, window) {
  rec <- sorted_records(h, h$durationRatings)
  S <- h$notRatedCode
  obligors <- seq_len(h$numObligors)
  inside <- rec$date > window[["start"]] & rec$date < window[["end"]]
  ratingAt <- function(day) rec$rating[in_force(rec, obligors, rep(day, length(obligors)))]
  rows <- list(
    obligor = c(obligors, rec$obligor[inside], obligors),
    day = c(rep(window[["start"]], length(obligors)), rec$date[inside], rep(window[["end"]], length(obligors))),
    rating = c(ratingAt(window[["start"]]), rec$rating[inside], ratingAt(window[["end"]]))
  )
  o <- order(rows$obligor, rows$day)
  obligor <- rows$obligor[o]; day <- rows$day[o]
  code <- as.integer(rows$rating[o])
  code[is.na(code)] <- S
  n <- length(day)
  from <- seq_len(n - 1L)
  from <- from[obligor[from] == obligor[from + 1L] & code[from] != S]
  changed <- from[code[from + 1L] != code[from]]
  flat_totals(h$numObligors, S - 1L,
              list(obligor = obligor[from], row = code[from],
                   amount = year_fraction(day[from], day[from + 1L])),
              list(obligor = obligor[changed], row = code[changed], col = code[changed + 1L],
                   amount = rep(1, length(changed))))
}

# Sample totals of flat totals: every obligor's cells added in obligor order.
sample_totals_reference <- function(flat, numRatings) {
  numObligors <- length(flat$vecPtr) - 1L
  vec <- rowsum(flat$vecValues, flat$vecRows)
  totalsVec <- numeric(numRatings)
  totalsVec[as.integer(rownames(vec)) + 1L] <- vec[, 1]
  counts <- diff(as.vector(flat$matColPtr))
  counts <- counts[-seq(numRatings + 1L, length(counts), by = numRatings + 1L)]
  col <- rep.int(rep(seq_len(numRatings), numObligors), counts)
  cell <- (col - 1L) * numRatings + flat$matRows
  mat <- rowsum(flat$matValues, cell)
  totalsMat <- matrix(0, numRatings, numRatings)
  totalsMat[as.integer(rownames(mat)) + 1L] <- mat[, 1]
  list(totalsVec = totalsVec, totalsMat = totalsMat)
}

# ---------------------------------------------------------------------------
# Peers: the same sample totals computed the way a user of another package
# would. Each takes the entry columns (entry_columns()) and returns
# list(vector, matrix), the exposure per rating and the counts per pair.

pair_totals <- function(from, to, counts, k) {
  matrix <- matrix(0, k, k)
  matrix[cbind(from, to)] <- counts
  list(vector = rowSums(matrix), matrix = matrix)
}

# Cohort: every obligor's rating in force on each snapshot day by a rolling
# join, then the steps between consecutive snapshots that start rated.
dt_cohort <- function(histories, snapshots) {
  records <- data.table::data.table(id = obligor_index(histories), day = histories$dates,
                                    rating = histories$ratings, key = c("id", "day"))
  grid <- data.table::CJ(id = seq_len(histories$numObligors), day = snapshots)
  grid <- records[grid, on = c("id", "day"), roll = TRUE]
  last <- snapshots[length(snapshots)]
  grid[, to := data.table::shift(rating, type = "lead")]
  steps <- grid[day != last & !is.na(rating), .N, keyby = .(rating, to)]
  pair_totals(steps$rating, steps$to, steps$N, histories$notRatedCode - 1L)
}

# Snapshot ratings as an obligors x snapshots matrix (NA before the first
# rating), for the peers that count transitions of given sequences.
snapshot_matrix <- function(histories, snapshots) {
  id <- obligor_index(histories)
  span <- max(histories$dates, snapshots) + 1
  key <- id * span + histories$dates
  snap_key <- outer(seq_len(histories$numObligors) * span, snapshots, `+`)
  latest <- findInterval(snap_key, key)
  own <- latest > 0L
  own[own] <- id[latest[own]] == row(snap_key)[own]
  ratings <- rep(NA_integer_, length(latest))
  ratings[own] <- histories$ratings[latest[own]]
  matrix(ratings, nrow(snap_key))
}

msm_cohort <- function(histories, snapshots) {
  ratings <- snapshot_matrix(histories, snapshots)
  long <- data.frame(subject = as.vector(row(ratings)), state = as.vector(ratings))
  long <- long[order(long$subject), ]
  long <- long[!is.na(long$state), ]
  table <- msm::statetable.msm(state, subject, data = long)
  k <- histories$notRatedCode - 1L
  from <- as.integer(rownames(table))[row(table)]
  to <- as.integer(colnames(table))[col(table)]
  pair_totals(from, to, as.vector(table), k)
}

# markovchain counts a two-column matrix of (from, to) pairs.
markovchain_cohort <- function(histories, snapshots) {
  ratings <- snapshot_matrix(histories, snapshots)
  from <- as.vector(ratings[, -ncol(ratings), drop = FALSE])
  to <- as.vector(ratings[, -1L, drop = FALSE])
  rated <- !is.na(from)
  k <- histories$notRatedCode - 1L
  states <- as.character(seq_len(k))
  pairs <- cbind(as.character(from[rated]), as.character(to[rated]))
  counts <- markovchain::createSequenceMatrix(pairs, possibleStates = states)
  counts <- unname(counts[states, states])
  storage.mode(counts) <- "double"
  list(vector = rowSums(counts), matrix = counts)
}

# Duration: each record's rating holds from its day (or the window's start)
# to the obligor's next record (or the window's end); a change is counted
# when the next record falls inside the window, after its start.
duration_intervals <- function(histories, first_day, last_day) {
  n <- length(histories$dates)
  last_of_obligor <- histories$startPositions[-1L] - 1L
  next_day <- c(histories$dates[-1L], last_day)
  next_day[last_of_obligor] <- last_day
  next_rating <- c(histories$ratings[-1L], NA_integer_)
  next_rating[last_of_obligor] <- NA_integer_
  list(from = pmax(histories$dates, first_day), to = pmin(next_day, last_day),
       next_day = next_day, next_rating = next_rating)
}

dt_duration <- function(histories, first_day, last_day) {
  spans <- data.table::as.data.table(duration_intervals(histories, first_day, last_day))
  spans[, rating := histories$ratings]
  k <- histories$notRatedCode - 1L
  held <- spans[to > from]
  held[, years := year_fraction(from, to)]
  exposure <- held[, .(years = sum(years)), keyby = rating]
  changes <- spans[next_day > first_day & next_day <= last_day & next_rating != rating,
                   .N, keyby = .(rating, next_rating)]
  vector <- numeric(k)
  vector[exposure$rating] <- exposure$years
  matrix <- matrix(0, k, k)
  matrix[cbind(changes$rating, changes$next_rating)] <- changes$N
  list(vector = vector, matrix = matrix)
}

base_duration <- function(histories, first_day, last_day) {
  s <- duration_intervals(histories, first_day, last_day)
  k <- histories$notRatedCode - 1L
  held <- s$to > s$from
  years <- year_fraction(s$from[held], s$to[held])
  vector <- numeric(k)
  sums <- rowsum(years, histories$ratings[held])
  vector[as.integer(rownames(sums))] <- sums
  changed <- s$next_day > first_day & s$next_day <= last_day &
    !is.na(s$next_rating) & s$next_rating != histories$ratings
  matrix <- matrix(as.double(tabulate((histories$ratings[changed] - 1L) * k + s$next_rating[changed],
                                      k * k)), k, k, byrow = TRUE)
  list(vector = vector, matrix = matrix)
}
