#' Likelihood-ratio tests of the Markov chain's assumptions
#'
#' `homogeneity_test()` tests whether the migration rates are the same in
#' every period of per-period estimates ([estimate_by_period()]).
#' `markov_test()` tests the Markov property against rating momentum: whether
#' the direction of an obligor's last move (a downgrade, an upgrade, or no
#' move seen yet) changes the rates of its next move. Each rating is split by
#' that direction, the histories are counted once on the split scale, and the
#' split ratings' rates are compared with those of the rating. A withdrawal
#' is censored, a state or a default as `withdrawn_as` says; `"competing"`
#' (the default) and `"actuarial"` are accepted and act as `"censor"` (with
#' either method), since the test compares rates rather than estimates
#' probabilities over a step.
#'
#' Both compare the totals as counted: the pseudo-moves of a prior
#' ([transition_prior()]) given to the estimates are no data and are left out.
#'
#' Both compare groups (periods, or directions) by the same statistic. For the
#' duration method the moves N_ijg from rating i to j in group g are Poisson
#' given the exposure T_ig, and
#' LR = 2 sum N_ijg log((N_ijg / T_ig) / (N_ij / T_i)), with N_ij and T_i
#' summed over the groups; its degrees of freedom are, for every pair (i, j)
#' with moves, the number of groups with exposure in i less one. For the
#' cohort method the rows of snapshot steps are multinomial, and
#' LR = 2 sum N_ijg log(p_ijg / p_ij) with (G_i - 1) (J_i - 1) degrees of
#' freedom per rating i, G_i the groups with steps from i and J_i the ratings
#' reached from i. Under the null hypothesis LR is approximately chi-squared.
#'
#' By default the p-value does not lean on that approximation: as
#' [stats::chisq.test()] does for a contingency table, it refers LR to
#' `replicates` tables drawn from their law under the null hypothesis given
#' its sufficient statistics, and is (1 + the number of replicates whose LR is
#' at least the observed one) / (`replicates` + 1), ties within rounding
#' counted. For the duration method the moves of a pair (i, j) are spread
#' over the groups as multinomial(N_ij, T_ig / T_i), the law of Poisson counts
#' given their sum; for the cohort method each rating's groups x destinations
#' table of steps is drawn with both of its margins fixed
#' ([stats::r2dtable()]), the law of multinomial rows with a common row given
#' the margins. The draws use R's random number generator, or `seed` for a
#' reproducible p-value that leaves the session's random numbers as they were.
#' `p_value = "asymptotic"` gives the chi-squared p-value instead, and warns,
#' as [stats::chisq.test()] does, that the "Chi-squared approximation may be
#' incorrect" when more than a fifth of the cells compared (the rows of
#' `as.data.frame()`) expect fewer than 5 moves.
#'
#' Rare moves make the chi-squared reference of the homogeneity test
#' liberal, and the Monte Carlo one holds its level. In `bench/test-size.R`
#' (in the sources: seven ratings with moves of 0.05% to 9% a year, a rating
#' that never defaults, withdrawal at 15% a year, late entry, five yearly
#' periods; 400 simulated books of 300, 600 and 3,000 obligors and 200 of
#' 20,000) the chi-squared homogeneity test rejects a true null at the 5%
#' level 4.5% to 7% of the time at 300 and 600 obligors but 9% to 12% at
#' 3,000 and 20,000, by either method, and the Monte Carlo one 3% to 7.8%.
#' Where obligors differ in their rates
#' (frailty), the book's pooled chain is not Markov and its rates drift as
#' the fast movers leave: the tests then reject, as they should.
#'
#' @param x an object of class `"period_estimates"`.
#' @param p_value `"monte_carlo"` (the default) for a Monte Carlo p-value
#'   conditional on the null hypothesis's sufficient statistics,
#'   `"asymptotic"` for the chi-squared one.
#' @param replicates the number of Monte Carlo replicates, a whole number
#'   (at least 1).
#' @param seed a seed for the Monte Carlo replicates, or `NULL` to draw from
#'   the session's random numbers.
#' @param simulate_p_value deprecated: `TRUE` is `p_value = "monte_carlo"`,
#'   `FALSE` is `p_value = "asymptotic"`.
#' @return An object of class `c("assumption_test", "htest")`: a list with
#'   `statistic` (LR), `parameter` (its degrees of freedom), `p.value`,
#'   `method` (a description of the test), `data.name`, and
#'   `counting_method` (`"duration"` or `"cohort"`), `p_value_reference`
#'   (`"monte_carlo"` or `"asymptotic"`), `replicates` (`NA` for the
#'   chi-squared p-value), `hypothesis`, `groups` (the names of the groups
#'   compared), `by_rating` (a data frame of each rating's share of the
#'   statistic and of the degrees of freedom), `exposure` (ratings x groups:
#'   years for the duration method, snapshot steps for the cohort method) and
#'   `moves` (a matrix of moves, or steps, per group). `as.data.frame()` gives
#'   the cells compared, one row per rating, destination and group, with the
#'   count observed, the count expected under the null hypothesis and the
#'   cell's share of LR, 2 (n log(n / e) - (n - e)), which sum to LR.
#' @seealso [estimate_by_period()]
#' @examples
#' h <- rating_histories(rating_actions)
#' yearly <- estimate_by_period(h, start = "2000-01-01", end = "2010-01-01")
#' homogeneity_test(yearly, replicates = 199, seed = 1)
#' head(as.data.frame(homogeneity_test(yearly, p_value = "asymptotic")))
#' markov_test(h, replicates = 199, seed = 1)
#' @export
homogeneity_test <- function(x, p_value = c("monte_carlo", "asymptotic"), replicates = 999,
                             seed = NULL, simulate_p_value) {
  data_name <- deparse1(substitute(x))
  p_value <- if (missing(simulate_p_value)) match.arg(p_value)
             else p_value_from_flag(simulate_p_value, !missing(p_value))
  if (!inherits(x, "period_estimates")) {
    stop("`x` must be per-period estimates from estimate_by_period()", call. = FALSE)
  }
  if (length(x$estimates) < 2L) stop("a test of homogeneity needs two periods or more", call. = FALSE)
  refuse_competing_counts(x$method, x$withdrawn_as, "period")
  replicates <- p_value_replicates(p_value, replicates, !missing(replicates), seed)
  # The counts as seen: a prior's pseudo-moves are no data to test.
  counted <- lapply(x$estimates, counted_totals)
  exposures <- lapply(counted, function(totals) unname(totals$vector))
  moves <- lapply(counted, function(totals) unname(totals$matrix))
  test <- with_seed(seed, group_test(exposures, moves, x$method, x$labels, names(x$estimates),
                                     "the migration rates are the same in every period",
                                     replicates))
  test$data.name <- data_name
  test
}

