# Where the matrices M(0, t) of a curve come from. A source is a list with
# its `kind` ("generator": exp(t Q); "steps": powers of a one-step matrix;
# "chain": a product over periods), its rating `labels`, the `exposure` of
# each rating when it comes from data, the `estimate` from rating histories
# that intervals can be computed from (else NULL, with `what` naming x for
# the refusal), the default `horizons` and a one-line `describe`.

curve_source <- function(x, horizon, horizon_given) UseMethod("curve_source")

curve_source.transition_estimate <- function(x, horizon, horizon_given) {
  refuse_own_horizon(horizon_given, "an estimate")
  settings <- x$settings
  labels <- rownames(x$probabilities)
  header <- sub(", horizon .*$", "", estimate_header(settings)[1L])
  common <- list(labels = labels, exposure = unname(x$totals$vector), estimate = x,
                 what = "an estimate", horizons = 1:10, describe = header,
                 defaults = default_labels(x))
  if (identical(settings$method, "cohort")) {
    return(c(list(kind = "steps", one_step = cohort_one_step(x),
                  step = 1 / settings$snapshots_per_year, cohort = TRUE), common))
  }
  c(list(kind = "generator", generator = unname(x$generator)), common)
}

curve_source.matrix_generator <- function(x, horizon, horizon_given) {
  source <- NextMethod()
  source$estimate <- NULL
  source$what <- "a generator made from a matrix"
  source$describe <- sprintf("Generator by %s from a transition matrix", x$settings$generator_from)
  source
}

curve_source.matrix <- function(x, horizon, horizon_given) {
  m <- labelled_square(x, "x")
  labels <- rownames(m)
  common <- list(labels = labels, exposure = NULL, estimate = NULL, what = "a matrix",
                 horizons = 1:10)
  if (isTRUE(is_generator(m, 1e-8))) {
    refuse_own_horizon(horizon_given, "a generator")
    return(c(list(kind = "generator", generator = unname(m), describe = "A generator"), common))
  }
  if (isTRUE(is_stochastic(m, 1e-6))) {
    if (!is.numeric(horizon) || length(horizon) != 1L || !is.finite(horizon) || horizon <= 0) {
      stop("`horizon` of a transition matrix must be one positive number of years",
           call. = FALSE)
    }
    return(c(list(kind = "steps", one_step = unname(m), step = as.numeric(horizon),
                  cohort = FALSE,
                  describe = sprintf("A transition matrix over %s years, its powers",
                                     format(horizon))), common))
  }
  stop("a matrix of `x` must be a generator (rows summing to 0) or a transition matrix",
       call. = FALSE)
}

# A list of matrices is a chain of periods of `horizon` years each; its
# curve runs to the ends of its periods by default.
curve_source.list <- function(x, horizon, horizon_given) {
  if (!length(x) || !all(vapply(x, is.matrix, TRUE))) curve_source.default(x)
  source <- chain_source(transition_chain(x, horizon = horizon))
  source$horizons <- source$chain$bounds[-1L]
  source
}

curve_source.transition_chain <- function(x, horizon, horizon_given) {
  refuse_own_horizon(horizon_given, "a chain")
  chain_source(x)
}

curve_source.period_estimates <- function(x, horizon, horizon_given) {
  refuse_own_horizon(horizon_given, "per-period estimates")
  source <- chain_source(transition_chain(x))
  source$defaults <- default_labels(x$estimates[[1L]])
  source
}

curve_source.default <- function(x, horizon, horizon_given) {
  stop(paste("`x` must be an estimate, a generator or transition matrix, a list of per-period",
             "matrices, per-period estimates or a chain"), call. = FALSE)
}

chain_source <- function(chain) {
  list(kind = "chain", chain = chain, labels = chain$labels, exposure = NULL, estimate = NULL,
       what = "a chain of periods", horizons = NULL,
       describe = sprintf("Non-homogeneous: a chain of %d periods", length(chain$pieces)))
}

refuse_own_horizon <- function(given, what) {
  if (given) {
    stop(sprintf(paste("`horizon` is the length of time of a transition matrix, or of each",
                       "period of a list; %s brings its own"), what), call. = FALSE)
  }
}

source_horizons <- function(source, horizons) {
  if (source$kind == "chain") {
    return(chain_horizons(source$chain, if (is.null(horizons)) source$horizons else horizons))
  }
  check_horizons(if (is.null(horizons)) source$horizons else horizons)
}

# The default states of a source: those its estimate declares, or else its
# last rating.
source_defaults <- function(source) {
  if (is.null(source$defaults)) source$labels[length(source$labels)] else source$defaults
}

# The states that are absorbing in the source: a zero row of a generator, a
# unit row of a transition matrix, in every period of a chain.
source_stays <- function(source) {
  stays <- function(piece, generator) {
    if (generator) rowSums(abs(piece)) == 0 else diag(piece) == 1
  }
  switch(source$kind,
    generator = stays(source$generator, TRUE),
    steps = stays(source$one_step, FALSE),
    chain = Reduce(`&`, lapply(source$chain$pieces, function(p) {
      stays(p, attr(p, "kind") == "generator")
    }))
  )
}

