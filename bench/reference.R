# Independent computations of the totals, written in vectorised base R, and
# the peers a user would reach for. The counting references work on record
# segments (the span from one record of an obligor to its next), not on
# snapshot-by-snapshot lookups, so they share no algorithm with the engine.
# They return flat totals (see floors.cpp).

# Records of all obligors in (obligor, date) order.
sorted_records <- function(h, ratings = h$ratings) {
  obligor <- rep.int(seq_len(h$numObligors), diff(h$startPositions))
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
civil_from_days <- function(z) {
  z <- z + 719468
  era <- z %/% 146097
  doe <- z - era * 146097
  yoe <- (doe - doe %/% 1460 + doe %/% 36524 - doe %/% 146096) %/% 365
  doy <- doe - (365 * yoe + yoe %/% 4 - yoe %/% 100)
  mp <- (5 * doy + 2) %/% 153
  d <- doy - (153 * mp + 2) %/% 5 + 1
  m <- mp + ifelse(mp < 10, 3, -9)
  list(year = yoe + era * 400 + (m <= 2), month = m, day = d)
}
days_from_civil <- function(y, m, d) {
  y <- y - (m <= 2)
  era <- y %/% 400
  yoe <- y - era * 400
  doy <- (153 * (m + ifelse(m > 2, -3, 9)) + 2) %/% 5 + d - 1
  era * 146097 + yoe * 365 + yoe %/% 4 - yoe %/% 100 + doy - 719468
}

# Years from day number a to day number b: whole years between the two
# calendar years, plus the days from a's anniversary in b's year over the
# length of b's year.
year_fraction <- function(a, b) {
  A <- a - DAY_OF_1970; B <- b - DAY_OF_1970
  ca <- civil_from_days(A)
  yb <- civil_from_days(B)$year
  anniversary <- days_from_civil(yb, ca$month, ca$day)
  yearLength <- ifelse((yb %% 4 == 0 & yb %% 100 != 0) | yb %% 400 == 0, 366, 365)
  (yb - ca$year) + (B - anniversary) / yearLength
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
# Peers. Each returns the cohort totals matrix of the whole sample (ratings
# in rows and columns, 1 .. numRatings).

# The rated snapshots of every obligor, in snapshot order: what markovchain
# and msm are given. Built outside their timings.
snapshot_panel <- function(h, snapshotDates) {
  spans <- record_spans(h, snapshotDates)
  rec <- spans$records
  list(obligor = rep.int(rec$obligor, spans$covered),
       rating = rep.int(rec$rating, spans$covered))
}

as_square <- function(counts, numRatings) {
  out <- matrix(0, numRatings, numRatings)
  rows <- as.integer(rownames(counts)); cols <- as.integer(colnames(counts))
  out[rows, cols] <- unclass(counts)
  out
}

peer_markovchain_prepare <- function(panel) split(as.character(panel$rating), panel$obligor)
peer_markovchain <- function(sequences, numRatings) {
  states <- as.character(seq_len(numRatings))
  counts <- Reduce(`+`, lapply(sequences, markovchain::createSequenceMatrix, possibleStates = states))
  as_square(counts, numRatings)
}

peer_msm <- function(panel, numRatings) {
  as_square(msm::statetable.msm(panel$rating, panel$obligor), numRatings)
}

# End to end from the rating-history columns: every obligor crossed with the
# snapshot dates, joined to the rating in force (a rolling join), then the
# consecutive rated pairs counted.
peer_data_table <- function(h, snapshotDates) {
  records <- data.table::data.table(
    obligor = rep.int(seq_len(h$numObligors), diff(h$startPositions)),
    date = h$dates, rating = h$ratings)
  data.table::setkeyv(records, c("obligor", "date"))
  grid <- data.table::CJ(obligor = seq_len(h$numObligors), date = snapshotDates)
  panel <- records[grid, roll = TRUE]
  panel[, `:=`(from = data.table::shift(rating), fromObligor = data.table::shift(obligor))]
  pairs <- panel[!is.na(from) & fromObligor == obligor, .N, keyby = .(from, rating)]
  out <- matrix(0, h$notRatedCode - 1L, h$notRatedCode - 1L)
  out[cbind(pairs$from, pairs$rating)] <- pairs$N
  out
}