#' @rdname homogeneity_test
#' @inheritParams estimate_transitions
#' @param ... further arguments for [estimate_transitions()], such as
#'   `chunk_size` or `workers`.
#' @export
markov_test <- function(histories, method = c("duration", "cohort"), start = NULL, end = NULL,
                        snapshots_per_year = 1, withdrawn_as = c("competing", "censor", "state", "default", "actuarial"),
                        p_value = c("monte_carlo", "asymptotic"), replicates = 999, seed = NULL, ...,
                        simulate_p_value) {
  data_name <- deparse1(substitute(histories))
  p_value <- if (missing(simulate_p_value)) match.arg(p_value)
             else p_value_from_flag(simulate_p_value, !missing(p_value))
  check_histories(histories)
  method <- choose_method(method)
  withdrawn_as <- choose_withdrawn_treatment(withdrawn_as)
  replicates <- p_value_replicates(p_value, replicates, !missing(replicates), seed)
  split <- momentum_histories(histories, withdrawn_as)
  fit <- estimate_transitions(split$histories, method, start = start, end = end,
                              snapshots_per_year = snapshots_per_year, withdrawn_as = "censor", ...)
  k <- length(split$labels)
  directions <- length(momentum_groups)
  counted <- counted_totals(fit)
  exposure <- matrix(counted$vector, directions)
  counts <- counted$matrix
  group_moves <- lapply(seq_len(directions), function(g) {
    rows <- counts[(seq_len(k) - 1L) * directions + g, , drop = FALSE]
    # Moves to a rating, whatever direction the move gives it.
    rows %*% kronecker(diag(k), matrix(1, directions, 1))
  })
  test <- with_seed(seed, group_test(
    lapply(seq_len(directions), function(g) exposure[g, ]), group_moves, method,
    split$labels, momentum_groups,
    "the direction of the last move does not change the rates of the next", replicates))
  test$data.name <- data_name
  test
}

