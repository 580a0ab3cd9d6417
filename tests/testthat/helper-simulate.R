# Continuous-time rating paths from `generator`: every obligor holds rating i
# for an exponential time of rate -generator[i, i] and then moves to rating j
# with probability generator[i, j] / -generator[i, i], until it reaches an
# absorbing rating or `period` years have passed since time 0. An obligor
# enters at time `entry`. All obligors move at once, one action per round, so
# the rounds number the actions of the busiest obligor rather than the
# obligors. Returns one row per action: the obligor (1, 2, ...), the time in
# years and the index of the rating.
#
# The tests simulate with it, and data-raw/rating_actions.R makes the bundled
# data set with it.
simulate_paths <- function(generator, initial, period, entry = rep(0, length(initial))) {
  exit_rate <- -diag(generator)
  jumps <- generator / ifelse(exit_rate > 0, exit_rate, 1)
  diag(jumps) <- 0
  cumulative <- t(apply(jumps, 1, cumsum))
  moving_rows <- exit_rate > 0
  cumulative[moving_rows, ] <- cumulative[moving_rows, ] / cumulative[moving_rows, ncol(jumps)]
  state <- initial
  time <- entry
  actions <- list(data.frame(obligor = seq_along(state), time = time, state = state))
  repeat {
    moving <- which(exit_rate[state] > 0 & time < period)
    if (!length(moving)) break
    time[moving] <- time[moving] + stats::rexp(length(moving), exit_rate[state[moving]])
    moved <- moving[time[moving] < period]
    state[moved] <- 1L + rowSums(stats::runif(length(moved)) > cumulative[state[moved], , drop = FALSE])
    actions[[length(actions) + 1L]] <- data.frame(obligor = moved, time = time[moved],
                                                  state = state[moved])
  }
  do.call(rbind, actions)
}
