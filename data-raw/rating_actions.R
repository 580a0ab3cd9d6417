# Makes the example data set `rating_actions` and its true generator
# `rating_actions_generator`: rating histories simulated in continuous time.
# Run from the package root, with the package installed:
#   R_LIBS=.lib Rscript data-raw/rating_actions.R
#
# Each obligor starts in a rating drawn from `initial_shares`, on 2000-01-01
# (half of them) or on a day drawn uniformly over the period (the others, who
# enter the rated universe later). It then holds each rating for an
# exponentially distributed time with rate -q[i, i] and moves to rating j with
# probability q[i, j] / -q[i, i], until it defaults (D is absorbing) or the
# period ends on 2024-12-31. Every rating action is recorded with its date;
# times are years of 365.25 days (see ?simulate_rating_actions).

set.seed(20240611)

labels <- c("AAA", "AA", "A", "BBB", "BB", "B", "CCC", "D")
rates <- rbind(
  AAA = c(0,      0.0800, 0.0060, 0.0010, 0.0005, 0.0002, 0.0001, 0),
  AA  = c(0.0100, 0,      0.0850, 0.0060, 0.0008, 0.0005, 0.0002, 0.0001),
  A   = c(0.0008, 0.0250, 0,      0.0600, 0.0060, 0.0015, 0.0003, 0.0005),
  BBB = c(0.0003, 0.0030, 0.0450, 0,      0.0500, 0.0080, 0.0015, 0.0020),
  BB  = c(0.0001, 0.0008, 0.0040, 0.0600, 0,      0.0800, 0.0100, 0.0080),
  B   = c(0,      0.0005, 0.0020, 0.0050, 0.0650, 0,      0.0600, 0.0350),
  CCC = c(0,      0,      0.0030, 0.0060, 0.0150, 0.1000, 0,      0.2500),
  D   = c(0,      0,      0,      0,      0,      0,      0,      0)
)
dimnames(rates) <- list(from = labels, to = labels)
generator <- rates
diag(generator) <- -rowSums(rates)

initial_shares <- c(0.03, 0.08, 0.22, 0.30, 0.18, 0.14, 0.05, 0)
obligors <- 3000L
first_day <- as.Date("2000-01-01")
last_day <- as.Date("2024-12-31")
period <- as.numeric(last_day - first_day) / 365.25

late <- stats::runif(obligors) < 0.5
entry <- ifelse(late, stats::runif(obligors, 0, period - 1), 0)
initial <- sample.int(length(labels), obligors, replace = TRUE, prob = initial_shares)
actions <- Velmora::simulate_rating_actions(generator, initial, period, start = first_day,
                                            entry = entry)

rating_actions <- data.frame(id = sprintf("OB%04d", actions$id), date = actions$date,
                             rating = actions$rating)
# A log of actions as an agency would publish it: by date, not by obligor.
rating_actions <- rating_actions[order(rating_actions$date, rating_actions$id), ]
rownames(rating_actions) <- NULL
rating_actions_generator <- generator

dir.create("data", showWarnings = FALSE)
save(rating_actions, file = "data/rating_actions.rda", compress = "xz")
save(rating_actions_generator, file = "data/rating_actions_generator.rda", compress = "xz")
utils::write.csv(transform(rating_actions, date = format(date), rating = as.character(rating)),
                 "inst/extdata/rating_actions.csv", row.names = FALSE)
cat(sprintf("%d rating actions of %d obligors\n", nrow(rating_actions), obligors))
