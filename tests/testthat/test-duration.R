duration <- function(numElements, dates, ratings, startPositions, notRatedCode,
                     windowStart, windowEnd) {
  call_entry("getidTotCntDurationRCPP", numElements, dates, ratings, startPositions,
             notRatedCode, "ignored", windowStart, windowEnd)
}

# One obligor's totals as dense values, from a history of one obligor.
one_obligor_totals <- function(dates, ratings, windowStart, windowEnd, notRatedCode = 4L) {
  rec <- duration(2L, dates, ratings, c(1L, length(dates) + 1L), notRatedCode,
                  windowStart, windowEnd)
  list(vec = as.vector(as.matrix(rec$idTotCnt_totalsVec[[1]])),
       mat = as.matrix(rec$idTotCnt_totalsMat[[1]]),
       method = rec$idTotCnt_methods[1])
}

# Year fractions of many day pairs in one call: obligor k is rated 1 on day
# from[k] and 2 on day to[k], so its time in rating 1 is the pair's fraction.
year_fractions <- function(from, to) {
  n <- length(from)
  rec <- duration(n + 1L, as.vector(rbind(from, to)), rep(c(1, 2), n),
                  seq.int(1L, by = 2L, length.out = n + 1L), 3L, min(from), max(to))
  vapply(rec$idTotCnt_totalsVec[seq_len(n)], function(v) v[1, 1], numeric(1))
}

# The fraction of the calendar reference, on day numbers.
reference_fractions <- function(from, to) year_fraction(day_date(from), day_date(to))

test_that("an obligor rated before the window and changing twice in it gets its years and changes", {
  dates <- c(730272L, 730668L, 730911L)
  window <- c(730486L, 731216L)
  expect_identical(
    call_entry("getCategoriesLocal", 0L, dates, c(2, 3, 2), c(1L, 4L), window[1], window[2]),
    list(mdate = matrix(c(730486L, 730668L, 730911L, 731216L)), rating = matrix(c(2, 3, 2, 2))))

  rec <- duration(2L, dates, c(2, 3, 2), c(1L, 4L), 8L, window[1], window[2])
  expect_named(rec, c("idTotCnt_totalsVec", "idTotCnt_totalsMat", "idTotCnt_methods"))
  vec <- rec$idTotCnt_totalsVec[[1]]
  mat <- rec$idTotCnt_totalsMat[[1]]
  expect_s4_class(vec, "dgCMatrix")
  expect_identical(vec@Dim, c(7L, 1L))
  expect_identical(vec@i, c(1L, 2L))
  expect_equal(vec@x, c(182 / 366 + 305 / 365, 243 / 365), tolerance = 1e-14)
  expect_equal(vec@x, c(1.3328842, 0.6657534), tolerance = 1e-7)
  expect_identical(mat@Dim, c(7L, 7L))
  expect_identical(mat@i, c(2L, 1L))
  expect_identical(mat@p, c(0L, 0L, 1L, 2L, 2L, 2L, 2L, 2L))
  expect_identical(mat@x, c(1, 1))
  expect_identical(rec$idTotCnt_methods, matrix(c("duration", "")))
  expect_identical(rec$idTotCnt_totalsVec[[2]]@Dim, c(0L, 0L))
  expect_identical(rec$idTotCnt_totalsMat[[2]]@Dim, c(0L, 0L))
})

test_that("year fractions follow the calendar, leap days and years before 1900 included", {
  cases <- list(
    list("2000-01-01", "2001-01-01", 1),
    list("2000-03-01", "2000-09-01", 184 / 366),
    list("2010-11-01", "2011-02-01", 92 / 365),
    list("2011-12-31", "2012-01-01", 1 / 366),
    list("2005-05-05", "2005-05-05", 0),
    list("2000-02-29", "2001-03-01", 1),          # anniversary in a common year: 1 March
    list("2000-02-29", "2001-02-28", 1 - 1 / 365),
    list("2000-02-29", "2004-02-29", 4),
    list("1899-12-31", "1900-01-01", 1 / 365),    # 1900 is a common year
    list("1600-02-29", "1601-01-01", 1 - 59 / 365),
    list("1066-10-14", "1067-10-14", 1)
  )
  from <- vapply(cases, function(x) day_number(x[[1]]), integer(1))
  to <- vapply(cases, function(x) day_number(x[[2]]), integer(1))
  expected <- vapply(cases, function(x) x[[3]], numeric(1))
  expect_equal(year_fractions(from, to), expected, tolerance = 1e-14)
  # The calendar reference the other tests use holds on the same cases.
  expect_equal(reference_fractions(from, to), expected, tolerance = 1e-14)

  # Day 1 is 1 January of year 0, a leap year; year -1 is a common year.
  expect_equal(year_fractions(c(1L, 1L, -364L), c(367L, 732L, 1L)), c(1, 2, 1))
})

