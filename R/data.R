#' Simulated rating actions
#'
#' The rating actions of 3,000 obligors from 2000-01-01 to 2024-12-31, one row
#' per action, simulated in continuous time from the generator
#' [rating_actions_generator]. Half of the obligors are rated on 2000-01-01,
#' the others receive their first rating on a day drawn uniformly from the
#' period's first 24 years. An obligor holds each rating for an exponentially
#' distributed time and then moves to another rating with probabilities
#' proportional to the generator's rates; D (default) is absorbing. The rows
#' are in date order, as in a published log of actions, not grouped by
#' obligor.
#'
#' The same data are shipped as text in
#' `system.file("extdata", "rating_actions.csv", package = "Velmora")`, with
#' the ratings as labels, for the command line tool.
#'
#' @format A data frame with 9,163 rows and three columns:
#' \describe{
#'   \item{id}{obligor identifier, text from `"OB0001"` to `"OB3000"`.}
#'   \item{date}{date of the action, class `Date`.}
#'   \item{rating}{rating assigned, a factor with the levels AAA, AA, A, BBB,
#'     BB, B, CCC and D, best first.}
#' }
#' @source Simulated by [simulate_rating_actions()] in the script
#'   `data-raw/rating_actions.R` of the package's sources, with a fixed seed.
#' @examples
#' head(rating_actions)
#' table(rating_actions$rating)
"rating_actions"

#' True generator of the simulated rating actions
#'
#' The 8 x 8 generator matrix (rates per year) from which [rating_actions] was
#' simulated: off-diagonal entry (i, j) is the rate of moving from rating i to
#' rating j, and each diagonal entry makes its row sum to zero. The row of D
#' is zero, as default is absorbing. A duration estimate from the data should
#' come close to it; see [estimate_transitions()].
#'
#' @format A numeric matrix with 8 rows and 8 columns, dimension names `from`
#'   and `to` holding the labels AAA, AA, A, BBB, BB, B, CCC and D.
#' @source `data-raw/rating_actions.R`.
#' @examples
#' round(rating_actions_generator, 4)
#' # The one-year transition matrix the simulation implies:
#' e <- eigen(rating_actions_generator)
#' round(Re(e$vectors %*% diag(exp(e$values)) %*% solve(e$vectors)), 4)
"rating_actions_generator"

#' Simulated loan-level performance rows
#'
#' A synthetic book of 1,500 loans reported at every month end from January
#' 2018 to December 2023, one row per loan and month, with the loan's
#' delinquency status: current, 30, 60 or 90+ days past due, or the month it
#' left the book by prepayment or default. Loans are originated current in a
#' month drawn uniformly from 2018 to 2021 and then move from month end to
#' month end with the probabilities of [loan_performance_matrix]; prepaid and
#' default are absorbing, and a loan is reported once in either and not
#' after. The rows are sorted by loan and month.
#'
#' @format A data frame with 50,273 rows and three columns:
#' \describe{
#'   \item{loan_id}{loan identifier, text from `"L0001"` to `"L1500"`.}
#'   \item{month}{the month end reported on, class `Date`.}
#'   \item{status}{a factor with the levels current, 30, 60, 90+, prepaid and
#'     default, in that order (default last, as the estimates expect).}
#' }
#' @source Simulated by the script `data-raw/loan_performance.R` of the
#'   package's sources, with a fixed seed.
#' @seealso `vignette("loan-level-books", package = "Velmora")`
#' @examples
#' head(loan_performance)
#' table(loan_performance$status)
"loan_performance"

#' True monthly roll-rate matrix of the simulated loan book
#'
#' The 6 x 6 one-month transition matrix from which [loan_performance] was
#' simulated: entry (i, j) is the probability that a loan in status i at a
#' month end is in status j at the next. Prepaid and default are absorbing.
#' A cohort estimate at 12 snapshots a year should come close to it.
#'
#' @format A numeric matrix with 6 rows and 6 columns, dimension names `from`
#'   and `to` holding the statuses current, 30, 60, 90+, prepaid and default.
#' @source `data-raw/loan_performance.R`.
#' @examples
#' loan_performance_matrix
#' rowSums(loan_performance_matrix)
"loan_performance_matrix"

#' Quarterly rating transitions per industry, aggregated
#'
#' The quarterly cohort steps of the obligors of [rating_actions] from 2015 to
#' 2024, counted per industry, quarter and pair of ratings: the shape in
#' which migration data often come from outside, ready for
#' [estimate_aggregated()] and [expand_transition_counts()].
#'
#' Industries are assigned by the obligor's number: obligor `OBnnnn` belongs
#' to `c("Energy", "Financials", "Industrials", "Retail", "Utilities")[(nnnn
#' - 1) %% 5 + 1]`, 600 obligors each, all drawn from one generator. An
#' obligor's rating at a quarter end is its latest action on or before that
#' day, and a step is counted when the obligor is rated at both ends of the
#' quarter; steps that stay in their rating are counted too, and D stays D.
#' The quarter ends are the snapshots of
#' `estimate_transitions(h, method = "cohort", snapshots_per_year = 4, start =
#' "2014-12-31", end = "2024-12-31")`, so the table's pooled cohort matrix is
#' that estimate of the histories of [rating_actions], and its per-industry
#' ones those of [estimate_by_segment()] with the same industries.
#'
#' @format A data frame with 3,305 rows (the combinations with a count) and
#'   six columns:
#' \describe{
#'   \item{industry}{the obligors' industry, text.}
#'   \item{quarter}{the quarter of the step, text such as `"2015Q1"`.}
#'   \item{end_date}{the quarter's last day, class `Date`.}
#'   \item{from, to}{the ratings at the quarter's start and end, factors with
#'     the levels AAA, AA, A, BBB, BB, B, CCC and D, best first.}
#'   \item{count}{the number of obligors that made the step, an integer.}
#' }
#' @source `data-raw/industry_transitions.R` in the package's sources.
#' @examples
#' head(industry_transitions)
#' xtabs(count ~ industry + to, industry_transitions, subset = from == "B")
"industry_transitions"
