#' Rating histories of obligors
#'
#' Validates a table of rating actions (one row per obligor, date and rating)
#' and prepares it for [estimate_transitions()]: the rows of each obligor are
#' grouped together, dates become day numbers and ratings become codes on the
#' rating scale.
#'
#' The rows need not be sorted. They are ordered by obligor and, within an
#' obligor, by date; rows of one obligor on the same day keep their input
#' order, and only the last of them is kept, since a rating that was replaced
#' on the day it was given was never in force.
#'
#' Dates may be of class `Date`, `POSIXct` (the calendar day in the object's
#' own time zone) or text. Text in the forms that cannot be misread is
#' recognised: ISO-8601 (`"2024-03-31"`, optionally followed by a time, which
#' is ignored), day, English month name and year (`"31-Mar-2024"`, in any
#' locale) and `"20240331"`. Other forms need `date_format`; day and month in
#' either order (`"03/04/2005"`) are refused without it. Ratings may be text, a factor or whole-number codes;
#' a code `r` stands for `labels[r]`.
#'
#' @param data a data frame, or anything [as.data.frame()] accepts, with one
#'   row per rating action.
#' @param id,date,rating names of the columns holding the obligor identifier,
#'   the date of the action and the rating assigned.
#' @param labels the rating scale, best rating first and default last. By
#'   default the levels of a factor rating column, the sorted unique values of
#'   a text column, or `"1"` up to the largest code of a numeric column
#'   (leaving out the `withdrawn` labels in each case); see "Rating scales".
#' @param withdrawn labels of the rating column, such as `"NR"` or `"WR"`, that
#'   mean the rating was withdrawn; they are not part of the scale. All of them
#'   stand for one withdrawn state, named after the first. How the estimate
#'   treats a withdrawal is chosen by the `withdrawn_as` argument of
#'   [estimate_transitions()]. Needs a text or factor rating column.
#' @param scale the name of a built-in rating scale, such as `"letters"` or
#'   `"moodys"` (see [rating_scale()]), in place of `labels`.
#' @param default the default state, or several labels that are states of
#'   one default event (`c("SD", "D")`), which become the last ratings of the
#'   scale in the order given; by default the scale's default grades with
#'   `scale` (see [rating_scale()]), and otherwise the last of the `labels`.
#'   See "Default states".
#' @param after_default what becomes of an obligor's rows after its first
#'   default: `"keep"` counts them (moves out of default are then moves of
#'   the estimate), `"absorb"` ends the history at its first default, and
#'   `"new_obligor"` starts the obligor's re-rated part as a new obligor. See
#'   "Default states".
#' @param fold_modifiers with `scale`, whether to fold the modifiers into
#'   their grades, so that AA+, AA and AA- all count as AA.
#' @section Rating scales:
#' The estimate takes the ratings in the order of the scale, and its last
#' rating as the default state. The scale comes from one of these:
#'
#' * `labels`, or the levels of a factor rating column: taken as given. A
#'   `default` among them is moved to the end. Factor levels that are all
#'   grades of a built-in scale but in another order (as [factor()] makes
#'   them, alphabetically) draw a warning.
#' * `scale`: the grades of a built-in scale that occur in the data, in the
#'   scale's order, followed by the default state, which is kept even when no
#'   obligor is in it (it is then a rating that no one reaches). Grades of
#'   the scale that do not occur are left out, since a rating without data
#'   would only add a row without information. `default` may also name a
#'   label that is not a grade of the scale, such as `"D"` on the Moody's
#'   scale, which ends in C; that label is then added after the grades. A
#'   rating that is neither a grade nor withdrawn is an error. The scale's
#'   withdrawn codes (NR, WR, ...) found in the data must be declared in
#'   `withdrawn`, so that their treatment is chosen rather than assumed: an
#'   undeclared one is an error.
#' * neither: the sorted ratings of a text column or the codes 1 up to the
#'   largest code of a numeric column (at most 1000 ratings), with a warning
#'   that names the order and the default state. A rating that reads as a
#'   withdrawn code (NR, WR, WD) is then an error unless it is declared in
#'   `withdrawn` or the scale is given.
#'
#' When the scale or its default state were not given as `labels` or factor
#' levels, a warning also says how many obligors are rated again after
#' default: their moves out of the default state are counted by
#' [estimate_transitions()], while [pd_term_structure()] treats the default state
#' as absorbing.
#' @section Default states:
#' Agencies write a default in more than one way: SD (selective default) and
#' RD (restricted default) are defaults of the issuer as much as D is. The
#' labels in `default` are the last ratings of the scale (with a built-in
#' scale, those that occur in the data, and always the last of them), and
#' they are states of one default event: [pd_term_structure()] makes them
#' all absorbing and reports one probability of default per rating, their
#' sum; [default_rates()] counts an obligor's first move into any of them as
#' its default; the `summary()` and the print of an estimate show the sum of
#' their columns as the probability of default. A move from one default
#' state to another (SD to D) is a move of the estimate's matrix, not a new
#' default. With `default = "D"`, SD is an ordinary grade again.
#'
#' Obligors rated again after a default (a firm that emerges from default
#' and is re-rated) make the default column of [estimate_transitions()] the
#' probability of being in default at the horizon, not of having defaulted by
#' then. `after_default` chooses the convention:
#'
#' * `"keep"` (the default) keeps every row: the estimate counts the moves
#'   out of default, and its print and [aalen_johansen()] warn that its
#'   default column is not a first-passage probability.
#' * `"absorb"` ends each obligor's history at its first default: the rows
#'   after it (re-ratings, moves between default states, withdrawals) are
#'   left out, so the obligor stays in the default state it first reached
#'   until the window ends.
#' * `"new_obligor"` ends the history at its first default as `"absorb"`
#'   does, and starts the re-rated part, from the first rating after it that
#'   is neither a default state nor withdrawn, as a new obligor, as the
#'   agencies do for an issuer that emerges from default (its earlier
#'   history says nothing of the new firm, and its default stays a default).
#'   The defaulted part stays in default until the window ends. The k-th
#'   part of an obligor (k = 2, 3, ...) has the obligor's id followed by
#'   `"#k"` (`"4711#2"`), as text; when such an id is already an id of the
#'   data, the separator is doubled (`"4711##2"`) as often as needed for no
#'   id to be taken twice.
#'
#' The date `range` of the histories stays that of all the rows read.
#' @param segment `NULL`, or the name of a column that puts each obligor in a
#'   segment (an industry, a region, a portfolio) for [estimate_by_segment()]:
#'   text, a factor or numbers, the same on every row of an obligor. An
#'   obligor whose rows name two segments is refused, as no one rule of which
#'   segment its moves belong to fits every use: split such an obligor into
#'   one id per segment spell, or take its segment at a chosen date.
#' @param date_format the format of text dates for [strptime()], such as
#'   `"%d/%m/%Y"` or `"%m/%d/%Y %H:%M"` (a time is ignored); month names
#'   (`%b`, `%B`) are read in English. By default the form is recognised, see
#'   Details.
#' @return An object of class `"rating_histories"`: a list with the columns
#'   `dates` (integer day numbers on which 1970-01-01 is day 719529),
#'   `ratings` (integer codes 1 to K, and K + 1 for a withdrawn rating) and
#'   `startPositions` (the first row of each obligor, followed by one past the
#'   last row), the rating `labels`, the `withdrawn` labels (empty without
#'   them), the `not_rated` code (K + 1, or K + 2 with withdrawn labels), the
#'   obligor `ids` in the order of their rows, the date `range`, the number
#'   of same-day rows that were `superseded`, the `default_labels` (the last
#'   labels of the scale), `after_default`, and the number of rows left out
#'   after defaults (`after_default_rows`). With `segment`, also
#'   `segment_labels` (the segments: the levels of a factor, else the sorted
#'   values) and `segments`, each obligor's segment as an integer code into
#'   them, in the order of `ids` (a re-rated part of an obligor keeps its
#'   segment).
#' @seealso [estimate_transitions()]
#' @examples
#' actions <- data.frame(
#'   firm = c("B", "A", "A", "B"),
#'   when = c("2021-06-30", "2020-01-01", "2022-03-15", "2020-01-01"),
#'   grade = c("BB", "A", "BBB", "BBB")
#' )
#' h <- rating_histories(actions, id = "firm", date = "when", rating = "grade",
#'                       labels = c("A", "BBB", "BB", "D"))
#' h
#' h$startPositions
#' # The scale by name: only the grades that occur, and the default D.
#' rating_histories(actions, id = "firm", date = "when", rating = "grade",
#'                  scale = "letters")
#'
#' # A default written SD, and a firm re-rated after it: a new obligor "C#2".
#' agency <- data.frame(firm = c("C", "C", "C", "E", "E"),
#'                      when = c("2020-01-01", "2021-05-01", "2022-02-01",
#'                               "2020-01-01", "2021-01-01"),
#'                      grade = c("B", "SD", "BB", "BB", "D"))
#' h <- rating_histories(agency, id = "firm", date = "when", rating = "grade",
#'                       scale = "letters", after_default = "new_obligor")
#' h$default_labels
#' as.data.frame(h)
#' @export
rating_histories <- function(data, id = "id", date = "date", rating = "rating",
                             labels = NULL, withdrawn = NULL, scale = NULL, default = NULL,
                             fold_modifiers = FALSE, date_format = NULL,
                             after_default = c("keep", "absorb", "new_obligor"),
                             segment = NULL) {
  after_default <- choose_one(after_default, c("keep", "absorb", "new_obligor"), "after_default")
  data <- as_table(data)
  columns <- list(id = id, date = date, rating = rating)
  if (!is.null(segment)) columns$segment <- segment
  for (role in names(columns)) check_column(data, columns[[role]], role)

  ids <- data[[id]]
  check_ids(ids, id)
  days <- day_numbers(data[[date]], date, date_format)
  withdrawn <- check_withdrawn(withdrawn, data[[rating]], rating, labels)
  coded <- rating_codes(data[[rating]], rating, labels, withdrawn, scale, default,
                        fold_modifiers)

  grouped <- grouped_rows(ids, days, coded$codes)
  rm(ids, days)
  histories <- c(grouped$columns, list(
    labels = coded$labels,
    withdrawn = withdrawn,
    not_rated = length(coded$labels) + 1L + (length(withdrawn) > 0L),
    superseded = grouped$superseded,
    default_labels = coded$defaults,
    after_default = after_default,
    after_default_rows = 0L))
  if (!is.null(segment)) {
    histories[c("segment_labels", "segments")] <-
      obligor_segments(data[[segment]], segment, data[[id]], histories$ids)
  }
  class(histories) <- "rating_histories"
  if (after_default != "keep") {
    histories <- ended_at_default(histories, after_default == "new_obligor")
  } else if (!coded$declared) {
    warn_rated_after_default(histories)
  }
  histories
}

