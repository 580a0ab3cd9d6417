# Makes the example aggregated table `industry_transitions`: the quarterly
# cohort steps of the obligors of `rating_actions`, counted per industry,
# quarter and pair of ratings, the shape in which migration data often
# arrive from outside. Run from the package root, with the package installed:
#   R_LIBS=.lib Rscript data-raw/industry_transitions.R
#
# Industries are assigned by the obligor's number, so anyone can redo it:
# obligor OBnnnn belongs to industries[(nnnn - 1) %% 5 + 1]. An obligor's
# rating at a quarter end is its latest action on or before that day; a step
# is counted when the obligor is rated at both ends of the quarter (an
# obligor rated for the first time within a quarter enters at its end, and D
# is kept as it is absorbing). The quarters are those of 2015 to 2024, whose
# ends are the snapshots of estimate_transitions(h, method = "cohort",
# snapshots_per_year = 4, start = "2014-12-31", end = "2024-12-31").

library(Velmora)

industries <- c("Energy", "Financials", "Industrials", "Retail", "Utilities")
actions <- rating_actions[order(rating_actions$id, rating_actions$date), ]
number <- as.integer(substring(actions$id, 3))
ends <- seq(as.Date("2015-01-01"), by = "3 months", length.out = 41) - 1
ratings <- levels(actions$rating)

# The rating of every obligor at every quarter end, by a search within each
# obligor's sorted actions.
ids <- unique(actions$id)
at_end <- vapply(split(actions, factor(actions$id, levels = ids)), function(rows) {
  latest <- findInterval(as.numeric(ends), as.numeric(rows$date))
  ifelse(latest > 0, as.character(rows$rating)[pmax(latest, 1)], NA_character_)
}, character(length(ends)))
industry <- industries[(as.integer(substring(ids, 3)) - 1) %% 5 + 1]

steps <- data.frame(
  industry = rep(industry, each = length(ends) - 1),
  quarter = rep(sprintf("%sQ%d", format(ends[-1], "%Y"), (as.POSIXlt(ends[-1])$mon %/% 3) + 1),
                times = length(ids)),
  end_date = rep(ends[-1], times = length(ids)),
  from = as.vector(at_end[-length(ends), ]),
  to = as.vector(at_end[-1, ]),
  stringsAsFactors = FALSE)
steps <- steps[!is.na(steps$from) & !is.na(steps$to), ]
counted <- aggregate(list(count = rep(1L, nrow(steps))),
                     steps[c("industry", "quarter", "end_date", "from", "to")], length)
counted$from <- factor(counted$from, levels = ratings)
counted$to <- factor(counted$to, levels = ratings)
industry_transitions <- counted[order(counted$industry, counted$quarter, counted$from,
                                      counted$to), ]
rownames(industry_transitions) <- NULL

save(industry_transitions, file = "data/industry_transitions.rda", compress = "xz")
cat(sprintf("%d rows, %d steps\n", nrow(industry_transitions), sum(industry_transitions$count)))