test_that("the help's year-fraction rule and its worked spells give the estimate's exposures", {
  rd <- tools::Rd_db("Velmora")[["estimate_transitions.Rd"]]
  sections <- Filter(function(part) identical(attr(part, "Rd_tag"), "\\section"), rd)
  titles <- vapply(sections, function(part) paste(unlist(part[[1L]]), collapse = ""), "")
  expect_true("Year fractions" %in% titles)
  rule <- paste(unlist(sections[[match("Year fractions", titles)]][[2L]]), collapse = "")
  expect_match(rule, "years(a, b) = (Y_b - Y_a) + (b - P) / L_b", fixed = TRUE)
  # The spells the help works through, each an obligor of its own rated A and
  # then B, A's exposure being the spell; the last two show that the rule is
  # not additive across a leap year.
  spells <- list(
    list("2011-12-31", "2012-01-01", 1 / 366),
    list("2011-03-01", "2012-03-01", 1),
    list("2012-03-01", "2013-01-01", 306 / 365),
    list("2011-12-31", "2013-01-01", 1 + 1 / 365))
  for (spell in spells) {
    h <- rating_histories(data.frame(id = "o", date = as.Date(c(spell[[1]], spell[[2]])),
                                     rating = c("A", "B")), labels = c("A", "B", "D"))
    fit <- estimate_transitions(h, end = spell[[2]])
    expect_equal(fit$totals$vector[["A"]], spell[[3]], tolerance = 1e-15, info = spell[[1]])
  }
  two <- rating_histories(data.frame(id = "o", date = as.Date(c("2011-12-31", "2012-01-01")),
                                     rating = c("A", "B")), labels = c("A", "B", "D"))
  split <- estimate_transitions(two, end = "2013-01-01")$totals$vector
  expect_equal(split[["A"]] + split[["B"]], 1 / 366 + 1, tolerance = 1e-15)
})

test_that("year fractions agree with R's dates on random day pairs", {
  set.seed(20240607)
  from <- sample(day_number("1601-01-01"):day_number("2399-12-31"), 3000, replace = TRUE)
  to <- from + c(sample(0:800, 1500, replace = TRUE), sample(0:60000, 1500, replace = TRUE))
  expect_equal(year_fractions(from, to), reference_fractions(from, to), tolerance = 1e-13)
})

test_that("year fractions read from tables of the window's days equal converted ones", {
  # Many obligors in a short window are timed from tables of its days; one
  # obligor in a long window converts every day.
  set.seed(7)
  from <- c(day_number("2000-02-29"), day_number("1996-02-29"), day_number("1999-12-31"),
            sample(day_number("1995-01-01"):day_number("2004-12-31"), 400, replace = TRUE))
  to <- pmin(from + c(366L, 365L, 1L, sample(0:2000, 400, replace = TRUE)), day_number("2005-12-31"))
  tabled <- year_fractions(from, to)
  long_window <- day_number(c("1066-01-01", "2399-12-31"))
  converted <- mapply(function(f, t) year_fractions(c(f, long_window[1]), c(t, long_window[2]))[1],
                      from, to)
  expect_identical(tabled, converted)
  expect_equal(tabled, reference_fractions(from, to), tolerance = 1e-13)
})

test_that("extreme and missing day numbers neither overflow nor fail", {
  extremes <- year_fractions(c(-.Machine$integer.max, NA_integer_), c(.Machine$integer.max, 0L))
  expect_equal(extremes[1], 2 * .Machine$integer.max / 365.2425, tolerance = 1e-6)
  expect_equal(extremes[2], (2^31) / 365.2425, tolerance = 1e-6)
})