# Each obligor's history ended at its first default, and with `split` every
# re-rated part after it started as an obligor of its own. Row by row, in
# one pass over the columns: a row comes after a default when the latest
# row before it in the same obligor that is not withdrawn is in default (a
# withdrawal between a default and a re-rating changes nothing). Such rows
# are left out, except, with `split`, a rated row, which starts a new part.
ended_at_default <- function(histories, split) {
  k <- length(histories$labels)
  rated_codes <- k - length(default_labels(histories))
  codes <- histories$ratings
  starts <- histories$startPositions
  n <- length(codes)
  obligor_first <- rep.int(starts[-length(starts)], diff(starts))
  in_default <- codes > rated_codes & codes <= k
  rated <- codes <= rated_codes
  if (!any(in_default)) return(histories)
  if (split) {
    seen <- cummax(ifelse(codes <= k, seq_len(n), 0L))
    latest <- c(0L, seen[-n])
    after <- latest >= obligor_first
    after[after] <- in_default[latest[after]]
    keep <- !after | rated
    new_part <- after & rated
  } else {
    defaults_before <- cumsum(in_default) - in_default
    keep <- defaults_before == defaults_before[obligor_first]
    new_part <- logical(n)
  }
  if (all(keep) && !any(new_part)) return(histories)
  obligor <- rep.int(seq_along(histories$ids), diff(starts))
  part <- rep.int(1L, n)
  if (any(new_part)) {
    parts_so_far <- cumsum(new_part)
    part <- parts_so_far - parts_so_far[obligor_first] + 1L
  }
  first_rows <- which(keep & (seq_len(n) == obligor_first | new_part))
  ids <- histories$ids[obligor[first_rows]]
  if (any(new_part)) ids <- part_ids(histories$ids, ids, part[first_rows])
  kept <- which(keep)
  histories$dates <- histories$dates[kept]
  histories$ratings <- codes[kept]
  histories$startPositions <- c(match(first_rows, kept), length(kept) + 1L)
  histories$ids <- ids
  if (!is.null(histories$segments)) histories$segments <- histories$segments[obligor[first_rows]]
  histories$after_default_rows <- n - length(kept)
  histories
}

