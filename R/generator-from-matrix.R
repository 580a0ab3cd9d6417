#' Is a transition matrix embeddable?
#'
#' A transition matrix P over `interval` years is embeddable when some valid
#' generator Q gives P = exp(interval Q). `embeddability()` takes the
#' principal matrix logarithm L = log(P) / interval and checks the conditions
#' that decide the question in practice:
#'
#' * every eigenvalue of P must be off the closed negative real axis, or the
#'   principal logarithm is not real (a real negative eigenvalue of odd
#'   multiplicity leaves no real logarithm at all);
#' * det P > 0 and det P <= prod_i p_ii (Goodman's bound): an embeddable matrix
#'   satisfies both;
#' * no p_ij = 0 for a rating j that i can reach in several steps: a chain in
#'   continuous time that can go from i to j can do so within any interval;
#' * no negative entry off the diagonal of L. When all eigenvalues of P are
#'   real, positive and distinct, L is the only real logarithm, and negative
#'   entries mean that P is not embeddable; the same holds when det P > 1/2
#'   and the 1-norm of P - I is below 1/2 (Israel, Rosenthal and Wei, 2001).
#'   Otherwise other branches of the logarithm might give a generator; they
#'   are not searched.
#'
#' Published matrices are almost never embeddable: the rare moves of several
#' notches make small negative rates in L. The regularisations of
#' [generator_from_matrix()] turn L into the nearest valid generator by
#' different measures.
#'
#' @param x a square transition matrix (rows sum to 1 within 1e-6; labelled by
#'   the ratings) or an object of class `"transition_estimate"`, whose matrix
#'   over its horizon is taken.
#' @param horizon the length of the matrix's period in years, 1 by default;
#'   an estimate's is its own horizon, and giving one is refused.
#' @param ... `interval`, the former name of `horizon`, still accepted with
#'   a warning.
#' @return An object of class `"embeddability"`: a list with `embeddable`
#'   (`TRUE` when L is a valid generator), `conditions` (a named logical vector,
#'   `TRUE` where a condition holds), `eigenvalues`, `determinant`,
#'   `diagonal_product`, `logarithm` (L, or `NULL` when it is not real),
#'   `negative_rates` (a data frame with `from`, `to` and `rate` of the
#'   negative entries of L off the diagonal), `unique_logarithm` and `interval`.
#' @seealso [generator_from_matrix()]; [published_matrix()] for a table as
#'   agencies publish it (in percent, rounded, with a withdrawn column), whose
#'   rows do not sum to 1 closely enough to be taken as it is.
#' @examples
#' p <- matrix(c(0.90, 0.08, 0.02,
#'               0.05, 0.85, 0.10,
#'               0,    0,    1), 3, byrow = TRUE,
#'             dimnames = list(c("A", "B", "D"), c("A", "B", "D")))
#' embeddability(p)
#' @export
embeddability <- function(x, horizon = NULL, ...) {
  former <- renamed_arguments(list(...), c(interval = "horizon"),
                              if (!is.null(horizon)) "horizon")
  if (!is.null(former$horizon)) horizon <- former$horizon
  input <- transition_input(x, horizon)
  p <- input$matrix
  k <- nrow(p)
  eigenvalues <- eigen(p, only.values = TRUE)$values
  real_negative <- abs(Im(eigenvalues)) < 1e-12 & Re(eigenvalues) <= 0
  determinant <- det(unname(p))
  diagonal_product <- prod(diag(p))
  logarithm <- if (!any(real_negative)) matrix_logarithm(p) / input$interval
  negative_rates <- data.frame(from = character(), to = character(), rate = numeric())
  if (!is.null(logarithm)) {
    off <- row(logarithm) != col(logarithm)
    negative <- which(off & logarithm < -1e-14, arr.ind = TRUE)
    negative <- negative[order(negative[, 1L], negative[, 2L]), , drop = FALSE]
    negative_rates <- data.frame(from = rownames(p)[negative[, 1L]],
                                 to = rownames(p)[negative[, 2L]],
                                 rate = logarithm[negative])
  }
  conditions <- c(
    "no eigenvalue on the negative real axis" = !any(real_negative),
    "positive determinant" = determinant > 0,
    "determinant at most the product of the diagonal" = determinant <= diagonal_product * (1 + 1e-12),
    "every rating reachable in several steps is reachable in one" = !unreachable_in_one(p),
    "no negative rate off the diagonal of the logarithm" = !is.null(logarithm) && !nrow(negative_rates)
  )
  real <- abs(Im(eigenvalues)) < 1e-12
  distinct <- length(unique(round(Re(eigenvalues), 10))) == k
  unique_logarithm <- (all(real) && all(Re(eigenvalues) > 0) && distinct) ||
    (determinant > 0.5 && max(colSums(abs(p - diag(k)))) < 0.5)
  structure(list(embeddable = all(conditions), conditions = conditions,
                 eigenvalues = eigenvalues, determinant = determinant,
                 diagonal_product = diagonal_product, logarithm = logarithm,
                 negative_rates = negative_rates, unique_logarithm = unique_logarithm,
                 interval = input$interval),
            class = "embeddability")
}

