#' Transition matrix from a published table
#'
#' Turns a transition table as rating agencies publish it into a transition
#' matrix that the functions for matrices accept: [generator_from_matrix()],
#' [embeddability()], [pd_term_structure()], [credit_thresholds()],
#' [ttc_to_pit()] and [fit_systematic_factor()]. A published table is usually
#' in percent, rounded to two decimals, so that its rows sum to 99.98 or
#' 100.01 rather than 100; it has a column for the obligors whose rating was
#' withdrawn during the period (NR, or WR); and it has no row for the
#' default, from which nobody moves.
#'
#' The steps, in order:
#'
#' 1. Entries in percent (`percent = TRUE`) are divided by 100.
#' 2. Each row's sum s, the withdrawn column included, must be within
#'    `tolerance` of 1; a row further off is refused with a message naming
#'    it, as something other than rounding (a typing error, a column left
#'    out) is wrong with it. Each row is divided by its sum, and the largest
#'    change |s - 1| is kept with the row it was made in.
#' 3. The withdrawn share w of each row is removed as `withdrawn_as` says,
#'    with the meanings of [estimate_transitions()]'s treatments of a cohort's
#'    withdrawals:
#'    * `"censor"` (the default) spreads w over the row in proportion to its
#'      entries, p_ij / (1 - w), as the agencies' withdrawal-adjusted tables
#'      do: the withdrawn leave the cohort. It is the same as dropping the
#'      withdrawn column and renormalising the row.
#'    * `"actuarial"` counts a withdrawal as half a period that stays in the
#'      rating: p_ij / (1 - w / 2) off the diagonal and (p_ii + w / 2) /
#'      (1 - w / 2) on it, which removes most of the bias of censoring when
#'      withdrawals are frequent (see [estimate_transitions()]).
#'    * `"default"` counts a withdrawal as a default: w is added to the last
#'      column, the default.
#' 4. Columns without a row, which must come after the rated columns (the
#'    default, or several defaults such as SD and D), get unit rows: they are
#'    absorbing.
#'
#' @param x a data frame or a numeric matrix: the table, rows for the rating
#'   at the start and columns for the rating at the end, labelled. A data
#'   frame may hold the row labels in its one text (or factor) column;
#'   otherwise its row names are used, and a table without row labels has
#'   rows for its first columns, in order.
#' @param withdrawn the labels of the withdrawn columns (their shares are
#'   added up), or `NULL` for a table without withdrawals.
#' @param percent whether the entries are percentages (rows summing to 100)
#'   rather than proportions.
#' @param tolerance the largest distance of a row's sum from 1, as a
#'   proportion of the row, put down to rounding. The default, 0.002 (0.2
#'   percentage points), allows for rows of up to 40 entries rounded to two
#'   decimals of a percent.
#' @param withdrawn_as `"censor"`, `"actuarial"` or `"default"`; see above.
#'   Only with `withdrawn`.
#' @return A square numeric matrix of the ratings (rows sum to 1 up to
#'   rounding errors of the last bit), labelled `from` and `to` as the
#'   package's matrices are, with the attributes `row_sums` (the table's row
#'   sums as proportions, withdrawn included), `largest_change` (the largest
#'   |row sum - 1| removed by the renormalisation, named by its row),
#'   `withdrawn` (each row's withdrawn share after the renormalisation, or
#'   `NULL`) and `withdrawn_as` (or `NULL`). Printing it shows them; the
#'   functions that take a matrix use the numbers only.
#' @seealso [generator_from_matrix()], [embeddability()], [pd_term_structure()]
#' @examples
#' table <- data.frame(
#'   from = c("A", "B", "C"),
#'   A = c(90.81, 6.12, 0.52),
#'   B = c(7.33, 84.17, 8.94),
#'   C = c(0.61, 5.37, 72.08),
#'   D = c(0.02, 0.61, 11.74),
#'   NR = c(1.22, 3.72, 6.71))
#' p <- published_matrix(table)
#' p
#' attr(p, "largest_change")
#' generator_from_matrix(p, "weighted")
#' pd_term_structure(p, horizons = 1:3)$cumulative[, , "D"]
#' @export
published_matrix <- function(x, withdrawn = "NR", percent = TRUE, tolerance = 0.002,
                             withdrawn_as = c("censor", "actuarial", "default")) {
  table <- published_table(x)
  percent <- check_flag(percent, "percent")
  tolerance <- check_row_tolerance(tolerance)
  columns <- colnames(table$entries)
  gone <- withdrawn_columns(withdrawn, columns)
  treatment <- published_withdrawn_treatment(withdrawn_as, length(gone) > 0L)
  rated <- columns[!columns %in% gone]
  if (length(rated) < 2L) stop("`x` must have at least two rated columns", call. = FALSE)
  rows <- table_rows(table$rows, rated, nrow(table$entries))
  in_order <- order(match(rows, rated))
  rows <- rows[in_order]
  entries <- table$entries[in_order, c(rated, gone), drop = FALSE]
  rownames(entries) <- rows
  if (percent) entries <- entries / 100
  sums <- rowSums(entries)
  check_row_sums(sums, tolerance, percent)
  entries <- entries / sums
  share <- if (length(gone)) rowSums(entries[, gone, drop = FALSE])
  if (treatment == "censor" && any(share >= 1)) {
    stop(sprintf("row %s of `x` is all withdrawn: censoring leaves nothing to spread over",
                 rows[share >= 1][1L]), call. = FALSE)
  }
  held <- seq_along(rows)
  p <- matrix(0, length(rated), length(rated), dimnames = list(from = rated, to = rated))
  p[held, ] <- entries[, rated, drop = FALSE]
  if (length(gone)) p[held, ] <- without_withdrawn(p[held, , drop = FALSE], share, treatment)
  absorbing <- seq_along(rated)[-held]
  p[cbind(absorbing, absorbing)] <- 1
  change <- abs(sums - 1)
  worst <- which.max(change)
  structure(p, row_sums = sums, largest_change = change[worst], withdrawn = share,
            withdrawn_as = if (length(gone)) treatment)
}

