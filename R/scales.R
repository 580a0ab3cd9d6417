# Built-in rating scales. Each lists its grades best first with every
# modifier, the pattern of a grade's modifier (which folding removes), its
# default grades (the last of which is kept on every scale made from it) and
# the codes that agencies use for a withdrawn rating.

graded <- function(grades, modifiers) {
  unlist(lapply(grades, function(grade) paste0(grade, modifiers)), use.names = FALSE)
}

builtin_scales <- list(
  letters = list(
    description = "letter grades AAA to C with +/- modifiers, then SD, RD and D",
    grades = c("AAA", graded(c("AA", "A", "BBB", "BB", "B", "CCC"), c("+", "", "-")),
               "CC", "C", "SD", "RD", "D"),
    modifier = "[+-]$",
    # Selective and restricted default are defaults of the issuer as much as
    # D is: a scale that rated them as grades would put a third of the
    # defaults among the ratings.
    default = c("SD", "RD", "D"),
    withdrawn = c("NR", "WR", "WD")
  ),
  moodys = list(
    description = "Aaa to C with 1/2/3 modifiers (a plain grade before its numbered ones)",
    grades = c("Aaa", graded(c("Aa", "A", "Baa", "Ba", "B", "Caa"), c("", "1", "2", "3")),
               "Ca", "C"),
    modifier = "(?<=[a-zA-Z])[123]$",
    default = "C",
    withdrawn = c("WR", "NR")
  )
)

# Every code that some built-in scale reads as a withdrawn rating.
known_withdrawn_codes <- unique(unlist(lapply(builtin_scales, `[[`, "withdrawn"),
                                       use.names = FALSE))

#' Built-in rating scales
#'
#' Lists the rating scales that [rating_histories()] knows by name, or shows
#' one of them: its grades best first, its default grades and the codes it
#' reads as a withdrawn rating.
#'
#' * `"letters"`: AAA, AA+, AA, AA-, A+, ..., CCC-, CC, C, SD, RD, D. The
#'   modifiers + and - are optional; the default grades are SD (selective
#'   default), RD (restricted default) and D, the states of one default
#'   event (see the `default` argument of [rating_histories()]). NR, WR and
#'   WD mark a withdrawn rating.
#' * `"moodys"`: Aaa, Aa, Aa1, Aa2, Aa3, A, A1, ..., Caa3, Ca, C. The
#'   modifiers 1, 2 and 3 are optional (a grade without one is placed before
#'   its numbered grades); the default grade is C. WR and NR mark a withdrawn
#'   rating.
#'
#' With `fold_modifiers = TRUE` every grade stands for itself with all its
#' modifiers (AA+, AA and AA- are all AA; Aa1, Aa2 and Aa3 are all Aa).
#'
#' @param name the name of a scale, or `NULL` for the names of all of them.
#' @param fold_modifiers whether to fold the modifiers into their grades.
#' @param x a rating scale, for `print()`.
#' @param ... not used.
#' @return Without `name`, the names of the built-in scales. With it, an
#'   object of class `"rating_scale"`: a list with the `name`, the `grades`
#'   best first, the `default` grades, the `withdrawn` codes and whether the
#'   modifiers are `folded`.
#' @seealso [rating_histories()], whose `scale` argument takes these names.
#' @examples
#' rating_scale()
#' rating_scale("moodys", fold_modifiers = TRUE)
#' @export
rating_scale <- function(name = NULL, fold_modifiers = FALSE) {
  if (is.null(name)) return(names(builtin_scales))
  fold_modifiers <- check_flag(fold_modifiers, "fold_modifiers")
  definition <- builtin_scale(name)
  grades <- definition$grades
  if (fold_modifiers) grades <- unique(fold_grades(grades, definition))
  structure(list(name = name, grades = grades, default = definition$default,
                 withdrawn = definition$withdrawn, folded = fold_modifiers),
            class = "rating_scale")
}

#' @rdname rating_scale
#' @exportS3Method print rating_scale
print.rating_scale <- function(x, ...) {
  cat(sprintf("Rating scale \"%s\"%s: %d grades, best first\n", x$name,
              if (x$folded) " with folded modifiers" else "", length(x$grades)))
  cat(strwrap(paste(x$grades, collapse = ", "), indent = 2, exdent = 2), sep = "\n")
  cat(if (length(x$default) == 1L) "Default grade:" else "Default grades:",
      paste(x$default, collapse = ", "), "\n")
  cat("Withdrawn codes:", paste(x$withdrawn, collapse = ", "), "\n")
  invisible(x)
}

