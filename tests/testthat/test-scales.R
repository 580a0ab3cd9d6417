# One obligor per rating action, so that each row's code is its obligor's.
one_each <- function(ratings) {
  data.frame(id = sprintf("o%02d", seq_along(ratings)), date = "2010-06-30", rating = ratings)
}

rated_as <- function(histories) histories$labels[histories$ratings]

test_that("a named scale keeps the grades present in its order, then the default state", {
  cases <- list(
    letters = list(ratings = c("BBB-", "AA+", "B", "AA+", "CCC", "D"), args = list(scale = "letters"),
                   labels = c("AA+", "BBB-", "B", "CCC", "D")),
    letters_folded = list(ratings = c("BBB-", "AA+", "BBB", "AA", "SD"),
                          args = list(scale = "letters", fold_modifiers = TRUE),
                          labels = c("AA", "BBB", "SD", "D"),
                          rated = c("BBB", "AA", "BBB", "AA", "SD")),
    unobserved_default = list(ratings = c("A", "BB+"), args = list(scale = "letters"),
                              labels = c("A", "BB+", "D")),
    other_default = list(ratings = c("A", "BB+", "SD", "D"),
                         args = list(scale = "letters", default = "SD"),
                         labels = c("A", "BB+", "D", "SD")),
    moodys = list(ratings = c("Caa1", "Aaa", "Baa2", "Ca", "Baa", "Aa3"), args = list(scale = "moodys"),
                  labels = c("Aaa", "Aa3", "Baa", "Baa2", "Caa1", "Ca", "C")),
    moodys_folded = list(ratings = c("Caa1", "Baa2", "Baa3", "C"),
                         args = list(scale = "moodys", fold_modifiers = TRUE),
                         labels = c("Baa", "Caa", "C"), rated = c("Caa", "Baa", "Baa", "C")),
    moodys_own_default = list(ratings = c("Aa2", "B1", "D"), args = list(scale = "moodys", default = "D"),
                              labels = c("Aa2", "B1", "D"))
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    h <- expect_silent(do.call(rating_histories, c(list(one_each(case$ratings)), case$args)))
    expect_identical(h$labels, case$labels, label = name)
    expect_identical(rated_as(h), if (is.null(case$rated)) case$ratings else case$rated, label = name)
  }
  factor_ratings <- one_each(factor(c("B", "A+", "A+"), levels = c("A+", "B", "AAA")))
  expect_identical(rating_histories(factor_ratings, scale = "letters")$labels, c("A+", "B", "D"))
})

test_that("Moody's ratings read without a scale warn that Caa would be the default", {
  actions <- data.frame(id = c("p", "p", "p", "q", "q"),
                        date = c("2001-01-01", "2002-01-01", "2003-01-01", "2001-01-01", "2002-07-01"),
                        rating = c("Baa", "Caa", "C", "Aaa", "B"))
  # Caa -> C then also reads as a move out of the default state.
  expect_warning(expect_warning(
    inferred <- rating_histories(actions),
    "1 obligor is rated again after default ('Caa')", fixed = TRUE),
                 paste("the rating scale is inferred from the data (alphabetical order):",
                       "Aaa, B, Baa, C, Caa; 'Caa' is taken as the default state. Give the scale as",
                       "`labels` or by name as `scale`; the ratings fit `scale = \"moodys\"`"),
                 fixed = TRUE)
  # The default curve's default is the scale's last rating.
  expect_identical(suppressWarnings(default_curve(estimate_transitions(inferred), horizons = 1))$absorbing,
                   "Caa")
  expect_silent(h <- rating_histories(actions, scale = "moodys"))
  expect_identical(h$labels, c("Aaa", "Baa", "B", "Caa", "C"))
  curve <- pd_term_structure(estimate_transitions(h), horizons = 1, absorbing = "C")
  expect_identical(dimnames(curve$cumulative)$from, c("Aaa", "Baa", "B", "Caa"))
  expect_gt(curve$cumulative[1, "Caa", "C"], 0.5)
})

