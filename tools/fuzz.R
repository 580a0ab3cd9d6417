# Feeds the package's eight native entries with hostile arguments and counts
# what happens. Every call must end in a well-formed result or an ordinary R
# error; a crash, a hang or a malformed result is a fault.
#
#   Rscript tools/fuzz.R [--lib=DIR] [--calls=N] [--seconds=S] [--seed=N]
#                        [--batch=N] [--entries=a,b] [--call-limit=S]
#                        [--memory-mb=N] [--out=DIR] [--debugger=CMD]
#                        [--debugger-args=ARGS] [--no-huge] [--ulimit=FALSE]
#   Rscript tools/fuzz.R --replay=FILE.rds [--lib=DIR]
#
# The calls run in batches, each in a child R process, so that a crash ends
# only its batch. Before every call the child saves the call's arguments; a
# batch that dies leaves them behind and the parent keeps them as
# crash-<entry>-<call>.rds (replay them with --replay). A call that stays
# inside native code longer than the hard limit, without honouring the
# elapsed-time limit that every call runs under, is killed and counted as a
# time-out. Call n of an entry is drawn from the seed, the entry and n alone,
# so any single call can be drawn again without the ones before it.

entries <- c(
  getTransitionProbability = 5L, getTransitionProbabilityTNH = 3L,
  getCategoriesLocal = 6L, getRatingsSnapshotsLocal = 5L,
  getidTotCntCohortRCPP = 6L, getidTotCntDurationRCPP = 8L,
  getSampleTotals = 6L, getExpandTransData = 10L
)

# ---------------------------------------------------------------------------
# Options

parse_options <- function(args) {
  opts <- list(lib = "", calls = 400L, seconds = 600, seed = 1L, batch = 200L,
               entries = names(entries), call_limit = 2, memory_mb = 3072L,
               out = "", debugger = "", debugger_args = "", huge = TRUE, ulimit = TRUE,
               child = FALSE, replay = "", entry = "", from = 1L, to = 0L,
               dir = "")
  for (a in args) {
    if (!startsWith(a, "--")) stop("unknown argument: ", a)
    kv <- strsplit(sub("^--", "", a), "=", fixed = TRUE)[[1]]
    key <- gsub("-", "_", kv[1])
    value <- if (length(kv) > 1) paste(kv[-1], collapse = "=") else NA
    if (key == "no_huge") { opts$huge <- FALSE; next }
    if (key == "child") { opts$child <- TRUE; next }
    if (!key %in% names(opts)) stop("unknown option: --", kv[1])
    opts[[key]] <- switch(class(opts[[key]])[1],
      integer = as.integer(value), numeric = as.numeric(value),
      logical = as.logical(value),
      character = if (key == "entries") strsplit(value, ",")[[1]] else value)
  }
  unknown <- setdiff(opts$entries, names(entries))
  if (length(unknown)) stop("no such entry: ", paste(unknown, collapse = ", "))
  opts
}

# ---------------------------------------------------------------------------
# Values of every kind and shape

INT_MAX <- .Machine$integer.max

corrupt <- function(x, slot, value) {
  methods::slot(x, slot, check = FALSE) <- value
  x
}

