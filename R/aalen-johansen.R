#' Aalen-Johansen estimate of the transition matrix
#'
#' Estimates P(s, t), the matrix of probabilities of holding rating j at time
#' t given rating i at time s, without assuming that the rates stay the same
#' over the window: it is the product over the days u in (s, t] on which
#' ratings change of I + dA(u), where dA_ij(u) = N_ij(u) / Y_i(u) is the
#' number of moves from i to j on day u over the number of obligors holding i
#' just before it, and dA_ii(u) = -sum_j dA_ij(u). With rates that stay the
#' same it estimates the same matrix as the duration method's exp((t - s) Q).
#'
#' An obligor is at risk in a rating from the later of its rating's date and
#' s (ratings held at s are carried into the window; an obligor first rated
#' later enters then) until the next rating or t. A withdrawal either ends the
#' obligor's time at risk until its next rating (`"censor"`), is a state of its
#' own (`"state"`), or counts as a default (`"default"`), as in
#' [estimate_transitions()]. `"competing"` (the default) and `"actuarial"`
#' are accepted and act as `"censor"`: in continuous time an obligor is at
#' risk exactly until its withdrawal, so there is no step to correct.
#'
#' The default states (see [rating_histories()]) are states of the matrix
#' like any other: where obligors are rated again after default, P(s, t)
#' gives the probability of being in default at t, not of having defaulted
#' by t, and a warning says so. `after_default = "absorb"` or
#' `"new_obligor"` in [rating_histories()] makes default absorbing, as does
#' [pd_term_structure()] for the curves.
#'
#' The variance is the Greenwood-type estimate: each day's rows of I + dA(u)
#' are taken as independent multinomial proportions, with covariance
#' (diag(p) - p p') / Y_i(u) for row i, and the covariance of vec P(s, t) is
#' built up day by day through the product. It costs a product of matrices of
#' side K^2 per day with moves, and can be left out.
#'
#' @inheritParams estimate_transitions
#' @param start,end s and t, as `Date` objects or ISO-8601 text; by default the
#'   earliest and the latest date in the histories.
#' @param variance whether to estimate the variance.
#' @return An object of class `"aalen_johansen"`: a list with `probabilities`
#'   (the labelled K x K matrix P(s, t)), `variance` (the variance of each
#'   entry, in the same shape, or `NULL`), `covariance` (the K^2 x K^2
#'   covariance of the entries in column-major order, or `NULL`), `days` (the
#'   number of days with moves), `moves` (the number of moves) and `settings`
#'   (`start`, `end`, `withdrawn_as`, and the numbers of `obligors` and
#'   `records`).
#' @seealso [estimate_transitions()], [estimate_by_period()]
#' @examples
#' h <- rating_histories(rating_actions)
#' aj <- aalen_johansen(h, start = "2000-01-01", end = "2005-01-01")
#' aj
#' round(sqrt(aj$variance), 4)
#' @export
aalen_johansen <- function(histories, start = NULL, end = NULL,
                           withdrawn_as = c("competing", "censor", "state", "default", "actuarial"), variance = TRUE) {
  check_histories(histories)
  withdrawn_as <- choose_withdrawn_treatment(withdrawn_as)
  window <- observation_window(histories, start, end)
  variance <- check_flag(variance, "variance")
  scale <- aj_scale(histories, withdrawn_as)
  spells <- rating_spells(histories, window, scale$code)
  if (!length(spells$state)) {
    stop(sprintf("no obligor holds a rating inside the window from %s to %s", window$start,
                 window$end), call. = FALSE)
  }
  k <- length(scale$labels)
  counts <- event_counts(spells, k)
  defaults <- match(default_labels(histories), scale$labels)
  out_of_default <- matrix(colSums(counts$moves), k)[defaults, -defaults, drop = FALSE]
  warn_not_first_passage(sum(out_of_default), scale$labels[defaults], "the Aalen-Johansen estimate")
  product <- aj_product(counts, k, variance)
  labelled <- function(m) {
    dimnames(m) <- list(from = scale$labels, to = scale$labels)
    m
  }
  structure(list(
    probabilities = labelled(product$probabilities),
    variance = if (variance) labelled(matrix(diag(product$covariance), length(scale$labels))),
    covariance = if (variance) {
      cells <- paste(rep(scale$labels, length(scale$labels)), rep(scale$labels, each = length(scale$labels)))
      dimnames(product$covariance) <- list(cells, cells)
      product$covariance
    },
    days = length(counts$days), moves = sum(counts$moves),
    settings = list(start = window$start, end = window$end,
                    withdrawn_as = if (length(histories$withdrawn)) withdrawn_as else NA_character_,
                    obligors = length(histories$ids), records = length(histories$dates))
  ), class = "aalen_johansen")
}

# Codes of the counting scale (ratings, then the withdrawn state) on the
# estimate's scale; NA marks time that is not at risk.
aj_scale <- function(histories, withdrawn_as) {
  k <- length(histories$labels)
  if (!length(histories$withdrawn)) return(list(code = seq_len(k), labels = histories$labels))
  treatment <- withdrawn_relabelling(k, withdrawn_as, length(default_labels(histories)))
  list(code = treatment$code, labels = treatment$labels(histories$labels, histories$withdrawn[1L]))
}

