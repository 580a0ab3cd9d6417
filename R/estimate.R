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
#' The sample totals are tallied from the histories' columns, a block of
#' consecutive obligors at a time, in whole numbers (the duration method's
#' years in units of 1 / (365 x 366) of a year, in which every year fraction
#' is whole), so the result does not depend on the chunk size or on the
#' workers, to the last bit, and the duration method's exposure is the
#' correctly rounded sum of its year fractions. The counting engine's
#' per-obligor totals are made only when they are kept, for `chunk_size`
#' consecutive obligors at a time; the counts are the same either way.
#'
#' @param histories rating histories made by [rating_histories()].
#' @param method `"duration"` or `"cohort"`.
#' @param start,end the observation window, as `Date` objects or ISO-8601 text;
#'   by default the earliest and the latest date in the histories.
#' @param snapshots_per_year for the cohort method, the number of snapshots per
#'   year: 1, 2, 3, 4, 6 or 12.
#' @param horizon the time horizon of the transition matrix, in years.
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
#'   obligors in about half a second: two workers take about 0.75 to 0.85 of
#'   one worker's time at 300,000 obligors and about half at a million.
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
#' * `"censor"` (the default) stops the clock at the withdrawal and starts it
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
#' **Bias of censoring in the cohort method.** An obligor who withdraws
#' during a step was exposed to default for part of it, but censoring drops the
#' whole step, while an obligor who defaults first keeps its step: defaults are
#' over-represented among the steps kept, by about half the withdrawal
#' probability of a step. With withdrawals at 0.2 a year and one snapshot a
#' year, censoring overstates the one-year default probabilities by about 10%
#' of their value, while `"actuarial"` stays within about 1% of it (see
#' `bench/withdrawal-bias.R` in the sources); more snapshots per year shrink
#' the bias. The duration method's censoring stops the clock at the
#' withdrawal and has no such bias.
#' `"censor"` stays the default so that earlier results do not change;
#' `"actuarial"` is the better choice for cohort estimates.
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
#' @export
estimate_transitions <- function(histories, method = c("duration", "cohort"),
                                 start = NULL, end = NULL, snapshots_per_year = 1,
                                 horizon = 1, chunk_size = 1000,
                                 keep_obligor_totals = FALSE,
                                 withdrawn_as = c("censor", "state", "default", "actuarial"),
                                 workers = 1, prior = NULL) {
  check_histories(histories)
  prior <- check_prior(prior)
  method <- choose_method(method)
  withdrawn_as <- choose_withdrawn_treatment(withdrawn_as)
  window <- observation_window(histories, start, end)
  horizon <- check_horizon(horizon)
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
  estimate <- estimate_from_counts(counted, histories$labels, histories$withdrawn, method, window,
                                   per_year, snapshots, horizon, withdrawn_as, keep_obligor_totals,
                                   obligors = length(histories$ids),
                                   records = length(histories$dates))
  with_prior(estimate, prior)
}

# The estimate from a count of the histories on the counting scale (the
# ratings, then the withdrawn state): totals, fit, settings, and the
# treatment of withdrawn ratings. The in-memory and the streamed roads share it.
estimate_from_counts <- function(counted, labels, withdrawn, method, window, per_year, snapshots,
                                 horizon, withdrawn_as, keep, obligors, records) {
  counted_labels <- c(labels, withdrawn[1L][length(withdrawn) > 0L])
  totals <- labelled_totals(counted$vector, counted$matrix, counted_labels, method, per_year)
  if (sum(totals$vector) == 0) {
    stop(sprintf("no obligor holds a rating inside the window from %s to %s%s",
                 window$start, window$end,
                 if (method == "cohort") " at two consecutive snapshot dates" else ""),
         call. = FALSE)
  }
  estimate <- transitions_from_totals(totals, method, horizon, per_year)
  if (keep) {
    estimate$obligor_totals <- counted$obligor_totals
    dimnames(estimate$obligor_totals)[[2L]] <- cell_names(counted_labels)
  }
  estimate$settings <- list(method = method, start = window$start, end = window$end,
                            snapshots_per_year = per_year, horizon = horizon,
                            snapshot_dates = snapshots, obligors = as.integer(obligors),
                            records = as.integer(records),
                            withdrawn_as = if (length(withdrawn)) withdrawn_as else NA_character_)
  if (length(withdrawn)) {
    treatment <- withdrawn_relabelling(length(labels), withdrawn_as)
    estimate <- relabel_estimate(estimate, treatment$code,
                                 treatment$labels(labels, withdrawn[1L]), treatment$half)
  }
  estimate
}

