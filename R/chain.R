#' Chains of transition matrices across periods
#'
#' A chain holds one generator or one transition matrix per period, so that
#' the transition matrix between any two times s and t is the product over the
#' periods met on the way: P(s, t) = P_1 P_2 ... P_n, where a period with
#' generator Q_k contributes exp(Q_k d_k) for the d_k years of it between
#' s and t, and a period with a matrix contributes that matrix whole. Unlike a
#' single estimate, the chain is not homogeneous in time: its default curve
#' ([pd_term_structure()]) follows the periods' own rates.
#'
#' From per-period estimates, a chain holds the duration method's generators
#' or the cohort method's matrices over each period (the one-step matrix to
#' the power of the period's snapshot steps), and its times are dates. A
#' cohort period must then be a whole number of snapshot steps (its snapshots
#' step back from its end and must reach its start): a period of a year and a
#' half at one snapshot a year holds a one-year matrix, which cannot stand for
#' it, and is refused. A
#' scenario gives a list of matrices or generators and the years each of them
#' lasts, and its times are years from its start.
#'
#' Years between dates are counted calendar year by calendar year: the days
#' inside each year over that year's number of days.
#'
#' @param x an object of class `"period_estimates"` (see
#'   [estimate_by_period()]), or a list of square matrices over the same
#'   ratings, each a generator (rows summing to zero) or a transition matrix
#'   (rows summing to one).
#' @param horizon for a list, the length in years of each element's period:
#'   one number for all, or one per element. A transition matrix covers its
#'   period whole, so it should be the matrix over that horizon.
#' @param years deprecated: the former name of `horizon`.
#' @return An object of class `"transition_chain"`: a list with `pieces` (the
#'   matrices, each with its `kind`, `"generator"` or `"matrix"`), `bounds`
#'   (the periods' bounds in years from the chain's start), `dates` (their
#'   dates, or `NULL` for a scenario) and the rating `labels`.
#' @seealso [chain_matrix()], [pd_term_structure()], [estimate_by_period()]
#' @examples
#' calm <- matrix(c(-0.1, 0.08, 0.02, 0.05, -0.15, 0.1, 0, 0, 0), 3, byrow = TRUE,
#'                dimnames = list(c("IG", "HY", "D"), c("IG", "HY", "D")))
#' stress <- 2 * calm
#' scenario <- transition_chain(list(calm, stress, calm), horizon = c(2, 1, 2))
#' chain_matrix(scenario, 0, 5)
#' pd_term_structure(scenario, horizons = 1:5)
#' @export
transition_chain <- function(x, horizon = 1, years = NULL) {
  if (!is.null(years)) {
    warning("`years` is deprecated: give the periods' lengths as `horizon`", call. = FALSE)
    if (!missing(horizon)) stop("give `horizon` only, not `years` too", call. = FALSE)
    horizon <- years
    given <- TRUE
  } else {
    given <- !missing(horizon)
  }
  if (inherits(x, c("transition_chain", "period_estimates")) && given) {
    stop(paste("`horizon` gives the lengths of a list's periods; a chain or per-period",
               "estimates carry their own"), call. = FALSE)
  }
  if (inherits(x, "transition_chain")) return(x)
  if (inherits(x, "period_estimates")) return(chain_of_periods(x))
  if (inherits(x, "transition_estimate")) {
    stop(paste("a chain needs per-period estimates from estimate_by_period() or a list of",
               "generators or matrices, not a single estimate; for one period give",
               "list(x$generator) (duration method) or list(x$probabilities)"), call. = FALSE)
  }
  if (!is.list(x) || !length(x)) {
    stop("`x` must be per-period estimates or a list of matrices or generators", call. = FALSE)
  }
  pieces <- lapply(seq_along(x), function(k) scenario_piece(x[[k]], k))
  k <- vapply(pieces, nrow, 0L)
  if (any(k != k[1L])) stop("the matrices of a chain must all have the same size", call. = FALSE)
  named <- Filter(Negate(is.null), lapply(x, rownames))
  if (length(named) && !all(vapply(named, identical, NA, named[[1L]]))) {
    stop("the matrices of a chain must all have the same ratings", call. = FALSE)
  }
  if (!is.numeric(horizon) || !(length(horizon) %in% c(1L, length(x))) ||
      any(!is.finite(horizon)) || any(horizon <= 0)) {
    stop("`horizon` must be positive years: one number, or one per matrix", call. = FALSE)
  }
  labels <- if (length(named)) named[[1L]] else as.character(seq_len(k[1L]))
  new_chain(pieces, c(0, cumsum(rep_len(as.numeric(horizon), length(x)))), NULL, labels)
}

