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
#' With `simulate_p_value = TRUE` the p-value does not lean on that
#' approximation: as [stats::chisq.test()] does for a contingency table, it
#' refers LR to `replicates` tables drawn from their law under the null
#' hypothesis given its sufficient statistics, and is (1 + the number of
#' replicates whose LR is at least the observed one) / (`replicates` + 1),
#' ties within rounding counted. For the duration method the moves of a pair
#' (i, j) are spread over the groups as multinomial(N_ij, T_ig / T_i), the
#' law of Poisson counts given their sum; for the cohort method each rating's
#' groups x destinations table of steps is drawn with both of its margins
#' fixed ([stats::r2dtable()]), the law of multinomial rows with a common
#' row given the margins. The draws use R's random number generator: call
#' [set.seed()] first for a reproducible p-value.
#'
#' Many rare moves make the chi-squared homogeneity test somewhat liberal,
#' and the Monte Carlo one holds its level. In `bench/assumption-tests.R` (in
#' the sources; 500 simulations of 2,000 obligors over five yearly periods,
#' 2,000 replicates, standard errors about 1 point near 5%) the homogeneity
#' test rejects a true null 7.6% (duration) and 8.0% (cohort) of the time at
#' the 5% level with the chi-squared p-value, 5.6% and 5.8% with the Monte
#' Carlo one; the momentum test 4.4% and 4.2%, and 5.8% and 5.8%. Downgrade
#' rates 1.5 times higher in the last three years are detected 84% and 77% of
#' the time with the chi-squared p-value and 77% and 70% with the Monte
#' Carlo one, part of the difference being the chi-squared test's excess
#' size; downgrade rates doubled after a downgrade are detected 99.8% of the
#' time with either. On such a sample the Monte Carlo homogeneity test with
#' 2,000 replicates takes one and a half to two times as long as
#' [estimate_by_period()] (timed in the same script).
#'
#' @param x an object of class `"period_estimates"`.
#' @param simulate_p_value `TRUE` for a Monte Carlo p-value conditional on
#'   the null hypothesis's sufficient statistics, `FALSE` (the default) for
#'   the chi-squared one.
#' @param replicates the number of Monte Carlo replicates, a whole number
#'   (at least 1), used when `simulate_p_value` is `TRUE`.
#' @return An object of class `"assumption_test"`: a list with `statistic`,
#'   `df`, `p_value`, `replicates` (the number of Monte Carlo replicates, `NA`
#'   for the chi-squared p-value), `hypothesis`, `method`, `groups` (the names of the
#'   groups compared) and `by_rating` (a data frame of each rating's share of
#'   the statistic and of the degrees of freedom), `exposure` (ratings x
#'   groups: years for the duration method, snapshot steps for the cohort
#'   method) and `moves` (a matrix of moves, or steps, per group).
#' @seealso [estimate_by_period()]
#' @examples
#' h <- rating_histories(rating_actions)
#' yearly <- estimate_by_period(h, start = "2000-01-01", end = "2010-01-01")
#' homogeneity_test(yearly)
#' set.seed(1)
#' homogeneity_test(yearly, simulate_p_value = TRUE)
#' markov_test(h)
#' @export
homogeneity_test <- function(x, simulate_p_value = FALSE, replicates = 2000) {
  if (!inherits(x, "period_estimates")) {
    stop("`x` must be per-period estimates from estimate_by_period()", call. = FALSE)
  }
  if (length(x$estimates) < 2L) stop("a test of homogeneity needs two periods or more", call. = FALSE)
  replicates <- choose_replicates(simulate_p_value, replicates)
  # The counts as seen: a prior's pseudo-moves are no data to test.
  counted <- lapply(x$estimates, counted_totals)
  exposures <- lapply(counted, function(totals) unname(totals$vector))
  moves <- lapply(counted, function(totals) unname(totals$matrix))
  group_test(exposures, moves, x$method, x$labels, names(x$estimates),
             "the migration rates are the same in every period", replicates)
}

#' @rdname homogeneity_test
#' @inheritParams estimate_transitions
#' @param ... further arguments for [estimate_transitions()], such as
#'   `chunk_size` or `workers`.
#' @export
markov_test <- function(histories, method = c("duration", "cohort"), start = NULL, end = NULL,
                        snapshots_per_year = 1, withdrawn_as = c("competing", "censor", "state", "default", "actuarial"),
                        simulate_p_value = FALSE, replicates = 2000, ...) {
  check_histories(histories)
  method <- choose_method(method)
  withdrawn_as <- choose_withdrawn_treatment(withdrawn_as)
  replicates <- choose_replicates(simulate_p_value, replicates)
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
  group_test(lapply(seq_len(directions), function(g) exposure[g, ]), group_moves, method,
             split$labels, momentum_groups,
             "the direction of the last move does not change the rates of the next", replicates)
}

# The number of Monte Carlo replicates, or NA for the chi-squared p-value.
# `replicates` is checked even when unused, so that a mistake in it shows.
choose_replicates <- function(simulate_p_value, replicates) {
  simulate_p_value <- check_flag(simulate_p_value, "simulate_p_value")
  replicates <- check_replicates(replicates, at_least = 1L)
  if (simulate_p_value) replicates else NA_integer_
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
  p_value <- if (df == 0) {
    NA_real_
  } else if (is.na(replicates)) {
    stats::pchisq(statistic, df, lower.tail = FALSE)
  } else {
    null <- if (method == "duration") duration_null(counts, exposure) else cohort_null(counts)
    monte_carlo_p_value(null, replicates)
  }
  structure(list(statistic = statistic, df = df, p_value = p_value, replicates = replicates,
                 hypothesis = hypothesis, method = method, groups = groups,
                 by_rating = by_rating,
                 exposure = matrix(unlist(exposures), k, dimnames = list(rating = labels, group = groups)),
                 moves = lapply(stats::setNames(moves, groups), function(m) {
                   dimnames(m) <- list(from = labels, to = labels)
                   m
                 })),
            class = "assumption_test")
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
#' @param digits the number of significant digits shown.
#' @exportS3Method print assumption_test
print.assumption_test <- function(x, digits = 4, ...) {
  cat("Likelihood-ratio test:", x$hypothesis, "\n")
  cat(sprintf("%s method, %d groups: %s\n", if (x$method == "duration") "Duration" else "Cohort",
              length(x$groups), paste(x$groups, collapse = ", ")))
  law <- if (is.na(x$replicates)) "chi-squared" else sprintf("Monte Carlo, %d replicates", x$replicates)
  cat(sprintf("LR = %s, df = %d, p-value = %s (%s)\n", format(signif(x$statistic, digits)),
              as.integer(x$df), format.pval(x$p_value, digits = digits), law))
  invisible(x)
}
