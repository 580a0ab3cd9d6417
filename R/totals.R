# Sample totals as cells: one row of K + K^2 numbers, the exposure per rating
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

# Exposure in years and exposure in snapshot steps are not interchangeable.
check_totals_method <- function(counted_by, method) {
  if (is.null(counted_by) || identical(counted_by, method)) return(invisible())
  unit <- c(duration = "years", cohort = "snapshot steps")
  stop(sprintf(paste("the totals were counted by the %s method, so their exposure is in %s;",
                     "they cannot give a %s estimate. Count the histories again with",
                     "method = \"%s\""),
               counted_by, unit[[counted_by]], method, method), call. = FALSE)
}

#' @rdname obligor_totals
#' @export
weighted_totals <- function(x, weights, labels = NULL, method = NULL,
                            snapshots_per_year = NULL) {
  source <- totals_source(x, labels, method, snapshots_per_year)
  weights <- obligor_weights(weights, source$compact)
  cells <- as.vector(Matrix::crossprod(source$compact, weights))
  totals_from_cells(cells, source$labels, source$method, source$per_year)
}

# The compact matrix with what is needed to read its cells.
totals_source <- function(x, labels = NULL, method = NULL, per_year = NULL) {
  if (inherits(x, "transition_estimate")) {
    settings <- x$settings
    compact <- obligor_totals(x)
    labels <- names(x$totals$vector)
    method <- if (is.null(method)) settings$method else method
    per_year <- if (is.null(per_year)) settings$snapshots_per_year else per_year
  } else {
    compact <- x
  }
  if (!methods::is(compact, "dgCMatrix")) {
    stop("`x` must be an estimate with per-obligor totals, or their \"dgCMatrix\"", call. = FALSE)
  }
  if (is.null(labels)) labels <- labels_of_cells(colnames(compact))
  k <- length(labels)
  if (ncol(compact) != k + k * k) {
    stop(sprintf("per-obligor totals of %d ratings need %d columns, not %d", k, k + k * k,
                 ncol(compact)), call. = FALSE)
  }
  if (is.null(method)) stop("`method` is needed: the matrix does not say which one", call. = FALSE)
  method <- choose_method(method)
  if (is.null(per_year)) per_year <- NA_integer_
  list(compact = compact, labels = labels, method = method, per_year = per_year)
}

labels_of_cells <- function(names) {
  exposure <- grep("^exposure:", names, value = TRUE)
  if (!length(exposure)) stop("`labels` are needed: the columns are not named", call. = FALSE)
  sub("^exposure:", "", exposure)
}

obligor_weights <- function(weights, compact) {
  n <- nrow(compact)
  if (!is.numeric(weights) || anyNA(weights) || any(!is.finite(weights) | weights < 0)) {
    stop("`weights` must be non-negative numbers", call. = FALSE)
  }
  if (!is.null(names(weights))) {
    position <- match(names(weights), rownames(compact))
    if (anyNA(position)) {
      stop(sprintf("'%s' is not an obligor of the estimate", names(weights)[is.na(position)][1L]),
           call. = FALSE)
    }
    summed <- rowsum(as.numeric(weights), position)
    full <- numeric(n)
    full[as.integer(rownames(summed))] <- summed[, 1L]
    return(full)
  }
  if (length(weights) != n) {
    stop(sprintf("`weights` has %d entries for %d obligors", length(weights), n), call. = FALSE)
  }
  as.numeric(weights)
}