# Ids of the re-rated parts: the k-th part of an obligor is its id and "#k",
# the separator doubled until no part's id is an id of the data.
part_ids <- function(original, ids, part) {
  later <- part > 1L
  text <- as.character(ids)
  taken <- as.character(original)
  separator <- "#"
  repeat {
    made <- paste0(text[later], separator, part[later])
    if (!any(made %in% taken)) break
    separator <- paste0(separator, "#")
  }
  text[later] <- made
  text
}

as_table <- function(data) {
  force(data) # an error in making `data` (a file that cannot be read) is the user's to see
  table <- tryCatch(as.data.frame(data, stringsAsFactors = FALSE),
                    error = function(e) NULL)
  if (is.null(table)) stop("`data` must be a data frame or convertible to one", call. = FALSE)
  if (nrow(table) == 0L) stop("`data` has no rows", call. = FALSE)
  table
}

check_column <- function(data, column, role) {
  check_column_name(column, role)
  if (!column %in% names(data)) {
    stop(sprintf("column '%s' (the %s column) is not in the data", column, role),
         call. = FALSE)
  }
}

check_ids <- function(ids, column) {
  if (!is.atomic(ids) || is.null(ids)) {
    stop(sprintf("column '%s' must hold identifiers (text or numbers), not %s",
                 column, class(ids)[1L]), call. = FALSE)
  }
  # 64-bit integers are held in doubles' bits: compared as doubles, negative
  # ones are all NaN, and one obligor's rows would not be found equal.
  if (inherits(ids, "integer64")) {
    stop(sprintf(paste("column '%s' holds 64-bit integers (integer64): read the ids as text,",
                       "as read_rating_actions() does, or make them text with as.character()"),
                 column), call. = FALSE)
  }
  check_no_missing(ids, column)
}