# Whether some j is reachable from i in several steps but has p_ij = 0.
unreachable_in_one <- function(p) {
  k <- nrow(p)
  reach <- (p > 0) * 1
  closure <- reach
  for (step in seq_len(ceiling(log2(max(k, 2))))) closure <- ((closure + closure %*% closure) > 0) * 1
  any(closure > 0 & reach == 0)
}

#' @rdname embeddability
#' @param digits the number of significant digits shown.
#' @param ... not used.
#' @exportS3Method print embeddability
print.embeddability <- function(x, digits = 4, ...) {
  verdict <- if (x$embeddable) {
    "Embeddable: the principal logarithm is a valid generator."
  } else if (is.null(x$logarithm)) {
    "Not embeddable on the principal branch: the matrix has an eigenvalue on the negative real axis."
  } else if (x$unique_logarithm) {
    "Not embeddable: the principal logarithm is the only real one and it is not a generator."
  } else {
    "The principal logarithm is not a generator (other branches were not searched)."
  }
  cat(verdict, "\n\n", sep = "")
  shown <- ifelse(x$conditions, "yes", "NO")
  print(data.frame(condition = names(x$conditions), holds = unname(shown)), row.names = FALSE,
        right = FALSE)
  cat(sprintf("\ndet P = %s, product of the diagonal = %s\n", signif(x$determinant, digits),
              signif(x$diagonal_product, digits)))
  cat("Eigenvalues:", format(signif(x$eigenvalues, digits)), "\n")
  if (nrow(x$negative_rates)) {
    cat(sprintf("\nNegative rates off the diagonal of the logarithm (per year):\n"))
    shown <- x$negative_rates
    shown$rate <- signif(shown$rate, digits)
    print(shown, row.names = FALSE)
  }
  invisible(x)
}