sparse_values <- function(huge) {
  a <- Matrix::sparseMatrix(i = c(1L, 3L, 2L), j = c(1L, 1L, 3L), x = c(1, 2, 3),
                            dims = c(3L, 3L))
  col <- Matrix::sparseMatrix(i = c(1L, 3L), j = c(1L, 1L), x = c(4, 5), dims = c(3L, 1L))
  stm <- function(i, j, v, nrow, ncol)
    structure(list(i = i, j = j, v = v, nrow = nrow, ncol = ncol),
              class = "simple_triplet_matrix")
  out <- list(
    a, col, Matrix::Matrix(0, 0, 0, sparse = TRUE), methods::new("dgCMatrix"),
    methods::as(a, "TsparseMatrix"), methods::as(a, "RsparseMatrix"),
    Matrix::forceSymmetric(a), Matrix::triu(a), Matrix::Diagonal(3),
    Matrix::Diagonal(3, c(1, 0, 2)), methods::as(c(2L, 1L, 3L), "indMatrix"),
    methods::as(c(2L, 1L, 3L), "pMatrix"), Matrix::Matrix(1:4 + 0, 2, 2),
    methods::as(a != 0, "lMatrix"), methods::as(a != 0, "nMatrix"),
    stm(c(1L, 2L), c(1L, 1L), c(1, 2), 3L, 1L),
    # Slots that contradict each other or the dimensions.
    corrupt(a, "p", c(0L, 2L)), corrupt(a, "p", c(0L, 2L, 3L, 3L, 9L, 12L)),
    corrupt(a, "p", c(0L, 3L, 2L, 3L)), corrupt(a, "p", c(5L, 2L, 2L, 3L)),
    corrupt(a, "p", c(0L, 2L, 2L, 1000000L)), corrupt(a, "p", integer(0)),
    corrupt(a, "p", c(0L, NA, 2L, 3L)), corrupt(a, "p", c(0L, -5L, 2L, 3L)),
    corrupt(a, "i", c(0L, 2L, 1L, 2L, 0L, 1L, 2L)), corrupt(a, "i", 0L),
    corrupt(a, "i", c(0L, 7L, 1L)), corrupt(a, "i", c(-1L, 2L, 1L)),
    corrupt(a, "i", c(0L, NA, 1L)), corrupt(a, "i", c(0, 2, 1)),
    corrupt(a, "x", 1), corrupt(a, "x", as.numeric(1:50)), corrupt(a, "x", numeric(0)),
    corrupt(a, "x", c(1L, 2L, 3L)), corrupt(a, "x", c("a", "b", "c")),
    corrupt(a, "Dim", 3L), corrupt(a, "Dim", integer(0)), corrupt(a, "Dim", c(-3L, 3L)),
    corrupt(a, "Dim", c(3L, -3L)), corrupt(a, "Dim", c(NA, 3L)), corrupt(a, "Dim", c(1L, 1L)),
    corrupt(a, "Dim", c(3L, 3L, 3L)), corrupt(a, "Dim", c(3, 3)),
    corrupt(a, "Dim", c(INT_MAX, INT_MAX)), corrupt(a, "Dim", c(INT_MAX, 3L)),
    corrupt(a, "Dim", c(3L, INT_MAX)), corrupt(col, "Dim", c(3L, 0L)),
    corrupt(Matrix::triu(a), "diag", character(0)), corrupt(Matrix::triu(a), "diag", "U"),
    corrupt(Matrix::forceSymmetric(a), "uplo", NA_character_),
    corrupt(methods::as(a, "TsparseMatrix"), "i", c(0L, 9L, 1L)),
    corrupt(methods::as(a, "TsparseMatrix"), "j", c(0L, 1L)),
    corrupt(methods::as(a, "TsparseMatrix"), "x", c(1, 2)),
    corrupt(methods::as(a, "TsparseMatrix"), "i", c(-2L, 0L, 1L)),
    corrupt(methods::as(a, "RsparseMatrix"), "j", c(0L, 9L, 1L)),
    corrupt(methods::as(a, "RsparseMatrix"), "j", c(0L, -9L, 1L)),
    corrupt(methods::as(a, "RsparseMatrix"), "p", c(0L, 1L)),
    corrupt(methods::as(a, "RsparseMatrix"), "p", c(0L, 1L, 2L, 30L)),
    corrupt(methods::as(a, "RsparseMatrix"), "x", 1),
    corrupt(Matrix::Diagonal(3, c(1, 0, 2)), "x", 1),
    corrupt(Matrix::Diagonal(3), "diag", character(0)),
    corrupt(methods::as(c(2L, 1L, 3L), "indMatrix"), "perm", c(9L, 1L, 3L)),
    corrupt(methods::as(c(2L, 1L, 3L), "indMatrix"), "perm", c(-9L, 1L, 3L)),
    corrupt(methods::as(c(2L, 1L, 3L), "pMatrix"), "perm", c(9L, 1L, 3L)),
    corrupt(methods::as(c(2L, 1L, 3L), "pMatrix"), "perm", c(1L, 1L, 1L, 1L, 1L)),
    stm(c(1L, 9L), c(1L, 1L), c(1, 2), 3L, 1L), stm(c(1L, 2L), c(1L, 1L), 1, 3L, 1L),
    stm(c(0L, 2L), c(1L, 1L), c(1, 2), 3L, 1L), stm(1L, 1L, 1, -3L, 1L),
    stm(1L, 1L, 1, NA, 1L), stm(1L, 1L, 1, INT_MAX, INT_MAX), stm(NULL, NULL, NULL, 3L, 1L),
    structure(list(i = 1L), class = "simple_triplet_matrix"),
    structure(list(), class = "simple_triplet_matrix"),
    methods::new("dgeMatrix"), corrupt(methods::new("dgCMatrix"), "Dim", c(5L, 5L))
  )
  if (huge) out <- c(out, list(corrupt(col, "Dim", c(INT_MAX, 1L))))
  out
}

