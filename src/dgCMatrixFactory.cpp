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
    // The attribute list is made whole, in the slot order new() gives, from
    // its last cell to its first: setting the slots one at a time walks the
    // growing list for every slot, and filling a list made blank stores
    // every cell's value twice (one call and one write barrier per store).
    // Rf_cons protects its arguments while it allocates, so the cells made
    // so far need protecting only while the object itself is allocated.
    SEXP cells = R_NilValue;
    for (int k = 6; k >= 0; --k) {
        cells = Rf_cons(slots[k], cells);
        SET_TAG(cells, tags[k]);
    }
    PROTECT(cells);
    SEXP object = Rf_allocS4Object();
    SET_ATTRIB(object, cells);
    SET_OBJECT(object, 1);
    UNPROTECT(1);
    return object;
}

SEXP DgCMatrixFactory::empty(int numRows, int numCols) {
    Shape& s = shape(numRows, numCols);
    return assemble(s.dim, noRows_, s.zeroColPtr, noValues_);
}

} // namespace velmora