#' Transition matrix from sample totals
#'
#' Re-estimates a transition matrix from sample totals alone, for instance
#' from the `totals` of an earlier estimate, from totals stored elsewhere, or
#' from totals that were modified on purpose.
#'
#' @param totals the sample totals: the `totals` element of a
#'   `"transition_estimate"` (or the estimate itself), or a list with the
#'   exposure per rating as `vector` and the transition counts as `matrix`
#'   (also accepted under the names `totalsVec` and `totalsMat`, as dense or
#'   `"dgCMatrix"` matrices). Rating labels come from the names of the vector or
#'   the row names of the matrix.
#' @param method `"duration"` or `"cohort"`; by default the method stored with
#'   the totals.
#' @param horizon the time horizon in years.
#' @param snapshots_per_year for the cohort method, the number of steps per
#'   year that the totals were counted with; by default the number stored with
#'   the totals, or 1.
#' @details
#' Totals carry the method they were counted by (exposure in years for the
#' duration method, in snapshot steps for the cohort method); totals of one
#' method are refused for the other.
#'
#' Whole horizons go through the counting engine's exponential as long as the
#' 1-norm of horizon x generator is at most 1000, beyond which it loses
#' accuracy; longer horizons, like fractional ones, go through the package's
#' own exponential (scaling and squaring), with the rows rescaled to sum to 1.
#'
#' @inheritSection estimate_transitions Withdrawn ratings
#'
#' @return An object of class `"transition_estimate"`, as from
#'   [estimate_transitions()], whose window and numbers of obligors and
#'   records are unknown (`NA`).
#' @examples
#' h <- rating_histories(rating_actions[rating_actions$id %in% c("OB0001", "OB0002",
#'                                      "OB0003", "OB0004", "OB0005"), ])
#' fit <- estimate_transitions(h)
#' two_years <- transitions_from_totals(fit$totals, horizon = 2)
#'
#' counts <- matrix(c(0, 2, 1, 0), 2, dimnames = list(c("IG", "HY"), c("IG", "HY")))
#' years <- c(IG = 40, HY = 10)
#' transitions_from_totals(list(vector = years, matrix = counts), "duration")
#' @export
transitions_from_totals <- function(totals, method = NULL, horizon = 1,
                                    snapshots_per_year = NULL) {
  if (inherits(totals, "transition_estimate")) totals <- totals$totals
  parts <- totals_parts(totals)
  if (is.null(method)) method <- totals$method
  if (is.null(method)) stop("`method` is needed: the totals do not say which one", call. = FALSE)
  method <- choose_method(method)
  check_totals_method(totals$method, method)
  horizon <- check_horizon(horizon)
  per_year <- NA_integer_
  if (method == "cohort") {
    if (is.null(snapshots_per_year)) snapshots_per_year <- totals$snapshots_per_year
    if (is.null(snapshots_per_year) || is.na(snapshots_per_year)) snapshots_per_year <- 1
    per_year <- check_snapshots_per_year(snapshots_per_year)
  }
  check_totals(parts$vector, parts$matrix, parts$labels, method)

  fitted <- probabilities_from_totals(parts$vector, parts$matrix, method, horizon, per_year)
  label <- function(m) {
    dimnames(m) <- list(from = parts$labels, to = parts$labels)
    m
  }
  structure(list(
    probabilities = label(fitted$probabilities),
    generator = if (is.null(fitted$generator)) NULL else label(fitted$generator),
    totals = labelled_totals(parts$vector, parts$matrix, parts$labels, method, per_year),
    obligor_totals = NULL,
    settings = list(method = method, start = as.Date(NA), end = as.Date(NA),
                    snapshots_per_year = per_year, horizon = horizon,
                    snapshot_dates = NULL, obligors = NA_integer_,
                    records = NA_integer_)
  ), class = "transition_estimate")
}

# Exposure in years and exposure in snapshot steps are not interchangeable.
check_totals_method <- function(counted_by, method) {
  if (is.null(counted_by) || identical(counted_by, method)) return(invisible())
  unit <- c(duration = "years", cohort = "snapshot steps")
  stop(sprintf(paste("the totals were counted by the %s method, so their exposure is in %s;",
                     "they cannot give a %s estimate. Count the histories again with",
                     "method = \"%s\""),
               counted_by, unit[[counted_by]], method, method), call. = FALSE)
}

# The engine works on unlabelled dense totals; the labels are put back by the
# caller.
probabilities_from_totals <- function(vector, matrix, method, horizon, per_year) {
  dimnames(matrix) <- NULL
  vector <- unname(vector)
  if (method == "cohort") {
    one_step <- engine_fit(matrix, vector, "cohort", 1L)$transMat
    one_step <- with_unit_rows(one_step, vector == 0)
    return(list(probabilities = matrix_power(one_step, whole_steps(per_year, horizon)),
                generator = NULL))
  }
  fitted <- engine_fit(matrix, vector, "duration", 1L)
  if (horizon != 1) {
    scaled <- horizon * fitted$genMat
    fitted$transMat <- if (engine_takes_horizon(horizon, scaled)) {
      engine_fit(matrix, vector, "duration", as.integer(horizon))$transMat
    } else if (within_engine_norm(scaled)) {
      matrix_exponential(scaled)
    } else {
      long_horizon_exponential(scaled)
    }
  }
  list(probabilities = with_unit_rows(fitted$transMat, vector == 0), generator = fitted$genMat)
}