plain_values <- function(huge) {
  out <- list(
    NULL, logical(0), TRUE, FALSE, NA, c(TRUE, FALSE, NA),
    integer(0), 0L, 1L, 2L, -1L, NA_integer_, INT_MAX, -INT_MAX, c(1L, 2L), 1:3,
    c(3L, 2L, 1L), c(1L, NA, 3L), c(INT_MAX, -INT_MAX),
    double(0), 0, 1, -1, 2.9, -0.5, NaN, NA_real_, Inf, -Inf, 1e300, -1e300,
    2^31, -2^31 - 1, 2147483647.5, 1e10, .Machine$double.xmin, c(1, NaN, Inf, -Inf),
    complex(0), 1i, 2 + 0i, NA_complex_, c(1i, 2),
    character(0), "", NA_character_, "cohort", "duration", "Cohort", c("cohort", "duration"),
    "1", c("a", NA), enc2utf8("\u00e9"),
    raw(0), as.raw(0), as.raw(255), as.raw(1:3),
    list(), list(1), list(NULL), list(list()), list("a", 2L), list(list(1, 2)),
    data.frame(), data.frame(a = 1:3, b = c(1, 2, 3)), factor(c("b", "a")), factor(character(0)),
    matrix(1:4, 2), matrix(c(1, 2, 3, 4), 2), matrix(numeric(0), 0, 0), matrix(numeric(0), 0, 3),
    matrix(numeric(0), 3, 0), matrix(NA_real_, 2, 2), matrix(NaN, 1, 1), matrix(Inf, 2, 2),
    matrix(TRUE, 2, 2), matrix("a", 2, 2), matrix(list(1, 2, 3, 4), 2), matrix(1i, 2, 2),
    matrix(0, 1, 3), matrix(0, 3, 1), array(1, c(2, 2, 2)), array(1, 3), structure(1:4, dim = 4L),
    structure(1:6, dim = c(2L, 3L), dimnames = list(c("a", "b"), NULL)),
    Sys.Date(), as.POSIXct("2020-01-01", tz = "UTC"), structure(1:3, class = "Date"),
    sum, function(x) x, new.env(), globalenv(), emptyenv(), quote(a), quote(f(x)),
    y ~ x, expression(1 + 2), as.name("cohort"),
    structure(list(1), class = "foo"), methods::new("numeric"),
    1:1e6, seq(-1e6, 0), runif(1e5), rep(NA_real_, 1e5), rep(c(0, 1), 5e4),
    as.character(1:1e4), rep(NA_integer_, 1e4), as.list(1:1e4)
  )
  if (huge) out <- c(out, list(seq_len(5e6), numeric(4e6)))
  out
}

value_pool <- local({
  cache <- NULL
  function(huge) {
    if (is.null(cache)) cache <<- c(plain_values(huge), sparse_values(huge))
    cache
  }
})

any_value <- function(huge) {
  pool <- value_pool(huge)
  pool[[sample.int(length(pool), 1)]]
}

hostile_scalar <- function() {
  sample(list(NA_integer_, NA_real_, NaN, Inf, -Inf, 0L, -1L, 1L, INT_MAX, -INT_MAX,
              2^31, -2^31 - 1, 1e300, 2e9, -2e9, 2000000000L, 1999999999L, 2.5, TRUE,
              "x", NA_character_, 0i, as.raw(7)), 1)[[1]]
}

# Changes a vector the way a slip in data preparation would: one element
# changed, cut short, lengthened, reversed or turned into another type.
mutate_value <- function(x) {
  if (!is.atomic(x) || is.null(x)) return(x)
  n <- length(x)
  how <- sample(c("element", "truncate", "extend", "empty", "reverse", "type", "double"), 1)
  switch(how,
    element = {
      if (n == 0) return(x)
      v <- hostile_scalar()
      y <- if (is.character(v) && !is.character(x)) as.character(x) else x
      tryCatch({
        y[sample.int(n, 1)] <- if (is.character(y)) as.character(v) else v
        y
      }, error = function(e) x)
    },
    truncate = x[seq_len(max(0, n - sample.int(max(1, n), 1)))],
    extend = c(x, x[seq_len(min(n, sample.int(5, 1)))], if (n == 0) 1L),
    empty = x[0],
    reverse = rev(x),
    type = switch(sample(c("dbl", "chr", "lgl", "cpx"), 1),
      dbl = as.double(x) + 0.5, chr = as.character(x),
      lgl = as.logical(x), cpx = as.complex(x)),
    double = {
      if (!is.numeric(x)) return(x)
      y <- as.double(x)
      y * sample(c(-1, 2^20, 1e10), 1)
    })
}

# ---------------------------------------------------------------------------
# Valid inputs of each entry

history <- function(double_ratings, notRated = 8L) {
  numObligors <- sample(1:5, 1)
  sizes <- sample(1:5, numObligors, replace = TRUE)
  dates <- unlist(lapply(sizes, function(k) sample(730000:731500, k)))
  ratings <- sample.int(notRated - 1L, sum(sizes), replace = TRUE)
  if (double_ratings) ratings <- ratings + sample(c(0, 0.9), length(ratings), replace = TRUE)
  list(dates = as.integer(dates), ratings = ratings,
       startPositions = as.integer(c(1L, 1L + cumsum(sizes))), notRated = notRated)
}

snapshots <- function() sort(sample(729900:731600, sample(0:8, 1)))

window <- function() {
  start <- sample(729900:731200, 1)
  c(start, start + sample(0:500, 1))
}

sparse_totals <- function(numRows, numCols) {
  m <- Matrix::rsparsematrix(numRows, numCols, density = 0.4,
                             rand.x = function(n) sample(1:9, n, replace = TRUE) + 0)
  methods::as(m, "CsparseMatrix")
}

