#' Velmora: credit rating transition matrices from rating histories
#'
#' Counts rating transitions per obligor by the cohort or the duration method,
#' sums them over samples and turns the totals into transition probability
#' matrices.
#'
#' @keywords internal
#' @useDynLib Velmora, .registration = TRUE
#' @importFrom Rcpp evalCpp
#' @importClassesFrom Matrix dgCMatrix
#' @import methods
"_PACKAGE"