# The entries of a table and its row labels (NULL when it has none).
published_table <- function(x) {
  if (is.data.frame(x)) {
    text <- vapply(x, function(column) is.character(column) || is.factor(column), TRUE)
    if (sum(text) > 1L) {
      stop(sprintf("`x` must have at most one column of row labels; %s are all text",
                   paste(names(x)[text], collapse = ", ")), call. = FALSE)
    }
    numbers <- vapply(x, is.numeric, TRUE)
    if (!all(numbers | text)) {
      stop(sprintf("column %s of `x` is neither numbers nor row labels",
                   names(x)[!(numbers | text)][1L]), call. = FALSE)
    }
    rows <- if (any(text)) as.character(x[[which(text)]]) else {
      if (is.integer(attr(x, "row.names"))) NULL else rownames(x)
    }
    x <- as.matrix(x[numbers])
    rownames(x) <- NULL
  } else if (is.matrix(x) && is.numeric(x)) {
    rows <- rownames(x)
  } else {
    stop("`x` must be a data frame or a numeric matrix", call. = FALSE)
  }
  if (is.null(colnames(x)) || anyNA(colnames(x)) || anyDuplicated(colnames(x))) {
    stop("the columns of `x` must be named by distinct ratings", call. = FALSE)
  }
  if (!nrow(x)) stop("`x` has no rows", call. = FALSE)
  storage.mode(x) <- "double"
  missing_entry <- which(is.na(x), arr.ind = TRUE)
  if (nrow(missing_entry)) {
    stop(sprintf("the entry of row %s in column %s of `x` is missing (write 0 for no moves)",
                 row_name(rows, missing_entry[1L, 1L]), colnames(x)[missing_entry[1L, 2L]]),
         call. = FALSE)
  }
  negative <- which(x < 0 | !is.finite(x), arr.ind = TRUE)
  if (nrow(negative)) {
    stop(sprintf("the entry of row %s in column %s of `x` is not a number from 0 up",
                 row_name(rows, negative[1L, 1L]), colnames(x)[negative[1L, 2L]]), call. = FALSE)
  }
  list(entries = x, rows = rows)
}

row_name <- function(rows, i) if (is.null(rows)) as.character(i) else rows[i]

withdrawn_columns <- function(withdrawn, columns) {
  if (is.null(withdrawn)) return(character(0))
  if (!is.character(withdrawn) || !length(withdrawn) || anyNA(withdrawn)) {
    stop("`withdrawn` must name the withdrawn columns, such as \"NR\", or be NULL", call. = FALSE)
  }
  absent <- setdiff(withdrawn, columns)
  if (length(absent)) {
    stop(sprintf("`x` has no column %s; give withdrawn = NULL for a table without withdrawals",
                 paste(absent, collapse = ", ")), call. = FALSE)
  }
  unique(withdrawn)
}