#' Generator from a transition matrix
#'
#' Finds a valid generator Q (rates per year) whose exponential over the
#' matrix's period comes close to a given transition matrix, for instance a
#' one-year matrix published by an agency. With Q the transition matrix over
#' any horizon t is exp(t Q), and the result works wherever the generator of a
#' duration estimate does: [pd_term_structure()],
#' [is_generator()], [plot()][plot.transition_estimate()].
#'
#' The first three methods start from the principal logarithm L = log(P) / h
#' (see [embeddability()]), h the period in years, and correct its negative
#' rates:
#'
#' * `"diagonal"`, diagonal adjustment: negative rates off the diagonal are set
#'   to 0 and each diagonal entry makes its row sum to zero again.
#' * `"weighted"`, weighted adjustment (Israel, Rosenthal and Wei, 2001): with
#'   G_i = |l_ii| + sum_{j != i} max(l_ij, 0) and B_i = sum_{j != i}
#'   max(-l_ij, 0), negative rates become 0 and every other entry of the row,
#'   the diagonal included, moves by -B_i |l_ij| / G_i, which keeps the row sum
#'   at zero and spreads the correction in proportion to the entries' size.
#' * `"quasi"`, quasi-optimisation (Kreinin and Sidelnikova, 2001): each row is
#'   replaced by the nearest row, in the Euclidean norm, that sums to zero and
#'   has no negative entry off the diagonal: q_ij = max(l_ij - lambda, 0) off
#'   the diagonal and q_ii = l_ii - lambda, lambda making the row sum zero.
#' * `"em"`, the EM algorithm for a chain observed at discrete times (Bladt
#'   and Sorensen, 2005) from the counts N_kl of moves from k to l over
#'   periods of h years: each step replaces q_ij by the expected number of
#'   jumps from i to j over the expected time in i, given the counts and the
#'   current Q, which never decreases the likelihood
#'   sum_kl N_kl log exp(h Q)_kl. It needs no logarithm and gives the
#'   maximum likelihood generator; it stops when the relative change of the
#'   log-likelihood falls to `tolerance`, or when it does not change at all.
#'   Counts without moves (all on the diagonal) give the zero generator.
#'
#' @param x a square transition matrix over `horizon` years (rows summing to
#'   1 within 1e-6, labelled by the ratings), or an object of class
#'   `"transition_estimate"`: for the cohort method its one-step matrix and
#'   counts are used (the period is one step), otherwise its matrix over the
#'   horizon. For `"em"`, `x` may be `NULL` when `counts` are given.
#' @param adjustment how the logarithm is made a generator: `"diagonal"`,
#'   `"weighted"`, `"quasi"` or `"em"` (see above).
#' @param horizon the period of the matrix in years, 1 by default; an
#'   estimate's is taken from it, and giving one is refused.
#' @param counts for `"em"`, the matrix of counted moves over one period (from
#'   in rows); by default the counts of a cohort estimate.
#' @param start for `"em"`, the generator to start from; by default the
#'   quasi-optimised logarithm of the relative frequencies, or P - I over the
#'   period when that has no real logarithm.
#' @param tolerance for `"em"`, the relative change of the log-likelihood at
#'   which the iterations stop.
#' @param max_iterations for `"em"`, the largest number of iterations.
#' @param ... `method` and `interval`, the former names of `adjustment` and
#'   `horizon`, still accepted with a warning.
#' @return An object of class `c("matrix_generator", "transition_estimate")`:
#'   a list with `generator` (Q, labelled), `probabilities` (exp(Q), the
#'   one-year matrix), `input` (the matrix it was made from), `interval`,
#'   `method`, `distance` (the largest absolute difference between
#'   exp(interval Q) and the input), `embeddability` (see [embeddability()],
#'   `NULL` for `"em"`), for `"em"` `iterations` and `log_likelihood` (the
#'   series), and `settings` like those of a duration estimate (no window, no
#'   obligors), so that functions made for estimates accept it. It has no
#'   counts of its own: [confint()] and [group_ratings()] need an estimate
#'   from rating histories.
#' @seealso [embeddability()], [pd_term_structure()];
#'   [published_matrix()] for a table as agencies publish it (in percent,
#'   rounded, with a withdrawn column), whose rows do not sum to 1 closely
#'   enough to be taken as it is.
#' @examples
#' p <- matrix(c(0.90, 0.08, 0.015, 0.005,
#'               0.05, 0.85, 0.08,  0.02,
#'               0.01, 0.09, 0.80,  0.10,
#'               0,    0,    0,     1), 4, byrow = TRUE,
#'             dimnames = list(c("A", "B", "C", "D"), c("A", "B", "C", "D")))
#' q <- generator_from_matrix(p, adjustment = "weighted")
#' q
#' is_generator(q)
#' pd_term_structure(q, horizons = 1:5)
#'
#' counts <- round(1000 * p)
#' generator_from_matrix(counts = counts, adjustment = "em")$generator
#' @export
generator_from_matrix <- function(x = NULL, adjustment = c("diagonal", "weighted", "quasi", "em"),
                                  horizon = NULL, counts = NULL, start = NULL,
                                  tolerance = 1e-10, max_iterations = 10000, ...) {
  former <- renamed_arguments(list(...), c(method = "adjustment", interval = "horizon"),
                              c(if (!missing(adjustment)) "adjustment",
                                if (!is.null(horizon)) "horizon"))
  if (!is.null(former$adjustment)) adjustment <- former$adjustment
  if (!is.null(former$horizon)) horizon <- former$horizon
  interval <- horizon
  method <- choose_regularisation(adjustment)
  if (method != "em") {
    em_only <- c(start = !is.null(start), tolerance = !missing(tolerance),
                 max_iterations = !missing(max_iterations))
    if (any(em_only)) {
      stop(sprintf("`%s` is for adjustment = \"em\" only", names(em_only)[em_only][1L]),
           call. = FALSE)
    }
  }
  if (method == "em") {
    fitted <- em_generator_input(x, interval, counts)
    em <- em_generator(fitted$counts, fitted$interval, start, check_tolerance(tolerance),
                       check_iterations(max_iterations))
    input <- list(matrix = fitted$matrix, interval = fitted$interval)
    generator <- em$generator
    diagnosis <- NULL
  } else {
    if (!is.null(counts)) stop("`counts` are for adjustment = \"em\" only", call. = FALSE)
    diagnosis <- embeddability(x, interval)
    if (is.null(diagnosis$logarithm)) {
      stop(paste("the matrix has an eigenvalue on the negative real axis, so it has no real",
                 "principal logarithm; use adjustment = \"em\" with the counts"), call. = FALSE)
    }
    input <- transition_input(x, interval)
    generator <- regularised_logarithm(diagnosis$logarithm, method)
    em <- NULL
  }
  labels <- rownames(input$matrix)
  dimnames(generator) <- list(from = labels, to = labels)
  matrix_generator(generator, input$matrix, input$interval, method, diagnosis, em)
}

