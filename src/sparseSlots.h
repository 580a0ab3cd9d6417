#ifndef VELMORA_SPARSE_SLOTS_H
#define VELMORA_SPARSE_SLOTS_H

// Reading sparse matrices of the Matrix package from their slots, and
// checking the slots before anything reads them by their own values, so that
// a malformed object fails with a message instead of being read out of
// bounds.

#include <RcppArmadillo.h>
#include <string>
#include <vector>

namespace velmora {

// Where an object sits in the caller's arguments, for the messages:
// "element 3 of totalsVecList".
struct ListElement {
    const char* listName;
    R_xlen_t position;
};

// The compressed columns of a "dgCMatrix", read in place.
struct CompressedColumns {
    int numRows, numCols;
    const int* colPtr;     // numCols + 1 entries once checked
    const int* rows;
    const double* values;  // as many as rows once checked
    R_xlen_t colPtrLength, rowsLength, numValues;
};

// Reads objects whose class is exactly "dgCMatrix" straight from their
// slots, in the order RcppArmadillo reads them ("Dim", then "i", "p", "x").
class DgCMatrixReader {
public:
    DgCMatrixReader();

    // Whether x is an S4 object of class exactly "dgCMatrix"; then read()
    // reads the slots found here.
    bool isDgCMatrix(SEXP x);

    // A missing slot fails as Rcpp's slot access does; a slot of another
    // type is converted as Rcpp converts it, and kept alive until the next
    // read. "Dim" is checked here, the columns by check().
    CompressedColumns read(SEXP x, const ListElement& element);
    static void check(const CompressedColumns& columns, const ListElement& element);

private:
    struct Slots {
        SEXP klass = R_NilValue, dim = R_NilValue, i = R_NilValue, p = R_NilValue,
             x = R_NilValue;
    };
    Rcpp::RObject dgCMatrixName_;
    Slots slots_;
    std::vector<Rcpp::RObject> keep_;
};

// RcppArmadillo's conversion copies the slots of compressed, index and
// diagonal matrices without checking them. Before it runs, the slots that it
// would read or write by their values are checked here, in the order it reads
// them. Objects it rejects by itself (no S4 object, a missing slot, an
// unsupported class) are left to it and to its messages.
void guardConversion(SEXP x, const ListElement& element);

} // namespace velmora

#endif