valid_args <- function(entry) {
  switch(entry,
    getTransitionProbability = {
      k <- sample(0:6, 1)
      counts <- matrix(sample(0:9, k * k, replace = TRUE) + 0, k, k)
      list(counts, rowSums(counts) + sample(0:1, k, replace = TRUE),
           sample(c("cohort", "duration", "other"), 1), 0L, sample(0:5, 1))
    },
    getTransitionProbabilityTNH = {
      # Multiples of 1/8 keep the generator's sum exactly zero.
      k <- sample(0:6, 1)
      g <- matrix(sample(0:3, k * k, replace = TRUE) / 8, k, k)
      diag(g) <- 0
      diag(g) <- -rowSums(g)
      list(g, sample(-1:4, 1), sample(-1:4, 1))
    },
    getCategoriesLocal = {
      h <- history(TRUE)
      w <- window()
      list(sample(seq_along(h$startPositions[-1]) - 1L, 1), h$dates, h$ratings,
           h$startPositions, w[1], w[2])
    },
    getRatingsSnapshotsLocal = {
      h <- history(FALSE)
      list(sample(seq_along(h$startPositions[-1]) - 1L, 1), h$dates, h$ratings,
           h$startPositions, snapshots())
    },
    getidTotCntCohortRCPP = {
      h <- history(FALSE)
      list(length(h$startPositions), h$dates, h$ratings, h$startPositions,
           snapshots(), h$notRated)
    },
    getidTotCntDurationRCPP = {
      h <- history(TRUE)
      w <- window()
      list(length(h$startPositions), h$dates, h$ratings, h$startPositions,
           h$notRated, "duration", w[1], w[2])
    },
    getSampleTotals = {
      n <- sample(0:5, 1)
      numRows <- sample(0:4, 1)
      numCols <- sample(c(numRows, 0:4), 1)
      vecs <- c(lapply(seq_len(n), function(i) sparse_totals(numRows, 1L)),
                list(Matrix::Matrix(0, 0, 0, sparse = TRUE)))
      mats <- c(lapply(seq_len(n), function(i) sparse_totals(numRows, numCols)),
                list(Matrix::Matrix(0, 0, 0, sparse = TRUE)))
      list(mats, vecs, sample(c("cohort", "duration"), 1), n + 1L, numRows, numCols)
    },
    getExpandTransData = {
      m <- sample(0:6, 1)
      counts <- sample(c(0, 0.5, 1, 2, 2.9, 3, -1, NA), m, replace = TRUE)
      text <- function(prefix) paste0(prefix, seq_len(m))
      list(text("ind"), text("Q"), 18000 + seq_len(m), text("T"), text("s"), text("e"),
           counts, "ignored", 0L, sum(trunc(counts[!is.na(counts) & counts >= 1])))
    })
}

# ---------------------------------------------------------------------------
# Inputs that break one of the data's own rules

bad_positions <- function(sp, n) {
  sample(list(rev(sp), sp[1], sp[0], c(sp, n + 10L), c(sp, INT_MAX), c(sp[1], 0L),
              replace(sp, 1, 0L), replace(sp, 1, -5L), replace(sp, length(sp), n + 2L),
              replace(sp, length(sp), INT_MAX), replace(sp, length(sp), -INT_MAX),
              replace(sp, sample.int(length(sp), 1), NA_integer_), rep(sp[1], length(sp)),
              c(1L, sp[-1] + 1000L), as.double(sp) + 0.5, sp + 0.999, c(sp, sp)), 1)[[1]]
}

bad_index <- function(sp) {
  sample(list(-1L, length(sp) - 1L, length(sp), INT_MAX, -INT_MAX, NA_integer_, 2^31,
              -2^31, NaN, Inf), 1)[[1]]
}

bad_count <- function(sp, huge) {
  sample(c(list(length(sp) + 1L, length(sp) + 100L, -1L, -INT_MAX, NA_integer_, 1L, 0L,
                2L, 1e6),
           if (huge) list(INT_MAX, 3e8)), 1)[[1]]
}

bad_code <- function(huge) {
  sample(c(list(0L, 1L, 2L, -1L, NA_integer_, -INT_MAX, 65537L, 3L),
           if (huge) list(INT_MAX, 65536L, 1e6)), 1)[[1]]
}

wrong_list <- function(good, huge) {
  sample(list(
    good[-length(good)], good[0], lapply(good, as.matrix), lapply(good, function(x) NULL),
    lapply(good, function(x) any_value(huge)), c(good[1], list(any_value(huge)), good[-1]),
    rev(good), lapply(good, function(x) list(x)), unlist(lapply(good, as.vector)),
    lapply(good, function(x) Matrix::t(x)), lapply(good, function(x) x * NaN),
    lapply(good, function(x) x * Inf), as.environment(list(a = 1)),
    structure(good, class = "data.frame")), 1)[[1]]
}

