#' Likelihood-ratio tests of the Markov chain's assumptions
#'
#' `homogeneity_test()` tests whether the migration rates are the same in
#' every period of per-period estimates ([estimate_by_period()]).
#' `markov_test()` tests the Markov property against rating momentum: whether
#' the direction of an obligor's last move (a downgrade, an upgrade, or no
#' move seen yet) changes the rates of its next move. Each rating is split by
#' that direction, the histories are counted once on the split scale, and the
#' split ratings' rates are compared with those of the rating. A withdrawal
#' is censored, a state or a default as `withdrawn_as` says; `"actuarial"` is
#' accepted and acts as `"censor"` (with either method), since the test
#' compares rates rather than estimates probabilities over a step.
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
#' With many rare moves the approximation makes the homogeneity test somewhat
#' liberal: in `bench/assumption-tests.R` (in the sources; 500 simulations of
#' 2,000 obligors over five yearly periods) it rejects a true null 7.6%
#' (duration) and 8.0% (cohort) of the time at the 5% level, and the momentum
#' test 4.4% and 4.2%. Downgrade rates 1.5 times higher in the last three
#' years are detected 84% and 77% of the time, and downgrade rates doubled
#' after a downgrade 99.8% of the time.
#'
#' @param x an object of class `"period_estimates"`.
#' @return An object of class `"assumption_test"`: a list with `statistic`,
#'   `df`, `p_value`, `hypothesis`, `method`, `groups` (the names of the
#'   groups compared) and `by_rating` (a data frame of each rating's share of
#'   the statistic and of the degrees of freedom), `exposure` (ratings x
#'   groups: years for the duration method, snapshot steps for the cohort
#'   method) and `moves` (a matrix of moves, or steps, per group).
#' @seealso [estimate_by_period()]
#' @examples
#' h <- rating_histories(rating_actions)
#' yearly <- estimate_by_period(h, start = "2000-01-01", end = "2010-01-01")
#' homogeneity_test(yearly)
#' markov_test(h)
#' @export
homogeneity_test <- function(x) {
  if (!inherits(x, "period_estimates")) {
    stop("`x` must be per-period estimates from estimate_by_period()", call. = FALSE)
  }
  if (length(x$estimates) < 2L) stop("a test of homogeneity needs two periods or more", call. = FALSE)
  exposures <- lapply(x$estimates, function(e) unname(e$totals$vector))
  moves <- lapply(x$estimates, function(e) unname(e$totals$matrix))
  group_test(exposures, moves, x$method, x$labels, names(x$estimates),
             "the migration rates are the same in every period")
}

#' @rdname homogeneity_test
#' @inheritParams estimate_transitions
#' @param ... further arguments for [estimate_transitions()], such as
#'   `chunk_size` or `workers`.
#' @export
markov_test <- function(histories, method = c("duration", "cohort"), start = NULL, end = NULL,
                        snapshots_per_year = 1, withdrawn_as = c("censor", "state", "default", "actuarial"),
                        ...) {
  check_histories(histories)
  method <- choose_method(method)
  withdrawn_as <- choose_withdrawn_treatment(withdrawn_as)
  split <- momentum_histories(histories, withdrawn_as)
  fit <- estimate_transitions(split$histories, method, start = start, end = end,
                              snapshots_per_year = snapshots_per_year, withdrawn_as = "censor", ...)
  k <- length(split$labels)
  directions <- length(momentum_groups)
  exposure <- matrix(fit$totals$vector, directions)
  counts <- fit$totals$matrix
  group_moves <- lapply(seq_len(directions), function(g) {
    rows <- counts[(seq_len(k) - 1L) * directions + g, , drop = FALSE]
    # Moves to a rating, whatever direction the move gives it.
    rows %*% kronecker(diag(k), matrix(1, directions, 1))
  })
  group_test(lapply(seq_len(directions), function(g) exposure[g, ]), group_moves, method,
             split$labels, momentum_groups,
             "the direction of the last move does not change the rates of the next")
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

group_test <- function(exposures, moves, method, labels, groups, hypothesis) {
  k <- length(labels)
  if (method == "duration") {
    exposure <- do.call(cbind, exposures)
    contribution <- lapply(seq_len(k), function(i) {
      n <- vapply(moves, function(m) m[i, -i], numeric(k - 1L))
      n <- matrix(n, k - 1L)
      t <- exposure[i, ]
      pooled <- rowSums(n) / sum(t)
      observed <- sweep(n, 2L, ifelse(t > 0, t, 1), "/")
      terms <- ifelse(n > 0, n * log(observed / pooled[row(n)]), 0)
      c(statistic = 2 * sum(terms), df = sum(rowSums(n) > 0) * max(sum(t > 0) - 1, 0))
    })
  } else {
    contribution <- lapply(seq_len(k), function(i) {
      n <- matrix(vapply(moves, function(m) m[i, ], numeric(k)), k)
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
  structure(list(statistic = statistic, df = df,
                 p_value = if (df > 0) stats::pchisq(statistic, df, lower.tail = FALSE) else NA_real_,
                 hypothesis = hypothesis, method = method, groups = groups,
                 by_rating = by_rating,
                 exposure = matrix(unlist(exposures), k, dimnames = list(rating = labels, group = groups)),
                 moves = lapply(stats::setNames(moves, groups), function(m) {
                   dimnames(m) <- list(from = labels, to = labels)
                   m
                 })),
            class = "assumption_test")
}

#' @rdname homogeneity_test
#' @param digits the number of significant digits shown.
#' @exportS3Method print assumption_test
print.assumption_test <- function(x, digits = 4, ...) {
  cat("Likelihood-ratio test:", x$hypothesis, "\n")
  cat(sprintf("%s method, %d groups: %s\n", if (x$method == "duration") "Duration" else "Cohort",
              length(x$groups), paste(x$groups, collapse = ", ")))
  cat(sprintf("LR = %s, df = %d, p-value = %s\n", format(signif(x$statistic, digits)),
              as.integer(x$df), format.pval(x$p_value, digits = digits)))
  invisible(x)
}
