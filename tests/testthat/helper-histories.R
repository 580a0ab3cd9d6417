# Small rating histories and direct computations of the totals that the
# estimation tests compare the package against.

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

# The engine's day numbers: day 719529 is 1970-01-01.
day_origin <- 719529L
day_number <- function(date) as.integer(as.Date(date)) + day_origin
day_date <- function(number) structure(as.numeric(number) - day_origin, class = "Date")

# Years from date a to date b: whole years to the anniversary of a in b's
# year, plus the rest of the days over the length of b's year. 29 February has
# its anniversary on 1 March in a common year, the day after 28 February.
year_fraction <- function(a, b) {
  a <- as.POSIXlt(as.Date(a))
  b <- as.POSIXlt(as.Date(b))
  year <- b$year + 1900
  anniversary <- as.Date(sprintf("%04d-%02d-01", year, a$mon + 1)) + (a$mday - 1)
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
