#' Cohort matrices from an aggregated table of transitions
#'
#' Estimates cohort transition matrices straight from a table of counted
#' transitions (how many obligors of a segment were in rating i at the start
#' of a period and in rating j at its end), per segment, per period or per
#' segment and period, without expanding the table into rows or histories.
#'
#' Each row of the table is a count of one-step moves, the step being the
#' period (a quarter: `snapshots_per_year = 4`). For each group the counts
#' add up into the cohort totals: N_ij the steps from i to j, and the
#' exposure of i the steps out of it, sum_j N_ij. The matrix is their
#' relative frequencies, raised to the power `snapshots_per_year * horizon`,
#' as [transitions_from_totals()] makes it; a rating without steps in a group
#' keeps itself. The counts of the table must therefore include the steps
#' that stay in their rating. A table made by counting the steps between the
#' consecutive snapshots of rating histories gives the histories' cohort
#' estimate with those snapshots (see [industry_transitions]).
#'
#' Counts are checked as by [expand_transition_counts()]: whole numbers from
#' 0, no missing values. Groups whose counts are all zero are left out.
#'
#' @inheritParams expand_transition_counts
#' @param segment,period names of the segment and period columns, or `NULL`
#'   for a table without them.
#' @param count the name of the count column, or `NULL` for a table of single
#'   transitions, one per row (as [expand_transition_counts()] gives).
#' @param labels the rating scale, best first and default last; by default
#'   the levels of `from` and `to` when both are factors with the same levels.
#' @param by the groups that get a matrix each: `c("segment", "period")`,
#'   `"segment"`, `"period"` or `character(0)` for one matrix of the whole
#'   table.
#' @param snapshots_per_year the number of periods (steps) per year.
#' @param horizon the time horizon of the matrices, in years: a whole number
#'   of steps.
#' @return With groups, an object of class `"segment_estimates"` (see
#'   [estimate_by_segment()] for its methods) whose `groups` have the columns
#'   `segment` and (or) `period` (as text, segments in the order of a factor's
#'   levels or sorted, periods sorted) and `obligors` (`NA`: the table does
#'   not know them), with one `"transition_estimate"` per group named by the
#'   group's values; with `by = character(0)` a single
#'   `"transition_estimate"`.
#' @seealso [expand_transition_counts()], [estimate_by_segment()], [test_same_segments()]
#' @examples
#' by_industry <- estimate_aggregated(industry_transitions, by = "segment")
#' by_industry
#' per_quarter <- estimate_aggregated(industry_transitions)
#' length(per_quarter)
#' head(as.data.frame(per_quarter))
#' @export
estimate_aggregated <- function(data, segment = "industry", period = "quarter", from = "from",
                                to = "to", count = "count", labels = NULL,
                                by = c("segment", "period"), snapshots_per_year = 4,
                                horizon = 1) {
  table <- as_table(data)
  by <- choose_groups(by, list(segment = segment, period = period),
                      c(segment = !missing(segment), period = !missing(period)))
  aggregated_columns(table, list(segment = segment, period = period, from = from, to = to,
                                 count = count), optional = c("segment", "period", "count"))
  per_year <- check_snapshots_per_year(snapshots_per_year)
  horizon <- check_horizon(horizon)
  whole_steps(per_year, horizon)
  counts <- if (is.null(count)) rep(1, nrow(table)) else whole_counts(table[[count]], count)
  labels <- aggregated_scale(table[[from]], table[[to]], labels)
  codes <- lapply(c(from = from, to = to), function(column) {
    rating_positions(aggregated_text(table[[column]], column), column, labels)
  })
  k <- length(labels)
  kept <- counts > 0
  keys <- lapply(c(segment = segment, period = period)[by], function(column) {
    values <- table[[column]]
    text <- aggregated_text(values, column)
    levels <- if (is.factor(values)) levels(values) else sort(unique(text), method = "radix")
    factor(text, levels = levels)
  })
  group <- if (length(keys)) interaction(keys, drop = FALSE, lex.order = TRUE, sep = "\r") else factor(rep("all", nrow(table)))
  present <- levels(droplevels(group[kept]))
  if (!length(present)) stop("the table counts no transitions: every count is 0", call. = FALSE)
  position <- match(as.character(group[kept]), present)
  cell <- (position - 1) * k * k + (codes$to[kept] - 1) * k + codes$from[kept]
  summed <- rowsum(counts[kept], cell, reorder = FALSE)
  all_cells <- numeric(length(present) * k * k)
  all_cells[as.numeric(rownames(summed))] <- summed[, 1L]
  estimates <- lapply(seq_along(present), function(g) {
    matrix <- matrix(all_cells[(g - 1) * k * k + seq_len(k * k)], k, k)
    transitions_from_totals(list(vector = stats::setNames(rowSums(matrix), labels),
                                 matrix = matrix, method = "cohort",
                                 snapshots_per_year = per_year),
                            "cohort", horizon, per_year)
  })
  if (!length(by)) return(estimates[[1L]])
  first_of <- match(present, as.character(group))
  groups <- as.data.frame(lapply(keys, function(key) as.character(key[first_of])),
                          stringsAsFactors = FALSE)
  groups$obligors <- NA_integer_
  names(estimates) <- do.call(paste, unname(as.list(groups[by])))
  new_segment_estimates(estimates, groups)
}

choose_groups <- function(by, columns, given) {
  choices <- c("segment", "period")
  if (identical(by, choices)) by <- choices
  if (!is.character(by) || anyNA(by) || anyDuplicated(by) || !all(by %in% choices)) {
    stop("`by` must be \"segment\", \"period\", both or character(0)", call. = FALSE)
  }
  for (role in choices) {
    if (role %in% by && is.null(columns[[role]])) {
      stop(sprintf("`by` names the %s, but `%s` is NULL", role, role), call. = FALSE)
    }
    if (!role %in% by && given[[role]] && !is.null(columns[[role]])) {
      stop(sprintf("`%s` is given but not used: `by` does not name the %s", role, role),
           call. = FALSE)
    }
  }
  by
}

aggregated_scale <- function(from, to, labels) {
  if (!is.null(labels)) return(check_labels(labels))
  if (is.factor(from) && is.factor(to) && identical(levels(from), levels(to))) {
    return(check_labels(levels(from)))
  }
  stop(paste("give the rating scale as `labels` (best first, default last): the rating",
             "columns are not factors with the same levels"), call. = FALSE)
}

rating_positions <- function(values, column, labels) {
  codes <- match(values, labels)
  if (anyNA(codes)) {
    row <- which(is.na(codes))[1L]
    first_bad_row(column, row, sprintf("has '%s', which is not one of the labels", values[row]))
  }
  codes
}
