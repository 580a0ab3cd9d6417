# The sample totals of an estimate are tallied from the histories' columns;
# the engine's per-obligor records, added up by its sample-totals entry, are
# the reference they must meet: the counts exactly, the years to rounding.

# Histories columns from one data frame of day offsets and ratings per
# obligor, in the row order given (which need not be by date).
histories_columns <- function(obligors, not_rated = 5L, from = as.Date("2000-01-01")) {
  rows <- vapply(obligors, nrow, 1L)
  list(dates = unlist(lapply(obligors, function(o) as.integer(from + o$day) + day_origin),
                      use.names = FALSE),
       ratings = unlist(lapply(obligors, `[[`, "rating"), use.names = FALSE),
       startPositions = as.integer(cumsum(c(1L, rows))),
       ids = sprintf("O%03d", seq_along(obligors)), not_rated = not_rated)
}
spell <- function(day, rating) data.frame(day = as.integer(day), rating = as.integer(rating))

edge_obligors <- list(
  spell(c(0, 182, 425), c(1, 2, 1)),            # across year ends
  spell(c(366, 366, 500), c(2, 3, 4)),          # two records on 2001-01-01
  spell(c(4000, 4100), c(1, 3)),                # after every window but the widest
  spell(c(-400, -20), c(3, 2)),                 # before the window
  spell(c(700, 700, 900, 1095), c(1, 4, 2, 3)), # a same-day pair, a record on 2002-12-31
  spell(c(1520, 1885, 2980), c(2, 1, 4)),       # 2004-02-29, a year later, 2008-02-29
  spell(c(800, 300, 600), c(4, 1, 2)),          # out of date order
  spell(2000, 3)                                # one record
)
edge_windows <- list(
  c("2000-01-01", "2009-12-31"), c("2001-01-01", "2002-12-31"), c("2004-02-29", "2005-02-28"),
  c("2001-01-01", "2001-01-01"), c("2002-12-31", "2008-02-29"), c("1998-06-01", "2012-01-01")
)

engine_sample_totals <- function(h, counting) {
  n <- length(h$startPositions)
  k <- h$not_rated - 1L
  record <- counting$record(h, 1L, n - 1L)
  summed <- call_entry("getSampleTotals", record$idTotCnt_totalsMat, record$idTotCnt_totalsVec,
                       counting$method, n, k, k)
  list(vector = as.vector(as.matrix(summed$totalsVec)), matrix = as.matrix(summed$totalsMat))
}

tallied_totals <- function(h, counting) {
  k <- h$not_rated - 1L
  totals_from_tallies(counting$tally(h, 1L, length(h$startPositions) - 1L), counting$method, k)
}

expect_tallies_meet_engine <- function(h, counting, label) {
  tallied <- tallied_totals(h, counting)
  engine <- engine_sample_totals(h, counting)
  expect_identical(tallied$matrix, engine$matrix, label = paste(label, "counts"))
  expect_equal(tallied$vector, engine$vector, tolerance = 1e-14,
               label = paste(label, "exposure"))
}

window_of <- function(w) list(start = as.Date(w[1L]), end = as.Date(w[2L]))

test_that("tallies meet the engine's sample totals at the edges of windows and spans", {
  h <- histories_columns(edge_obligors)
  for (w in edge_windows) {
    window <- window_of(w)
    label <- paste(w, collapse = " to ")
    expect_tallies_meet_engine(h, duration_counting(window, h$not_rated),
                               paste("duration", label))
    for (per_year in c(1L, 4L, 12L)) {
      snapshots <- tryCatch(snapshot_dates(window, per_year), error = function(e) NULL)
      if (is.null(snapshots)) next
      expect_tallies_meet_engine(h, cohort_counting(snapshots, h$not_rated),
                                 paste("cohort", per_year, label))
    }
  }
})

test_that("tallies meet the engine on random books and windows", {
  set.seed(11)
  for (book in 1:4) {
    obligors <- lapply(seq_len(60), function(o) {
      n <- sample.int(6, 1)
      spell(sort(sample(-500:4000, n, replace = TRUE)), sample.int(6, n, replace = TRUE))
    })
    h <- histories_columns(obligors, not_rated = 7L)
    start <- as.Date("2000-01-01") + sample(-200:2500, 1)
    window <- list(start = start, end = start + sample(0:3000, 1))
    expect_tallies_meet_engine(h, duration_counting(window, h$not_rated), paste("book", book))
    if (window$end - window$start > 400) {
      expect_tallies_meet_engine(h, cohort_counting(snapshot_dates(window, 4L), h$not_rated),
                                 paste("cohort book", book))
    }
  }
})

test_that("the paths without tables give the tables' tallies", {
  h <- histories_columns(edge_obligors)
  for (w in edge_windows) {
    window <- window_of(w)
    expect_identical(duration_tallier(window, h$not_rated, table_size = 0)(h, 1L, 8L),
                     duration_tallier(window, h$not_rated)(h, 1L, 8L))
    snapshots <- tryCatch(snapshot_dates(window, 12L), error = function(e) NULL)
    if (!is.null(snapshots)) {
      expect_identical(cohort_tallier(snapshots, h$not_rated, table_size = 0)(h, 1L, 8L),
                       cohort_tallier(snapshots, h$not_rated)(h, 1L, 8L))
    }
  }
  # Day numbers far past the day tables' reach keep their calendar.
  far <- list(start = as.Date("1900-01-01"), end = latest_date)
  expect_identical(civil_days(as.integer(far$end) + day_origin)$year,
                   as.numeric(format(far$end, "%Y")))
  expect_tallies_meet_engine(h, duration_counting(far, h$not_rated), "the widest window")
})

test_that("tallies add up exactly however the obligors are split", {
  h <- rating_histories(random_actions(300, seed = 3))
  for (method in c("duration", "cohort")) {
    whole <- estimate_transitions(h, method, snapshots_per_year = 4)
    for (chunk_size in c(1, 7, 64)) {
      expect_identical(estimate_transitions(h, method, snapshots_per_year = 4,
                                            chunk_size = chunk_size), whole)
    }
  }
  # A block that ends inside the book adds to the same tallies as one block.
  counting <- duration_counting(observation_window(h, NULL, NULL), h$not_rated)
  n <- length(h$ids)
  expect_identical(counting$tally(h, 1L, 100L) + counting$tally(h, 101L, n),
                   counting$tally(h, 1L, n))
})

test_that("rating codes off the counting scale stop a tally", {
  h <- histories_columns(edge_obligors)
  h$ratings[3L] <- 5L  # the not-rated code
  window <- window_of(edge_windows[[1L]])
  expect_error(duration_counting(window, h$not_rated)$tally(h, 1L, 8L),
               "rating codes outside 1 to 4")
  expect_error(cohort_counting(snapshot_dates(window, 4L), h$not_rated)$tally(h, 1L, 8L),
               "rating codes outside 1 to 4")
})