structural_args <- function(entry, huge) {
  args <- valid_args(entry)
  switch(entry,
    getTransitionProbability = {
      i <- sample(1:5, 1)
      args[[i]] <- switch(i,
        sample(list(matrix(1, 2, 3), matrix(1, 3, 2), matrix(0, 0, 0), matrix(NaN, 2, 2),
                    matrix(c(1, Inf, -Inf, 1), 2), matrix(0, 0, 1e6), matrix(0, 1e6, 0)), 1)[[1]],
        mutate_value(args[[2]]),
        sample(list("duration", "cohort", NA_character_, ""), 1)[[1]],
        hostile_scalar(), hostile_scalar())
      if (i == 5) args[[3]] <- "duration"
      args
    },
    getTransitionProbabilityTNH = {
      g <- matrix(c(-0.5, 0.5, 0.25, -0.25), 2, byrow = TRUE)
      if (huge && runif(1) < 0.3) {
        k <- 300
        g <- matrix(0, k, k)
      }
      factors <- sample(list(c(INT_MAX, INT_MAX), c(-INT_MAX, INT_MAX), c(46341L, 46341L),
                             c(NA, 2L), c(1L, NA), c(2L, 100000L), c(0L, 0L), c(1L, -INT_MAX),
                             c(1e10, 1), c(INT_MAX, -1L)), 1)[[1]]
      list(sample(list(g, matrix(0, 2, 3), matrix(0, 0, 0), matrix(0, 1, 1),
                       g * NaN, g * Inf, matrix(0, 3, 0), matrix(0, 0, 5)), 1)[[1]],
           factors[1], factors[2])
    },
    getCategoriesLocal = ,
    getRatingsSnapshotsLocal = {
      sp <- args[[4]]
      n <- length(args[[2]])
      what <- sample(c("positions", "index", "data", "dates", "window"), 1)
      if (what == "positions") args[[4]] <- bad_positions(sp, n)
      if (what == "index") args[[1]] <- bad_index(sp)
      if (what == "data") { j <- sample(2:3, 1); args[[j]] <- mutate_value(args[[j]]) }
      if (what == "dates") {
        if (entry == "getRatingsSnapshotsLocal") {
          args[[5]] <- sample(list(c(-5L, 0L, 10L), c(NA, 1L), c(-INT_MAX, INT_MAX), 2e9,
                                   rev(args[[5]]), c(1999999999L, 2000000000L),
                                   sort(sample(729900:731600, 1e5, replace = TRUE))), 1)[[1]]
        } else {
          args[[2]] <- replace(args[[2]], sample.int(n, 1),
                               sample(c(NA, INT_MAX, -INT_MAX, 0L), 1))
        }
      }
      if (what == "window") {
        if (entry == "getCategoriesLocal") {
          w <- sample(list(c(10L, 5L), c(NA, 1L), c(-INT_MAX, INT_MAX), c(INT_MAX, INT_MAX),
                           c(-INT_MAX, -INT_MAX), c(731000L, 730999L)), 1)[[1]]
          args[5:6] <- as.list(w)
        } else {
          args[[3]] <- replace(args[[3]], sample.int(n, 1), sample(c(NA, INT_MAX, -INT_MAX, 0L), 1))
        }
      }
      args
    },
    getidTotCntCohortRCPP = ,
    getidTotCntDurationRCPP = {
      sp <- args[[4]]
      n <- length(args[[2]])
      codeAt <- if (entry == "getidTotCntCohortRCPP") 6L else 5L
      what <- sample(c("positions", "count", "code", "data", "dates", "window"), 1)
      if (what == "positions") args[[4]] <- bad_positions(sp, n)
      if (what == "count") args[[1]] <- bad_count(sp, huge)
      if (what == "code") args[[codeAt]] <- bad_code(huge)
      if (what == "data") { j <- sample(2:3, 1); args[[j]] <- mutate_value(args[[j]]) }
      if (what == "dates") {
        if (entry == "getidTotCntCohortRCPP") {
          args[[5]] <- sample(list(integer(0), 1L, c(NA, 1L), c(-INT_MAX, INT_MAX),
                                   sort(sample(729900:731600, 2e4, replace = TRUE))), 1)[[1]]
        } else {
          args[[2]] <- replace(args[[2]], sample.int(n, 1), sample(c(NA, INT_MAX, -INT_MAX, 0L), 1))
        }
      }
      if (what == "window" && entry == "getidTotCntDurationRCPP") {
        w <- sample(list(c(10L, 5L), c(NA, 1L), c(-INT_MAX, INT_MAX), c(0L, 1L),
                         c(INT_MAX - 1L, INT_MAX), c(-INT_MAX, -INT_MAX + 1L)), 1)[[1]]
        args[7:8] <- as.list(w)
      }
      if (huge && runif(1) < 0.05) {
        # Many obligors: long enough that the elapsed-time limit may strike.
        k <- 2e5
        args[[2]] <- rep(730000L + 0:1, k)
        args[[3]] <- rep(c(2L, 3L), k) + if (entry == "getidTotCntDurationRCPP") 0.5 else 0L
        args[[4]] <- as.integer(seq(1, 2 * k + 1, by = 2))
        args[[1]] <- length(args[[4]])
      }
      args
    },
    getSampleTotals = {
      what <- sample(c("count", "mats", "vecs", "sizes", "elements"), 1)
      if (what == "count") args[[4]] <- bad_count(args[[1]], huge)
      if (what == "mats") args[[1]] <- wrong_list(args[[1]], huge)
      if (what == "vecs") args[[2]] <- wrong_list(args[[2]], huge)
      if (what == "sizes") {
        j <- sample(5:6, 1)
        args[[j]] <- sample(c(list(-1L, -INT_MAX, NA_integer_, 0L, 2.9, 1e10),
                              if (huge) list(INT_MAX, 1e6)), 1)[[1]]
      }
      if (what == "elements") {
        sparse <- sparse_values(huge)
        k <- sample.int(max(1, length(args[[1]]) - 1L), 1)
        j <- sample(1:2, 1)
        if (length(args[[j]]) >= k) args[[j]][[k]] <- sparse[[sample.int(length(sparse), 1)]]
        if (runif(1) < 0.5) { args[[5]] <- 3L; args[[6]] <- sample(c(1L, 3L), 1) }
      }
      args
    },
    getExpandTransData = {
      what <- sample(c("rows", "counts", "text", "dates"), 1)
      if (what == "rows") {
        args[[10]] <- sample(c(list(-1, NaN, NA, Inf, -Inf, 2^31, 1e10, args[[10]] - 1,
                                    args[[10]] + 3, 0, 2.7),
                               if (huge) list(INT_MAX + 0, 3e8)), 1)[[1]]
      }
      if (what == "counts") {
        args[[7]] <- mutate_value(c(args[[7]], sample(c(1e9, 2^31, -2^31, Inf, NaN, 1e300), 1)))
        if (huge && runif(1) < 0.2) { args[[7]] <- c(2e6, 1); args[[10]] <- 2e6 + 1 }
      }
      if (what == "text") {
        j <- sample(c(1, 2, 4, 5, 6, 8), 1)
        args[[j]] <- sample(list(mutate_value(args[[j]]), factor(args[[j]]), NULL, list("a"),
                                 character(0), 1:3, sum, new.env(), quote(sym)), 1)[[1]]
      }
      if (what == "dates") args[[3]] <- mutate_value(args[[3]])
      args
    })
}

