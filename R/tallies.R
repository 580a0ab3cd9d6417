# Sample totals counted straight from the rating-history columns. An
# estimate needs only the totals of its sample, while the engine's
# per-obligor record costs two sparse matrices, a score of R allocations, per
# obligor: in a session whose heap is large that record is most of an
# estimate's time. A tally reads the columns of a block of consecutive
# obligors in a few vectorised passes and returns whole numbers only, so
# tallies add up exactly: a sum over blocks, chunks or workers is the same to
# the last bit however the obligors were split. The engine's records are
# still made when the per-obligor totals are kept.
#
# Both methods work on record spans: a record holds from its date until its
# obligor's next record (the obligor's last record holds on), the reading of
# the engine's rules for histories whose records ascend by date within each
# obligor, as rating_histories() makes them. Of two records on one day the
# later holds; the earlier's span is empty.

# A tally is the exposure of the k counting states, then the k x k counts in
# column-major order; the duration method's exposure is in units of
# 1 / (365 * 366) of a year, in which every year fraction is a whole number.
year_units <- 365 * 366

# The tallies of one method, and the totals they stand for.
totals_from_tallies <- function(tallies, method, k) {
  exposure <- tallies[seq_len(k)]
  if (method == "duration") exposure <- exposure / year_units
  list(vector = exposure, matrix = matrix(tallies[-seq_len(k)], k, k))
}

# Entries of a table or of the counts of a tabulate() a tally may make: 16
# MiB of integers per block at most, and no index past the integer range.
# Longer windows or scales take the paths that need no tables.
tally_table_size <- 2^22

# Records of a block whose dates were put out of order by hand: the engine
# sorts each obligor's records by date (equal dates keep their order), and so
# does this.
records_in_date_order <- function(dates, ratings, starts) {
  obligor <- rep.int(seq_len(length(starts) - 1L), diff(starts))
  order <- order(obligor, dates, method = "radix")
  list(dates = dates[order], ratings = ratings[order])
}

# A block's columns, its obligors' last rows and every record's next date,
# the records put in date order where they were not.
block_columns <- function(histories, first, last) {
  columns <- chunk_columns(histories, first, last)
  last_rows <- columns$startPositions[-1L] - 1L
  following <- next_in_obligor(columns$dates, last_rows, .Machine$integer.max)
  if (any(following < columns$dates)) {
    columns[c("dates", "ratings")] <- records_in_date_order(columns$dates, columns$ratings,
                                                            columns$startPositions)
    following <- next_in_obligor(columns$dates, last_rows, .Machine$integer.max)
  }
  c(columns, list(last_rows = last_rows, following = following))
}

# Every code must be a counting state; a tally that lost rows to codes off the
# scale would be short without a sign of it.
check_tallied <- function(tallied, rows, k) {
  if (sum(tallied) != rows) {
    stop(sprintf(paste("the histories hold rating codes outside 1 to %d: make them again",
                       "with rating_histories()"), k), call. = FALSE)
  }
}

# Cohort method. A record whose span covers c of the m snapshot dates gives
# c - 1 steps that stay in its rating and, unless the last of them is the
# last snapshot date, one step into the rating of the next record that covers
# a snapshot, which is its obligor's.
cohort_tallier <- function(snapshots, not_rated, table_size = tally_table_size) {
  snapshot_days <- as.integer(snapshots) + day_number_origin
  k <- not_rated - 1L
  m <- length(snapshot_days)
  snapshots_before <- snapshot_counter(snapshot_days, table_size)
  steps_that_stay <- staying_steps(m, k, table_size)
  function(histories, first, last) {
    columns <- block_columns(histories, first, last)
    ratings <- columns$ratings
    before <- snapshots_before(columns$dates)
    up_to <- next_in_obligor(before, columns$last_rows, m)
    covered <- up_to - before
    stays <- steps_that_stay(covered, ratings)
    held <- which(covered > 0L)
    held_ratings <- ratings[held]
    onward <- which(up_to[held] < m)
    counts <- tabulate((held_ratings[onward + 1L] - 1L) * k + held_ratings[onward], k * k)
    diagonal <- seq.int(1L, k * k, by = k + 1L)
    counts[diagonal] <- counts[diagonal] + stays
    c(rowSums(matrix(counts, k)), counts)
  }
}

# The steps that stay in each rating: the sum of c - 1 over the records that
# cover c >= 1 snapshot dates, from the records per (dates covered, rating)
# where their table is small enough.
staying_steps <- function(m, k, table_size) {
  if ((m + 1) * k > table_size) {
    return(function(covered, ratings) {
      check_tallied(tabulate(ratings, k), length(ratings), k)
      stays <- numeric(k)
      sums <- rowsum(as.double(pmax(covered - 1L, 0L)), ratings)
      stays[as.integer(rownames(sums))] <- sums
      stays
    })
  }
  weights <- pmax(0, seq.int(-1, m - 1))
  function(covered, ratings) {
    # A code off the scale falls outside the table.
    spans <- tabulate(covered + 1L + (m + 1L) * (ratings - 1L), (m + 1L) * k)
    check_tallied(spans, length(ratings), k)
    drop(weights %*% matrix(as.double(spans), m + 1L))
  }
}

# The number of snapshot dates before each day. findInterval() makes a
# double copy of its days and searches; a table of the snapshots' span, read
# at days clamped to it, costs a third of that.
snapshot_counter <- function(snapshot_days, table_size) {
  m <- length(snapshot_days)
  first <- snapshot_days[1L]
  last <- snapshot_days[m]
  if (as.double(last) - first + 2 > table_size || last == .Machine$integer.max) {
    return(function(days) findInterval(days, snapshot_days, left.open = TRUE))
  }
  beyond <- last + 1L
  before <- findInterval(seq.int(first, beyond), snapshot_days, left.open = TRUE)
  function(days) before[pmin(pmax(days, first), beyond) - (first - 1L)]
}

