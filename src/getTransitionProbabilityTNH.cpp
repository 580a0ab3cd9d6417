// Multi-step transition matrix of the time-non-homogeneous variant:
// (I + G) raised to the power a * b by repeated left multiplication.

#include "velmora.h"

#include "interruptBudget.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// A generator's entries sum to zero up to the rounding of its own
// computation, which grows with the number and the size of its entries.
bool sumsToZero(const arma::mat& generator) {
    const double sum = arma::accu(generator);
    if (!std::isfinite(sum)) return false;
    const double tolerance = static_cast<double>(generator.n_elem) *
                             std::numeric_limits<double>::epsilon() *
                             arma::accu(arma::abs(generator));
    return std::fabs(sum) <= tolerance;
}

// Enough products between interrupt checks to keep their cost invisible,
// few enough that a stop request is answered at once. A product of order n
// costs about n^3 multiply-adds, so large matrices check after fewer products:
// a fixed count would leave minutes between checks for a 1000 x 1000 step.
const long long kProductsPerInterruptCheck = 1024;
const double kWorkPerInterruptCheck = 1 << 24;

long long productsPerInterruptCheck(arma::uword order) {
    const double work = static_cast<double>(order) * order * order;
    if (work * kProductsPerInterruptCheck <= kWorkPerInterruptCheck)
        return kProductsPerInterruptCheck;
    return std::max(1LL, static_cast<long long>(kWorkPerInterruptCheck / work));
}

arma::mat leftPower(const arma::mat& step, long long exponent) {
    velmora::InterruptBudget interrupts(static_cast<double>(productsPerInterruptCheck(step.n_rows)));
    arma::mat power = step * step;
    for (long long done = 2; done < exponent; ++done) {
        interrupts.spend(1);
        power = step * power;
    }
    return power;
}

} // namespace

// [[Rcpp::export]]
Rcpp::List getTransitionProbabilityTNH(arma::mat stepGenerator, int stepFactorA,
                                       int stepFactorB) {
    arma::mat transMat = arma::eye(stepGenerator.n_rows, stepGenerator.n_cols);
    const arma::mat genMat;

    if (sumsToZero(stepGenerator)) {
        transMat += stepGenerator;
        const bool singleStep = (stepFactorA == 1 && stepFactorB <= 1);
        if (!singleStep) {
            // 64-bit product: a * b overflows 32 bits for large factors.
            const long long steps = static_cast<long long>(stepFactorA) * stepFactorB;
            transMat = leftPower(transMat, steps);
        }
    }

    return Rcpp::List::create(Rcpp::Named("transMat") = transMat,
                              Rcpp::Named("genMat") = genMat);
}
