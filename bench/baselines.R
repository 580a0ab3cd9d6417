# The same sample totals computed without Velmora, for timing and for
# checking Velmora's totals. Every function takes the prepared histories (day
# numbers, rating codes, start positions) and returns list(vector, matrix)
# with the exposure per rating and the counts per pair of ratings.

day_origin <- 719529L

obligor_index <- function(histories) {
  rep.int(seq_len(length(histories$startPositions) - 1L), diff(histories$startPositions))
}

snapshot_days <- function(estimate) as.integer(estimate$settings$snapshot_dates) + day_origin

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
  grid <- data.table::CJ(id = seq_along(histories$ids), day = snapshots)
  grid <- records[grid, on = c("id", "day"), roll = TRUE]
  last <- snapshots[length(snapshots)]
  grid[, to := data.table::shift(rating, type = "lead")]
  steps <- grid[day != last & !is.na(rating), .N, keyby = .(rating, to)]
  pair_totals(steps$rating, steps$to, steps$N, length(histories$labels))
}

# Snapshot ratings as an obligors x snapshots matrix (NA before the first
# rating), for the peers that count transitions of given sequences.
snapshot_matrix <- function(histories, snapshots) {
  id <- obligor_index(histories)
  span <- max(histories$dates, snapshots) + 1
  key <- id * span + histories$dates
  snap_key <- outer(seq_along(histories$ids) * span, snapshots, `+`)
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
  k <- length(histories$labels)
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
  k <- length(histories$labels)
  states <- as.character(seq_len(k))
  pairs <- cbind(as.character(from[rated]), as.character(to[rated]))
  counts <- markovchain::createSequenceMatrix(pairs, possibleStates = states)
  counts <- unname(counts[states, states])
  storage.mode(counts) <- "double"
  list(vector = rowSums(counts), matrix = counts)
}

# Calendar arithmetic on day numbers since 1970-01-01, for the year fractions.
days_from_civil <- function(y, m, d) {
  y <- y - (m <= 2L)
  era <- y %/% 400L
  yoe <- y - era * 400L
  doy <- (153L * (m + ifelse(m > 2L, -3L, 9L)) + 2L) %/% 5L + d - 1L
  doe <- yoe * 365L + yoe %/% 4L - yoe %/% 100L + doy
  era * 146097L + doe - 719468L
}

leap <- function(y) (y %% 4L == 0L & y %% 100L != 0L) | y %% 400L == 0L

# Years from day a to day b: whole years to the anniversary of a in b's year
# (29 February falls on 1 March in a common year) plus the rest over the
# length of b's year.
year_fraction <- function(ya, ma, da, yb, a, b) {
  bumped <- ma == 2L & da == 29L & !leap(yb)
  ma[bumped] <- 3L
  da[bumped] <- 1L
  anniversary <- days_from_civil(yb, ma, da)
  (yb - ya) + (b - anniversary) / ifelse(leap(yb), 366, 365)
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
  k <- length(histories$labels)
  held <- spans[to > from]
  held[, `:=`(a = data.table::as.IDate(from - day_origin), b = data.table::as.IDate(to - day_origin))]
  held[, years := year_fraction(data.table::year(a), data.table::month(a), data.table::mday(a),
                                data.table::year(b), from - day_origin, to - day_origin)]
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
  k <- length(histories$labels)
  held <- s$to > s$from
  a <- as.POSIXlt(as.Date(s$from[held] - day_origin, origin = "1970-01-01"))
  b <- as.POSIXlt(as.Date(s$to[held] - day_origin, origin = "1970-01-01"))
  years <- year_fraction(a$year + 1900L, a$mon + 1L, a$mday, b$year + 1900L,
                         s$from[held] - day_origin, s$to[held] - day_origin)
  vector <- numeric(k)
  sums <- rowsum(years, histories$ratings[held])
  vector[as.integer(rownames(sums))] <- sums
  changed <- s$next_day > first_day & s$next_day <= last_day &
    !is.na(s$next_rating) & s$next_rating != histories$ratings
  matrix <- matrix(tabulate((histories$ratings[changed] - 1L) * k + s$next_rating[changed],
                            k * k), k, k, byrow = TRUE)
  list(vector = vector, matrix = matrix)
}