matrix_generator <- function(generator, input, interval, method, diagnosis, em) {
  one_year <- matrix_exponential(generator)
  dimnames(one_year) <- dimnames(generator)
  over_interval <- matrix_exponential(interval * unname(generator))
  structure(list(
    probabilities = one_year, generator = generator, totals = NULL, obligor_totals = NULL,
    input = input, interval = interval, method = method,
    distance = max(abs(over_interval - input)), embeddability = diagnosis,
    iterations = em$iterations, log_likelihood = em$log_likelihood,
    settings = list(method = "duration", start = as.Date(NA), end = as.Date(NA),
                    snapshots_per_year = NA_integer_, horizon = 1, snapshot_dates = NULL,
                    obligors = NA_integer_, records = NA_integer_,
                    generator_from = regularisation_names[[method]])
  ), class = c("matrix_generator", "transition_estimate"))
}

regularisation_names <- list(diagonal = "diagonal adjustment", weighted = "weighted adjustment",
                             quasi = "quasi-optimisation", em = "EM algorithm")

choose_regularisation <- function(method) {
  choices <- names(regularisation_names)
  if (identical(method, choices)) return(choices[1L])
  if (!is.character(method) || length(method) != 1L || !method %in% choices) {
    stop("`adjustment` must be \"diagonal\", \"weighted\", \"quasi\" or \"em\"", call. = FALSE)
  }
  method
}

check_iterations <- function(n) {
  if (!is.numeric(n) || length(n) != 1L || !is.finite(n) || n < 1 || n != round(n)) {
    stop("`max_iterations` must be a whole number, at least 1", call. = FALSE)
  }
  n
}

regularised_logarithm <- function(logarithm, method) {
  l <- unname(logarithm)
  k <- nrow(l)
  off <- row(l) != col(l)
  if (method == "diagonal") {
    l[off & l < 0] <- 0
    diag(l) <- 0
    diag(l) <- -rowSums(l)
    return(l)
  }
  for (i in seq_len(k)) {
    l[i, ] <- if (method == "weighted") weighted_row(l[i, ], i) else projected_row(l[i, ], i)
  }
  l
}

weighted_row <- function(row, i) {
  others <- seq_along(row) != i
  positive <- abs(row[i]) + sum(pmax(row[others], 0))
  negative <- sum(pmax(-row[others], 0))
  if (positive == 0) return(row)
  adjusted <- row - negative * abs(row) / positive
  adjusted[others & row < 0] <- 0
  adjusted
}