test_that("factor levels made alphabetically from letter grades draw a warning", {
  # As read.csv(stringsAsFactors = TRUE) or factor() make them: A, AA, AAA, D.
  alphabetical <- one_each(factor(c("AA", "A", "AAA", "D")))
  expect_warning(h <- rating_histories(alphabetical),
                 paste("the levels of the rating factor 'rating' (A, AA, AAA, D) are grades of the",
                       "scale \"letters\" in another order; the scale follows the levels and 'D' is",
                       "taken as the default state. Give `scale = \"letters\"` or `labels` for the",
                       "scale's order"), fixed = TRUE)
  expect_identical(h$labels, c("A", "AA", "AAA", "D"))
  expect_identical(rating_histories(alphabetical, scale = "letters")$labels, c("AAA", "AA", "A", "D"))
  expect_silent(rating_histories(rating_actions[1:50, ]))
  expect_silent(rating_histories(one_each(factor(c("B", "A", "D")))))
  # A withdrawn label among the levels, or a level no row has (read.csv can
  # leave ""), once hid the same wrong order.
  warns <- "are grades of the scale \"letters\" in another order"
  expect_warning(rating_histories(one_each(factor(c("AA", "A", "NR"))), withdrawn = "NR"), warns,
                 fixed = TRUE)
  expect_warning(rating_histories(one_each(factor(c("AA", "A", "D"), levels = c("", "A", "AA", "D")))),
                 warns, fixed = TRUE)
})

test_that("withdrawn codes must be declared before they can become a rating", {
  actions <- one_each(c("A", "NR", "BB", "D"))
  expect_error(rating_histories(actions, scale = "letters"),
               paste("column 'rating' has 'NR', which the scale \"letters\" reads as a withdrawn",
                     "rating; declare it with `withdrawn = \"NR\"` and choose its treatment with",
                     "`withdrawn_as` in estimate_transitions()"), fixed = TRUE)
  # Without a scale NR sorts last and would silently have become the default.
  expect_error(rating_histories(one_each(c("A", "B", "NR"))),
               paste("column 'rating' has 'NR', which reads as a withdrawn rating; declare it with",
                     "`withdrawn = \"NR\"`, or give the scale as `labels` to keep it as a rating"),
               fixed = TRUE)
  h <- rating_histories(actions, scale = "letters", withdrawn = "NR")
  expect_identical(h$labels, c("A", "BB", "D"))
  expect_identical(h$ratings, c(1L, 4L, 2L, 3L))
  own_code <- rating_histories(one_each(c("A", "C", "BB")), scale = "letters", withdrawn = "C")
  expect_identical(own_code$labels, c("A", "BB", "D"))
  expect_identical(own_code$ratings, c(1L, 4L, 2L))
  expect_identical(rating_histories(actions, labels = c("A", "BB", "NR", "D"))$labels,
                   c("A", "BB", "NR", "D"))
})

test_that("the default named explicitly ends the scale, and codes follow it", {
  actions <- one_each(c("A", "D", "B"))
  h <- rating_histories(actions, labels = c("A", "D", "B"), default = "D")
  expect_identical(h$labels, c("A", "B", "D"))
  expect_identical(rated_as(h), c("A", "D", "B"))
  coded <- transform(actions, rating = c(1, 2, 3))
  expect_warning(h <- rating_histories(coded, default = "2"), "; '2' is taken as the default state")
  expect_identical(h$labels, c("1", "3", "2"))
  expect_identical(rated_as(h), c("1", "2", "3"))
  expect_identical(rating_histories(coded, labels = c("A", "D", "B"), default = "D")$labels,
                   c("A", "B", "D"))
})

test_that("obligors rated again after default are counted in a warning", {
  # x defaults and comes back twice (one obligor), y defaults and is withdrawn,
  # z defaults and is rated again, w never defaults.
  actions <- data.frame(
    id = c("x", "x", "x", "x", "y", "y", "z", "z", "w", "w"),
    date = c("2001-01-01", "2002-01-01", "2003-01-01", "2004-01-01", "2001-01-01", "2002-01-01",
             "2001-01-01", "2003-01-01", "2001-01-01", "2002-01-01"),
    rating = c("B", "D", "B", "D", "BB", "D", "BB", "D", "A", "B")
  )
  actions <- rbind(actions, data.frame(id = c("y", "z"), date = "2005-01-01", rating = c("NR", "B-")))
  expect_warning(rating_histories(actions, scale = "letters", withdrawn = "NR"),
                 paste("2 obligors are rated again after default ('D'): the estimate counts these",
                       "moves out of default, while pd_term_structure() treats default as",
                       "absorbing; `after_default = \"absorb\"` or \"new_obligor\" follows the",
                       "agencies' conventions"), fixed = TRUE)
  # A move between default states is no re-rating.
  between <- data.frame(id = c("s", "s", "s"), date = c("2001-01-01", "2002-01-01", "2003-01-01"),
                        rating = c("B", "SD", "D"))
  expect_silent(rating_histories(between, scale = "letters"))
  expect_warning(rating_histories(transform(between, rating = c("B", "SD", "B")), scale = "letters"),
                 "1 obligor is rated again after default ('SD', 'D')", fixed = TRUE)
  expect_silent(rating_histories(actions, scale = "letters", withdrawn = "NR",
                                 after_default = "absorb"))
  expect_silent(rating_histories(actions, labels = c("A", "BB", "B", "B-", "D"), withdrawn = "NR"))
  expect_silent(rating_histories(actions[actions$id %in% c("y", "w"), ], scale = "letters",
                                 withdrawn = "NR"))
})