# The engine's exponential takes whole horizons only, and loses accuracy once
# the 1-norm of horizon x generator passes a few thousand (and fails from about
# 10^5): beyond this bound every horizon goes through matrix_exponential().
engine_norm_limit <- 1000

engine_takes_horizon <- function(horizon, scaled) {
  horizon == round(horizon) && horizon <= .Machine$integer.max && within_engine_norm(scaled)
}

within_engine_norm <- function(scaled) isTRUE(max(0, colSums(abs(scaled))) <= engine_norm_limit)

# Every squaring doubles the rounding in the rows' sums, which drift from 1 by
# about 1e-10 at a million years; the exact rows sum to 1, so they are
# rescaled to it.
long_horizon_exponential <- function(scaled) {
  probabilities <- matrix_exponential(scaled)
  probabilities / rowSums(probabilities)
}

# A rating that no obligor held in the window has no data to move by: it
# keeps itself, so that every row is a distribution.
with_unit_rows <- function(probabilities, rows) {
  probabilities[rows, ] <- 0
  probabilities[cbind(which(rows), which(rows))] <- 1
  probabilities
}

# The codes that turn the counting scale (the ratings, then the withdrawn
# state W) into the scale of the estimate, and that scale's labels.
withdrawn_relabelling <- function(k, treatment) {
  switch(treatment,
    censor = list(code = c(seq_len(k), NA),
                  labels = function(labels, w) labels),
    actuarial = list(code = c(seq_len(k), NA), half = k + 1L,
                     labels = function(labels, w) labels),
    state = list(code = c(seq_len(k - 1L), k + 1L, k),
                 labels = function(labels, w) c(labels[-k], w, labels[k])),
    default = list(code = c(seq_len(k), k),
                   labels = function(labels, w) labels)
  )
}

# Sample totals in the forms users hold them: dense or "dgCMatrix", under
# this package's names or the counting engine's.
totals_parts <- function(totals) {
  if (!is.list(totals)) {
    stop("`totals` must be a list with the exposure `vector` and the count `matrix`",
         call. = FALSE)
  }
  vector <- if (!is.null(totals$vector)) totals$vector else totals$totalsVec
  matrix <- if (!is.null(totals$matrix)) totals$matrix else totals$totalsMat
  if (is.null(vector) || is.null(matrix)) {
    stop("`totals` must hold the exposure `vector` and the count `matrix`", call. = FALSE)
  }
  vector_names <- names(vector)
  vector <- totals_values(vector, "vector")
  matrix <- totals_values(matrix, "matrix")
  k <- length(vector)
  if (!identical(dim(matrix), c(k, k))) {
    stop(sprintf("the count matrix is %s but the exposure vector has %d entries",
                 paste(dim(matrix), collapse = " x "), k), call. = FALSE)
  }
  labels <- if (!is.null(vector_names)) vector_names else rownames(matrix)
  if (is.null(labels)) labels <- as.character(seq_len(k))
  list(vector = as.numeric(vector), matrix = matrix, labels = check_labels(labels))
}

totals_values <- function(x, name) {
  if (methods::is(x, "dgCMatrix")) {
    x <- dense_matrix(x)
  }
  if (!is.numeric(x)) stop(sprintf("the totals' %s must be numeric", name), call. = FALSE)
  if (name == "matrix" && !is.matrix(x)) stop("the totals' matrix must be a matrix", call. = FALSE)
  if (any(!is.finite(x) | x < 0)) {
    stop(sprintf("the totals' %s must hold finite numbers, none negative", name), call. = FALSE)
  }
  if (name == "matrix") {
    storage.mode(x) <- "double"
    return(x)
  }
  as.numeric(x)
}

# A rating with transitions out of it but no exposure would make infinite
# rates or frequencies.
check_totals <- function(vector, matrix, labels, method) {
  if (sum(vector) == 0) stop("the totals hold no exposure in any rating", call. = FALSE)
  counts <- matrix
  if (method == "duration") diag(counts) <- 0
  unexposed <- which(vector == 0 & rowSums(counts) > 0)
  if (length(unexposed)) {
    stop(sprintf("rating '%s' has transitions out of it but no exposure",
                 labels[unexposed[1L]]), call. = FALSE)
  }
}
