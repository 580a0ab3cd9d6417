#' Simulate rating actions from a generator
#'
#' Draws rating histories of a continuous-time Markov chain with a known
#' generator, as a table of rating actions for [rating_histories()]: the
#' ground truth for checking an estimate, or for studying how an estimator
#' behaves.
#'
#' Obligor `i` enters at time `entry[i]` with rating `initial[i]`. It holds a
#' rating `r` for an exponentially distributed time of rate `-generator[r, r]`
#' and then moves to rating `s` with probability
#' `generator[r, s] / -generator[r, r]`, until it reaches a rating that no one
#' leaves (such as the default) or time `horizon` is reached. Times are in
#' years of 365.25 days from `start`, and an action at time `t` is dated
#' `start + floor(365.25 * t)`; two actions of an obligor on one day are both
#' kept, in the order they happened, and [rating_histories()] keeps the later.
#'
#' The draws depend only on the state of the random number generator: set a
#' seed with [set.seed()] to repeat them.
#'
#' @param generator the generator matrix: square, rates of 0 or more off the
#'   diagonal and rows summing to 0. Its row (or column) names are the
#'   ratings; without names the ratings are `"1"`, `"2"`, ....
#' @param initial the first rating of each obligor: a rating's position in the
#'   generator (a whole number from 1 to the number of ratings) or its name.
#' @param horizon the length of the simulated time, in years from `start`; no
#'   obligor moves at or after it.
#' @param start the date on which time 0 falls.
#' @param entry the time in years, from 0 up to `horizon`, at which each
#'   obligor enters with its first rating: one number for each obligor, or one
#'   for all of them.
#' @param ... `years`, the former name of `horizon`, still accepted with a
#'   warning.
#' @return A data frame with one row per rating action, the first action of
#'   each obligor included, sorted by obligor and date: `id` (the obligor's
#'   position in `initial`), `date` (of class `Date`) and `rating` (a factor
#'   whose levels are all the ratings of `generator`, in its order).
#' @seealso [rating_histories()], [estimate_transitions()]
#' @examples
#' labels <- c("A", "B", "C", "D")
#' truth <- matrix(c(-0.12, 0.10, 0.015, 0.005,
#'                    0.06, -0.20, 0.12, 0.02,
#'                    0.01, 0.12, -0.22, 0.09,
#'                    0, 0, 0, 0), 4, byrow = TRUE,
#'                 dimnames = list(labels, labels))
#' set.seed(1)
#' actions <- simulate_rating_actions(truth, initial = sample(1:3, 2000, replace = TRUE),
#'                                    horizon = 10, start = as.Date("2010-01-01"))
#' head(actions)
#' fit <- estimate_transitions(rating_histories(actions), start = "2010-01-01",
#'                             end = "2020-01-01")
#' # The estimated rates beside the true ones.
#' round(cbind(estimated = fit$generator["B", ], true = truth["B", ]), 4)
#' @export
simulate_rating_actions <- function(generator, initial, horizon, start = as.Date("2000-01-01"),
                                    entry = 0, ...) {
  former <- renamed_arguments(list(...), c(years = "horizon"), if (!missing(horizon)) "horizon")
  if (!is.null(former$horizon)) horizon <- former$horizon
  if (missing(horizon)) stop("`horizon` is needed: the years to simulate", call. = FALSE)
  years <- horizon
  generator <- check_simulated_generator(generator)
  labels <- rownames(generator)
  initial <- check_initial_ratings(initial, labels)
  years <- check_years(years)
  start <- check_start_date(start)
  entry <- check_entry_times(entry, length(initial), years)
  paths <- simulate_paths(generator, initial, years, entry)
  data.frame(id = paths$obligor,
             date = start + floor(paths$time * 365.25),
             rating = factor(labels[paths$state], levels = labels))
}

# All obligors move at once, one move per round, so the rounds number the
# moves of the busiest obligor, not the obligors. The random draws (exit
# times, then destinations, for the obligors still moving) are made in that
# order, round by round: a seed gives the same paths whatever the size of
# the table built from them.
simulate_paths <- function(generator, initial, years, entry) {
  exit_rate <- -diag(generator)
  cumulative <- destination_thresholds(generator, exit_rate)
  state <- initial
  time <- entry
  obligors <- list(seq_along(state))
  times <- list(time)
  states <- list(state)
  repeat {
    moving <- which(exit_rate[state] > 0 & time < years)
    if (!length(moving)) break
    time[moving] <- time[moving] + stats::rexp(length(moving), exit_rate[state[moving]])
    moved <- moving[time[moving] < years]
    state[moved] <- 1L + rowSums(stats::runif(length(moved)) > cumulative[state[moved], , drop = FALSE])
    obligors[[length(obligors) + 1L]] <- moved
    times[[length(times) + 1L]] <- time[moved]
    states[[length(states) + 1L]] <- state[moved]
  }
  obligor <- unlist(obligors)
  time <- unlist(times)
  rows <- order(obligor, time, method = "radix")
  list(obligor = obligor[rows], time = time[rows], state = unlist(states)[rows])
}

