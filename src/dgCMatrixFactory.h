#ifndef VELMORA_DGCMATRIX_FACTORY_H
#define VELMORA_DGCMATRIX_FACTORY_H

// The "dgCMatrix" results of the entries, made directly, and the allocation
// of R vectors whose length a caller chose.

#include <RcppArmadillo.h>
#include <vector>

namespace velmora {

// Allocates an R vector whose length the caller chose. When R cannot provide
// it, R's error would jump straight over the C++ frames of the call, leaking
// their memory and whatever R objects they keep alive; here the failure is
// turned into a C++ exception that unwinds those frames and then resumes
// R's own error. Numeric vectors come back uninitialised, as from R.
inline SEXP allocVectorUnwinding(SEXPTYPE type, R_xlen_t length) {
    struct Request {
        SEXPTYPE type;
        R_xlen_t length;
    } request{type, length};
    return Rcpp::unwindProtect(
        [](void* data) -> SEXP {
            const Request* r = static_cast<const Request*>(data);
            return Rf_allocVector(r->type, r->length);
        },
        &request);
}

// Makes "dgCMatrix" objects directly: the class attribute is looked up once,
// the slots are filled in place, and the slot values that many results share
// (dimensions, empty index and value vectors, the column pointers of a matrix
// without entries, the empty dimnames) are allocated once per factory.
class DgCMatrixFactory {
public:
    DgCMatrixFactory();
    // A matrix of nnz > 0 entries whose slots fill(i, p, x) writes in place.
    template <class Fill>
    SEXP make(int numRows, int numCols, R_xlen_t nnz, Fill fill);
    SEXP empty(int numRows, int numCols);

private:
    struct Shape {
        int numRows, numCols;
        Rcpp::IntegerVector dim, zeroColPtr;
    };
    // A matrix call asks for one of a few shapes, over and over.
    Shape& shape(int numRows, int numCols) {
        for (Shape& s : shapes_)
            if (s.numRows == numRows && s.numCols == numCols) return s;
        return addShape(numRows, numCols);
    }
    Shape& addShape(int numRows, int numCols);
    SEXP assemble(SEXP dim, SEXP rows, SEXP colPtr, SEXP values);
    // Slots this long or longer go through allocVectorUnwinding: their length
    // follows a caller's size (the column pointers of a matrix with numCols
    // columns), so their allocation can fail. Shorter ones, made once per
    // obligor, are allocated directly, where the unwinding would cost more
    // than they do.
    static const R_xlen_t kUnwindingSlotLength = 4096;
    static SEXP allocSlot(SEXPTYPE type, R_xlen_t length) {
        return length >= kUnwindingSlotLength ? allocVectorUnwinding(type, length)
                                              : Rf_allocVector(type, length);
    }

    Rcpp::RObject className_;
    Rcpp::List noDimnames_, noFactors_;
    Rcpp::IntegerVector noRows_;
    Rcpp::NumericVector noValues_;
    std::vector<Shape> shapes_;
};

template <class Fill>
SEXP DgCMatrixFactory::make(int numRows, int numCols, R_xlen_t nnz, Fill fill) {
    Shape& s = shape(numRows, numCols);
    SEXP i = PROTECT(allocSlot(INTSXP, nnz));
    SEXP x = PROTECT(allocSlot(REALSXP, nnz));
    SEXP p = PROTECT(allocSlot(INTSXP, static_cast<R_xlen_t>(numCols) + 1));
    fill(INTEGER(i), INTEGER(p), REAL(x));
    SEXP object = assemble(s.dim, i, p, x);
    UNPROTECT(3);
    return object;
}

} // namespace velmora

#endif
