// The totals of a sample, the sums of per-obligor totals.
//
// The plain road converts every element with Rcpp::as<arma::SpMat<double> >
// and adds it to a sparse accumulator: each addition copies the whole sum.
// Here elements are added into cell sums that cost only what the element
// holds. Elements of class exactly "dgCMatrix" (all that the counting
// routines make) are read straight from their slots, which are checked first so
// that a malformed object is never read out of bounds; every other element
// goes through RcppArmadillo's conversion, with its own messages. Per cell the
// amounts are added in the order of the list positions, starting from zero,
// so every sum is the double that the chain of sparse additions gives, and
// cells that sum to zero are not stored, as a sparse addition drops them.

#include "velmora.h"

#include "cellSums.h"
#include "dgCMatrixFactory.h"
#include "sparseSlots.h"

#include <stdexcept>
#include <string>

namespace {

// Sums up to this many cells in a dense buffer (8 MiB).
const double kDenseCells = 1048576.0;

// The sum of one list's elements, a numRows x numCols matrix.
class ListSum {
public:
    // Nothing is allocated for a sum that receives no element.
    ListSum(arma::uword numRows, arma::uword numCols, bool receives)
        : numRows_(numRows), numCols_(numCols),
          cells_(static_cast<velmora::CellSums::Key>(numRows) * numCols,
                 receives && static_cast<double>(numRows) * static_cast<double>(numCols) <=
                                 kDenseCells) {}

    // The size check of a sparse addition, with its message and exception.
    void checkSize(arma::uword rows, arma::uword cols) const {
        arma::arma_assert_same_size(numRows_, numCols_, rows, cols, "addition");
    }

    void add(arma::uword row, arma::uword col, double amount) {
        cells_.add(static_cast<velmora::CellSums::Key>(col) * numRows_ + row, amount);
    }

    SEXP result(velmora::DgCMatrixFactory& factory) {
        return cells_.takeMatrix(factory, static_cast<int>(numRows_), static_cast<int>(numCols_));
    }

private:
    arma::uword numRows_, numCols_;
    velmora::CellSums cells_;
};

// Adds an element whose class is exactly "dgCMatrix", read from its slots,
// after the size check of the addition and a check of its columns.
void addDgCMatrix(SEXP x, ListSum& sum, const velmora::ListElement& element,
                  velmora::DgCMatrixReader& reader) {
    const velmora::CompressedColumns m = reader.read(x, element);
    sum.checkSize(static_cast<arma::uword>(m.numRows), static_cast<arma::uword>(m.numCols));
    velmora::DgCMatrixReader::check(m, element);
    for (int c = 0; c < m.numCols; ++c)
        for (int k = m.colPtr[c]; k < m.colPtr[c + 1]; ++k)
            sum.add(static_cast<arma::uword>(m.rows[k]), static_cast<arma::uword>(c), m.values[k]);
}

// Adds any other element through RcppArmadillo's conversion.
void addConverted(SEXP x, ListSum& sum, const velmora::ListElement& element) {
    velmora::guardConversion(x, element);
    arma::SpMat<double> m = Rcpp::as<arma::SpMat<double> >(x);
    sum.checkSize(m.n_rows, m.n_cols);
    m.sync();
    for (arma::uword c = 0; c < m.n_cols; ++c)
        for (arma::uword k = m.col_ptrs[c]; k < m.col_ptrs[c + 1]; ++k)
            sum.add(m.row_indices[k], c, m.values[k]);
}

void addElement(const Rcpp::List& list, R_xlen_t position, ListSum& sum, const char* listName,
                velmora::DgCMatrixReader& reader) {
    SEXP x = VECTOR_ELT(list, position);
    const velmora::ListElement element{listName, position};
    if (reader.isDgCMatrix(x)) addDgCMatrix(x, sum, element, reader);
    else addConverted(x, sum, element);
}

void checkSize(int size, const char* name) {
    if (size < 0)
        throw std::invalid_argument(std::string(name) + " must be 0 or more, not " +
                                    std::to_string(size) + ".");
}

void checkLength(const Rcpp::List& list, const char* name, R_xlen_t needed, int numElements) {
    if (Rf_xlength(list) < needed)
        throw std::invalid_argument(
            std::string(name) + " has " + std::to_string(Rf_xlength(list)) +
            " elements, but numElements " + std::to_string(numElements) +
            " sums its first " + std::to_string(needed) + ".");
}

} // namespace

// [[Rcpp::export]]
Rcpp::List getSampleTotals(Rcpp::List totalsMatList, Rcpp::List totalsVecList,
                           Rcpp::CharacterVector method, int numElements, int numRows,
                           int numCols) {
    // Negative sizes would wrap around to enormous unsigned ones.
    checkSize(numRows, "numRows");
    checkSize(numCols, "numCols");

    // Positions 1 .. numElements - 1, or position 1 alone when numElements is 1.
    const R_xlen_t numSummed = numElements >= 2 ? numElements - 1 : (numElements == 1 ? 1 : 0);
    // Never read past the end of a list: a list too short is rejected first.
    checkLength(totalsVecList, "totalsVecList", numSummed, numElements);
    checkLength(totalsMatList, "totalsMatList", numSummed, numElements);

    ListSum vecSum(static_cast<arma::uword>(numRows), 1, numSummed > 0);
    ListSum matSum(static_cast<arma::uword>(numRows), static_cast<arma::uword>(numCols),
                   numSummed > 0);
    velmora::DgCMatrixReader reader;
    for (R_xlen_t position = 0; position < numSummed; ++position) {
        addElement(totalsVecList, position, vecSum, "totalsVecList", reader);
        addElement(totalsMatList, position, matSum, "totalsMatList", reader);
    }

    velmora::DgCMatrixFactory factory;
    Rcpp::RObject totalsVec = vecSum.result(factory);
    Rcpp::RObject totalsMat = matSum.result(factory);
    return Rcpp::List::create(Rcpp::Named("totalsVec") = totalsVec,
                              Rcpp::Named("totalsMat") = totalsMat,
                              Rcpp::Named("method") = method);
}