check_withdrawn <- function(withdrawn, values, column, labels) {
  if (is.null(withdrawn)) return(character(0))
  if (!is.character(withdrawn) || !length(withdrawn) || anyNA(withdrawn)) {
    stop("`withdrawn` must name the labels of withdrawn ratings, such as \"NR\"", call. = FALSE)
  }
  if (!is.character(values) && !is.factor(values)) {
    stop(sprintf("withdrawn ratings need a text or factor rating column; column '%s' holds %s",
                 column, class(values)[1L]), call. = FALSE)
  }
  both <- intersect(withdrawn, labels)
  if (length(both)) {
    stop(sprintf("'%s' is both a rating of the scale and a withdrawn label", both[1L]),
         call. = FALSE)
  }
  unique(withdrawn)
}

# Codes 1 to K on the scale, best first and the default state last; every
# withdrawn label gets the code K + 1. `declared` says whether the user gave
# the scale and its default (as labels or factor levels).
rating_codes <- function(values, column, labels, withdrawn = character(0), scale = NULL,
                         default = NULL, fold_modifiers = FALSE) {
  check_no_missing(values, column)
  fold_modifiers <- check_flag(fold_modifiers, "fold_modifiers")
  if (!is.null(scale) && !is.null(labels)) {
    stop("give the rating scale either as `labels` or by name as `scale`, not both", call. = FALSE)
  }
  if (fold_modifiers && is.null(scale)) {
    stop("`fold_modifiers` needs a built-in `scale`, whose modifiers it folds", call. = FALSE)
  }
  if (is.numeric(values)) {
    if (!is.null(scale)) {
      stop(sprintf("a built-in `scale` needs ratings as text or a factor; column '%s' holds codes",
                   column), call. = FALSE)
    }
    return(codes_from_numbers(values, column, labels, default))
  }
  if (!is.character(values) && !is.factor(values)) {
    stop(sprintf("column '%s' must hold text, a factor or whole-number codes, not %s",
                 column, class(values)[1L]), call. = FALSE)
  }
  if (!is.null(scale)) return(codes_on_scale(values, column, scale, withdrawn, default, fold_modifiers))
  inferred <- is.null(labels)
  if (inferred) {
    labels <- if (is.factor(values)) levels(values) else sort(unique(values), method = "radix")
    labels <- setdiff(labels, withdrawn)
    refuse_undeclared_withdrawn(labels, column)
    # Ids or amounts in the rating column would make a scale of as many
    # ratings, and a matrix of their square.
    if (!is.factor(values) && length(labels) > most_inferred_codes) {
      stop(sprintf(paste("column '%s' has %s distinct ratings: without `labels` or `scale` at",
                         "most %d are read; is it the rating column?"), column,
                   format(length(labels), big.mark = ","), most_inferred_codes), call. = FALSE)
    }
  }
  labels <- default_last(check_labels(labels), default)
  if (inferred && !is.factor(values)) warn_inferred_scale(labels, "alphabetical order")
  if (inferred && is.factor(values)) {
    # The levels in use that are grades: a withdrawn label, or a level no row
    # has, is no grade and says nothing of the order.
    used <- levels(values)[tabulate(values, nlevels(values)) > 0L]
    warn_levels_against_scale(setdiff(used, withdrawn), column)
  }
  scale <- c(labels, withdrawn)
  codes <- if (is.factor(values)) {
    match(levels(values), scale)[values]
  } else {
    data.table::chmatch(values, scale)
  }
  # Every withdrawn label stands for the one withdrawn state.
  if (length(withdrawn) > 1L) codes <- pmin(codes, length(labels) + 1L)
  if (anyNA(codes)) {
    unknown <- which(is.na(codes))
    first_bad_row(column, unknown[1L],
                  sprintf("has '%s', which is not one of the labels", values[unknown[1L]]))
  }
  list(codes = codes, labels = labels, defaults = defaults_of(labels, default),
       declared = is.null(default) && (!inferred || is.factor(values)))
}