# Duration method. A record is timed from its date or the window's start,
# whichever is later, to its span's end or the window's end, whichever is
# earlier; a change into the next record counts when that record lies in the
# window, after its first day, or on its first day after a record of that
# same day (the engine drops the window's opening row when a record falls on
# its first day, so nothing changes into that record). A next record of the
# same rating is no change.
duration_tallier <- function(window, not_rated, table_size = tally_table_size) {
  first_day <- as.integer(window$start) + day_number_origin
  last_day <- as.integer(window$end) + day_number_origin
  k <- not_rated - 1L
  exposure <- if (2 * (as.double(last_day) - first_day + 1) * k <= table_size) {
    tabled_exposure(day_tables(first_day, last_day), k)
  } else {
    computed_exposure(k)
  }
  function(histories, first, last) {
    columns <- block_columns(histories, first, last)
    dates <- columns$dates
    ratings <- columns$ratings
    following <- pmin(columns$following, last_day)
    changes_into <- next_in_obligor(ratings, columns$last_rows, 0L)
    if (min(dates) < first_day || max(dates) > last_day) {
      # Records before or after the window are timed for nothing.
      to <- pmax(following, first_day)
      from <- pmin(pmax(dates, first_day), to)
      counted <- columns$following <= last_day &
        (columns$following > first_day | dates == first_day)
      changes_into[!counted] <- 0L
    } else {
      # Every record but an obligor's last is timed to its next and changes
      # into it.
      to <- following
      from <- dates
    }
    units <- exposure(from, to, ratings)
    counts <- tabulate((changes_into - 1L) * k + ratings, k * k)
    counts[seq.int(1L, k * k, by = k + 1L)] <- 0L
    c(units, counts)
  }
}

# Year fractions in whole units. From day a to a later day b the engine's
# fraction is (Yb - Ya) + (b - P) / L, with P the anniversary of a in b's year
# Yb (29 February's is 1 March in a common year) and L the length of that
# year; in units of 1 / (365 * 366) of a year that is
#   365 * 366 * (Yb - Ya) + (731 - L) * (doy(b) - doy(P)),
# doy(P) being a's day of the year in common-year counting, plus one in a leap
# year Yb after February.
civil_days <- function(days) {
  z <- days - (day_number_origin - 719468L)  # days since 1 March of year 0
  era <- z %/% 146097L
  day_of_era <- z - era * 146097L
  year_of_era <- (day_of_era - day_of_era %/% 1460L + day_of_era %/% 36524L -
                    day_of_era %/% 146096L) %/% 365L
  from_march <- day_of_era - (365L * year_of_era + year_of_era %/% 4L - year_of_era %/% 100L)
  month_from_march <- (5L * from_march + 2L) %/% 153L
  day <- from_march - (153L * month_from_march + 2L) %/% 5L + 1L
  month <- ifelse(month_from_march < 10L, month_from_march + 3L, month_from_march - 9L)
  year <- as.double(year_of_era) + 400 * era + (month <= 2L)
  leap <- as.integer((year %% 4 == 0 & year %% 100 != 0) | year %% 400 == 0)
  common_day <- c(0L, 31L, 59L, 90L, 120L, 151L, 181L, 212L, 243L, 273L, 304L, 334L)[month] +
    day - 1L
  after_february <- as.integer(month > 2L)
  list(year = year, leap = leap, day_of_year = common_day + after_february * leap,
       common_day = common_day, after_february = after_february)
}

# Units from the window's first year to the start of each day, read at a day
# b (`end`), and to each day's anniversary in a common or a leap year, read at
# a day a (`start`): the units from a to b are end[b] - start[a, leap(b)].
day_tables <- function(first_day, last_day) {
  days <- civil_days(seq.int(first_day, last_day))
  whole <- (days$year - days$year[1L]) * year_units
  list(base = first_day - 1L, span = last_day - first_day + 1L, leap = days$leap,
       end = whole + (366 - days$leap) * days$day_of_year,
       start = c(whole + 366 * days$common_day,
                 whole + 365 * (days$common_day + days$after_february)))
}

# The exposure per rating from how often each day ends and starts a span: a
# count per (day, rating) and per (day, leap year at the end, rating).
tabled_exposure <- function(tables, k) {
  span <- tables$span
  function(from, to, ratings) {
    end_day <- to - tables$base
    shift <- (ratings - 1L) * span
    ends <- tabulate(end_day + shift, span * k)
    check_tallied(ends, length(ratings), k)
    starts <- tabulate(from - tables$base + 2L * shift + span * tables$leap[end_day],
                       2L * span * k)
    colSums(matrix(ends * tables$end, span)) - colSums(matrix(starts * tables$start, 2L * span))
  }
}

# For windows (or scales) too long for day tables: the calendar of every
# span's two ends.
computed_exposure <- function(k) {
  function(from, to, ratings) {
    check_tallied(tabulate(ratings, k), length(ratings), k)
    a <- civil_days(from)
    b <- civil_days(to)
    units <- (b$year - a$year) * year_units +
      (366 - b$leap) * (b$day_of_year - a$common_day - a$after_february * b$leap)
    exposure <- numeric(k)
    sums <- rowsum(units, ratings)
    exposure[as.integer(rownames(sums))] <- sums
    exposure
  }
}
