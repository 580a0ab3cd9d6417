# Withdrawn ratings are counted as one more state, W, after the scale; a
# treatment says what W becomes on the estimate's scale. Every road (the
# estimates, Aalen-Johansen's spells, the tests' histories) takes its codes
# from here.

# The codes that turn the counting scale (the ratings, then the withdrawn
# state W) into the scale of the estimate, and that scale's labels. The last
# `defaults` ratings are the default states, which stay last: W as a state
# goes before them.
withdrawn_relabelling <- function(k, treatment, defaults = 1L) {
  rated <- k - defaults
  switch(treatment,
    censor = list(code = c(seq_len(k), NA),
                  labels = function(labels, w) labels),
    actuarial = list(code = c(seq_len(k), NA), half = k + 1L,
                     labels = function(labels, w) labels),
    state = list(code = c(seq_len(rated), rated + 1L + seq_len(defaults), rated + 1L),
                 labels = function(labels, w) {
                   c(labels[seq_len(rated)], w, labels[rated + seq_len(defaults)])
                 }),
    default = list(code = c(seq_len(k), k),
                   labels = function(labels, w) labels),
    competing = list(code = c(seq_len(k), NA),
                     labels = function(labels, w) labels,
                     map = function(totals, method) {
                       if (method == "cohort") competing_map(totals, k)
                     })
  )
}

# Withdrawal as a competing risk within a cohort step.
#
# A step that ends withdrawn says where the obligor was not: it did not stay
# rated to the next snapshot. Censoring drops the step, which over-represents
# the moves that end early (defaults, which take the obligor out of reach of a
# withdrawal); the actuarial half step repairs that column only and loses the
# migrations of obligors that moved and then withdrew. Here the step matrix is
# read as a continuous-time chain in which withdrawal is one more absorbing
# state, reached at each rating's own rate independently of the moves: the
# rated block A of the one-step matrix (withdrawal counted) is exp(Q - B) for
# the rated generator Q and the diagonal B of withdrawal rates, and the
# matrix without withdrawals is exp(Q), found as exp(log(A) + B), where B
# makes each row of log(A) + B sum to 0. Without withdrawals B is 0 and the
# estimate is the plain frequency matrix.
#
# The treatment is kept a map on the cells of the totals, like every other
# one, so that priors, groups, per-obligor totals and refits see ordinary
# totals: each withdrawn step is spread over the ratings that the fitted
# chain says a withdrawn obligor would have reached, pi_i = (P_i - A_i) /
# (1 - sum(A_i)), clipped at 0, kept to the moves seen and renormalised, and
# each row is scaled to
# the steps that ended rated, the number of observed outcomes, so that the
# analytic intervals keep the information the sample holds. The weights are
# those of the sample as a whole; the map is linear in each obligor's cells.

# The cells x new-cells map of the competing treatment for cohort totals on
# the counting scale (k ratings, then W).
competing_map <- function(totals, k) {
  counts <- unname(totals$matrix)
  spread <- competing_spread(counts, k)
  big_k <- k + 1L
  steps <- rowSums(counts)[seq_len(k)]
  withdrawn <- counts[seq_len(k), big_k]
  scale <- ifelse(steps > 0, (steps - withdrawn) / steps, 0)
  count_cell <- function(i, j, size) size + (j - 1L) * size + i
  rated <- expand.grid(i = seq_len(k), j = seq_len(k))
  shares <- which(spread > 0, arr.ind = TRUE)
  from_w <- shares[, 1L]
  rows <- c(count_cell(rated$i, rated$j, big_k), count_cell(rated$i, rated$j, big_k),
            count_cell(from_w, big_k, big_k), count_cell(from_w, big_k, big_k))
  columns <- c(count_cell(rated$i, rated$j, k), rated$i,
               count_cell(from_w, shares[, 2L], k), from_w)
  weights <- c(scale[rated$i], scale[rated$i], scale[from_w] * spread[shares],
               scale[from_w] * spread[shares])
  keep <- weights != 0
  Matrix::sparseMatrix(i = rows[keep], j = columns[keep], x = weights[keep],
                       dims = c(big_k + big_k^2, k + k^2))
}

# Row i: the share of i's withdrawn steps that counts as a step from i to
# each rating it was seen to reach. A rating whose steps all ended withdrawn tells nothing about
# its moves and gets no share (its censored exposure is 0, so it has no data).
competing_spread <- function(counts, k) {
  rated <- counts[seq_len(k), seq_len(k), drop = FALSE]
  steps <- rowSums(counts)[seq_len(k)]
  kept <- rowSums(rated)
  observed <- kept > 0
  a <- rated / ifelse(observed, steps, 1)
  a[!observed, ] <- 0
  a[cbind(which(!observed), which(!observed))] <- 1
  # Without a logarithm (a handful of steps, nearly all moving out of some
  # rating) the chain cannot be fitted, and the withdrawn steps are spread as
  # the rated ones are: censored. Per-period estimates of small books meet
  # this often enough that a warning would be noise; the help says so.
  without <- competing_step(a)
  if (is.null(without)) without <- a / rowSums(a)
  # Only where moves were seen: a move never seen keeps its count of 0, which
  # its intervals treat as unseen, and a structural zero stays exactly 0.
  excess <- pmax(without - a, 0)
  excess[a == 0] <- 0
  totals <- rowSums(excess)
  spread <- excess / ifelse(totals > 0, totals, 1)
  spread[!observed, ] <- 0
  # A withdrawn step whose rating could reach nothing beyond what it shows
  # stays where it started.
  alone <- observed & totals == 0
  spread[cbind(which(alone), which(alone))] <- 1
  spread
}

# exp(log(A) + B) for the rated block A of the one-step matrix, or NULL where
# the principal logarithm of A does not exist or is not well conditioned (an
# eigenvalue near 0 or on the negative real axis).
competing_step <- function(a) {
  values <- eigen(a, only.values = TRUE)$values
  negative_axis <- abs(Im(values)) <= 1e-12 & Re(values) <= 0
  if (any(negative_axis | Mod(values) < 1e-6)) return(NULL)
  generator <- tryCatch(matrix_logarithm(a), error = function(e) NULL)
  if (is.null(generator) || !all(is.finite(generator))) return(NULL)
  diag(generator) <- diag(generator) - rowSums(generator)
  matrix_exponential(generator)
}
