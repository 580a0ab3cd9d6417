#include "dgCMatrixFactory.h"

#include <algorithm>

namespace velmora {

namespace {

SEXP symbol(const char* name) { return Rf_install(name); }

} // namespace

DgCMatrixFactory::DgCMatrixFactory()
    : noDimnames_(Rcpp::List::create(R_NilValue, R_NilValue)),
      noFactors_(Rcpp::List(0)),
      noRows_(0),
      noValues_(0) {
    Rcpp::RObject classDef(R_do_MAKE_CLASS("dgCMatrix"));
    className_ = R_do_slot(classDef, symbol("className"));
}

DgCMatrixFactory::Shape& DgCMatrixFactory::addShape(int numRows, int numCols) {
    Rcpp::IntegerVector zeroColPtr(allocSlot(INTSXP, static_cast<R_xlen_t>(numCols) + 1));
    std::fill(zeroColPtr.begin(), zeroColPtr.end(), 0);
    shapes_.push_back(Shape{numRows, numCols,
                            Rcpp::IntegerVector::create(numRows, numCols), zeroColPtr});
    return shapes_.back();
}

SEXP DgCMatrixFactory::assemble(SEXP dim, SEXP rows, SEXP colPtr, SEXP values) {
    static const SEXP tags[] = {symbol("i"), symbol("p"), symbol("Dim"), symbol("Dimnames"),
                                symbol("x"), symbol("factors"), R_ClassSymbol};
    const SEXP slots[] = {rows, colPtr, dim, noDimnames_, values, noFactors_, className_};
    SEXP object = PROTECT(Rf_allocS4Object());
    // The attribute list is made whole, in the slot order new() gives:
    // setting the slots one at a time walks the growing list for every slot.
    SEXP cell = Rf_allocList(7);
    SET_ATTRIB(object, cell);
    for (int k = 0; k < 7; ++k, cell = CDR(cell)) {
        SETCAR(cell, slots[k]);
        SET_TAG(cell, tags[k]);
    }
    SET_OBJECT(object, 1);
    UNPROTECT(1);
    return object;
}

SEXP DgCMatrixFactory::empty(int numRows, int numCols) {
    Shape& s = shape(numRows, numCols);
    return assemble(s.dim, noRows_, s.zeroColPtr, noValues_);
}

} // namespace velmora
