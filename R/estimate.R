#' Estimate a rating transition matrix
#'
#' Counts every obligor's transitions and exposure inside an observation
#' window, adds them up over the sample and turns the sample totals into a
#' transition probability matrix over `horizon` years.
#'
#' The **duration** method follows each obligor through continuous time: the
#' generator's off-diagonal entry for ratings i and j is the number of changes
#' from i to j divided by the years spent in i, and the transition matrix over
#' `horizon` years is the matrix exponential of `horizon` times the generator.
#'
#' The **cohort** method looks at the ratings on snapshot dates, which step
#' back from the window's end by `12 / snapshots_per_year` calendar months for
#' as long as they do not fall before its start (when the window ends on the
#' last day of a month, every snapshot is a month end). The one-step matrix
#' holds the relative frequencies of the steps between consecutive snapshots,
#' and the matrix over `horizon` years is its power `snapshots_per_year *
#' horizon`, which must therefore be a whole number.
#'
#' An obligor's last rating holds until the window ends; time before an
#' obligor's first rating is not counted, and neither is the step into it.
#' A window that reaches beyond the rating actions (before the first or after
#' the last) by more than a year and by more than the longest spell without
#' any action inside the data draws a warning: past the last action every
#' last rating is carried forward, which adds exposure that nothing was
#' observed in.
#'
#' A rating that no obligor held inside the window has no data; its row of
#' the transition matrix is the unit row (the rating keeps itself) for both
#' methods.
#'
#' **Which road counts what.** The sample totals are tallied in R, not by
#' the C++ counting engine: the engine's record of one obligor is two sparse
#' matrices, a score of R allocations, which at a million obligors would cost
#' more than the whole estimate. The engine makes the per-obligor totals
#' when they are kept, and fits the matrix. The tests hold the tallies equal
#' to the sums of the engine's records, on every road.
#'
#' The sample totals are tallied from the histories' columns, a block of
#' consecutive obligors at a time, in whole numbers (the duration method's
#' years in units of 1 / (365 x 366) of a year, in which every year fraction
#' is whole), so the result does not depend on the chunk size or on the
#' workers, to the last bit, and the duration method's exposure is the
#' correctly rounded sum of its year fractions. The counting engine's
#' per-obligor totals are made only when they are kept, for `chunk_size`
#' consecutive obligors at a time; the counts are the same either way.
#'
#' @section Year fractions:
#' The duration method's exposure of a rating is the sum of the years of its
#' spells: from the day a an obligor is given the rating (or the window's
#' start, if later) to the day b of its next rating (or the window's end, if
#' earlier). The years from a to b are counted from anniversary to
#' anniversary:
#'
#' years(a, b) = (Y_b - Y_a) + (b - P) / L_b,
#'
#' with Y_a and Y_b the calendar years of a and b, P the anniversary of a in
#' the year Y_b (the same month and day; 1 March for a 29 February when Y_b
#' is a common year), b - P in days (negative when b comes before the
#' anniversary) and L_b the number of days of the year Y_b, 365 or 366.
#' So 2011-12-31 to 2012-01-01 is 1 + (-365) / 366 = 1/366 of a year,
#' 2011-03-01 to 2012-03-01 (366 days) is one year, and 2012-03-01 to
#' 2013-01-01 is 1 + (-59) / 365 = 306/365. A spell that ends in a leap year
#' counts each of its days in that year's 366ths; in a common year, 365ths.
#' The rule is not additive across years of different lengths: 2011-12-31 to
#' 2013-01-01 is 1 + 1/365 years in one spell, but 1/366 + 1 when the
#' rating changes (or a period ends, see [estimate_by_period()]) on
#' 2012-01-01.
#'
#' @param histories rating histories made by [rating_histories()].
#' @param method `"duration"` or `"cohort"`.
#' @param start,end the observation window, as `Date` objects or ISO-8601 text;
#'   by default the earliest and the latest date in the histories.
#' @param snapshots_per_year for the cohort method, the number of snapshots per
#'   year: 1, 2, 3, 4, 6 or 12.
#' @param horizon the time horizon of the transition matrix, in years (in
#'   months with `unit = "month"`, for the functions that take `unit`).
#' @param unit the unit of `horizon`: `"year"` or `"month"`. The same
#'   argument, with the same meaning, is taken by every function with a
#'   horizon to give: [estimate_transitions()], [transitions_from_totals()]
#'   and [pd_term_structure()] (for its `horizons` and `horizon`). The
#'   estimate keeps its horizon in years in `settings$horizon` and the unit in
#'   `settings$unit`; its print gives the horizon in the unit (`horizon 3
#'   months`).
#' @param chunk_size the unit of work of `workers`, in obligors, and with
#'   `keep_obligor_totals = TRUE` the number of obligors whose totals the
#'   counting engine makes per call. Every obligor's totals are a few R objects
#'   that stay alive until their chunk is read, and R's garbage collector slows
#'   down sharply once a
#'   chunk's objects fill a good part of its heap: at a million obligors the
#'   default of 1,000 takes about a fifth of the time of chunks of 100,000 and a
#'   fraction of their memory, while chunks from 10,000 up already cost more
#'   (see `bench/chunk-size.R` in the sources).
#' @param workers the number of worker processes that count the chunks, or a
#'   cluster made by the parallel package (for instance
#'   [parallel::makePSOCKcluster()], also over several machines), on whose
#'   nodes Velmora must be installed. With more than one worker the chunks are
#'   counted by forked processes where the platform allows it and by a socket
#'   cluster otherwise. Every worker returns only its chunks' small tallies, and
#'   the result is the same as with one. The caller counts a share of the
#'   chunks itself. A forked worker costs a fixed 0.1 to 0.2 seconds on top of
#'   its share (the fork, and a first pass over the memory it writes, which the
#'   system copies from the caller's), while one process tallies a million
#'   obligors in about half a second: at a million obligors two or four
#'   workers take about 0.55 to 0.7 of one process's time, at ten million
#'   four take 0.5 to 0.6, and below a few hundred thousand obligors they do
#'   not pay (see `bench/parallel-roads.R` in the sources). Futures under a
#'   plan of this machine's sessions must copy the columns to each session
#'   and take 0.9 to 1.8 times one process's time: they pay on other
#'   machines.
#'   With `"future"` the chunks are counted by futures under the current
#'   [future::plan()], which the caller sets (one future per worker of the
#'   plan, each counting a run of consecutive chunks, the runs a little
#'   shorter from one future to the next so that futures launched one after
#'   another end together); see "Progress and futures" below.
#' @param keep_obligor_totals whether to keep every obligor's totals in the
#'   result (element `obligor_totals`), in the compact form described in
#'   [obligor_totals()]: one sparse matrix with a row per obligor. The
#'   bootstrap of [confint.transition_estimate()] needs them.
#' @param withdrawn_as how a withdrawn rating (see the `withdrawn` argument of
#'   [rating_histories()]) is treated; see "Withdrawn ratings" below.
#' @section Withdrawn ratings:
#' Let W be the withdrawn state, T_i the exposure of rating i (years for the
#' duration method, snapshot steps that start in i for the cohort method) and
#' N_ij the moves (steps) from i to j, all counted with W as one more rating.
#'
#' * `"competing"` (the default) treats withdrawal as a competing risk
#'   within the step. The duration method stops the clock at the
#'   withdrawal, as `"censor"` does, which has no bias in continuous time. For
#'   the cohort method the one-step matrix with W as an absorbing state is
#'   read as a continuous-time chain in which every rating has its own
#'   withdrawal rate, independent of the moves: its rated block A (with
#'   a_ij = N_ij / T_i) is exp(Q - B), for the generator Q of the ratings and
#'   the diagonal B of withdrawal rates, and the one-step matrix without
#'   withdrawals is P = exp(log(A) + B), where B is the diagonal that makes
#'   every row of log(A) + B sum to 0. Each withdrawn step thus counts,
#'   spread over the ratings that the obligor would have reached: as the
#'   share pi_ij = (p_ij - a_ij) / (1 - sum_j a_ij) of a step from i to j
#'   (shares below 0 are set to 0, the rest renormalised, and none goes to a
#'   move that no step showed, so that a move never seen, a structural zero
#'   among them, keeps its count of 0). The totals hold these counts, scaled in each row to the steps
#'   that ended rated (T_i - N_iW), the number of outcomes observed, which is
#'   what the analytic intervals and a prior's pseudo-moves are weighed
#'   against. The shares are those of the whole sample, so every obligor's
#'   totals (and a bootstrap replicate's) are the same linear map of its
#'   counts. Without withdrawals the estimate is the plain frequency matrix.
#'   Where the logarithm of A does not exist (some rating's rated steps
#'   nearly all moved out of it, in very small samples) the withdrawn steps
#'   are censored.
#' * `"censor"` stops the clock at the withdrawal and starts it
#'   again at the next rating: W's row and column are dropped. For the duration
#'   method the exposure T_i is the time in i up to the withdrawal and
#'   q_ij = N_ij / T_i for rated i and j, so neither the move into W, the time
#'   in W nor the move out of it counts. For the cohort method a step counts
#'   only when both of its snapshots are rated, p_ij = N_ij / (T_i - N_iW),
#'   which is the matrix with W as a state, its W column removed and each row
#'   renormalised: p_ij = p^W_ij / (1 - p^W_iW). A withdrawal and a new rating
#'   that both fall between two snapshots are not seen by the snapshots, like
#'   any other change between them.
#' * `"state"` keeps W as a rating of its own, placed just before the last
#'   (default) rating, with q_iW = N_iW / T_i and q_Wj = N_Wj / T_W (duration)
#'   or p_iW = N_iW / T_i (cohort).
#' * `"default"` counts a withdrawal as a move into the default (last) rating
#'   D: N_iD becomes N_iD + N_iW and the time in W is time in D. A new rating
#'   after the withdrawal then counts as a move out of D.
#' * `"actuarial"` is `"censor"` for the duration method. For the cohort method
#'   a step into W counts as half a step that stays in i, the actuarial
#'   adjustment: p_ij = N_ij / (T_i - N_iW / 2) for j != i, and the diagonal
#'   gets N_iW / 2 more steps.
#'
#' **Bias of the cohort treatments.** An obligor who withdraws during a step
#' was exposed to default for part of it, but censoring drops the whole step,
#' while an obligor who defaults first keeps its step: defaults are
#' over-represented among the steps kept. The actuarial half step repairs the
#' default column only: an obligor that moves and then withdraws within the
#' step is lost from the moves. On a book with withdrawals at 0.1 to 0.25 a
#' year (rising from the best rating to the worst), frailty, late entry, rare
#' moves and a structural zero, with one snapshot a year, censoring
#' overstates the one-year default probabilities by about 7% to 21% of their
#' value and the actuarial treatment understates the common migrations by
#' about 8% to 18% (3% to 6% with four snapshots a year), and `"state"` and
#' `"default"` are not estimates of the rated matrix at all, while with
#' `"competing"` the diagonal is within 0.5% and the common migrations within
#' about 3% at 3,000 and 20,000 obligors, its default column and rare moves
#' off by no more than the study's Monte Carlo error in all but a few cells
#' that every treatment shares, and its analytic intervals cover 0.89 to
#' 0.97 on average in every class of cell (see `bench/withdrawal-treatments.R`
#' in the sources). Its assumption is
#' that, given the rating, withdrawal does not depend on what the obligor
#' would do next. `"competing"` is the default since this version; give
#' `withdrawn_as = "censor"` for the earlier cohort estimates.
#'
#' @param prior `NULL`, or a prior for rare moves made by [transition_prior()],
#'   whose pseudo-moves (and pseudo-years) are added to the totals.
#' @section Progress and futures:
#' The chunked counting reports its progress through the progressr package
#' (at most about a hundred signals however many chunks there are, one per
#' block of chunks counted), so nothing is
#' shown unless the caller asks, for instance with
#' `progressr::with_progress(estimate_transitions(h))` or with global handlers.
#' Forked workers signal nothing (they would draw bars of their own): the
#' caller's share, as long as each worker's, stands for the whole count. With
#' a cluster in `workers` the caller reports each round of blocks as it comes
#' back.
#'
#' `workers = "future"` follows the future framework's division of labour: the
#' user chooses where futures run with [future::plan()] (`"multisession"`,
#' a `cluster` of hosts, a batch scheduler through future.batchtools) and
#' Velmora never sets or changes the plan. Each future receives the columns
#' of its run of chunks (not the identifiers; the ratings packed to a byte
#' each and, under a `cluster` plan, whose nodes may be other machines, every
#' column packed to the bytes its span needs), so a remote worker needs only
#' Velmora installed; it returns the run's tallies, and the result is the same
#' as with one worker. Progress from futures reaches
#' the caller as the plan's backend relays it. A plan whose number of workers
#' is unbounded gets one future per 100,000 obligors.
#'
#' An interrupt (Ctrl-C) under futures returns at once, without waiting for
#' the futures still running. Since it may have come in the middle of a
#' message to or from a worker, a plan whose workers the future framework
#' started (`"multisession"`, a `cluster` of hosts it connected) is then set
#' again, the same plan: its workers are ended and new ones start with the
#' next future, which costs the next call a few seconds; workers that were
#' counting finish their run and end. A `"multicore"` plan's forks and the
#' nodes of a cluster you made yourself are left as they are.
#'
#' @return An object of class `"transition_estimate"`: a list with
#'   `probabilities` (the K x K transition matrix, rows and columns named by
#'   the rating labels), `generator` (the duration method's generator, `NULL`
#'   for the cohort method), `totals` (a list with the exposure per rating as a
#'   named `vector`, the transition counts as a labelled `matrix`, the `method`
#'   and the `snapshots_per_year`), `obligor_totals` (or `NULL`) and `settings`
#'   (method, window `start` and `end`, `snapshots_per_year`, `horizon`,
#'   `snapshot_dates`, and the numbers of `obligors` and `records`).
#' @seealso [rating_histories()], [transitions_from_totals()],
#'   [plot.transition_estimate()]
#' @examples
#' sample_ids <- unique(rating_actions$id)[1:300]
#' h <- rating_histories(rating_actions[rating_actions$id %in% sample_ids, ])
#' duration <- estimate_transitions(h)
#' duration
#' cohort <- estimate_transitions(h, method = "cohort", snapshots_per_year = 4)
#' round(as.matrix(cohort), 3)
#'
#' # The exposures by hand (see "Year fractions"): o1 holds A for the 366
#' # days from 2011-03-01 to 2012-03-01, one year, then B until the window
#' # ends on 2013-01-01, 306/365; o2 holds A for one day that ends in a leap
#' # year, 1/366, then B from 2012-01-01 to 2013-01-01, one year.
#' two <- rating_histories(data.frame(
#'   id = c("o1", "o1", "o2", "o2"),
#'   date = as.Date(c("2011-03-01", "2012-03-01", "2011-12-31", "2012-01-01")),
#'   rating = c("A", "B", "A", "B")), labels = c("A", "B", "D"))
#' exposure <- estimate_transitions(two, end = "2013-01-01")$totals$vector
#' exposure
#' all.equal(exposure, c(A = 1 + 1 / 366, B = 306 / 365 + 1, D = 0))
#'
#' # A horizon in months.
#' estimate_transitions(h, horizon = 3, unit = "month")
#' @export
estimate_transitions <- function(histories, method = c("duration", "cohort"),
                                 start = NULL, end = NULL, snapshots_per_year = 1,
                                 horizon = 1, chunk_size = 1000,
                                 keep_obligor_totals = FALSE,
                                 withdrawn_as = c("competing", "censor", "state", "default", "actuarial"),
                                 workers = 1, prior = NULL, unit = c("year", "month")) {
  check_histories(histories)
  prior <- check_prior(prior)
  method <- choose_method(method)
  withdrawn_as <- choose_withdrawn_treatment(withdrawn_as)
  window <- observation_window(histories, start, end)
  unit <- choose_unit(unit)
  horizon <- horizon_years(horizon, unit)
  chunk_size <- check_chunk_size(chunk_size)
  keep_obligor_totals <- check_flag(keep_obligor_totals, "keep_obligor_totals")
  workers <- check_workers(workers)

  if (method == "cohort") {
    per_year <- check_snapshots_per_year(snapshots_per_year)
    whole_steps(per_year, horizon) # refuses a fractional power before counting
    snapshots <- snapshot_dates(window, per_year)
    counting <- cohort_counting(snapshots, histories$not_rated)
  } else {
    per_year <- NA_integer_
    snapshots <- NULL
    counting <- duration_counting(window, histories$not_rated)
  }

  counted <- count_in_chunks(histories, counting, chunk_size, keep_obligor_totals, workers)
  estimate_from_counts(counted, histories$labels, histories$withdrawn, method, window,
                       per_year, snapshots, horizon, withdrawn_as, keep_obligor_totals,
                       obligors = length(histories$ids), records = length(histories$dates),
                       prior = prior, defaults = default_labels(histories), unit = unit)
}