absorbing_states <- function(source, absorbing) {
  labels <- source$labels
  if (!is.null(absorbing)) {
    if (!is.character(absorbing) || !length(absorbing) || !all(absorbing %in% labels) ||
        anyDuplicated(absorbing) || length(absorbing) >= length(labels)) {
      stop(sprintf("`absorbing` must be some of the ratings, not all: %s",
                   paste(labels, collapse = ", ")), call. = FALSE)
    }
    return(labels[labels %in% absorbing])
  }
  stays <- source_stays(source)
  # An estimate's rating without exposure has a unit row for want of data.
  exposed <- if (is.null(source$exposure)) rep(TRUE, length(labels)) else source$exposure > 0
  stays <- stays & exposed
  defaults <- source_defaults(source)
  if (length(defaults) > 1L) return(declared_defaults_absorbing(labels, defaults, stays))
  last <- labels[length(labels)]
  if (!any(stays) || all(stays | !exposed)) return(last)
  chosen <- labels[stays]
  others <- setdiff(chosen, last)
  if (length(others)) {
    one <- length(others) == 1L
    warning(sprintf(paste("%s %s absorbing in the source and so taken as %s, %s the last",
                          "rating (%s); name the absorbing states with `absorbing` to choose",
                          "them"),
                    paste(others, collapse = ", "), if (one) "is" else "are",
                    if (one) "an absorbing state" else "absorbing states",
                    if (last %in% chosen) "besides" else "in place of", last),
            call. = FALSE)
  }
  chosen
}

# Declared default states are one default event: all of them are absorbing,
# whether or not the source leaves them (SD to D, re-ratings), so that the
# curves are first passages into default. Other states absorbing in the
# source are kept beside them, with a warning that names them.
declared_defaults_absorbing <- function(labels, defaults, stays) {
  others <- setdiff(labels[stays], defaults)
  if (length(others)) {
    one <- length(others) == 1L
    warning(sprintf(paste("%s %s absorbing in the source and so taken as %s besides the",
                          "default states (%s); name the absorbing states with `absorbing` to",
                          "choose them"),
                    paste(others, collapse = ", "), if (one) "is" else "are",
                    if (one) "an absorbing state" else "absorbing states",
                    paste(defaults, collapse = ", ")), call. = FALSE)
  }
  labels[labels %in% c(others, defaults)]
}

# The matrices from 0 to each horizon, with the absorbing states' rows made
# absorbing (before the exponential, so that a state that is left again
# still counts once reached). `per_step` asks for the homogeneous chain in
# discrete steps: that many steps a year for a generator, the source's own
# steps otherwise.
source_matrices <- function(source, horizons, absorbing, per_step = NULL) {
  states <- match(absorbing, source$labels)
  absorb <- function(p) {
    p[states, ] <- 0
    p[cbind(states, states)] <- 1
    p
  }
  if (!is.null(per_step)) return(discretised_matrices(source, horizons, states, absorb, per_step))
  switch(source$kind,
    generator = {
      q <- source$generator
      q[states, ] <- 0
      lapply(horizons, function(h) matrix_exponential(h * q))
    },
    steps = {
      one_step <- absorb(source$one_step)
      lapply(horizons, function(h) {
        matrix_power(one_step, whole_steps(1 / source$step, h, curve_horizon_refusal))
      })
    },
    chain = chain_absorbed_matrices(source$chain, horizons, states)
  )
}

# (I + G)^n through the engine's chained products, with G = Q / s for a
# generator and G = P - I for one-step matrices.
discretised_matrices <- function(source, horizons, states, absorb, per_step) {
  labels <- source$labels
  check_scale_size(length(labels))
  one_step <- if (source$kind == "generator") {
    q <- source$generator
    q[states, ] <- 0
    discretised_step(q, per_step, labels)
  } else {
    absorb(source$one_step)
  }
  steps <- vapply(horizons, function(h) whole_steps(per_step, h, curve_horizon_refusal), 0)
  check_step_work(steps[length(steps)], length(labels), horizons[length(horizons)], per_step)
  generator <- dyadic_generator(one_step - diag(length(labels)))
  lapply(steps, function(n) engine_chained_steps(generator, n))
}

# The engine multiplies one k x k step after another: about k^3 operations a
# step, some 2^32 of which take a few seconds.
step_work_bound <- 2^32

check_step_work <- function(steps, k, horizon, per_step) {
  most <- floor(step_work_bound / k^3)
  if (steps > most) {
    stop(sprintf(paste("horizon %s at %s steps a year makes %s steps of a %d-rating matrix,",
                       "more than run in a few seconds (at most %s at this scale); use fewer",
                       "steps a year: the discretised curve tends to the exponential as they",
                       "grow"), format(horizon), format(per_step), format(steps, big.mark = ","),
                 k, format(most, big.mark = ",")), call. = FALSE)
  }
}

check_steps_per_year <- function(steps) {
  if (!is.numeric(steps) || length(steps) != 1L || !is.finite(steps) || steps < 1 ||
      steps != round(steps)) {
    stop("`steps_per_year` must be a whole number, at least 1", call. = FALSE)
  }
  steps
}

# I + Q / s is a transition matrix only while no exit rate exceeds s.
discretised_step <- function(generator, per_step, labels) {
  exit <- -diag(generator)
  fastest <- which.max(exit)
  if (exit[fastest] > per_step) {
    stop(sprintf("with `steps_per_year = %s` the step matrix I + Q/%s has a negative entry (%s leaves at %s a year); use `steps_per_year = %d` or more",
                 format(per_step), format(per_step), labels[fastest],
                 format(signif(exit[fastest], 4)), as.integer(ceiling(exit[fastest]))),
         call. = FALSE)
  }
  generator / per_step + diag(length(labels))
}

# The engine chains steps only for a generator whose entries sum to exactly
# zero. Off-diagonal rates on a grid of 2^-44 have exact sums in any order
# (for rows of fewer than 2^8 ratings), and so do the diagonal entries made
# from them.
dyadic_generator <- function(generator) {
  grid <- 2^44
  rounded <- round(generator * grid) / grid
  diag(rounded) <- 0
  diag(rounded) <- -rowSums(rounded)
  rounded
}