# One call's arguments. Most calls start from valid input so that the
# routines get past argument conversion and into their own code.
draw_args <- function(entry, huge) {
  arity <- entries[[entry]]
  switch(sample(c("valid", "wild", "swap", "mutate", "structural"), 1,
                prob = c(0.08, 0.12, 0.25, 0.2, 0.35)),
    valid = valid_args(entry),
    wild = lapply(seq_len(arity), function(i) any_value(huge)),
    swap = { a <- valid_args(entry); a[sample.int(arity, 1)] <- list(any_value(huge)); a },
    mutate = { a <- valid_args(entry); i <- sample.int(arity, 1); a[i] <- list(mutate_value(a[[i]])); a },
    structural = structural_args(entry, huge))
}

# ---------------------------------------------------------------------------
# Shapes of results

is_dense <- function(x, type = "double") {
  is.matrix(x) && typeof(x) == type && is.null(dimnames(x)) && length(dim(x)) == 2
}

# Every element's class, and the full validity of a sample of them: the
# validity method costs far more than any entry spends on one obligor.
is_sparse_column_list <- function(x, n) {
  is.list(x) && identical(dim(x), c(n, 1L)) &&
    all(vapply(x, function(m) identical(class(m)[1], "dgCMatrix"), logical(1))) &&
    all(vapply(x[unique(c(seq_len(min(n, 20)), sample.int(max(n, 1), min(n, 20)), n))],
               function(m) isTRUE(methods::validObject(m, test = TRUE)), logical(1)))
}

well_formed <- function(entry, r) {
  switch(entry,
    getTransitionProbability = ,
    getTransitionProbabilityTNH =
      is.list(r) && identical(names(r), c("transMat", "genMat")) &&
        is_dense(r$transMat) && is_dense(r$genMat),
    getCategoriesLocal =
      is.list(r) && identical(names(r), c("mdate", "rating")) &&
        is_dense(r$mdate, "integer") && is_dense(r$rating) &&
        ncol(r$mdate) == 1L && nrow(r$mdate) == nrow(r$rating) && nrow(r$mdate) >= 1L,
    getRatingsSnapshotsLocal = is_dense(r) && ncol(r) == 1L,
    getidTotCntCohortRCPP = ,
    getidTotCntDurationRCPP = {
      n <- length(r[[3]])
      is.list(r) &&
        identical(names(r), c("idTotCnt_totalsVec", "idTotCnt_totalsMat", "idTotCnt_methods")) &&
        is.character(r[[3]]) && identical(dim(r[[3]]), c(n, 1L)) &&
        is_sparse_column_list(r[[1]], n) && is_sparse_column_list(r[[2]], n)
    },
    getSampleTotals =
      is.list(r) && identical(names(r), c("totalsVec", "totalsMat", "method")) &&
        is(r$totalsVec, "dgCMatrix") && is(r$totalsMat, "dgCMatrix") &&
        isTRUE(methods::validObject(r$totalsVec, test = TRUE)) &&
        isTRUE(methods::validObject(r$totalsMat, test = TRUE)),
    getExpandTransData =
      is.data.frame(r) && length(r) == 9L &&
        length(unique(vapply(r, length, integer(1)))) <= 1L)
}

# ---------------------------------------------------------------------------
# Child: one batch of calls

call_seed <- function(seed, entry, index) {
  (as.double(seed) * 1000003 + match(entry, names(entries)) * 100003 + index) %%
    .Machine$integer.max
}

run_call <- function(symbol, args, limit) {
  setTimeLimit(elapsed = limit, transient = TRUE)
  on.exit(setTimeLimit(elapsed = Inf))
  tryCatch(list(outcome = "result", value = do.call(.Call, c(list(symbol), args))),
           error = function(e) {
             setTimeLimit(elapsed = Inf)
             limited <- grepl("reached (elapsed|CPU) time limit", conditionMessage(e))
             list(outcome = if (limited) "limit" else "error", value = conditionMessage(e))
           },
           interrupt = function(e) {
             setTimeLimit(elapsed = Inf)
             list(outcome = "limit", value = NULL)
           })
}