new_chain <- function(pieces, bounds, dates, labels) {
  structure(list(pieces = pieces, bounds = bounds, dates = dates, labels = labels),
            class = "transition_chain")
}

scenario_piece <- function(m, k) {
  if (!is.matrix(m) || !is.numeric(m) || nrow(m) != ncol(m) || nrow(m) < 2L || !all(is.finite(m))) {
    stop(sprintf("element %d of the chain must be a square numeric matrix", k), call. = FALSE)
  }
  kind <- if (isTRUE(is_generator(m))) "generator" else if (isTRUE(is_stochastic(m, 1e-6))) "matrix" else {
    stop(sprintf("element %d of the chain is neither a generator nor a transition matrix", k),
         call. = FALSE)
  }
  structure(unname(m), kind = kind)
}

chain_of_periods <- function(x) {
  dates <- c(x$periods$start, x$periods$end[nrow(x$periods)])
  if (any(x$periods$start[-1L] != x$periods$end[-nrow(x$periods)])) {
    stop("the periods must follow each other without gaps to be chained", call. = FALSE)
  }
  pieces <- lapply(seq_along(x$estimates), function(k) {
    e <- x$estimates[[k]]
    if (x$method == "duration") return(structure(unname(e$generator), kind = "generator"))
    per_year <- e$settings$snapshots_per_year
    check_whole_steps(e$settings$snapshot_dates, x$periods[k, ], per_year)
    one_step <- transitions_from_totals(e$totals, "cohort", 1 / per_year, per_year)$probabilities
    structure(matrix_power(unname(one_step), length(e$settings$snapshot_dates) - 1L),
              kind = "matrix")
  })
  new_chain(unname(pieces), calendar_years(dates) - calendar_years(dates[1L]), dates, x$labels)
}

# The snapshots of a cohort period step back from its end: unless the period
# is a whole number of steps, the first falls after its start, and the
# period's matrix covers less time than the chain would give it.
check_whole_steps <- function(snapshots, period, per_year) {
  if (snapshots[1L] == period$start) return(invisible())
  months <- 12L %/% per_year
  stop(sprintf(paste(
    "period %s (%s to %s) is not a whole number of snapshot steps at %d per year: its cohort",
    "matrix covers %s to %s only, and a chain would stretch it over the whole period;",
    "chain periods of whole steps (break dates a multiple of %d month%s apart, or more snapshots",
    "per year) or estimate the periods with method = \"duration\""),
    period$period, period$start, period$end, per_year, snapshots[1L], period$end, months,
    if (months == 1L) "" else "s"), call. = FALSE)
}

# Years since the start of year 0: the year plus the share of it gone by.
calendar_years <- function(dates) {
  lt <- as.POSIXlt(dates)
  year <- lt$year + 1900
  leap <- year %% 4 == 0 & (year %% 100 != 0 | year %% 400 == 0)
  year + lt$yday / ifelse(leap, 366, 365)
}

#' Transition matrix between two times of a chain
#'
#' P(s, t), the product over the chain's periods of exp(Q_k d_k) for the part
#' d_k of each period between s and t (or of the period's matrix, which covers
#' its period whole). See [transition_chain()].
#'
#' @param chain a chain from [transition_chain()], or what it accepts.
#' @param from,to the times s <= t (s = t gives the identity): dates for a chain of per-period estimates
#'   (`Date` or ISO-8601 text), years from the start for a scenario; by default
#'   the chain's start and end.
#' @return The labelled K x K transition matrix from `from` to `to`.
#' @examples
#' h <- rating_histories(rating_actions)
#' yearly <- estimate_by_period(h, start = "2000-01-01", end = "2010-01-01")
#' round(100 * chain_matrix(yearly, "2002-07-01", "2006-01-01"), 2)
#' @export
chain_matrix <- function(chain, from = NULL, to = NULL) {
  chain <- transition_chain(chain)
  s <- chain_time(chain, from, chain$bounds[1L], "from")
  t <- chain_time(chain, to, chain$bounds[length(chain$bounds)], "to")
  if (t < s) stop("`to` must not come before `from`", call. = FALSE)
  product <- chain_product(chain$pieces, chain$bounds, s, t)
  dimnames(product) <- list(from = chain$labels, to = chain$labels)
  product
}