test_that("per-obligor cases: what is timed and what is counted", {
  w <- c(day_number("2000-01-01"), day_number("2002-01-01"))
  none <- matrix(0, 3, 3)
  change <- function(from, to) { m <- none; m[from, to] <- 1; m }
  cases <- list(
    first_record_inside = list(day_number(c("2000-07-01", "2001-07-01")), c(2, 3),
                               c(0, 1, 184 / 365), change(2, 3)),
    records_after_window = list(day_number(c("2002-01-02", "2003-01-01")), c(1, 2), c(0, 0, 0), none),
    # fractions of consecutive intervals need not add up to whole years
    repeated_rating = list(day_number(c("1999-01-01", "2000-07-01", "2001-01-01")), c(1, 1, 1),
                           c(182 / 366 + 184 / 365 + 1, 0, 0), none),
    code_truncated = list(day_number(c("1999-01-01", "2001-01-01")), c(1.7, 2.9), c(1, 1, 0), change(1, 2)),
    unrated_before_first = list(day_number(c("1999-01-01", "2001-01-01")), c(NaN, 3), c(0, 0, 1), none),
    not_rated_code = list(day_number(c("1999-01-01", "2001-01-01")), c(4, 2), c(0, 1, 0), none),
    truncated_to_not_rated = list(day_number(c("1999-01-01", "2001-01-01")), c(4.5, 2), c(0, 1, 0), none)
  )
  for (case in names(cases)) {
    x <- cases[[case]]
    got <- one_obligor_totals(x[[1]], x[[2]], w[1], w[2])
    expect_equal(got$vec, x[[3]], tolerance = 1e-14, label = case)
    expect_identical(got$mat, x[[4]], label = case)
    expect_identical(got$method, "duration", label = case)
  }
  single_day <- one_obligor_totals(day_number(c("1999-01-01", "2000-01-01")), c(1, 2), w[1], w[1])
  expect_identical(single_day$vec, c(0, 0, 0))
  expect_identical(single_day$mat, none)
})

test_that("records of fewer than two entries hold no obligor", {
  for (n in 0:1) {
    rec <- duration(n, c(10L, 20L), c(1, 2), c(1L, 3L), 4L, 5L, 25L)
    expect_identical(rec$idTotCnt_methods, matrix(rep("", n)))
    expect_length(rec$idTotCnt_totalsVec, n)
    for (m in c(rec$idTotCnt_totalsVec, rec$idTotCnt_totalsMat)) expect_identical(m@Dim, c(0L, 0L))
  }
})

test_that("failures carry the messages of their causes", {
  subvec <- "Col::subvec(): indices out of bounds or incorrectly used"
  spmat <- "SpMat::operator(): out of bounds"
  d <- c(10L, 20L)
  cases <- list(
    no_records = list(list(2L, d, c(1, 2), c(1L, 1L), 4L, "", 5L, 25L), subvec),
    past_the_dates = list(list(2L, d, c(1, 2), c(1L, 4L), 4L, "", 5L, 25L), subvec),
    past_the_ratings = list(list(2L, d, 1, c(1L, 3L), 4L, "", 5L, 25L), subvec),
    window_reversed = list(list(2L, d, c(1, 2), c(1L, 3L), 4L, "", 25L, 24L), subvec),
    obligor_without_starts = list(list(3L, d, c(1, 2), c(1L, 3L), 4L, "", 5L, 25L),
         "obligor index 1 is out of range: startPositions has 2 entries, which hold obligors 0 to 0."),
    code_below_1 = list(list(2L, d, c(0, 2), c(1L, 3L), 4L, "", 5L, 25L), spmat),
    code_above_not_rated = list(list(2L, d, c(5, 2), c(1L, 3L), 4L, "", 5L, 25L), spmat),
    change_into_not_rated = list(list(2L, d, c(1, 4), c(1L, 3L), 4L, "", 5L, 25L), spmat),
    unrated_after_a_rating = list(list(2L, d, c(1, NaN), c(1L, 3L), 4L, "", 5L, 25L), spmat),
    infinite_after_a_rating = list(list(2L, d, c(1, Inf), c(1L, 3L), 4L, "", 5L, 25L), spmat),
    no_rating_at_all = list(list(2L, d, c(1, 2), c(1L, 3L), 1L, "", 5L, 25L), spmat)
  )
  for (case in names(cases)) {
    expect_entry_error("getidTotCntDurationRCPP", cases[[case]][[1]], cases[[case]][[2]],
                       "std::out_of_range", info = case)
  }
  expect_entry_error("getidTotCntDurationRCPP",
                     list(2L, d, c(1, 2), c(1L, 3L), 4L, character(0), 5L, 25L),
                     "Expecting a single string value: [type=character; extent=0].")
})