# The rating of each row of the table. Rows may come in any order, but the
# rated columns without a row must all come after those with one: they are
# the defaults, from which nobody moves.
table_rows <- function(rows, rated, n) {
  if (is.null(rows)) {
    if (n > length(rated)) {
      stop(sprintf("`x` has %d rows but only %d rated columns", n, length(rated)), call. = FALSE)
    }
    return(rated[seq_len(n)])
  }
  rows <- as.character(rows)
  unknown <- !rows %in% rated
  if (any(unknown)) {
    stop(sprintf("row %s of `x` is not one of its rated columns (%s)", rows[unknown][1L],
                 paste(rated, collapse = ", ")), call. = FALSE)
  }
  if (anyDuplicated(rows)) {
    stop(sprintf("row %s of `x` appears twice", rows[duplicated(rows)][1L]), call. = FALSE)
  }
  without_row <- rated[!rated %in% rows]
  if (length(without_row) && min(match(without_row, rated)) <= max(match(rows, rated))) {
    stop(sprintf(paste("rating %s of `x` has a column but no row; only the default columns,",
                       "after every rated one, may lack rows"),
                 without_row[match(without_row, rated) < max(match(rows, rated))][1L]),
         call. = FALSE)
  }
  rows
}

published_withdrawn_treatment <- function(withdrawn_as, has_withdrawn) {
  choices <- c("censor", "actuarial", "default")
  if (identical(withdrawn_as, choices)) return("censor")
  if (!has_withdrawn) {
    stop("`withdrawn_as` needs withdrawn columns, and `withdrawn` is NULL", call. = FALSE)
  }
  if (identical(withdrawn_as, "state")) {
    stop(paste("withdrawn_as = \"state\" needs the moves out of the withdrawn state, which a",
               "published table does not give: estimate from rating histories"), call. = FALSE)
  }
  if (!is.character(withdrawn_as) || length(withdrawn_as) != 1L || !withdrawn_as %in% choices) {
    stop("`withdrawn_as` must be \"censor\", \"actuarial\" or \"default\"", call. = FALSE)
  }
  withdrawn_as
}

check_row_tolerance <- function(tolerance) {
  if (!is.numeric(tolerance) || length(tolerance) != 1L || !is.finite(tolerance) ||
      tolerance < 0 || tolerance >= 1) {
    stop("`tolerance` must be one number from 0 to below 1, a proportion of a row", call. = FALSE)
  }
  tolerance
}

check_row_sums <- function(sums, tolerance, percent) {
  off <- abs(sums - 1) > tolerance
  if (!any(off)) return(invisible())
  scale <- if (percent) 100 else 1
  if (all(abs(sums * 100 - 1) <= tolerance) && percent) {
    stop("the rows of `x` sum to 1, not 100: give percent = FALSE for a table of proportions",
         call. = FALSE)
  }
  if (all(abs(sums / 100 - 1) <= tolerance) && !percent) {
    stop("the rows of `x` sum to 100, not 1: give percent = TRUE for a table in percent",
         call. = FALSE)
  }
  shown <- sprintf("%s (%s)", names(sums)[off], format(scale * sums[off], digits = 6))
  stop(sprintf(paste("row%s %s of `x` sum%s to more than `tolerance` (%s) away from %s:",
                     "more than rounding; check the row, or give a larger tolerance"),
               if (sum(off) > 1L) "s" else "", paste(shown, collapse = ", "),
               if (sum(off) > 1L) "" else "s", format(scale * tolerance), scale),
       call. = FALSE)
}

# The rated part of the rows once the withdrawn share w (each row's, after
# the renormalisation) is taken out; the last column is the default.
without_withdrawn <- function(p, share, treatment) {
  k <- ncol(p)
  if (treatment == "default") {
    p[, k] <- p[, k] + share
    return(p)
  }
  if (treatment == "censor") return(p / (1 - share))
  rows <- seq_len(nrow(p))
  p[cbind(rows, rows)] <- p[cbind(rows, rows)] + share / 2
  p / (1 - share / 2)
}
