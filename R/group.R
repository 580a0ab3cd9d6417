#' Merge ratings into groups
#'
#' Estimates the transition matrix between groups of ratings, such as
#' investment grade and speculative grade, from the totals of a finer scale.
#' The exposure of a group is the sum of its ratings' exposures, T_G =
#' sum_{i in G} T_i, and the count from group G to group H the sum of the
#' counts between their ratings, N_GH = sum_{i in G, j in H} N_ij. For the
#' duration method a move between two ratings of one group is no longer a
#' move; for the cohort method a step between two ratings of one group is a
#' stay in the group. Either way the result is the estimate that histories
#' rated on the group scale would give. Per-obligor totals, when the estimate
#' has them, are grouped as well, so intervals can be found for the groups.
#' A prior ([transition_prior()]) is grouped the same way: the grouped
#' estimate's settings hold the prior on the groups that adds the
#' pseudo-moves (and pseudo-years) summed over each group's ratings with data,
#' which the bootstrap adds to every replicate.
#'
#' @param x an object of class `"transition_estimate"`, or sample totals as
#'   [transitions_from_totals()] accepts them.
#' @param groups a named list with the ratings of each group, best group
#'   first (`list(IG = c("AAA", "AA"), SG = c("BB", "B"), D = "D")`), or a
#'   vector with the group of each rating, in the order of the scale or named
#'   by rating. Every rating belongs to exactly one group.
#' @param method,horizon,snapshots_per_year for totals; an estimate's own are
#'   used by default.
#' @return An object of class `"transition_estimate"` on the scale of the
#'   groups, with the settings of `x`.
#' @seealso [estimate_transitions()], [transitions_from_totals()]
#' @examples
#' fit <- estimate_transitions(rating_histories(rating_actions))
#' grades <- list(IG = c("AAA", "AA", "A", "BBB"), SG = c("BB", "B", "CCC"), D = "D")
#' grouped <- group_ratings(fit, grades)
#' grouped
#' grouped$totals$matrix
#' @export
group_ratings <- function(x, groups, method = NULL, horizon = NULL, snapshots_per_year = NULL) {
  estimate <- if (inherits(x, "transition_estimate")) x else {
    transitions_from_totals(x, method, if (is.null(horizon)) 1 else horizon, snapshots_per_year)
  }
  labels <- names(estimate$totals$vector)
  grouping <- rating_groups(groups, labels)
  settings <- estimate$settings
  if (!is.null(settings$prior)) {
    settings <- grouped_prior_settings(estimate, grouping$code, grouping$labels)
  }
  if (!is.null(horizon) && inherits(x, "transition_estimate")) {
    settings$horizon <- check_horizon(horizon)
  }
  relabel_estimate(estimate, grouping$code, grouping$labels, settings = settings)
}

# The settings of an estimate with a prior, on the scale of the groups: the
# prior becomes the one that adds to the groups the pseudo-moves (and
# pseudo-years) it gave the ratings with data, summed as the counts are, and
# the counted totals are grouped alike. The grouped estimate's totals are
# then the grouped counts with that prior, and so is every replicate of the
# bootstrap, which adds the prior to the grouped per-obligor totals.
grouped_prior_settings <- function(estimate, code, labels) {
  settings <- estimate$settings
  method <- settings$method
  counted <- counted_totals(estimate)
  pseudo <- prior_pseudo_totals(counted, settings$prior)
  map <- relabel_map(code, length(labels), method)
  regroup <- function(totals) {
    cells <- as.vector(cells_from_totals(totals$vector, totals$matrix) %*% map)
    totals_from_cells(cells, labels, method, settings$snapshots_per_year)
  }
  pseudo <- regroup(pseudo)
  settings$prior <- transition_prior(unname(pseudo$matrix),
                                     if (method == "duration") unname(pseudo$vector) else 0)
  settings$counted_totals <- regroup(counted)
  settings
}

rating_groups <- function(groups, labels) {
  if (is.list(groups)) {
    if (is.null(names(groups)) || any(names(groups) == "")) {
      stop("`groups` must name each of its groups", call. = FALSE)
    }
    members <- unlist(groups, use.names = FALSE)
    group_of <- rep(names(groups), lengths(groups))
  } else if (is.character(groups) || is.factor(groups)) {
    members <- if (is.null(names(groups))) labels else names(groups)
    if (length(groups) != length(members)) {
      stop(sprintf("`groups` gives %d groups for %d ratings", length(groups), length(labels)),
           call. = FALSE)
    }
    group_of <- as.character(groups)
  } else {
    stop("`groups` must be a named list of ratings or a vector with the group of each rating",
         call. = FALSE)
  }
  unknown <- setdiff(members, labels)
  if (length(unknown)) stop(sprintf("'%s' is not a rating of the estimate", unknown[1L]), call. = FALSE)
  twice <- members[duplicated(members)]
  if (length(twice)) stop(sprintf("rating '%s' is in more than one group", twice[1L]), call. = FALSE)
  missing <- setdiff(labels, members)
  if (length(missing)) stop(sprintf("rating '%s' is in no group", missing[1L]), call. = FALSE)
  group_labels <- if (is.factor(groups)) levels(groups) else unique(group_of)
  list(code = match(group_of[match(labels, members)], group_labels),
       labels = check_labels(group_labels))
}