# Euclidean projection of a row onto {sum 0, off-diagonal entries >= 0}:
# q_j = max(a_j - lambda, 0) off the diagonal, q_i = a_i - lambda. The row
# sum falls as lambda grows and, with the m largest off-diagonal entries s_1
# >= ... >= s_m above lambda, is a_i + S_m - (m + 1) lambda; the root lies
# between s_(m+1) and s_m for exactly one m.
projected_row <- function(row, i) {
  others <- row[-i]
  sorted <- c(Inf, sort(others, decreasing = TRUE), -Inf)
  largest_sums <- cumsum(c(0, sorted[seq_along(others) + 1L]))
  for (m in 0:length(others)) {
    lambda <- (row[i] + largest_sums[m + 1L]) / (m + 1)
    if (lambda <= sorted[m + 1L] && lambda >= sorted[m + 2L]) break
  }
  projected <- row
  projected[-i] <- pmax(others - lambda, 0)
  projected[i] <- row[i] - lambda
  projected
}

# A transition matrix and its period from a matrix or an estimate.
transition_input <- function(x, interval) {
  if (inherits(x, "matrix_generator")) {
    stop("`x` is already a generator", call. = FALSE)
  }
  if (inherits(x, "transition_estimate")) {
    refuse_horizon_of_estimate(interval)
    if (x$settings$method == "cohort") {
      one_step <- cohort_one_step(x)
      dimnames(one_step) <- dimnames(x$probabilities)
      return(list(matrix = one_step, interval = 1 / x$settings$snapshots_per_year))
    }
    return(list(matrix = x$probabilities, interval = x$settings$horizon))
  }
  p <- labelled_square(x, "x")
  if (!isTRUE(is_stochastic(p, 1e-6))) {
    stop(paste("`x` must be a transition matrix: entries from 0 to 1 and rows summing to 1",
               "(published_matrix() makes one from a published table, in percent, rounded or",
               "with a withdrawn column; divide a matrix of counts by its row sums)"),
         call. = FALSE)
  }
  list(matrix = p, interval = if (is.null(interval)) 1 else check_interval(interval))
}

# An estimate's period is its own (its horizon, or a cohort step); another
# would be ignored.
refuse_horizon_of_estimate <- function(horizon) {
  if (!is.null(horizon)) {
    stop(paste("`x` is an estimate, whose period is its own horizon (or cohort step):",
               "leave `horizon` out"), call. = FALSE)
  }
}

check_interval <- function(interval) {
  if (!is.numeric(interval) || length(interval) != 1L || !is.finite(interval) || interval <= 0) {
    stop("`horizon` must be one positive number of years", call. = FALSE)
  }
  as.numeric(interval)
}

em_generator_input <- function(x, interval, counts) {
  if (is.null(counts)) {
    if (!inherits(x, "transition_estimate") || x$settings$method != "cohort" ||
        inherits(x, "matrix_generator")) {
      stop("the EM method needs `counts`, or a cohort estimate whose counts it takes", call. = FALSE)
    }
    refuse_horizon_of_estimate(interval)
    counts <- x$totals$matrix
    interval <- 1 / x$settings$snapshots_per_year
  } else {
    counts <- labelled_square(counts, "counts")
    if (any(counts < 0)) stop("`counts` must not be negative", call. = FALSE)
    interval <- if (is.null(interval)) 1 else check_interval(interval)
  }
  steps <- rowSums(counts)
  if (sum(steps) == 0) stop("`counts` hold no moves", call. = FALSE)
  relative <- counts / ifelse(steps > 0, steps, 1)
  relative[steps == 0, ] <- 0
  diag(relative)[steps == 0] <- 1
  list(counts = counts, matrix = relative, interval = interval)
}

em_start <- function(relative, interval) {
  eigenvalues <- eigen(relative, only.values = TRUE)$values
  if (!any(abs(Im(eigenvalues)) < 1e-12 & Re(eigenvalues) <= 0)) {
    start <- regularised_logarithm(matrix_logarithm(relative) / interval, "quasi")
    if (all(is.finite(start))) return(start)
  }
  (relative - diag(nrow(relative))) / interval
}