builtin_scale <- function(name) {
  if (!is.character(name) || length(name) != 1L || !name %in% names(builtin_scales)) {
    stop(sprintf("`scale` must be the name of a built-in scale: %s",
                 paste0("\"", names(builtin_scales), "\"", collapse = ", ")), call. = FALSE)
  }
  builtin_scales[[name]]
}

fold_grades <- function(grades, definition) {
  sub(definition$modifier, "", grades, perl = TRUE)
}

# Codes of text or factor ratings on a built-in scale. The scale keeps the
# grades that occur in the data, in the scale's order, and ends with the
# default states that occur and always the last of them, which it keeps even
# when no obligor is in it: an unobserved default is a state that no one
# reaches, not a missing state, while SD and RD left out of a book that has
# none keep its scale as it was.
codes_on_scale <- function(values, column, name, withdrawn, default, fold) {
  definition <- builtin_scale(name)
  values <- distinct_values(values)
  distinct <- values$distinct
  position <- values$position
  present <- values$present
  undeclared <- distinct[present & distinct %in% setdiff(definition$withdrawn, withdrawn)]
  if (length(undeclared)) {
    stop(sprintf(paste("column '%s' has '%s', which the scale \"%s\" reads as a withdrawn",
                       "rating; declare it with `withdrawn = \"%s\"` and choose its treatment",
                       "with `withdrawn_as` in estimate_transitions()"),
                 column, undeclared[1L], name, undeclared[1L]), call. = FALSE)
  }
  grades <- distinct
  if (fold) {
    is_grade <- grades %in% definition$grades
    grades[is_grade] <- fold_grades(grades[is_grade], definition)
  }
  scale_grades <- if (fold) unique(fold_grades(definition$grades, definition)) else definition$grades
  default <- scale_default(default, definition, fold)
  both <- intersect(default, withdrawn)
  if (length(both)) {
    stop(sprintf("'%s' is both a default state and a withdrawn label", both[1L]), call. = FALSE)
  }
  unknown <- which(present & !grades %in% c(scale_grades, default, withdrawn))
  if (length(unknown)) {
    first_bad_row(column, match(unknown[1L], position),
                  sprintf("has '%s', which is not a grade of the scale \"%s\" (see rating_scale())",
                          distinct[unknown[1L]], name))
  }
  observed <- setdiff(grades[present], withdrawn)
  default <- default[default %in% observed | seq_along(default) == length(default)]
  labels <- check_labels(c(setdiff(scale_grades[scale_grades %in% observed], default), default))
  check_rated_beside_default(labels, default)
  code_of_distinct <- pmin(match(grades, c(labels, withdrawn)), length(labels) + 1L)
  list(codes = code_of_distinct[position], labels = labels, defaults = default, declared = FALSE)
}

# The default states: the scale's default grades, others of its grades, or
# labels of the user's own (such as "D" on a scale that ends in C), which are
# added after the grades.
scale_default <- function(default, definition, fold) {
  if (is.null(default)) {
    default <- definition$default
  } else {
    check_default_names(default)
  }
  if (fold) {
    graded <- default %in% definition$grades
    default[graded] <- fold_grades(default[graded], definition)
  }
  unique(default)
}

check_default_names <- function(default) {
  if (!is.character(default) || !length(default) || anyNA(default) || !all(nzchar(default)) ||
      anyDuplicated(default)) {
    stop(paste("`default` must name the default state: one rating, or several that are one",
               "default event, such as c(\"SD\", \"D\")"), call. = FALSE)
  }
}

# The engine knows no default state; the package takes the last ratings of
# the scale as the default states, in the order given.
default_last <- function(labels, default) {
  if (is.null(default)) return(labels)
  check_default_names(default)
  missing <- setdiff(default, labels)
  if (length(missing)) {
    stop(sprintf("`default` %s '%s', which is not one of the ratings: %s",
                 if (length(default) == 1L) "is" else "names", missing[1L],
                 paste(labels, collapse = ", ")), call. = FALSE)
  }
  check_rated_beside_default(labels, default)
  c(setdiff(labels, default), default)
}

check_rated_beside_default <- function(labels, default) {
  if (all(labels %in% default)) {
    stop("`default` names every rating: at least one rating must not be a default state",
         call. = FALSE)
  }
}

