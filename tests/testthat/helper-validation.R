# Six obligors over two years whose one-year moves are worked out by hand:
# a late entry, a default on the year's last day, a re-rating after
# default, a withdrawal, and a move on the last day of the window.
validation_actions <- function() {
  data.frame(
    id = c("O1", "O1", "O2", "O2", "O3", "O3", "O3", "O4", "O5", "O5", "O6", "O6", "O6"),
    date = as.Date(c("2009-06-01", "2010-05-01", "2010-01-01", "2010-12-31", "2009-01-01",
                     "2011-03-01", "2011-06-01", "2010-06-01", "2009-01-01", "2010-08-01",
                     "2009-01-01", "2010-03-01", "2011-12-31")),
    rating = c("A", "B", "B", "D", "C", "D", "C", "A", "B", "NR", "A", "C", "B"),
    stringsAsFactors = FALSE)
}

validation_histories <- function() {
  suppressWarnings(rating_histories(validation_actions(), labels = c("A", "B", "C", "D"),
                                    withdrawn = "NR"))
}

# The moves of the fixture, year by year, as (from, to) pairs.
validation_moves <- list(
  "2010-01-01" = rbind(c("A", "B"), c("B", "D"), c("C", "C"), c("B", "withdrawn"), c("A", "C")),
  "2011-01-01" = rbind(c("B", "B"), c("C", "D"), c("A", "A"), c("C", "B")))

# A sample of the bundled actions, small enough for fast tests.
validation_sample <- function(obligors = 600) {
  ids <- unique(rating_actions$id)[seq_len(obligors)]
  rating_histories(rating_actions[rating_actions$id %in% ids, ])
}