# A scale read off the data would make a withdrawal a rating, and possibly
# the default state.
refuse_undeclared_withdrawn <- function(labels, column) {
  withdrawn <- intersect(labels, known_withdrawn_codes)
  if (length(withdrawn)) {
    stop(sprintf(paste("column '%s' has '%s', which reads as a withdrawn rating; declare it",
                       "with `withdrawn = \"%s\"`, or give the scale as `labels` to keep it as",
                       "a rating"), column, withdrawn[1L], withdrawn[1L]), call. = FALSE)
  }
}

# Codes read without labels make a scale of 1 up to the largest code; a
# stray large code would make a scale of that many ratings.
most_inferred_codes <- 1000

codes_from_numbers <- function(values, column, labels, default = NULL) {
  fractional <- which(values != round(values) | values < 1)
  if (length(fractional)) {
    first_bad_row(column, fractional[1L],
                  sprintf("has %s, which is not a rating code (a whole number from 1)",
                          format(values[fractional[1L]])))
  }
  inferred <- is.null(labels)
  if (inferred) {
    largest <- max(values)
    if (largest > most_inferred_codes) {
      first_bad_row(column, which.max(values),
                    sprintf(paste("has code %s: without `labels` the codes would make a scale",
                                  "of %s ratings (at most %d are read without `labels`)"),
                            format(largest), format(largest), most_inferred_codes))
    }
    labels <- as.character(seq_len(largest))
  }
  labels <- check_labels(labels)
  beyond <- which(values > length(labels))
  if (length(beyond)) {
    first_bad_row(column, beyond[1L],
                  sprintf("has code %s, but the scale has only %d labels",
                          format(values[beyond[1L]]), length(labels)))
  }
  codes <- as.integer(values)
  if (!is.null(default)) {
    ordered <- default_last(labels, default)
    codes <- match(labels, ordered)[codes]
    labels <- ordered
  }
  if (inferred) warn_inferred_scale(labels, sprintf("the codes 1 to %d", length(labels)))
  list(codes = codes, labels = labels, defaults = defaults_of(labels, default),
       declared = !inferred && is.null(default))
}

