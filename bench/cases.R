# The timed computations of the estimate suite by name; each returns a
# function of the "rating_histories" object. The peers read its columns.
source("bench/reference.R")

bench_case <- function(case, histories, chunk_size = NULL, workers = 1L, per_year = 4L) {
  window <- as.integer(histories$range) + day_origin
  snapshots <- function(h) {
    dates <- Velmora:::snapshot_dates(list(start = h$range[1L], end = h$range[2L]), per_year)
    as.integer(dates) + day_origin
  }
  columns <- function(h) entry_columns(h, shuffle = FALSE)
  velmora <- function(method, keep = FALSE) {
    function(h) {
      args <- list(h, method, snapshots_per_year = if (method == "cohort") per_year else 1,
                   workers = workers, keep_obligor_totals = keep)
      if (!is.null(chunk_size)) args$chunk_size <- chunk_size
      do.call(Velmora::estimate_transitions, args)
    }
  }
  switch(case,
    velmora_cohort = velmora("cohort"),
    velmora_duration = velmora("duration"),
    velmora_cohort_kept = velmora("cohort", keep = TRUE),
    velmora_duration_kept = velmora("duration", keep = TRUE),
    datatable_cohort = function(h) dt_cohort(columns(h), snapshots(h)),
    msm_cohort = function(h) msm_cohort(columns(h), snapshots(h)),
    markovchain_cohort = function(h) markovchain_cohort(columns(h), snapshots(h)),
    datatable_duration = function(h) dt_duration(columns(h), window[1L], window[2L]),
    base_duration = function(h) base_duration(columns(h), window[1L], window[2L]),
    stop("unknown case ", case)
  )
}

# The first obligors as histories of their own, for warming up.
small_part <- function(histories, obligors = 1000) {
  part <- Velmora:::chunk_histories(histories, 1L, min(obligors, length(histories$ids)))
  part$range <- histories$range
  part
}

# A case's totals as the peers give them, and whether two cases agree: cohort
# counts exactly, duration times to 1e-12 (the peers add years in another
# order) and their counts exactly.
totals_of <- function(result) {
  if (inherits(result, "transition_estimate")) {
    return(list(vector = unname(result$totals$vector), matrix = unname(result$totals$matrix)))
  }
  result
}

same_totals <- function(totals, reference, method) {
  if (method == "cohort") return(identical(totals, reference))
  isTRUE(all.equal(totals$vector, reference$vector, tolerance = 1e-12)) &&
    identical(totals$matrix, reference$matrix)
}
