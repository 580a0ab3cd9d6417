#' Working with transition estimates
#'
#' `print()` shows the transition matrix in percent under a header with the
#' method, the window, the horizon and the size of the sample. `summary()`
#' gives the exposure, the transitions out, the probability of keeping the
#' rating and the probability of ending in default, per rating: with several
#' default states (see the `default` argument of [rating_histories()]), the
#' sum of their columns, which `print()` also shows as a column `PD`. When
#' the estimate counts moves out of default (obligors rated again after
#' default, kept by `after_default = "keep"`), `print()` warns that the
#' default column is the probability of being in default at the horizon,
#' not of having defaulted by then: see [pd_term_structure()] for that.
#' `as.matrix()` returns the transition matrix and `as.data.frame()` its long
#' form, one row per pair of ratings.
#'
#' A rating without exposure (one that no obligor held in the window) has no
#' data to estimate its row from; its row is the unit row (the rating keeps
#' itself), and `print()` and `summary()` name such ratings.
#'
#' @param x,object an object of class `"transition_estimate"`.
#' @param digits the number of decimals of the percentages.
#' @param row.names,optional not used; there for the generic.
#' @param ... not used.
#' @return `print()` returns `x` invisibly. `summary()` returns an object of
#'   class `"summary.transition_estimate"`: the settings and a data frame
#'   `ratings` with the columns `rating`, `exposure` (years for the duration
#'   method, snapshot steps for the cohort method), `transitions_out`, `stay`
#'   and `default`, and `no_data`, the ratings without exposure. `as.matrix()` returns the labelled K x K matrix;
#'   `as.data.frame()` a data frame with the columns `from`, `to` (factors
#'   whose levels follow the rating scale) and `probability`.
#' @examples
#' h <- rating_histories(subset(rating_actions, id %in% unique(id)[1:200]))
#' fit <- estimate_transitions(h)
#' print(fit, digits = 1)
#' summary(fit)
#' head(as.data.frame(fit))
#' @name transition_estimate
NULL

#' @rdname transition_estimate
#' @exportS3Method print transition_estimate
print.transition_estimate <- function(x, digits = 2, ...) {
  cat(estimate_header(x$settings), sep = "\n")
  cat("\nTransition probabilities (%):\n")
  defaults <- default_labels(x)
  if (length(defaults) > 1L) {
    print_percent(cbind(x$probabilities, PD = default_probabilities(x)), digits)
    cat(sprintf("PD: the probability of being in default (%s) at the horizon\n",
                paste(defaults, collapse = ", ")))
  } else {
    print_percent(x$probabilities, digits)
  }
  note_ratings_without_data(ratings_without_data(x$totals))
  moves <- counted_totals_or_totals(x)$matrix
  warn_not_first_passage(sum(moves[defaults, setdiff(colnames(moves), defaults)]), defaults,
                         "the estimate")
  invisible(x)
}

# The sum of the default states' columns, one number per rating.
default_probabilities <- function(x) {
  rowSums(x$probabilities[, default_labels(x), drop = FALSE])
}

# A prior's pseudo-moves are no moves of obligors.
counted_totals_or_totals <- function(x) {
  tryCatch(counted_totals(x), error = function(e) x$totals)
}

# A matrix of probabilities in percent, right-aligned under its labels, with
# the missing entries shown as `missing` when it is given.
print_percent <- function(probabilities, digits, missing = NULL) {
  shown <- formatC(100 * probabilities, format = "f", digits = digits)
  if (!is.null(missing)) shown[is.na(probabilities)] <- missing
  dim(shown) <- dim(probabilities)
  dimnames(shown) <- dimnames(probabilities)
  print(shown, quote = FALSE, right = TRUE)
}

ratings_without_data <- function(totals) names(totals$vector)[totals$vector == 0]