# One spell per row held inside the window: the days (from the window's
# start) on which it begins and ends, its state, and the state it moves to
# at its end (NA when the spell is censored there).
rating_spells <- function(histories, window, code) {
  starts <- histories$startPositions
  n <- length(histories$dates)
  first_day <- as.integer(window$start) + day_number_origin
  last_day <- as.integer(window$end) + day_number_origin
  last_row <- logical(n)
  last_row[starts[-1L] - 1L] <- TRUE
  state <- code[histories$ratings]
  next_day <- next_in_obligor(histories$dates, last_row, last_day)
  next_state <- next_in_obligor(state, last_row, NA)
  entry <- pmax(histories$dates, first_day)
  exit <- pmin(next_day, last_day)
  # A row that repeats the rating before it continues the same spell; the
  # spells split there meet end to end, which leaves every risk set the same.
  moves <- !is.na(next_state) & next_day <= last_day & next_state != state
  next_state[!moves] <- NA
  held <- !is.na(state) & exit > entry
  list(entry = entry[held] - first_day, exit = exit[held] - first_day, state = state[held],
       to = next_state[held], span = last_day - first_day)
}

# Moves per day with moves, and the risk set of every state just before it:
# those who entered before the day and have not left before it.
event_counts <- function(spells, k) {
  moved <- !is.na(spells$to)
  days <- sort(unique(spells$exit[moved]))
  m <- length(days)
  cumulative <- function(day, state) {
    counts <- matrix(tabulate((state - 1L) * (spells$span + 1L) + day + 1L,
                              k * (spells$span + 1L)), spells$span + 1L)
    apply(counts, 2L, cumsum)
  }
  entered <- cumulative(spells$entry, spells$state)
  left <- cumulative(spells$exit, spells$state)
  before <- days # day offsets are at least 1, so the day before is a row index
  at_risk <- entered[before, , drop = FALSE] - left[before, , drop = FALSE]
  day <- match(spells$exit[moved], days)
  cell <- (spells$to[moved] - 1L) * k + spells$state[moved]
  moves <- matrix(tabulate((cell - 1L) * m + day, m * k * k), m)
  list(days = days, at_risk = matrix(at_risk, m), moves = moves)
}

aj_product <- function(counts, k, variance) {
  probabilities <- diag(k)
  if (variance) {
    covariance <- matrix(0, k * k, k * k)
    swap <- swap_first_indices(k)
  }
  for (u in seq_along(counts$days)) {
    at_risk <- counts$at_risk[u, ]
    step <- matrix(counts$moves[u, ], k) / ifelse(at_risk > 0, at_risk, 1)
    diag(step) <- 1 - rowSums(step)
    if (variance) {
      covariance <- times_step(t(times_step(covariance, step, swap)), step, swap) +
        step_noise(probabilities, step, at_risk, k)
    }
    probabilities <- probabilities %*% step
  }
  list(probabilities = probabilities, covariance = if (variance) covariance)
}

# The positions that turn a K x K x K^2 array [a, b, c] into [b, a, c]; the
# same positions turn it back.
swap_first_indices <- function(k) {
  as.vector(aperm(array(seq_len(k^4), c(k, k, k * k)), c(2L, 1L, 3L)))
}

# (M' kronecker I) C: the covariance of vec(X M) on one side, for C the
# covariance of vec(X). Row (a, b) of C is entry X_ab, so the product mixes
# the rows over b; with b first in memory one K x K product does it.
times_step <- function(c, step, swap) {
  k <- nrow(step)
  mixed <- crossprod(step, matrix(c[swap], k))
  matrix(mixed[swap], k * k)
}

# Covariance of vec(P dM) for P = P(s, u-): row i of the day's matrix I + dA
# is a vector of multinomial proportions p over Y_i(u) obligors, with
# covariance S_i = (diag(p) - p p') / Y_i, and the rows are independent, so
# the covariance is the sum over the rows with moves of S_i kronecker
# P[, i] P[, i]': a block p_j P[, i] P[, i]' / Y_i on the diagonal for every
# j that row i reaches, less the outer product of (p kronecker P[, i]).
step_noise <- function(probabilities, step, at_risk, k) {
  noise <- matrix(0, k * k, k * k)
  for (i in which(at_risk > 0 & step[cbind(seq_len(k), seq_len(k))] < 1)) {
    p <- step[i, ]
    column <- probabilities[, i]
    spread <- tcrossprod(column) / at_risk[i]
    for (j in which(p > 0)) {
      block <- (j - 1L) * k + seq_len(k)
      noise[block, block] <- noise[block, block] + p[j] * spread
    }
    noise <- noise - tcrossprod(as.vector(outer(column, p))) / at_risk[i]
  }
  noise
}

#' @rdname aalen_johansen
#' @param x an object of class `"aalen_johansen"`.
#' @param digits the number of decimals of the percentages.
#' @param ... not used.
#' @exportS3Method print aalen_johansen
print.aalen_johansen <- function(x, digits = 2, ...) {
  s <- x$settings
  cat(sprintf("Aalen-Johansen estimate of P(%s, %s); %d obligors, %d records\n", s$start, s$end,
              s$obligors, s$records))
  cat(sprintf("%d moves on %d days\n", x$moves, x$days))
  cat("\nTransition probabilities (%):\n")
  shown <- formatC(100 * x$probabilities, format = "f", digits = digits)
  dim(shown) <- dim(x$probabilities)
  dimnames(shown) <- dimnames(x$probabilities)
  print(shown, quote = FALSE, right = TRUE)
  invisible(x)
}

#' @rdname aalen_johansen
#' @exportS3Method as.matrix aalen_johansen
as.matrix.aalen_johansen <- function(x, ...) x$probabilities

#' @rdname aalen_johansen
#' @param row.names,optional not used.
#' @return `as.data.frame()` gives one row per pair of states: `from`, `to`,
#'   `probability` and, when the variance was computed, its `standard_error`.
#' @exportS3Method as.data.frame aalen_johansen
as.data.frame.aalen_johansen <- function(x, row.names = NULL, optional = FALSE, ...) {
  long <- long_matrix(x$probabilities, "probability")
  if (!is.null(x$variance)) long$standard_error <- sqrt(as.vector(t(x$variance)))
  long
}