# The limit can also strike after the call, in the handler that receives it.
run_limited_call <- function(symbol, args, limit) {
  tryCatch(run_call(symbol, args, limit),
           error = function(e) {
             setTimeLimit(elapsed = Inf)
             if (!grepl("time limit", conditionMessage(e))) stop(e)
             list(outcome = "limit", value = NULL)
           })
}

load_package <- function(lib) {
  suppressPackageStartupMessages({
    library(methods)
    library(Matrix)
    if (nzchar(lib)) library(Velmora, lib.loc = lib) else library(Velmora)
  })
}

run_child <- function(opts) {
  load_package(opts$lib)
  if (opts$memory_mb > 0) mem.maxVSize(opts$memory_mb)
  symbol <- get(paste0("_Velmora_", opts$entry), envir = asNamespace("Velmora"))
  log <- file(file.path(opts$dir, "calls.log"), open = "a")
  writeLines(paste("pid", Sys.getpid()), log)
  flush(log)
  current <- file.path(opts$dir, "current.rds")
  for (index in seq.int(opts$from, opts$to)) {
    set.seed(call_seed(opts$seed, opts$entry, index))
    # A draw that trips over its own data falls back to valid input.
    args <- tryCatch(draw_args(opts$entry, opts$huge),
                     error = function(e) valid_args(opts$entry))
    saveRDS(list(entry = opts$entry, seed = opts$seed, index = index, args = args),
            current, compress = FALSE)
    r <- run_limited_call(symbol, args, opts$call_limit)
    outcome <- r$outcome
    if (outcome == "result" && !isTRUE(well_formed(opts$entry, r$value))) {
      outcome <- "malformed"
      file.copy(current, file.path(opts$dir, sprintf("malformed-%d.rds", index)))
    }
    writeLines(paste(index, outcome), log)
    flush(log)
  }
  writeLines("END", log)
  close(log)
}

# ---------------------------------------------------------------------------
# Parent: batches, watchdog and report

shell_quote <- function(x) paste0("'", gsub("'", "'\\\\''", x), "'")

child_command <- function(opts, script, entry, from, to, dir) {
  r <- shell_quote(file.path(R.home("bin"), "R"))
  debugger <- if (nzchar(opts$debugger))
    paste("-d", shell_quote(opts$debugger),
          if (nzchar(opts$debugger_args)) paste0("--debugger-args=", shell_quote(opts$debugger_args)))
  childArgs <- c("--child", paste0("--lib=", opts$lib), paste0("--entry=", entry),
                 paste0("--seed=", opts$seed), paste0("--from=", from), paste0("--to=", to),
                 paste0("--dir=", dir), paste0("--call-limit=", opts$call_limit),
                 paste0("--memory-mb=", opts$memory_mb), if (!opts$huge) "--no-huge")
  inner <- paste(r, debugger, "--no-echo --no-restore --vanilla -f", shell_quote(script),
                 "--args", paste(vapply(childArgs, shell_quote, ""), collapse = " "),
                 ">", shell_quote(file.path(dir, "output.txt")), "2>&1")
  # A debugger or a sanitizer needs its own address space; the plain run is
  # capped so that a huge allocation fails inside R instead of exhausting the
  # machine.
  limit <- if (opts$ulimit && !nzchar(opts$debugger) && opts$memory_mb > 0)
    sprintf("ulimit -v %d; ", as.integer((opts$memory_mb + 2048) * 1024))
  paste0("sh -c ", shell_quote(paste0(limit, inner, "; echo $? > ",
                                      shell_quote(file.path(dir, "status")))))
}

read_calls <- function(dir) {
  path <- file.path(dir, "calls.log")
  lines <- if (file.exists(path)) readLines(path, warn = FALSE) else character(0)
  pid <- suppressWarnings(as.integer(sub("^pid ", "", grep("^pid ", lines, value = TRUE)[1])))
  done <- grep("^[0-9]+ ", lines, value = TRUE)
  list(pid = pid, index = as.integer(sub(" .*", "", done)), outcome = sub("^[0-9]+ ", "", done),
       ended = "END" %in% lines)
}

# Runs calls from..to of an entry in one child; returns what it logged and,
# when the child did not finish, whether it died or was stopped as hung.
run_batch <- function(opts, script, entry, from, to, dir) {
  unlink(dir, recursive = TRUE)
  dir.create(dir, recursive = TRUE)
  system(child_command(opts, script, entry, from, to, dir), wait = FALSE)
  hard <- opts$call_limit * 5 + 20
  if (nzchar(opts$debugger)) hard <- hard * 10
  seen <- -1L
  lastProgress <- Sys.time()
  killed <- FALSE
  repeat {
    if (file.exists(file.path(dir, "status"))) break
    Sys.sleep(0.05)
    calls <- read_calls(dir)
    progress <- length(calls$index)
    if (progress != seen) { seen <- progress; lastProgress <- Sys.time() }
    if (!killed && !is.na(calls$pid) &&
        as.numeric(difftime(Sys.time(), lastProgress, units = "secs")) > hard) {
      tools::pskill(calls$pid, tools::SIGKILL)
      killed <- TRUE
    }
  }
  calls <- read_calls(dir)
  if (is.na(calls$pid)) {
    output <- file.path(dir, "output.txt")
    stop("a fuzz child did not start:\n",
         paste(tail(if (file.exists(output)) readLines(output) else "", 20), collapse = "\n"))
  }
  status <- suppressWarnings(as.integer(readLines(file.path(dir, "status"), warn = FALSE)[1]))
  calls$status <- status
  calls$failure <- if (killed) "timeout" else if (!calls$ended) "crash" else if (status != 0) "checker" else ""
  calls
}

