#ifndef VELMORA_TOTALS_RECORD_H
#define VELMORA_TOTALS_RECORD_H

// The per-obligor totals record that the counting entries return: for every
// obligor an exposure column of numRatings entries and a numRatings x
// numRatings matrix of counts, as "dgCMatrix" objects in R lists.

#include "cellSums.h"
#include "dgCMatrixFactory.h"

#include <RcppArmadillo.h>

namespace velmora {

// One obligor's totals while they are counted.
class ObligorTotals {
public:
    explicit ObligorTotals(arma::uword numRatings);

    arma::uword numRatings() const { return numRatings_; }
    // Inline: the counting loops call these for every interval or run.
    void addToVec(arma::uword row, double amount) {
        if (row >= numRatings_) rejectCell();
        vec_.add(row, amount);
    }
    void addToMat(arma::uword row, arma::uword col, double amount) {
        if (row >= numRatings_ || col >= numRatings_) rejectCell();
        mat_.add(static_cast<CellSums::Key>(col) * numRatings_ + row, amount);
    }

    CellSums& vec() { return vec_; }
    CellSums& mat() { return mat_; }

private:
    [[noreturn]] static void rejectCell();

    arma::uword numRatings_;
    CellSums vec_, mat_;
};

class TotalsRecord {
public:
    // maxObligors: how many obligors the call's histories can hold at most
    // (see maxObligors()); the lists are never longer than a call can fill.
    TotalsRecord(int numElements, int notRatedCode, arma::uword maxObligors);

    // The most obligors that histories with numStarts start positions and
    // numRows rows (in both columns) can hold: rows of distinct obligors do
    // not overlap and none is empty.
    static arma::uword maxObligors(arma::uword numStarts, arma::uword numRows);

    int numObligors() const;              // entries 0 .. numElements - 2
    arma::uword numRatings() const;       // notRatedCode - 1
    // Moves the obligor's totals into its entries, which empties them.
    void store(int obligorIndex, ObligorTotals& totals, const char* method);
    Rcpp::List result();

private:
    int numElements_;
    long long numRatings_;
    const char* methodText_;
    SEXP methodChar_;
    DgCMatrixFactory factory_;
    Rcpp::List vecList_, matList_;
    Rcpp::CharacterVector methods_;
};

} // namespace velmora

#endif
