// Transition probability matrix from sample totals: relative frequencies
// (cohort) or a generator and its matrix exponential (duration).

#include "velmora.h"


namespace {

// Generator rows sum to zero: the diagonal becomes minus the row's sum of
// off-diagonal totals. Fails, as the column access does, when the matrix has
// fewer columns than rows or no rows at all.
void makeGeneratorDiagonal(arma::mat& totals) {
    totals.diag().zeros();
    const arma::mat runningRowSums = arma::cumsum(totals, 1);
    const arma::vec offDiagonalSums = runningRowSums.col(totals.n_rows - 1);
    totals.diag() = -offDiagonalSums;
}

// Row i divided by divisors(i); 0/0 counts as 0, x/0 stays infinite.
arma::mat divideRows(const arma::mat& totals, const arma::vec& divisors) {
    const arma::mat byRow = arma::repmat(divisors, 1, divisors.n_elem);
    arma::mat quotient = totals / byRow;
    quotient.replace(arma::datum::nan, 0);
    return quotient;
}

} // namespace

// [[Rcpp::export]]
Rcpp::List getTransitionProbability(arma::mat totalsMat, arma::vec totalsVec,
                                    Rcpp::String method, int ignoredInt,
                                    int timeHorizon) {
    const bool duration = (method == "duration");
    const bool cohort = (method == "cohort");
    arma::mat transMat, genMat;

    if (duration) {
        makeGeneratorDiagonal(totalsMat);
        transMat.zeros(totalsMat.n_rows, totalsMat.n_cols);
    } else if (cohort) {
        transMat.eye(totalsMat.n_rows, totalsMat.n_cols);
    }

    // A total that is not a number does not count as zero.
    if (arma::accu(totalsVec) != 0) {
        transMat = divideRows(totalsMat, totalsVec);
        if (duration) {
            genMat = transMat;
            transMat = arma::expmat(genMat * static_cast<double>(timeHorizon));
        }
    }

    return Rcpp::List::create(Rcpp::Named("transMat") = transMat,
                              Rcpp::Named("genMat") = genMat);
}