defaults_of <- function(labels, default) {
  if (is.null(default)) labels[length(labels)] else default
}

# The rows ordered by obligor and day, with only the last row of each
# obligor and day kept. Vectors of millions of rows are copied only where
# needed: rows that arrive in order are not reordered, and obligors and days
# are told apart by runs of equal neighbours (data.table::rleid(), which
# compares strings as R's cache holds them, hence the common encoding),
# their lengths giving the rows kept and the obligors' first rows. The order
# sees the ids in that encoding too: the radix order compares the bytes of
# text, so one id held in two encodings would otherwise be split around the
# ids whose bytes fall between its two forms.
grouped_rows <- function(ids, days, codes) {
  same <- comparable_ids(ids)
  rows <- order(same, days, method = "radix")
  if (is.unsorted(rows)) {
    # enc2utf8() hands back the ids themselves when none needs recoding.
    recoded <- data.table::address(same) != data.table::address(ids)
    ids <- ids[rows]
    same <- if (recoded) same[rows] else ids
    days <- days[rows]
    codes <- codes[rows]
  }
  rm(rows)
  day_runs <- data.table::rleid(same, days)
  superseded <- length(days) - day_runs[length(day_runs)]
  if (superseded > 0L) {
    kept <- cumsum(tabulate(day_runs, day_runs[length(day_runs)]))
    same <- same[kept]
    days <- days[kept]
    codes <- codes[kept]
  }
  rm(day_runs)
  obligor_runs <- data.table::rleid(same)
  rm(same)
  ends <- cumsum(tabulate(obligor_runs, obligor_runs[length(obligor_runs)]))
  first <- c(1L, ends[-length(ends)] + 1L)
  if (superseded > 0L) first_in_input <- kept[first] else first_in_input <- first
  columns <- list(
    dates = days,
    ratings = codes,
    startPositions = c(first, length(days) + 1L),
    ids = ids[first_in_input],
    # range() would copy the column first.
    range = as.Date(c(min(days), max(days)) - day_number_origin, origin = "1970-01-01")
  )
  list(columns = columns, superseded = superseded)
}

# Each obligor's segment as a code into the segment labels: one integer per
# obligor, found by matching every row to its obligor once.
obligor_segments <- function(values, column, row_ids, ids) {
  if (!is.atomic(values) || is.null(values) || (is.object(values) && !is.factor(values))) {
    stop(sprintf("column '%s' must hold segments (text, a factor or numbers), not %s",
                 column, class(values)[1L]), call. = FALSE)
  }
  check_no_missing(values, column)
  labels <- if (is.factor(values)) {
    levels(droplevels(values))
  } else {
    as.character(sort(unique(values), method = "radix"))
  }
  codes <- match(as.character(values), labels)
  obligor <- match(comparable_ids(row_ids), comparable_ids(ids))
  segments <- integer(length(ids))
  segments[obligor] <- codes
  changed <- which(segments[obligor] != codes)
  if (length(changed)) {
    row <- changed[1L]
    stop(sprintf(paste("column '%s' puts obligor '%s' in two segments ('%s' and '%s'): an",
                       "obligor's segment must be the same on all its rows"),
                 column, ids[obligor[row]], labels[segments[obligor[row]]], labels[codes[row]]),
         call. = FALSE)
  }
  list(labels, segments)
}

# Identifiers that R's comparison finds equal are made identical for the
# run lengths: text in one encoding, and -0 as 0.
comparable_ids <- function(ids) {
  if (is.character(ids)) return(enc2utf8(ids))
  if (is.double(ids)) return(unclass(ids) + 0)
  ids
}

