# Makes the example loan-level book `loan_performance` and its true monthly
# roll-rate matrix `loan_performance_matrix`.
# Run from the package root: Rscript data-raw/loan_performance.R
#
# Loans are originated current, in a month drawn uniformly from January 2018
# to December 2021, and reported at every month end from then on. From one
# month end to the next a loan moves between the delinquency states current,
# 30, 60 and 90+ days past due, or leaves the book by prepayment or default,
# with the probabilities of `loan_performance_matrix` (a Markov chain on
# months). Prepaid and defaulted loans are reported once in that state and
# never again. Reporting ends with December 2023.

set.seed(20260112)

states <- c("current", "30", "60", "90+", "prepaid", "default")
roll_rates <- rbind(
  current = c(0.962, 0.025, 0,     0,     0.013, 0),
  `30`    = c(0.380, 0.370, 0.230, 0,     0.010, 0.010),
  `60`    = c(0.120, 0.150, 0.290, 0.420, 0.005, 0.015),
  `90+`   = c(0.030, 0.020, 0.050, 0.720, 0,     0.180),
  prepaid = c(0,     0,     0,     0,     1,     0),
  default = c(0,     0,     0,     0,     0,     1)
)
dimnames(roll_rates) <- list(from = states, to = states)
stopifnot(all(abs(rowSums(roll_rates) - 1) < 1e-12))

loans <- 1500L
month_ends <- seq(as.Date("2018-02-01"), as.Date("2024-01-01"), by = "month") - 1
origination <- sample.int(48L, loans, replace = TRUE)  # 2018-01 to 2021-12

# All loans move at once, one month per round.
state <- rep(1L, loans)
rows <- list(data.frame(loan = seq_len(loans), month = origination, state = state))
cumulative <- t(apply(roll_rates, 1, cumsum))
for (month in seq(2L, length(month_ends))) {
  open <- which(origination < month & state <= 4L)
  state[open] <- 1L + rowSums(runif(length(open)) > cumulative[state[open], , drop = FALSE])
  rows[[length(rows) + 1L]] <- data.frame(loan = open, month = rep(month, length(open)),
                                          state = state[open])
}
rows <- do.call(rbind, rows)
rows <- rows[order(rows$loan, rows$month), ]

loan_performance <- data.frame(
  loan_id = sprintf("L%04d", rows$loan),
  month = month_ends[rows$month],
  status = factor(states[rows$state], levels = states)
)
rownames(loan_performance) <- NULL
loan_performance_matrix <- roll_rates

save(loan_performance, file = "data/loan_performance.rda", compress = "xz")
save(loan_performance_matrix, file = "data/loan_performance_matrix.rda", compress = "xz")