# The default states of histories or of an estimate: the last labels of its
# scale. Objects made before several default states were known, and
# estimates whose ratings were grouped or built from bare totals, have the
# last rating as their one default state.
default_labels <- function(x) UseMethod("default_labels")

default_labels.rating_histories <- function(x) {
  last_labels_or_last(x$default_labels, x$labels)
}

default_labels.transition_estimate <- function(x) {
  last_labels_or_last(x$settings$default_labels, rownames(x$probabilities))
}

default_labels.default <- function(x) {
  labels <- if (is.matrix(x)) rownames(x) else x
  labels[length(labels)]
}

last_labels_or_last <- function(defaults, labels) {
  m <- length(defaults)
  if (m && m < length(labels) && identical(labels[length(labels) - m + seq_len(m)], defaults)) {
    return(defaults)
  }
  labels[length(labels)]
}

# A scale read off the data is worth a word: its order may not be the
# ratings' order, and its last rating becomes the default state.
warn_inferred_scale <- function(labels, order, ratings = labels) {
  fits <- names(builtin_scales)[vapply(builtin_scales, function(s) all(ratings %in% s$grades), NA)]
  warning(sprintf(paste("the rating scale is inferred from the data (%s): %s; '%s' is taken as",
                        "the default state. Give the scale as `labels` or by name as `scale`%s"),
                  order, paste(labels, collapse = ", "), labels[length(labels)],
                  if (length(fits)) sprintf("; the ratings fit `scale = \"%s\"`", fits[1L]) else ""),
          call. = FALSE)
}

# Factor levels are the user's order, but levels made alphabetically by
# factor() or read.csv() are a common accident, visible when the levels are
# grades of a known scale in another order.
warn_levels_against_scale <- function(levels, column) {
  for (name in names(builtin_scales)) {
    position <- match(levels, builtin_scales[[name]]$grades)
    if (!anyNA(position) && is.unsorted(position)) {
      warning(sprintf(paste("the levels of the rating factor '%s' (%s) are grades of the scale",
                            "\"%s\" in another order; the scale follows the levels and '%s' is",
                            "taken as the default state. Give `scale = \"%s\"` or `labels` for",
                            "the scale's order"),
                      column, paste(levels, collapse = ", "), name, levels[length(levels)], name),
              call. = FALSE)
      return(invisible())
    }
  }
}

# Re-rating after default is counted as moves out of the default state; the
# user should know how often the data do that. A withdrawal after default is
# not a new rating, and neither is a move between default states (SD to D).
warn_rated_after_default <- function(histories) {
  k <- length(histories$labels)
  defaults <- default_labels(histories)
  rated <- k - length(defaults)
  codes <- histories$ratings
  starts <- histories$startPositions
  defaults_rows <- which(codes > rated & codes <= k)
  # Only the rows after each defaulted obligor's first default are looked at.
  obligor <- findInterval(defaults_rows, starts)
  first <- !duplicated(obligor)
  defaulted <- obligor[first]
  after <- starts[defaulted + 1L] - 1L - defaults_rows[first]
  later_rows <- sequence(after, from = defaults_rows[first] + 1L)
  rerated <- rep.int(defaulted, after)[codes[later_rows] <= rated]
  obligors <- length(unique(rerated))
  if (obligors) {
    shown <- paste0("'", defaults, "'", collapse = ", ")
    warning(sprintf(paste("%d obligor%s rated again after default (%s): the estimate counts",
                          "these moves out of default, while pd_term_structure() treats",
                          "default as absorbing; `after_default = \"absorb\"` or",
                          "\"new_obligor\" follows the agencies' conventions"),
                    obligors, if (obligors == 1L) " is" else "s are", shown),
            call. = FALSE)
  }
}

# Moves out of default make the default column "in default at t" rather than
# "defaulted by t"; the user reading that column as a PD should know.
warn_not_first_passage <- function(moves, defaults, what) {
  if (moves > 0) {
    warning(sprintf(paste("%s counts %s move%s out of default (%s): its default column is the",
                          "probability of being in default at the horizon, not of having",
                          "defaulted by then; pd_term_structure() gives that, and",
                          "rating_histories(after_default = \"absorb\") ends each history at",
                          "its first default"),
                    what, format(moves), if (moves == 1) "" else "s",
                    paste(defaults, collapse = ", ")), call. = FALSE)
  }
  invisible()
}
