#include "totalsRecord.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace velmora {

namespace {

// Scales up to this many ratings sum in dense buffers (8 MiB at most).
const arma::uword kDenseLimit = 1024;

const char* const kOutOfBounds = "SpMat::operator(): out of bounds";

} // namespace

ObligorTotals::ObligorTotals(arma::uword numRatings)
    : numRatings_(numRatings),
      vec_(numRatings, numRatings <= kDenseLimit),
      mat_(static_cast<CellSums::Key>(numRatings) * numRatings, numRatings <= kDenseLimit) {}

void ObligorTotals::rejectCell() { arma::arma_stop_bounds_error(kOutOfBounds); throw; }

namespace {

Rcpp::List fieldList(int length) {
    Rcpp::List list(allocVectorUnwinding(VECSXP, length));
    list.attr("dim") = Rcpp::Dimension(length, 1);
    return list;
}

int checkedElementCount(int numElements) {
    // A negative count would ask for a field of about 2^32 entries.
    if (numElements < 0)
        throw std::invalid_argument("numElements must be 0 or more, not " +
                                    std::to_string(numElements) + ".");
    return numElements;
}

// Lets the sparse type reject scales it cannot hold, with its own words; a
// negative scale wraps around as an unsigned size would. The square is made
// only when the sparse type would refuse it: an accepted one would allocate
// its column pointers, one per rating, just to be thrown away.
void checkScale(long long numRatings) {
    const arma::uword rows = static_cast<arma::uword>(numRatings);
    arma::SpMat<double> column(rows, 1);
    const bool squareTooLarge =
        rows > ARMA_MAX_UHWORD &&
        static_cast<double>(rows) * static_cast<double>(rows) > static_cast<double>(ARMA_MAX_UWORD);
    if (squareTooLarge) arma::SpMat<double> matrix(rows, rows);
}

// The entries of the record's lists that a call can fill: all of them, or,
// when the histories cannot hold that many obligors, only those of the
// obligors that they can hold, since the call fails at the first one past
// them and never returns its record.
int reachableElements(int numElements, arma::uword maxObligors) {
    const int numObligors = numElements >= 2 ? numElements - 1 : 0;
    if (static_cast<arma::uword>(numObligors) <= maxObligors) return numElements;
    return static_cast<int>(maxObligors);
}

} // namespace

arma::uword TotalsRecord::maxObligors(arma::uword numStarts, arma::uword numRows) {
    // Obligor k needs 1 <= startPositions[k] < startPositions[k + 1] <= numRows + 1.
    return std::min(numStarts == 0 ? 0 : numStarts - 1, numRows);
}

TotalsRecord::TotalsRecord(int numElements, int notRatedCode, arma::uword maxObligors)
    : numElements_(checkedElementCount(numElements)),
      numRatings_(static_cast<long long>(notRatedCode) - 1),
      methodText_(nullptr),
      methodChar_(R_NilValue) {
    if (numElements_ >= 2) checkScale(numRatings_);
    const int length = reachableElements(numElements_, maxObligors);
    vecList_ = fieldList(length);
    matList_ = fieldList(length);
    methods_ = Rcpp::CharacterVector(allocVectorUnwinding(STRSXP, length));
    methods_.attr("dim") = Rcpp::Dimension(length, 1);
    if (numElements_ >= 1 && length == numElements_) {
        SET_VECTOR_ELT(vecList_, numElements_ - 1, factory_.empty(0, 0));
        SET_VECTOR_ELT(matList_, numElements_ - 1, factory_.empty(0, 0));
    }
}

int TotalsRecord::numObligors() const { return numElements_ >= 2 ? numElements_ - 1 : 0; }

arma::uword TotalsRecord::numRatings() const { return static_cast<arma::uword>(numRatings_); }

void TotalsRecord::store(int obligorIndex, ObligorTotals& totals, const char* method) {
    // Unreachable when maxObligors() holds; a slip must not write past the lists.
    if (obligorIndex >= Rf_xlength(methods_))
        throw std::logic_error("obligor " + std::to_string(obligorIndex) +
                               " is past the record's lists");
    const int n = static_cast<int>(numRatings_);
    SET_VECTOR_ELT(vecList_, obligorIndex, totals.vec().takeMatrix(factory_, n, 1));
    SET_VECTOR_ELT(matList_, obligorIndex, totals.mat().takeMatrix(factory_, n, n));

    if (method != methodText_) {
        // Stored at once below, the methods vector keeps it alive from then on.
        methodText_ = method;
        methodChar_ = Rf_mkChar(method);
    }
    SET_STRING_ELT(methods_, obligorIndex, methodChar_);
}

Rcpp::List TotalsRecord::result() {
    return Rcpp::List::create(Rcpp::Named("idTotCnt_totalsVec") = vecList_,
                              Rcpp::Named("idTotCnt_totalsMat") = matList_,
                              Rcpp::Named("idTotCnt_methods") = methods_);
}

} // namespace velmora