em_generator <- function(counts, interval, start, tolerance, max_iterations) {
  n <- unname(counts)
  k <- nrow(n)
  q <- if (is.null(start)) {
    em_start(em_generator_input(NULL, interval, counts)$matrix, interval)
  } else {
    check_start(start, k)
  }
  seen <- n > 0
  log_likelihood <- numeric()
  for (iteration in seq_len(max_iterations)) {
    q <- em_step(q, n, seen, interval)
    p <- matrix_exponential(interval * q)
    log_likelihood[iteration] <- sum(n[seen] * log(p[seen]))
    if (iteration > 2L) {
      # Without moves (or once nothing changes) the log-likelihood stays at
      # the same value, 0 for counts on the diagonal only: its relative
      # change would be 0 / 0.
      if (log_likelihood[iteration] == log_likelihood[iteration - 1L]) break
      change <- abs(log_likelihood[iteration] - log_likelihood[iteration - 1L]) /
        abs(log_likelihood[iteration - 1L])
      if (change <= tolerance) break
    }
  }
  list(generator = q, iterations = iteration, log_likelihood = log_likelihood)
}

check_start <- function(start, k) {
  start <- unname(if (inherits(start, "transition_estimate")) start$generator else start)
  if (!is.matrix(start) || !identical(dim(start), c(k, k)) || !isTRUE(is_generator(start))) {
    stop("`start` must be a valid generator on the ratings of the counts", call. = FALSE)
  }
  start
}

# One EM step. With P = exp(hQ), the expected time in i and the expected
# jumps from i to j over a period that goes from k to l are entries (k, l)
# of the integrals of exp(sQ) U exp((h - s)Q) over s, U = e_i e_i' or
# q_ij e_i e_j', divided by p_kl: the upper right block of the exponential
# of [[Q, U], [0, Q]] over h (Van Loan, 1978).
em_step <- function(q, n, seen, interval) {
  k <- nrow(q)
  p <- matrix_exponential(interval * q)
  weights <- ifelse(seen, n / ifelse(seen, p, 1), 0)
  zero <- matrix(0, k, k)
  integral <- function(i, j) {
    unit <- zero
    unit[i, j] <- 1
    block <- matrix_exponential(interval * rbind(cbind(q, unit), cbind(zero, q)))
    sum(weights * block[seq_len(k), k + seq_len(k)])
  }
  time <- vapply(seq_len(k), function(i) integral(i, i), 0)
  jumps <- matrix(0, k, k)
  for (i in seq_len(k)) {
    for (j in seq_len(k)[-i]) if (q[i, j] > 0) jumps[i, j] <- q[i, j] * integral(i, j)
  }
  updated <- jumps / ifelse(time > 0, time, 1)
  diag(updated) <- -rowSums(updated)
  updated
}

#' @rdname generator_from_matrix
#' @param digits the number of significant digits of the rates.
#' @param ... not used.
#' @exportS3Method print matrix_generator
print.matrix_generator <- function(x, digits = 4, ...) {
  cat(sprintf("Generator by %s from a transition matrix over %s year%s\n",
              regularisation_names[[x$method]], format(x$interval),
              if (x$interval == 1) "" else "s"))
  if (x$method == "em") {
    cat(sprintf("%d EM iterations, log-likelihood %.6g\n", x$iterations,
                x$log_likelihood[length(x$log_likelihood)]))
  } else if (!x$embeddability$embeddable) {
    cat(sprintf("The matrix is not embeddable: %d negative rate%s of the logarithm corrected\n",
                nrow(x$embeddability$negative_rates),
                if (nrow(x$embeddability$negative_rates) == 1L) "" else "s"))
  }
  cat(sprintf("Largest difference between exp(%s Q) and the matrix: %.3g\n",
              format(x$interval), x$distance))
  cat("\nRates per year:\n")
  print(signif(x$generator, digits))
  invisible(x)
}

#' @exportS3Method stats::confint matrix_generator
confint.matrix_generator <- function(object, parm, level = 0.95, ...) {
  stop("a generator made from a matrix has no counts of obligors to give intervals",
       call. = FALSE)
}