note_ratings_without_data <- function(labels) {
  if (length(labels)) {
    cat(sprintf("No data for %s (no exposure in the window): %s, as the rating keeps itself\n",
                paste(labels, collapse = ", "),
                if (length(labels) == 1L) "its row is the unit row" else "their rows are unit rows"))
  }
}

estimate_header <- function(settings) {
  method <- if (settings$method == "duration") {
    "Duration method"
  } else {
    sprintf("Cohort method, %d snapshot%s per year", settings$snapshots_per_year,
            if (settings$snapshots_per_year == 1L) "" else "s")
  }
  horizon <- horizon_phrase(settings$horizon, settings$unit)
  window <- if (is.na(settings$start)) {
    "Estimated from sample totals"
  } else {
    sprintf("Window %s to %s; %d obligors, %d records", settings$start, settings$end,
            settings$obligors, settings$records)
  }
  c(paste0(method, ", ", horizon), window)
}

#' @rdname transition_estimate
#' @exportS3Method summary transition_estimate
summary.transition_estimate <- function(object, ...) {
  counts <- object$totals$matrix
  diag(counts) <- 0
  labels <- names(object$totals$vector)
  ratings <- data.frame(
    rating = factor(labels, levels = labels),
    exposure = unname(object$totals$vector),
    transitions_out = unname(rowSums(counts)),
    stay = unname(diag(object$probabilities)),
    default = unname(default_probabilities(object))
  )
  structure(list(settings = object$settings, ratings = ratings,
                 no_data = ratings_without_data(object$totals)),
            class = "summary.transition_estimate")
}

#' @rdname transition_estimate
#' @exportS3Method print summary.transition_estimate
print.summary.transition_estimate <- function(x, ...) {
  cat(estimate_header(x$settings), sep = "\n")
  unit <- if (x$settings$method == "duration") "years" else "snapshot steps"
  cat(sprintf("\nExposure in %s, transitions out, and probabilities over the horizon:\n", unit))
  shown <- x$ratings
  shown$exposure <- round(shown$exposure, 2)
  shown$stay <- round(shown$stay, 4)
  shown$default <- signif(shown$default, 4)
  print(shown, row.names = FALSE)
  note_ratings_without_data(x$no_data)
  invisible(x)
}

#' @rdname transition_estimate
#' @exportS3Method as.matrix transition_estimate
as.matrix.transition_estimate <- function(x, ...) {
  x$probabilities
}

#' @rdname transition_estimate
#' @exportS3Method as.data.frame transition_estimate
as.data.frame.transition_estimate <- function(x, row.names = NULL, optional = FALSE, ...) {
  long_matrix(x$probabilities, "probability")
}

# The long form of several estimates on one scale, one after another: a row
# per pair of ratings (`from` varying fastest) with the probability, the
# count as counted (without a prior's pseudo-moves) and the exposure of
# `from`. Per-period and per-segment estimates put their own columns first.
estimates_long <- function(estimates, labels) {
  k <- length(labels)
  n <- length(estimates)
  gather <- function(part) unlist(lapply(estimates, function(e) as.vector(part(e))),
                                  use.names = FALSE)
  scale <- factor(labels, levels = labels)
  data.frame(from = scale[rep.int(rep.int(seq_len(k), k), n)],
             to = scale[rep.int(rep(seq_len(k), each = k), n)],
             probability = gather(function(e) e$probabilities),
             count = gather(function(e) counted_totals(e)$matrix),
             exposure = gather(function(e) rep.int(counted_totals(e)$vector, k)))
}

# One estimate of a named list (per period or per segment), by number or by
# name, or an error that lists the names.
one_of_estimates <- function(estimates, i, noun) {
  if (!(is.numeric(i) || is.character(i)) || length(i) != 1L ||
      !(i %in% names(estimates) || (is.numeric(i) && i >= 1 && i <= length(estimates)))) {
    stop(sprintf("there is no %s %s; the %ss are %s", noun, format(i), noun,
                 paste(names(estimates), collapse = ", ")), call. = FALSE)
  }
  estimates[[i]]
}
