# The one door between the R layer and the counting engine: every call into a
# native entry goes through the functions of this file, by the generated
# wrappers of R/RcppExports.R, and every engine error leaves it as an error
# in the user's terms. The estimate's sample totals do not pass through it:
# they are tallied in R from the histories' columns (R/tallies.R), and the
# tests hold the tallies equal to the sums of the engine's per-obligor
# records. The engine counts per obligor when those totals are kept, fits
# every transition matrix and chains the generator's steps.

# One chunk's per-obligor record by the cohort method: the ratings on the
# snapshot days, and the steps between them.
engine_cohort_record <- function(columns, snapshot_days, not_rated) {
  as_user_error(getidTotCntCohortRCPP(length(columns$startPositions), columns$dates,
                                      columns$ratings, columns$startPositions,
                                      snapshot_days, not_rated))
}

# One chunk's per-obligor record by the duration method: the time in each
# rating and the moves between ratings inside the window.
engine_duration_record <- function(columns, not_rated, first_day, last_day) {
  as_user_error(getidTotCntDurationRCPP(length(columns$startPositions), columns$dates,
                                        as.double(columns$ratings), columns$startPositions,
                                        not_rated, "duration", first_day, last_day))
}

# The engine's fit of sample totals: the frequencies of the steps (cohort) or
# the generator and its exponential over a whole horizon (duration).
engine_fit <- function(matrix, vector, method, horizon) {
  as_user_error(getTransitionProbability(matrix, vector, method, 0L, horizon))
}

# The engine's chained products of I + G over `steps` steps.
engine_chained_steps <- function(generator, steps) {
  as_user_error(getTransitionProbabilityTNH(generator, as.integer(steps), 1L))$transMat
}

# The engine's expansion entry. The row count is the sum of whole counts
# checked by the caller, so that the entry's own bound checks never fire.
engine_expand <- function(segment, period, end_date, transition, from, to, counts, total) {
  as_user_error(getExpandTransData(segment, period, end_date, transition, from, to,
                                   as.numeric(counts), "", 0L, as.numeric(total)))
}
