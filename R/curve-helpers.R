# Small rules shared by the curve functions, the chains, the per-period
# summaries and the generators made from matrices. They call no other file
# of the package, so that every one of those can use them.

check_horizons <- function(horizons) {
  if (!is.numeric(horizons) || !length(horizons) || any(!is.finite(horizons)) ||
      any(horizons <= 0) || is.unsorted(horizons, strictly = TRUE)) {
    stop("`horizons` must be positive numbers of years in increasing order", call. = FALSE)
  }
  as.numeric(horizons)
}

default_label <- function(default, labels) {
  if (is.null(default)) return(labels[length(labels)])
  if (!is.character(default) || length(default) != 1L || !default %in% labels) {
    stop(sprintf("`default` must be one of the ratings: %s", paste(labels, collapse = ", ")),
         call. = FALSE)
  }
  default
}

# A rating without steps from it keeps a unit row, as the estimate does.
cohort_one_step <- function(estimate) {
  counts <- unname(estimate$totals$matrix)
  steps <- rowSums(counts)
  one_step <- counts / ifelse(steps > 0, steps, 1)
  empty <- which(steps == 0)
  one_step[empty, ] <- 0
  one_step[cbind(empty, empty)] <- 1
  one_step
}

is_close <- function(values, table) {
  vapply(values, function(v) any(abs(v - table) < 1e-9 * max(1, v)), TRUE)
}

# The engine indexes a scale's k + k^2 cells with R integers.
check_scale_size <- function(k) {
  if (k + k^2 > .Machine$integer.max) {
    stop(sprintf(paste("a scale of %d ratings has more cells (k + k^2) than the engine can",
                       "index; at most 46340 ratings"), k), call. = FALSE)
  }
  invisible(k)
}

# Probabilities that rounding has pushed just below 0 or above 1 put back;
# the others are left as they are.
within_unit <- function(values) {
  values[values < 0] <- 0
  values[values > 1] <- 1
  values
}

curves_from_matrices <- function(matrices, absorbing, labels) {
  starting <- setdiff(labels, absorbing)
  from <- match(starting, labels)
  to <- match(absorbing, labels)
  n <- length(matrices)
  cumulative <- array(0, c(n, length(from), length(to)),
                      dimnames = list(horizon = NULL, from = starting, state = absorbing))
  for (k in seq_len(n)) cumulative[k, , ] <- matrices[[k]][from, to, drop = FALSE]
  curves_from_cumulative(cumulative)
}

curves_from_cumulative <- function(cumulative) {
  n <- dim(cumulative)[1L]
  cumulative <- within_unit(cumulative)
  survival <- within_unit(1 - apply(cumulative, c(1L, 2L), sum))
  dim(survival) <- dim(cumulative)[1:2]
  dimnames(survival) <- dimnames(cumulative)[1:2]
  previous <- cumulative
  previous[] <- 0
  if (n > 1L) previous[-1L, , ] <- cumulative[-n, , , drop = FALSE]
  marginal <- cumulative - previous
  surviving <- rbind(1, survival[-n, , drop = FALSE])
  conditional <- marginal / array(surviving, dim(marginal))
  conditional[array(surviving, dim(marginal)) <= 0] <- NA
  list(cumulative = cumulative, marginal = marginal, conditional = conditional,
       survival = survival)
}