momentum_groups <- c("no move seen", "after an upgrade", "after a downgrade")

# The histories on a scale that splits every rating by the direction of the
# move into it. A withdrawal counted as a state or as a default becomes a
# rating first; one that is censored (or actuarial, the same for rates) stays
# withdrawn, and the rating after it starts afresh.
momentum_histories <- function(histories, withdrawn_as) {
  labels <- histories$labels
  k <- length(labels)
  ratings <- histories$ratings
  withdrawn <- length(histories$withdrawn) > 0L
  if (withdrawn && withdrawn_as %in% c("state", "default")) {
    if (withdrawn_as == "default") ratings[ratings == k + 1L] <- k
    if (withdrawn_as == "state") labels <- c(labels, histories$withdrawn[1L])
    withdrawn <- FALSE
  }
  k <- length(labels)
  n <- length(ratings)
  first <- logical(n)
  first[histories$startPositions[-length(histories$startPositions)]] <- TRUE
  previous <- c(NA_integer_, ratings[-n])
  previous[first | (!is.na(previous) & previous > k)] <- NA_integer_
  rated <- ratings <= k
  fresh <- rated & (is.na(previous) | ratings != previous)
  direction <- ifelse(is.na(previous), 1L, ifelse(ratings < previous, 2L, 3L))
  # A repeated rating keeps the direction of the move into it.
  defining <- cummax(ifelse(fresh | !rated, seq_len(n), 0L))
  direction <- direction[defining]
  groups <- length(momentum_groups)
  split <- histories
  split$ratings <- ifelse(rated, (ratings - 1L) * groups + direction, k * groups + 1L)
  split$labels <- paste(rep(labels, each = groups), c("first", "up", "down"))
  split$withdrawn <- if (withdrawn) histories$withdrawn else character(0)
  split$not_rated <- k * groups + 1L + withdrawn
  list(histories = split, labels = labels)
}

group_test <- function(exposures, moves, method, labels, groups, hypothesis,
                       replicates = NA_integer_) {
  k <- length(labels)
  exposure <- do.call(cbind, exposures)
  counts <- lapply(seq_len(k), function(i) rating_counts(moves, i, method))
  if (method == "duration") {
    contribution <- lapply(seq_len(k), function(i) {
      n <- counts[[i]]
      t <- exposure[i, ]
      pooled <- rowSums(n) / sum(t)
      observed <- sweep(n, 2L, ifelse(t > 0, t, 1), "/")
      terms <- ifelse(n > 0, n * log(observed / pooled[row(n)]), 0)
      c(statistic = 2 * sum(terms), df = sum(rowSums(n) > 0) * max(sum(t > 0) - 1, 0))
    })
  } else {
    contribution <- lapply(seq_len(k), function(i) {
      n <- counts[[i]]
      steps <- colSums(n)
      pooled <- rowSums(n) / sum(steps)
      observed <- sweep(n, 2L, ifelse(steps > 0, steps, 1), "/")
      terms <- ifelse(n > 0, n * log(observed / pooled[row(n)]), 0)
      c(statistic = 2 * sum(terms),
        df = max(sum(steps > 0) - 1, 0) * max(sum(rowSums(n) > 0) - 1, 0))
    })
  }
  by_rating <- data.frame(rating = factor(labels, levels = labels),
                          do.call(rbind, contribution))
  statistic <- sum(by_rating$statistic)
  df <- sum(by_rating$df)
  cells <- compared_group_cells(counts, exposure, method, labels, groups, by_rating$df > 0)
  p_value <- if (df == 0) {
    NA_real_
  } else if (is.na(replicates)) {
    warn_if_thin(cells$expected, "", paste(
      "the Monte Carlo p-value (p_value = \"monte_carlo\", the default) keeps its level"))
    stats::pchisq(statistic, df, lower.tail = FALSE)
  } else {
    null <- if (method == "duration") duration_null(counts, exposure) else cohort_null(counts)
    monte_carlo_p_value(null, replicates)
  }
  reference <- if (is.na(replicates)) "asymptotic" else "monte_carlo"
  structure(list(statistic = c(LR = statistic), parameter = c(df = df), p.value = p_value,
                 method = sprintf("Likelihood ratio test that %s (%s method, %s)", hypothesis,
                                  method, reference_label(reference, replicates)),
                 data.name = "", counting_method = method, p_value_reference = reference,
                 replicates = replicates, hypothesis = hypothesis, groups = groups,
                 by_rating = by_rating,
                 exposure = matrix(unlist(exposures), k, dimnames = list(rating = labels, group = groups)),
                 moves = lapply(stats::setNames(moves, groups), function(m) {
                   dimnames(m) <- list(from = labels, to = labels)
                   m
                 }),
                 cells = cells),
            class = c("assumption_test", "htest"))
}