# Row r holds the cumulative probabilities of the move out of r, so that a
# uniform draw u goes to the first rating whose threshold u does not exceed.
# Rows of ratings that no one leaves are never used.
destination_thresholds <- function(generator, exit_rate) {
  jumps <- generator / ifelse(exit_rate > 0, exit_rate, 1)
  diag(jumps) <- 0
  cumulative <- t(apply(jumps, 1L, cumsum))
  moving <- exit_rate > 0
  cumulative[moving, ] <- cumulative[moving, ] / cumulative[moving, ncol(jumps)]
  cumulative
}

check_simulated_generator <- function(generator) {
  q <- labelled_square(generator, "generator")
  labels <- rownames(q)
  if (anyDuplicated(labels)) {
    stop(sprintf("`generator` names rating '%s' twice", labels[anyDuplicated(labels)]),
         call. = FALSE)
  }
  negative <- which(q < 0 & row(q) != col(q), arr.ind = TRUE)
  if (nrow(negative)) {
    cell <- negative[order(negative[, 1L], negative[, 2L])[1L], ]
    stop(sprintf("`generator` must have no negative rate off the diagonal; %s to %s is %s",
                 labels[cell[1L]], labels[cell[2L]], format(q[cell[1L], cell[2L]])),
         call. = FALSE)
  }
  sums <- rowSums(q)
  off <- which(abs(sums) > 1e-8 * pmax(1, -diag(q)))
  if (length(off)) {
    stop(sprintf("`generator`'s rows must sum to 0; row %s sums to %s",
                 labels[off[1L]], format(sums[off[1L]])), call. = FALSE)
  }
  q
}

check_initial_ratings <- function(initial, labels) {
  if (!(is.numeric(initial) || is.character(initial) || is.factor(initial)) || !length(initial)) {
    stop("`initial` must give each obligor's first rating, as a number or a name", call. = FALSE)
  }
  if (anyNA(initial)) {
    stop(sprintf("`initial` has no rating for obligor %d", which(is.na(initial))[1L]),
         call. = FALSE)
  }
  if (!is.numeric(initial)) {
    codes <- match(as.character(initial), labels)
    unknown <- which(is.na(codes))
    if (length(unknown)) {
      stop(sprintf("`initial` names '%s' (obligor %d), which is not a rating of `generator`",
                   as.character(initial[unknown[1L]]), unknown[1L]), call. = FALSE)
    }
    return(codes)
  }
  bad <- which(!is.finite(initial) | initial != round(initial) | initial < 1 |
                 initial > length(labels))
  if (length(bad)) {
    stop(sprintf("`initial` must hold whole numbers from 1 to %d; obligor %d has %s",
                 length(labels), bad[1L], format(initial[bad[1L]])), call. = FALSE)
  }
  as.integer(initial)
}

check_years <- function(years) {
  if (!is.numeric(years) || length(years) != 1L || !is.finite(years) || years <= 0) {
    stop("`horizon` must be one positive number of years", call. = FALSE)
  }
  as.numeric(years)
}

check_start_date <- function(start) {
  date <- if (length(start) == 1L) tryCatch(as.Date(start), error = function(e) NA)
  if (length(date) != 1L || is.na(date)) {
    stop("`start` must be one date, such as \"2000-01-01\"", call. = FALSE)
  }
  date
}

check_entry_times <- function(entry, obligors, years) {
  if (!is.numeric(entry) || !length(entry) %in% c(1L, obligors)) {
    stop(sprintf("`entry` must be one time in years, or one for each of the %d obligors",
                 obligors), call. = FALSE)
  }
  bad <- which(!is.finite(entry) | entry < 0 | entry > years)
  if (length(bad)) {
    who <- if (length(entry) == 1L) "every obligor" else sprintf("obligor %d", bad[1L])
    stop(sprintf("`entry` must hold times from 0 to `horizon` (%s); %s enters at %s",
                 format(years), who, format(entry[bad[1L]])), call. = FALSE)
  }
  rep_len(as.numeric(entry), obligors)
}
