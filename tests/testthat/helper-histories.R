# Simulated rating histories and direct computations of the totals that the
# estimation tests compare the package against.

# Continuous-time rating paths from `generator`: every obligor holds a rating
# for an exponential time and jumps with probabilities proportional to the
# rates. All obligors move at once, one action per round. Returns one row per
# action; times in years of 365.25 days from `origin`.
simulate_actions <- function(generator, initial, period, origin = as.Date("2000-01-01"),
                             entry = rep(0, length(initial))) {
  exit_rate <- -diag(generator)
  jumps <- generator / ifelse(exit_rate > 0, exit_rate, 1)
  diag(jumps) <- 0
  cumulative <- t(apply(jumps, 1, cumsum))
  moving_rows <- exit_rate > 0
  cumulative[moving_rows, ] <- cumulative[moving_rows, ] / cumulative[moving_rows, ncol(jumps)]
  state <- initial
  time <- entry
  actions <- list(data.frame(id = seq_along(state), time = time, state = state))
  repeat {
    moving <- which(exit_rate[state] > 0 & time < period)
    if (!length(moving)) break
    time[moving] <- time[moving] + rexp(length(moving), exit_rate[state[moving]])
    moved <- moving[time[moving] < period]
    state[moved] <- 1L + rowSums(runif(length(moved)) > cumulative[state[moved], , drop = FALSE])
    actions[[length(actions) + 1L]] <- data.frame(id = moved, time = time[moved],
                                                  state = state[moved])
  }
  actions <- do.call(rbind, actions)
  labels <- rownames(generator)
  data.frame(id = sprintf("X%05d", actions$id),
             date = origin + floor(actions$time * 365.25),
             rating = factor(labels[actions$state], levels = labels))
}

# A small, messy data set: random dates over eight years in random row order.
random_actions <- function(obligors = 40, seed = 7) {
  set.seed(seed)
  n <- obligors * 4
  data.frame(
    id = sample(sprintf("F%02d", seq_len(obligors)), n, replace = TRUE),
    date = as.Date("2001-01-01") + sample(0:(8 * 365), n, replace = TRUE),
    rating = factor(sample(c("A", "B", "C", "D"), n, replace = TRUE, prob = c(4, 3, 2, 1)),
                    levels = c("A", "B", "C", "D"))
  )
}

# The last action of each obligor and day, sorted by obligor and date.
tidy_actions <- function(actions) {
  actions <- actions[order(actions$id, actions$date), ]
  last <- !duplicated(actions[c("id", "date")], fromLast = TRUE)
  actions[last, ]
}

# Years from a to b: whole years to the anniversary of a in b's year, plus
# the rest of the days over the length of b's year.
year_fraction <- function(a, b) {
  a <- as.POSIXlt(a)
  b <- as.POSIXlt(b)
  anniversary <- as.Date(sprintf("%04d-%02d-%02d", b$year + 1900, a$mon + 1, a$mday))
  year <- b$year + 1900
  days_in_year <- ifelse(year %% 4 == 0 & (year %% 100 != 0 | year %% 400 == 0), 366, 365)
  (b$year - a$year) + as.numeric(as.Date(b) - anniversary) / days_in_year
}

# Duration totals: each action's rating holds from its date (or the window's
# start) to the next action of the obligor (or the window's end); a change is
# counted when the next action lies inside the window, after its start.
reference_duration <- function(actions, start, end, labels) {
  a <- tidy_actions(actions)
  k <- length(labels)
  same_next <- c(a$id[-1] == a$id[-nrow(a)], FALSE)
  next_date <- c(a$date[-1], end)
  next_date[!same_next] <- end
  from <- pmax(a$date, start)
  to <- pmin(next_date, end)
  held <- a$date <= end & to > from
  code <- match(as.character(a$rating), labels)
  exposure <- tapply(year_fraction(from[held], to[held]), factor(code[held], 1:k), sum)
  exposure[is.na(exposure)] <- 0
  next_code <- c(code[-1], NA)
  changed <- same_next & next_date > start & next_date <= end & next_code != code
  counts <- table(factor(code[changed], 1:k), factor(next_code[changed], 1:k))
  list(vector = as.vector(exposure), matrix = matrix(as.numeric(counts), k, k))
}

# Cohort totals: the rating at a snapshot is that of the obligor's latest
# action on or before it; steps out of unrated snapshots are not counted.
reference_cohort <- function(actions, snapshots, labels) {
  a <- tidy_actions(actions)
  k <- length(labels)
  obligor <- match(a$id, unique(a$id))
  offset <- 1e6
  record_key <- obligor * offset + as.numeric(a$date)
  grid <- expand.grid(snapshot = seq_along(snapshots), obligor = unique(obligor))
  snap_key <- grid$obligor * offset + as.numeric(snapshots[grid$snapshot])
  latest <- findInterval(snap_key, record_key)
  latest[latest == 0] <- NA
  own <- !is.na(latest) & obligor[pmax(latest, 1)] == grid$obligor
  rating <- ifelse(own, match(as.character(a$rating), labels)[latest], NA)
  ratings <- matrix(rating, nrow = length(snapshots))
  from <- as.vector(ratings[-nrow(ratings), , drop = FALSE])
  to <- as.vector(ratings[-1, , drop = FALSE])
  rated <- !is.na(from)
  counts <- table(factor(from[rated], 1:k), factor(to[rated], 1:k))
  list(vector = as.numeric(rowSums(counts)), matrix = matrix(as.numeric(counts), k, k))
}