test_that("rating_scale() lists and shows the built-in scales", {
  expect_identical(rating_scale(), c("letters", "moodys"))
  letters_scale <- rating_scale("letters")
  expect_identical(letters_scale$grades[1:5], c("AAA", "AA+", "AA", "AA-", "A+"))
  expect_identical(tail(letters_scale$grades, 6), c("CCC-", "CC", "C", "SD", "RD", "D"))
  expect_length(letters_scale$grades, 24)
  expect_identical(rating_scale("moodys", fold_modifiers = TRUE)$grades,
                   c("Aaa", "Aa", "A", "Baa", "Ba", "B", "Caa", "Ca", "C"))
  expect_output(print(rating_scale("moodys")), "Default grade: C \nWithdrawn codes: WR, NR")
})

test_that("scales and codes that cannot be read are refused clearly", {
  actions <- one_each(c("A", "B"))
  cases <- list(
    list(list(actions, scale = "sp"), "`scale` must be the name of a built-in scale: \"letters\", \"moodys\""),
    list(list(actions, scale = "letters", labels = c("A", "B")), "give the rating scale either as `labels` or by name as `scale`, not both"),
    list(list(actions, fold_modifiers = TRUE), "`fold_modifiers` needs a built-in `scale`, whose modifiers it folds"),
    list(list(actions, scale = "letters", fold_modifiers = NA), "`fold_modifiers` must be TRUE or FALSE"),
    list(list(one_each(c("A", "AAA+")), scale = "letters"), "column 'rating' has 'AAA+', which is not a grade of the scale \"letters\" (see rating_scale()) in row 2"),
    list(list(one_each(c("Aaa", "Baa4")), scale = "moodys"), "column 'rating' has 'Baa4', which is not a grade of the scale \"moodys\" (see rating_scale()) in row 2"),
    list(list(transform(actions, rating = 1:2), scale = "letters"), "a built-in `scale` needs ratings as text or a factor; column 'rating' holds codes"),
    list(list(actions, labels = c("A", "B"), default = "D"), "`default` is 'D', which is not one of the ratings: A, B"),
    list(list(actions, scale = "letters", default = c("A", "B")), "`default` names every rating: at least one rating must not be a default state"),
    list(list(actions, scale = "letters", default = c("D", "D")), "`default` must name the default state: one rating, or several that are one default event, such as c(\"SD\", \"D\")"),
    list(list(actions, labels = c("A", "B", "D"), default = c("SD", "D")), "`default` names 'SD', which is not one of the ratings: A, B, D"),
    list(list(one_each(c("A", "NR")), scale = "letters", withdrawn = "NR", default = "NR"), "'NR' is both a default state and a withdrawn label"),
    # ids in the rating column: a scale of as many ratings
    list(list(one_each(sprintf("R%04d", 1:1001))), "column 'rating' has 1,001 distinct ratings: without `labels` or `scale` at most 1000 are read"),
    list(list(transform(actions, rating = c(1, 1e10))), "column 'rating' has code 1e+10: without `labels` the codes would make a scale of 1e+10 ratings (at most 1000 are read without `labels`) in row 2")
  )
  for (case in cases) expect_error(do.call(rating_histories, case[[1]]), case[[2]], fixed = TRUE)
  expect_error(rating_histories(transform(actions, rating = c(2, 1e10)), labels = c("A", "B")),
               "has code 1e+10, but the scale has only 2 labels", fixed = TRUE)
})