#' @rdname rating_histories
#' @param x rating histories, for `print()`.
#' @param ... not used.
#' @exportS3Method print rating_histories
print.rating_histories <- function(x, ...) {
  cat(sprintf("Rating histories: %d obligors, %d records, %s to %s\n",
              length(x$ids), length(x$dates), x$range[1L], x$range[2L]))
  cat("Rating scale:", paste(x$labels, collapse = ", "), "\n")
  if (length(x$withdrawn)) cat("Withdrawn:", paste(x$withdrawn, collapse = ", "), "\n")
  defaults <- default_labels(x)
  if (length(defaults) > 1L) cat("Default states:", paste(defaults, collapse = ", "), "\n")
  if (length(x$segment_labels)) {
    cat(sprintf("Segments (%d): %s\n", length(x$segment_labels),
                paste(x$segment_labels, collapse = ", ")))
  }
  if (x$superseded > 0L) {
    cat(sprintf("Left out: %d row%s replaced later on the same day\n",
                x$superseded, if (x$superseded == 1L) "" else "s"))
  }
  if (isTRUE(x$after_default_rows > 0L)) {
    cat(sprintf("Left out: %d row%s after a default (after_default = \"%s\")\n",
                x$after_default_rows, if (x$after_default_rows == 1L) "" else "s",
                x$after_default))
  }
  invisible(x)
}

check_histories <- function(histories) {
  if (!inherits(histories, "rating_histories")) {
    stop("`histories` must be made by rating_histories()", call. = FALSE)
  }
  problem <- histories_problem(histories)
  if (!is.null(problem)) {
    stop("`histories` is not as rating_histories() made it (", problem,
         "): make it again with rating_histories()", call. = FALSE)
  }
}

# An object edited by hand would otherwise reach the counting entries, which
# refuse it in their own terms (an index out of bounds) or, with a huge
# not-rated code, ask for a matrix of that size. Each look is one pass over
# a column at most.
histories_problem <- function(h) {
  integer_column <- function(x) is.integer(x) && !is.object(x)
  if (!integer_column(h$dates) || !integer_column(h$ratings) ||
      length(h$dates) != length(h$ratings) || length(h$dates) == 0L) {
    return("its dates and ratings must be integer columns of one length")
  }
  codes <- length(h$labels) + (length(h$withdrawn) > 0L)
  if (!identical(h$not_rated, codes + 1L)) {
    return(sprintf("its not-rated code must be %d, one past its ratings", codes + 1L))
  }
  # min() of integers is NA when any is, so two passes look at everything.
  lowest <- min(h$ratings)
  if (is.na(lowest) || lowest < 1L || max(h$ratings) > codes) {
    return(sprintf("its ratings must be codes 1 to %d", codes))
  }
  if (anyNA(h$dates)) return("its dates must not be missing")
  # Days the engine reads as its own bounds, or whose differences overflow,
  # would be counted by one road and not by another.
  if (min(h$dates) < as.integer(earliest_date) + day_number_origin ||
      max(h$dates) > as.integer(latest_date) + day_number_origin) {
    return(sprintf("its dates must be day numbers of %s to %s", earliest_date, latest_date))
  }
  if (!inherits(h$range, "Date") || length(h$range) != 2L || anyNA(h$range)) {
    return("its range must be the first and the last of its dates, as Dates")
  }
  starts <- h$startPositions
  if (!integer_column(starts) || length(starts) != length(h$ids) + 1L || anyNA(starts) ||
      starts[1L] != 1L || starts[length(starts)] != length(h$dates) + 1L ||
      is.unsorted(starts, strictly = TRUE)) {
    return("its start positions must rise from 1 to one past its last record, one per obligor")
  }
  NULL
}

#' @rdname rating_histories
#' @param row.names,optional not used.
#' @return `as.data.frame()` gives the histories back as rating actions, one
#'   row per record kept (rows replaced later on the same day are gone): `id`,
#'   `date` (a `Date`) and `rating` (a factor over the scale, the withdrawn
#'   state last under its first label), in the order of obligors and dates;
#'   with segments, also `segment`.
#' @exportS3Method as.data.frame rating_histories
as.data.frame.rating_histories <- function(x, row.names = NULL, optional = FALSE, ...) {
  states <- c(x$labels, x$withdrawn[1L][length(x$withdrawn) > 0L])
  records <- diff(x$startPositions)
  actions <- data.frame(id = rep.int(x$ids, records),
                        date = as.Date(x$dates - day_number_origin, origin = "1970-01-01"),
                        rating = factor(states[x$ratings], levels = states))
  if (!is.null(x$segments)) {
    actions$segment <- factor(x$segment_labels[rep.int(x$segments, records)],
                              levels = x$segment_labels)
  }
  actions
}
