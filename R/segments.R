#' Transition matrices per segment
#'
#' Estimates one transition matrix per segment (industry, region, portfolio)
#' of rating histories made with `rating_histories(..., segment = )`, over
#' the same rating scale, window and snapshot dates, so that the segments'
#' matrices can be set side by side, averaged ([average_matrix()]), turned
#' into lifetime PDs ([pd_term_structure()]) and tested for a common matrix
#' ([test_same_segments()], [compare_segments()]).
#'
#' Each segment is estimated by [estimate_transitions()] on its own obligors,
#' with every further argument, so each estimate is the one a sample of the
#' segment's obligors alone would give; the window is that of the whole
#' histories unless given, so that all segments share their snapshots. The
#' segments partition the obligors, so their counted totals add up to those
#' of the whole book.
#'
#' @inheritParams estimate_transitions
#' @param histories rating histories made by [rating_histories()] with a
#'   `segment` column.
#' @param ... for `estimate_by_segment()`, further arguments for
#'   [estimate_transitions()], such as `keep_obligor_totals` (which the
#'   permutation test needs), `prior`, `chunk_size` or `workers`; for
#'   `confint()` and `pd_term_structure()`, further arguments for each
#'   segment's; otherwise not used.
#' @return An object of class `"segment_estimates"`: a list with `estimates`
#'   (one `"transition_estimate"` per segment, named by the segment), `groups`
#'   (a data frame with the columns `segment` and `obligors`), `labels`,
#'   `method`, `horizon`, `snapshots_per_year`, `withdrawn_as` and the
#'   `withdrawn` label. `x[[s]]` is segment s's estimate and `length(x)` the
#'   number of segments.
#' @seealso [estimate_aggregated()] for segments of an aggregated table,
#'   [test_same_segments()], [compare_segments()], [plot.segment_estimates()]
#' @examples
#' actions <- rating_actions
#' number <- as.integer(substring(actions$id, 3))
#' actions$industry <- c("Energy", "Financials", "Retail")[number %% 3 + 1]
#' h <- rating_histories(actions, segment = "industry")
#' by_industry <- estimate_by_segment(h, method = "cohort", snapshots_per_year = 4)
#' by_industry
#' summary(by_industry)
#' head(as.data.frame(by_industry))
#' round(100 * average_matrix(by_industry)[, "D"], 2)
#' @export
estimate_by_segment <- function(histories, method = c("duration", "cohort"), start = NULL,
                                end = NULL, snapshots_per_year = 1, horizon = 1,
                                withdrawn_as = c("competing", "censor", "state", "default", "actuarial"),
                                ...) {
  check_histories(histories)
  if (is.null(histories$segments)) {
    stop("`histories` hold no segments: make them with rating_histories(..., segment = )",
         call. = FALSE)
  }
  method <- choose_method(method)
  withdrawn_as <- choose_withdrawn_treatment(withdrawn_as)
  window <- observation_window(histories, start, end)
  segments <- histories$segment_labels
  records <- diff(histories$startPositions)
  estimates <- lapply(seq_along(segments), function(s) {
    part <- segment_histories(histories, histories$segments == s, records)
    tryCatch(
      estimate_transitions(part, method, start = window$start, end = window$end,
                           snapshots_per_year = snapshots_per_year, horizon = horizon,
                           withdrawn_as = withdrawn_as, ...),
      error = function(e) {
        stop(sprintf("segment %s: %s", segments[s], conditionMessage(e)), call. = FALSE)
      })
  })
  names(estimates) <- segments
  groups <- data.frame(segment = segments,
                       obligors = tabulate(histories$segments, length(segments)),
                       stringsAsFactors = FALSE)
  new_segment_estimates(estimates, groups, withdrawn = histories$withdrawn[1L])
}

# The histories of one segment's obligors: their rows and ids, and every
# other element as it is. The range stays the whole histories' one, as the
# window does: a segment whose actions end earlier is not warned of a window
# that reaches past them.
segment_histories <- function(histories, members, records) {
  rows <- rep.int(members, records)
  per_row <- c("dates", "ratings", "startPositions", "ids", "segments", "segment_labels")
  part <- unclass(histories)[setdiff(names(histories), per_row)]
  part$dates <- histories$dates[rows]
  part$ratings <- histories$ratings[rows]
  part$startPositions <- c(1L, cumsum(records[members]) + 1L)
  part$ids <- histories$ids[members]
  class(part) <- "rating_histories"
  part
}

