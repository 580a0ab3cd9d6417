# Totals as cells: one row of K + K^2 numbers, the exposure per rating
# followed by the counts per pair of ratings in column-major order (the count
# from rating i to rating j is cell K + (j - 1) * K + i). Per-obligor totals
# are a sparse obligors x cells matrix in this layout, so that the totals of
# any weighted sample are one product with it, and any relabelling of the
# scale (merged, dropped or reordered ratings) is one product with a sparse
# cells x cells map.

cell_names <- function(labels) {
  pairs <- outer(labels, labels, paste, sep = "->")
  c(paste0("exposure:", labels), as.vector(pairs))
}

labelled_totals <- function(vector, matrix, labels, method, per_year) {
  dimnames(matrix) <- list(from = labels, to = labels)
  list(vector = stats::setNames(as.numeric(vector), labels), matrix = matrix,
       method = method, snapshots_per_year = per_year)
}

totals_from_cells <- function(cells, labels, method, per_year) {
  k <- length(labels)
  cells <- as.numeric(cells)
  labelled_totals(cells[seq_len(k)], matrix(cells[-seq_len(k)], k, k), labels,
                  method, per_year)
}

cells_from_totals <- function(vector, matrix) {
  c(as.numeric(vector), as.numeric(matrix))
}

# The cells x new-cells map that relabels a scale: `code[r]` is the new code
# of rating r, or NA for a rating that is dropped. Merged ratings add up; for
# the duration method a move between two ratings that now share a code is no
# longer a move. For the cohort method every counted step lands on a rating,
# so a rating's exposure is the sum of its row of counts: steps into a dropped
# rating leave the exposure with the count. `half` names a dropped rating
# (the withdrawn state) whose incoming cohort steps count as half a step that
# stays where it started, the actuarial adjustment.
relabel_map <- function(code, new_k, method, half = NULL) {
  k <- length(code)
  from <- rep(seq_len(k), times = k)
  to <- rep(seq_len(k), each = k)
  count_cell <- k + seq_len(k * k)
  new_from <- code[from]
  new_to <- code[to]
  kept <- !is.na(new_from) & !is.na(new_to)
  if (method == "duration") kept <- kept & new_from != new_to
  new_count_cell <- new_k + (new_to - 1L) * new_k + new_from
  rows <- count_cell[kept]
  columns <- new_count_cell[kept]
  if (method == "duration") {
    exposed <- !is.na(code)
    rows <- c(seq_len(k)[exposed], rows)
    columns <- c(code[exposed], columns)
  } else {
    rows <- c(rows, count_cell[kept])
    columns <- c(columns, new_from[kept])
  }
  weights <- rep(1, length(rows))
  if (method == "cohort" && length(half)) {
    halved <- to == half & !is.na(new_from)
    stay <- new_k + (new_from[halved] - 1L) * new_k + new_from[halved]
    rows <- c(rows, count_cell[halved], count_cell[halved])
    columns <- c(columns, stay, new_from[halved])
    weights <- c(weights, rep(0.5, 2L * sum(halved)))
  }
  Matrix::sparseMatrix(i = rows, j = columns, x = weights, dims = c(k + k * k, new_k + new_k^2))
}

# Applies a relabelling to an estimate's totals and, when it has them, to its
# per-obligor totals, and estimates again on the new scale.
relabel_estimate <- function(estimate, code, new_labels, half = NULL) {
  settings <- estimate$settings
  map <- relabel_map(code, length(new_labels), settings$method, half)
  old <- estimate$totals
  cells <- as.vector(cells_from_totals(old$vector, old$matrix) %*% map)
  totals <- totals_from_cells(cells, new_labels, settings$method, settings$snapshots_per_year)
  refit <- transitions_from_totals(totals, settings$method, settings$horizon,
                                   if (is.na(settings$snapshots_per_year)) NULL else settings$snapshots_per_year)
  if (!is.null(estimate$obligor_totals)) {
    compact <- methods::as(estimate$obligor_totals %*% map, "CsparseMatrix")
    dimnames(compact) <- list(rownames(estimate$obligor_totals), cell_names(new_labels))
    refit$obligor_totals <- compact
  }
  refit$settings <- settings
  refit
}