test_that("the duration road ends in the generator and its exponential", {
  # A: 1 from 1999, 2 from 2001. B: 2 from mid-2000, 3 from mid-2001.
  # C: 2 from 1998, 1 from March 2000, its records in reverse order.
  dates <- day_number(c("1999-01-01", "2001-01-01", "2000-07-01", "2001-07-01",
                 "2000-03-01", "1998-03-01"))
  ratings <- c(1, 2, 2, 3, 1, 2)
  rec <- duration(4L, dates, ratings, c(1L, 3L, 5L, 7L), 4L,
                  day_number("2000-01-01"), day_number("2002-01-01"))

  # A: 1 year in 1, 1 in 2. B: 1 year in 2, 184/365 in 3 (first half-year
  # not observed). C: 60/366 in 2, then 2 years less 59 days of 2002 in 1.
  vec <- Reduce(`+`, rec$idTotCnt_totalsVec[1:3])
  mat <- Reduce(`+`, rec$idTotCnt_totalsMat[1:3])
  years <- c(1 + 2 - 59 / 365, 1 + 1 + 60 / 366, 184 / 365)
  changes <- matrix(c(0, 1, 0,
                      1, 0, 1,
                      0, 0, 0), 3, byrow = TRUE)
  expect_equal(as.vector(as.matrix(vec)), years, tolerance = 1e-14)
  expect_identical(as.matrix(mat), changes)

  for (horizon in c(1L, 3L)) {
    res <- call_entry("getTransitionProbability", as.matrix(mat), as.vector(as.matrix(vec)),
                      "duration", 0L, horizon)
    generator <- changes / years
    diag(generator) <- -rowSums(generator)
    expect_equal(res$genMat, generator, tolerance = 1e-14)

    term <- power <- diag(3)
    for (k in 1:60) {
      term <- term %*% (horizon * generator) / k
      power <- power + term
    }
    expect_equal(res$transMat, power, tolerance = 1e-12)
    expect_equal(rowSums(res$transMat), rep(1, 3), tolerance = 1e-12)
  }
})

# The duration counts as the categories entry and R's own coercion give them.
duration_by_categories <- function(dates, ratings, startPositions, notRatedCode, window) {
  S <- notRatedCode
  lapply(seq_len(length(startPositions) - 1L) - 1L, function(k) {
    cat <- call_entry("getCategoriesLocal", k, dates, ratings, startPositions, window[1], window[2])
    V <- suppressWarnings(as.integer(cat[["rating"]]))
    V[is.na(V)] <- S
    D <- as.integer(cat[["mdate"]])
    vec <- numeric(S - 1)
    mat <- matrix(0, S - 1, S - 1)
    for (j in seq_along(V)[-1]) {
      if (V[j - 1] != S) {
        vec[V[j - 1]] <- vec[V[j - 1]] + reference_fractions(D[j - 1], D[j])
        if (V[j] != V[j - 1]) mat[V[j - 1], V[j]] <- mat[V[j - 1], V[j]] + 1
      }
    }
    list(vec = vec, mat = mat)
  })
}

collect_warnings <- function(expr) {
  messages <- character(0)
  value <- withCallingHandlers(expr, warning = function(w) {
    messages <<- c(messages, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  list(value = value, warnings = messages)
}

test_that("the counts agree with the categories entry read by name", {
  set.seed(7)
  S <- 5L
  unrated <- c(NaN, Inf, -Inf, 1e10, -3e9, S, S + 0.7)
  rated <- c(1, 2, 3, 4, 1.5, 3.99)
  histories <- lapply(1:150, function(k) {
    lead <- sample(0:2, 1)
    n <- lead + sample(1:6, 1)
    d <- sort(sample(day_number("1995-01-01"):day_number("2005-01-01"), n))
    r <- c(sample(unrated, lead, replace = TRUE), sample(rated, n - lead, replace = TRUE))
    shuffle <- sample(n)
    list(d = d[shuffle], r = r[shuffle])
  })
  dates <- unlist(lapply(histories, `[[`, "d"))
  ratings <- unlist(lapply(histories, `[[`, "r"))
  startPositions <- c(1L, 1L + cumsum(lengths(lapply(histories, `[[`, "d"))))
  window <- c(day_number("1998-02-28"), day_number("2003-06-30"))

  run <- collect_warnings(duration(length(startPositions), dates, ratings, startPositions,
                                   S, window[1], window[2]))
  expect_identical(run$warnings, "NAs introduced by coercion to integer range")
  expected <- duration_by_categories(dates, ratings, startPositions, S, window)
  for (k in seq_along(expected)) {
    expect_equal(as.vector(as.matrix(run$value$idTotCnt_totalsVec[[k]])), expected[[k]]$vec,
                 tolerance = 1e-14, info = paste("obligor", k))
    expect_identical(as.matrix(run$value$idTotCnt_totalsMat[[k]]), expected[[k]]$mat,
                     info = paste("obligor", k))
  }

  in_range <- collect_warnings(duration(2L, c(1L, 9L), c(NaN, 2), c(1L, 3L), S, 0L, 10L))
  expect_length(in_range$warnings, 0)
})

test_that("the range warning unwinds cleanly when warnings are errors", {
  old <- options(warn = 2)
  on.exit(options(old))
  expect_error(duration(2L, c(1L, 9L), c(Inf, 2), c(1L, 3L), 5L, 0L, 10L),
               "NAs introduced by coercion to integer range")
})