run_parent <- function(opts, script) {
  out <- if (nzchar(opts$out)) opts$out else file.path(tempdir(), "velmora-fuzz")
  dir.create(out, showWarnings = FALSE, recursive = TRUE)
  deadline <- Sys.time() + opts$seconds
  kinds <- c("result", "error", "limit", "malformed", "crash", "timeout", "checker")
  report <- matrix(0L, length(opts$entries), length(kinds) + 1L,
                   dimnames = list(opts$entries, c("calls", kinds)))
  for (entry in opts$entries) {
    # Each entry gets its share of the time that is left.
    left <- match(entry, rev(opts$entries))
    entryDeadline <- Sys.time() + max(0, as.numeric(difftime(deadline, Sys.time(), units = "secs"))) / left
    from <- 1L
    while (from <= opts$calls && Sys.time() < entryDeadline) {
      to <- min(opts$calls, from + opts$batch - 1L)
      dir <- file.path(out, "batch")
      b <- run_batch(opts, script, entry, from, to, dir)
      for (k in kinds[1:4]) report[entry, k] <- report[entry, k] + sum(b$outcome == k)
      report[entry, "calls"] <- report[entry, "calls"] + length(b$outcome)
      for (f in list.files(dir, "^malformed-")) file.copy(file.path(dir, f),
                                                          file.path(out, paste0(entry, "-", f)))
      if (b$failure == "") { from <- to + 1L; next }
      bad <- if (length(b$index)) max(b$index) + 1L else from
      if (b$failure == "checker") bad <- NA
      report[entry, b$failure] <- report[entry, b$failure] + 1L
      kept <- file.path(out, sprintf("%s-%s-%s", b$failure, entry, if (is.na(bad)) "batch" else bad))
      file.copy(file.path(dir, "current.rds"), paste0(kept, ".rds"), overwrite = TRUE)
      file.copy(file.path(dir, "output.txt"), paste0(kept, ".txt"), overwrite = TRUE)
      message(sprintf("%s in %s at call %s (status %s); arguments kept in %s.rds",
                      b$failure, entry, bad, b$status, kept))
      if (!is.na(bad)) report[entry, "calls"] <- report[entry, "calls"] + 1L
      from <- if (is.na(bad)) to + 1L else bad + 1L
    }
  }
  cat(sprintf("fuzz: seed %d, up to %d calls per entry, %.1f s per call, batches of %d\n",
              opts$seed, opts$calls, opts$call_limit, opts$batch))
  old <- options(width = 200)
  on.exit(options(old))
  print(report)
  failures <- sum(report[, c("malformed", "crash", "timeout", "checker")])
  cat(sprintf("fuzz: %d calls, %d crashes, %d time-outs, %d malformed results, %d checker reports\n",
              sum(report[, "calls"]), sum(report[, "crash"]), sum(report[, "timeout"]),
              sum(report[, "malformed"]), sum(report[, "checker"])))
  invisible(failures == 0)
}

replay <- function(opts) {
  load_package(opts$lib)
  saved <- readRDS(opts$replay)
  cat("replaying call", saved$index, "of", saved$entry, "(seed", saved$seed, ")\n")
  str(saved$args, max.level = 1, list.len = 12)
  symbol <- get(paste0("_Velmora_", saved$entry), envir = asNamespace("Velmora"))
  str(run_call(symbol, saved$args, Inf), max.level = 2, list.len = 12)
}

main <- function() {
  all <- commandArgs(trailingOnly = FALSE)
  fileArg <- sub("^--file=", "", grep("^--file=", all, value = TRUE))
  script <- if (length(fileArg)) fileArg[1] else all[match("-f", all) + 1L]
  script <- normalizePath(script)
  opts <- parse_options(commandArgs(trailingOnly = TRUE))
  if (nzchar(opts$lib)) opts$lib <- normalizePath(opts$lib)
  if (opts$child) return(invisible(run_child(opts)))
  if (nzchar(opts$replay)) return(invisible(replay(opts)))
  load_package(opts$lib)
  built <- sub("^_Velmora_", "", names(getDLLRegisteredRoutines("Velmora")$.Call))
  missing <- setdiff(opts$entries, built)
  if (length(missing)) message("fuzz: not in this build, skipped: ", paste(missing, collapse = ", "))
  opts$entries <- intersect(opts$entries, built)
  ok <- run_parent(opts, script)
  if (!ok) quit(status = 1)
}

main()
