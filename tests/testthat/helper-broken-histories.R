# From the `from`-th obligor on, every second record holds the not-rated
# code, which counting refuses.
broken_histories <- function(h, from = 20) {
  obligors <- from:length(h$ids)
  second <- h$startPositions[obligors] + 1L
  h$ratings[second[second < h$startPositions[obligors + 1L]]] <- h$not_rated
  h
}

# estimate_transitions() refuses such histories before it counts; counting
# them past its checks makes counting fail inside the chunks of a worker.
count_past_checks <- function(histories, method, workers) {
  window <- observation_window(histories, NULL, NULL)
  counting <- if (method == "cohort") {
    cohort_counting(snapshot_dates(window, 1L), histories$not_rated)
  } else {
    duration_counting(window, histories$not_rated)
  }
  count_in_chunks(histories, counting, 7L, FALSE, check_workers(workers))
}