# The cells the degrees of freedom count, one row per rating, destination and
# group: the groups with exposure (or steps) in the rating and the
# destinations with moves in any group, for the ratings compared. Under the
# null a group expects the pooled rate times its exposure (duration), or the
# pooled row frequency times its steps (cohort); the deviance terms
# 2 (n log(n / e) - (n - e)) add up to LR, as the n - e cancel over a pair's
# groups.
compared_group_cells <- function(counts, exposure, method, labels, groups, compared) {
  k <- length(labels)
  rows <- lapply(which(compared), function(i) {
    n <- counts[[i]]
    to <- if (method == "duration") seq_len(k)[-i] else seq_len(k)
    size <- if (method == "duration") exposure[i, ] else colSums(n)
    expected <- outer(rowSums(n), size) / sum(size)
    keep <- outer(rowSums(n) > 0, size > 0, "&")
    data.frame(from = labels[i], to = labels[to][row(n)[keep]], group = groups[col(n)[keep]],
               exposure = size[col(n)[keep]], observed = n[keep], expected = expected[keep])
  })
  cells <- do.call(rbind, c(list(data.frame(from = character(0), to = character(0),
                                            group = character(0), exposure = numeric(0),
                                            observed = numeric(0), expected = numeric(0))),
                            rows))
  cells$contribution <- 2 * (ifelse(cells$observed > 0,
                                    cells$observed * log(cells$observed / cells$expected), 0) -
                               (cells$observed - cells$expected))
  cells$from <- factor(cells$from, levels = labels)
  cells$to <- factor(cells$to, levels = labels)
  cells$group <- factor(cells$group, levels = groups)
  rownames(cells) <- NULL
  cells
}

# The counts out of rating i, destinations x groups: the moves to the other
# ratings for the duration method, every snapshot step (staying included)
# for the cohort method.
rating_counts <- function(moves, i, method) {
  k <- nrow(moves[[1L]])
  destinations <- if (method == "duration") seq_len(k)[-i] else seq_len(k)
  matrix(vapply(moves, function(m) m[i, destinations], numeric(length(destinations))),
         length(destinations))
}

# The conditional laws of the tables under the null hypothesis, given its
# sufficient statistics. Each is a list: `observed`, the tables seen (with a
# last dimension of one replicate); `draw(b)`, b tables in the same form;
# `statistic(tables)`, the LR of every replicate; and `cells`, the numbers
# one replicate takes.
#
# Duration: given a pair's pooled moves N_ij and its rating's exposures T_ig,
# Poisson moves per group are multinomial(N_ij, T_ig / T_i). Tables are
# pairs x groups x replicates.
duration_null <- function(counts, exposure) {
  n <- do.call(rbind, counts)
  rating <- rep(seq_along(counts), vapply(counts, nrow, integer(1)))
  shares <- exposure[rating, , drop = FALSE] / rowSums(exposure)[rating]
  keep <- rowSums(n) > 0 & rowSums(exposure)[rating] > 0
  n <- n[keep, , drop = FALSE]
  shares <- shares[keep, , drop = FALSE]
  check_whole_counts(n)
  expected <- rowSums(n) * shares
  list(observed = array(n, c(dim(n), 1L)),
       draw = function(b) draw_multinomial_rows(rowSums(n), shares, b),
       statistic = function(tables) deviance_statistics(tables, expected),
       cells = length(n))
}