chain_time <- function(chain, value, default, name) {
  if (is.null(value)) return(default)
  if (!is.null(chain$dates)) {
    value <- as_window_date(value, name)
    time <- calendar_years(value) - calendar_years(chain$dates[1L])
  } else {
    if (!is.numeric(value) || length(value) != 1L || !is.finite(value)) {
      stop(sprintf("`%s` must be a number of years from the start of the scenario", name),
           call. = FALSE)
    }
    time <- value
  }
  ends <- chain$bounds[c(1L, length(chain$bounds))]
  if (time < ends[1L] - 1e-12 || time > ends[2L] + 1e-12) {
    stop(sprintf("`%s` lies outside the chain, which runs from %s to %s", name,
                 chain_time_label(chain, 1L), chain_time_label(chain, length(chain$bounds))),
         call. = FALSE)
  }
  time
}

chain_time_label <- function(chain, k) {
  if (is.null(chain$dates)) format(chain$bounds[k]) else format(chain$dates[k])
}

chain_product <- function(pieces, bounds, s, t, settle = identity) {
  product <- diag(nrow(pieces[[1L]]))
  for (k in seq_along(pieces)) {
    inside <- min(t, bounds[k + 1L]) - max(s, bounds[k])
    if (inside <= 1e-12) next
    piece <- pieces[[k]]
    step <- if (attr(piece, "kind") == "generator") {
      matrix_exponential(inside * piece)
    } else {
      if (abs(inside - (bounds[k + 1L] - bounds[k])) > 1e-9) {
        stop(sprintf("period %d holds a transition matrix over the whole period; a time inside it needs a generator",
                     k), call. = FALSE)
      }
      piece
    }
    product <- product %*% settle(step)
  }
  product
}

# The chain's horizons: by default its whole years, or its end when it is
# shorter than a year.
chain_horizons <- function(chain, horizons) {
  span <- chain$bounds[length(chain$bounds)]
  if (is.null(horizons)) {
    horizons <- if (span >= 1 - 1e-9) seq_len(floor(span + 1e-9)) else span
  }
  horizons <- check_horizons(horizons)
  if (horizons[length(horizons)] > span + 1e-9) {
    whole <- floor(span + 1e-9)
    stop(sprintf("horizon %s lies beyond the chain's %s years; give `horizons` up to %s%s",
                 format(horizons[length(horizons)]), format(span, digits = 4),
                 format(span, digits = 4),
                 if (whole >= 1) sprintf(", such as horizons = 1:%d", whole) else ""),
         call. = FALSE)
  }
  horizons
}

# P(0, h) for each horizon with the states absorbing in every period: the
# generators' rows of those states are zero, so the chain never leaves them
# once there, and every step's rows are unit rows exactly.
chain_absorbed_matrices <- function(chain, horizons, states) {
  absorb <- function(p) {
    p[states, ] <- 0
    p[cbind(states, states)] <- 1
    p
  }
  pieces <- lapply(chain$pieces, function(piece) {
    if (attr(piece, "kind") == "generator") piece[states, ] <- 0 else piece <- absorb(piece)
    piece
  })
  lapply(horizons, function(h) chain_product(pieces, chain$bounds, 0, h, absorb))
}

#' @rdname transition_chain
#' @param ... not used.
#' @exportS3Method print transition_chain
print.transition_chain <- function(x, ...) {
  kinds <- vapply(x$pieces, attr, "", "kind")
  cat(sprintf("Chain of %d period%s over %s years, %s\n", length(x$pieces),
              if (length(x$pieces) == 1L) "" else "s", format(x$bounds[length(x$bounds)], digits = 4),
              paste(unique(ifelse(kinds == "generator", "generators", "transition matrices")),
                    collapse = " and ")))
  if (!is.null(x$dates)) cat(sprintf("From %s to %s\n", x$dates[1L], x$dates[length(x$dates)]))
  cat("Rating scale:", paste(x$labels, collapse = ", "), "\n")
  invisible(x)
}