# `groups` has a row per estimate; its columns before `obligors` name the
# group, and the estimates are named by them.
new_segment_estimates <- function(estimates, groups, withdrawn = NA_character_) {
  first <- estimates[[1L]]
  structure(list(estimates = estimates, groups = groups,
                 labels = rownames(first$probabilities), method = first$settings$method,
                 horizon = first$settings$horizon,
                 snapshots_per_year = first$settings$snapshots_per_year,
                 withdrawn_as = if (is.null(first$settings$withdrawn_as)) NA_character_
                                else first$settings$withdrawn_as,
                 withdrawn = withdrawn),
            class = "segment_estimates")
}

group_noun <- function(x) {
  columns <- group_columns(x)
  if (length(x$estimates) == 1L) return(paste(columns, collapse = " x "))
  if (length(columns) == 1L) paste0(columns, "s") else paste(columns, collapse = " x ")
}

group_columns <- function(x) {
  setdiff(names(x$groups), "obligors")
}

#' @rdname estimate_by_segment
#' @param x,object an object of class `"segment_estimates"`.
#' @param i a segment, by number or by name.
#' @exportS3Method "[[" segment_estimates
`[[.segment_estimates` <- function(x, i) {
  one_of_estimates(.subset2(x, "estimates"), i, "segment")
}

#' @rdname estimate_by_segment
#' @exportS3Method length segment_estimates
length.segment_estimates <- function(x) length(.subset2(x, "estimates"))

#' @rdname estimate_by_segment
#' @param digits the number of decimals of the percentages.
#' @exportS3Method print segment_estimates
print.segment_estimates <- function(x, digits = 2, ...) {
  cat(sprintf("%s estimates for %d %s; horizon %s year%s\n", period_method_name(x),
              length(x$estimates), group_noun(x),
              format(x$horizon), if (x$horizon == 1) "" else "s"))
  cat("Rating scale:", paste(x$labels, collapse = ", "), "\n")
  k <- length(x$labels)
  cat(sprintf("\nProbabilities (%%) of moving to %s, by %s and starting rating:\n",
              x$labels[k], paste(group_columns(x), collapse = " x ")))
  cells <- group_cells(x, to = k)[, -k, drop = FALSE]
  shown <- formatC(100 * cells, format = "f", digits = digits)
  unobserved <- !period_exposed(x)[, -k, drop = FALSE]
  shown[unobserved] <- ""
  dim(shown) <- dim(cells)
  dimnames(shown) <- dimnames(cells)
  print(shown, quote = FALSE, right = TRUE)
  if (any(unobserved)) cat("Blank: no exposure in the rating.\n")
  invisible(x)
}

# A groups x starting ratings matrix of the probabilities of moving to `to`.
group_cells <- function(x, to) {
  cells <- vapply(x$estimates, function(e) e$probabilities[, to], numeric(length(x$labels)))
  cells <- t(matrix(cells, nrow = length(x$labels)))
  dimnames(cells) <- list(names(x$estimates), x$labels)
  cells
}

#' @rdname estimate_by_segment
#' @return `summary()` gives per segment the `exposure` of the ratings before
#'   the default rating, the `transitions` out of them, and of those the
#'   `defaults`, `downgrades` and `upgrades`, all as counted (without a
#'   prior's pseudo-moves); with `withdrawn_as = "state"` the withdrawn state
#'   is none of the ratings.
#' @exportS3Method summary segment_estimates
summary.segment_estimates <- function(object, ...) {
  k <- length(object$labels)
  w <- if (identical(object$withdrawn_as, "state")) {
    match(object$withdrawn, object$labels, nomatch = 0L)
  } else 0L
  rated <- setdiff(seq_len(k - 1L), w)
  rows <- lapply(object$estimates, function(e) {
    counted <- counted_totals(e)
    moves <- counted$matrix
    diag(moves) <- 0
    between <- moves[rated, c(rated, k), drop = FALSE]
    c(exposure = sum(counted$vector[rated]), transitions = sum(moves[rated, c(rated, k)]),
      defaults = sum(moves[rated, k]), downgrades = sum(between[upper.tri(between)]),
      upgrades = sum(between[lower.tri(between)]))
  })
  table <- data.frame(object$groups, do.call(rbind, rows), row.names = NULL)
  structure(list(groups = table, method = object$method, labels = object$labels),
            class = "summary.segment_estimates")
}

#' @rdname estimate_by_segment
#' @exportS3Method print summary.segment_estimates
print.summary.segment_estimates <- function(x, ...) {
  unit <- if (x$method == "duration") "years" else "snapshot steps"
  cat(sprintf("Exposure (%s, ratings before %s) and moves per segment:\n", unit,
              x$labels[length(x$labels)]))
  shown <- x$groups
  shown$exposure <- round(shown$exposure, 2)
  print(shown, row.names = FALSE)
  invisible(x)
}