# Cohort: for each rating, the groups x destinations table of its snapshot
# steps with both margins fixed, which is what common multinomial rows give
# once the groups' steps and the destinations' totals are known. Tables are
# a list over ratings of groups x destinations x replicates arrays; a
# rating with one group or one destination has nothing to vary and is left
# out.
cohort_null <- function(counts) {
  tables <- lapply(counts, function(n) t(n)[colSums(n) > 0, rowSums(n) > 0, drop = FALSE])
  tables <- Filter(function(n) nrow(n) > 1L && ncol(n) > 1L, tables)
  check_whole_counts(unlist(tables))
  expected <- lapply(tables, function(n) outer(rowSums(n), colSums(n)) / sum(n))
  list(observed = lapply(tables, function(n) array(n, c(dim(n), 1L))),
       draw = function(b) {
         lapply(tables, function(n) {
           array(unlist(stats::r2dtable(b, rowSums(n), colSums(n))), c(dim(n), b))
         })
       },
       statistic = function(tables) Reduce(`+`, Map(deviance_statistics, tables, expected)),
       cells = sum(lengths(tables)))
}

# rmultinom() takes one size and one probability vector; drawing group by
# group as binomials of what is left does every pair and replicate at once.
draw_multinomial_rows <- function(size, prob, replicates) {
  cells <- length(size)
  groups <- ncol(prob)
  # The share of the pair's probability in group g and the groups after it.
  left_share <- prob %*% lower.tri(diag(groups), diag = TRUE)
  tables <- array(0, c(cells, groups, replicates))
  left <- rep(size, replicates)
  for (g in seq_len(groups - 1L)) {
    p <- ifelse(left_share[, g] > 0, pmin(1, prob[, g] / left_share[, g]), 0)
    drawn <- stats::rbinom(cells * replicates, left, rep(p, replicates))
    tables[, g, ] <- drawn
    left <- left - drawn
  }
  tables[, groups, ] <- left
  tables
}

# 2 sum n log(n / expected) for every replicate (the last dimension); a cell
# that cannot be reached has expected 0 and n 0, and adds nothing.
deviance_statistics <- function(tables, expected) {
  replicates <- dim(tables)[length(dim(tables))]
  expected <- ifelse(expected > 0, expected, 1)
  terms <- tables * log(pmax(tables, 1) / as.vector(expected))
  2 * colSums(matrix(terms, length(expected), replicates))
}

check_whole_counts <- function(n) {
  if (any(n != round(n))) {
    stop("a Monte Carlo p-value needs whole numbers of moves; these counts have fractions",
         call. = FALSE)
  }
}

# The share of replicates at least as extreme as the data, counting the data
# as one of them so that the p-value is never 0. The data's LR is computed by
# the replicates' own formula, and a relative tolerance counts replicates
# that equal it up to rounding as ties, as chisq.test() does. Replicates are
# drawn in chunks that keep about a million numbers in memory at once.
monte_carlo_p_value <- function(null, replicates) {
  threshold <- null$statistic(null$observed) * (1 - 64 * .Machine$double.eps)
  chunk <- max(1L, min(replicates, floor(2^20 / null$cells)))
  at_least_as_large <- 0
  done <- 0L
  while (done < replicates) {
    b <- min(chunk, replicates - done)
    at_least_as_large <- at_least_as_large + sum(null$statistic(null$draw(b)) >= threshold)
    done <- done + b
  }
  (1 + at_least_as_large) / (replicates + 1)
}

#' @rdname homogeneity_test
#' @param row.names,optional not used.
#' @exportS3Method as.data.frame assumption_test
as.data.frame.assumption_test <- function(x, row.names = NULL, optional = FALSE, ...) {
  x$cells
}