#' @rdname estimate_by_segment
#' @param row.names,optional not used; there for the generic.
#' @return `as.data.frame()` gives the long form: one row per segment and
#'   pair of ratings with the columns of `groups` but `obligors`, `from`, `to`
#'   (factors on the rating scale), `probability`, `count` (the moves, or
#'   steps, from `from` to `to`, as counted) and `exposure` (of `from`).
#' @exportS3Method as.data.frame segment_estimates
as.data.frame.segment_estimates <- function(x, row.names = NULL, optional = FALSE, ...) {
  each <- rep(seq_along(x$estimates), each = length(x$labels)^2)
  data.frame(x$groups[each, group_columns(x), drop = FALSE],
             estimates_long(x$estimates, x$labels), row.names = NULL, stringsAsFactors = FALSE)
}

#' @rdname estimate_by_segment
#' @param parm,level as for [confint.transition_estimate()].
#' @return `confint()` gives an object of class `"segment_intervals"`, a list
#'   of the segments' [confint.transition_estimate()] with the same `parm`,
#'   `level` and further arguments, named by segment; its `as.data.frame()`
#'   stacks their long forms under the columns of `groups` but `obligors`.
#' @exportS3Method stats::confint segment_estimates
confint.segment_estimates <- function(object, parm, level = 0.95, ...) {
  all_cells <- missing(parm)
  intervals <- lapply(object$estimates, function(e) {
    if (all_cells) stats::confint(e, level = level, ...)
    else stats::confint(e, parm, level = level, ...)
  })
  structure(intervals, groups = object$groups[group_columns(object)],
            class = "segment_intervals")
}

#' @rdname estimate_by_segment
#' @exportS3Method as.data.frame segment_intervals
as.data.frame.segment_intervals <- function(x, row.names = NULL, optional = FALSE, ...) {
  stacked_by_segment(x)
}

#' @rdname estimate_by_segment
#' @exportS3Method print segment_intervals
print.segment_intervals <- function(x, ...) {
  for (g in names(x)) {
    cat(sprintf("== %s ==\n", g))
    print(unclass(x)[[g]], ...)
  }
  invisible(x)
}

#' @rdname estimate_by_segment
#' @param type for [average_matrix()], `"pooled"` or `"mean"`.
#' @return `average_matrix()` gives, with `"pooled"`, the matrix of the
#'   segments' counted totals added up, so that each segment weighs by its
#'   exposure in every row: the matrix of the whole book (a prior is added
#'   once to the sums); with `"mean"`, the plain mean of the segments'
#'   matrices, each row over the segments with exposure in it.
#' @exportS3Method average_matrix segment_estimates
average_matrix.segment_estimates <- function(x, type = c("pooled", "mean"), ...) {
  chkDots(...)
  type <- choose_one(type, c("pooled", "mean"), "type")
  if (type == "mean") return(mean_of_observed_rows(x))
  counted <- lapply(x$estimates, counted_totals)
  pooled <- list(vector = Reduce(`+`, lapply(counted, `[[`, "vector")),
                 matrix = Reduce(`+`, lapply(counted, `[[`, "matrix")), method = x$method)
  pooled <- with_prior_totals(pooled, x$estimates[[1L]]$settings$prior)
  transitions_from_totals(pooled, x$method, x$horizon,
                          if (x$method == "cohort") x$snapshots_per_year)$probabilities
}

#' @rdname estimate_by_segment
#' @return `pd_term_structure()` gives one curve per segment, each from its
#'   segment's estimate with the same further arguments: an object of class
#'   `"segment_term_structures"`, a list of `"pd_term_structure"` named by
#'   segment, whose `as.data.frame()` stacks their long forms under the
#'   segment's columns.
#' @exportS3Method pd_term_structure segment_estimates
pd_term_structure.segment_estimates <- function(x, ...) {
  curves <- lapply(x$estimates, pd_term_structure, ...)
  structure(curves, groups = x$groups[group_columns(x)], class = "segment_term_structures")
}

#' @rdname estimate_by_segment
#' @exportS3Method as.data.frame segment_term_structures
as.data.frame.segment_term_structures <- function(x, row.names = NULL, optional = FALSE, ...) {
  stacked_by_segment(x)
}

# A list of results, one per segment, as one data frame: each result's long
# form under its segment's columns.
stacked_by_segment <- function(x) {
  groups <- attr(x, "groups")
  pieces <- lapply(seq_along(x), function(g) {
    long <- as.data.frame(unclass(x)[[g]])
    data.frame(groups[rep.int(g, nrow(long)), , drop = FALSE], long, row.names = NULL,
               stringsAsFactors = FALSE)
  })
  do.call(rbind, pieces)
}

#' @rdname estimate_by_segment
#' @exportS3Method print segment_term_structures
print.segment_term_structures <- function(x, ...) {
  for (g in names(x)) {
    cat(sprintf("== %s ==\n", g))
    print(unclass(x)[[g]], ...)
  }
  invisible(x)
}
