// Lower bounds for the counting and summing entries, and helpers that check
// their results. Compiled by the benchmark with Rcpp::sourceCpp; not part of
// the package.
//
// Per-obligor totals travel in a flat compressed form ("flat totals"): for
// obligor k, entries vecPtr[k] .. vecPtr[k+1]-1 of vecRows/vecValues are its
// column, entries matPtr[k] .. matPtr[k+1]-1 of matRows/matValues its matrix,
// and column k of matColPtr (numRatings + 1 rows) the matrix's column
// pointers, relative to matPtr[k].

#include <Rcpp.h>

#include <unordered_set>

namespace {

// Gives minimal versions of three kinds of work, reading input columns, building the totals record
// and reading matrix slots, so that their times can be set against real entries. The build step
// slices flat totals into slot vectors and hands them to one assembler, which writes the attribute
// list directly; slot values that are equal for all matrices of a shape are allocated once and
// shared. Flattening goes the other way, from a record back to flat totals, and the size helper
// walks an object graph with a set of visited nodes. Helpers here return unprotected objects, so a
// caller must protect a result before it allocates again.
SEXP sym(const char* name) { return Rf_install(name); }

// Adds in 64 bits because int would overflow early: two values of 2,000,000,000 already make
// 4,000,000,000. A missing integer is not skipped; it adds R's NA code, the smallest int.
template <class T>
long long sumOf(const T* data, R_xlen_t n) {
    long long s = 0;
    for (R_xlen_t i = 0; i < n; ++i) s += static_cast<long long>(data[i]);
    return s;
}

double realSum(SEXP x) {
    const double* v = REAL(x);
    double s = 0;
    for (R_xlen_t i = 0, n = XLENGTH(x); i < n; ++i) s += v[i];
    return s;
}

// Everything a "dgCMatrix" of one shape shares with its siblings.
struct SharedSlots {
    // These are borrowed pointers that protect nothing, so whoever fills the struct must keep the
    // objects alive while matrices are built from it.
    SEXP klass, dimnames, factors, noRows, noValues;
};

SEXP intVector(std::initializer_list<int> values) {
    SEXP v = Rf_allocVector(INTSXP, static_cast<R_xlen_t>(values.size()));
    std::copy(values.begin(), values.end(), INTEGER(v));
    return v;
}

// One allocation per slot vector that differs between objects, one attribute
// list of seven cells, no attribute-list walks.
SEXP newDgC(const SharedSlots& shared, SEXP dim, SEXP rows, SEXP colPtr, SEXP values) {
    // Symbols are interned and never collected, so looking them up once and keeping the pointers
    // is enough.
    static SEXP s_i = sym("i"), s_p = sym("p"), s_Dim = sym("Dim"),
                s_Dimnames = sym("Dimnames"), s_x = sym("x"), s_factors = sym("factors");
    // Allocating the attribute list can trigger a collection, hence the protection. The slot
    // vectors passed in are not protected here, so callers must hold them.
    SEXP object = PROTECT(Rf_allocS4Object());
    SEXP attrs = Rf_allocList(7);
    SET_ATTRIB(object, attrs);
    SEXP cell = attrs;
    // Tags and values pair up by position, so a change to one array needs the same change in the
    // other.
    const SEXP tags[7] = {s_i, s_p, s_Dim, s_Dimnames, s_x, s_factors, R_ClassSymbol};
    const SEXP vals[7] = {rows, colPtr, dim, shared.dimnames, values, shared.factors, shared.klass};
    for (int k = 0; k < 7; ++k, cell = CDR(cell)) {
        SETCAR(cell, vals[k]);
        SET_TAG(cell, tags[k]);
    }
    // SET_ATTRIB stores the list as it is and does not set the object bit; without this call R
    // would not treat the class attribute as a class for dispatch.
    SET_OBJECT(object, 1);
    UNPROTECT(1);
    return object;
}

// Handles integer and double vectors; any type other than INTSXP is read through REAL. The range
// must lie inside the source, as nothing checks it.
SEXP slice(SEXPTYPE type, SEXP source, R_xlen_t from, R_xlen_t n) {
    SEXP v = Rf_allocVector(type, n);
    if (type == INTSXP)
        std::copy(INTEGER(source) + from, INTEGER(source) + from + n, INTEGER(v));
    else
        std::copy(REAL(source) + from, REAL(source) + from + n, REAL(v));
    return v;
}

// Gives the vector a dim of n x 1, so R sees a one-column matrix of elements and not a plain
// vector.
SEXP fieldList(SEXPTYPE type, int n) {
    SEXP list = PROTECT(Rf_allocVector(type, n));
    SEXP dim = PROTECT(intVector({n, 1}));
    Rf_setAttrib(list, R_DimSymbol, dim);
    UNPROTECT(2);
    return list;
}

} // namespace

// Floor (a): one pass over the input columns.
// [[Rcpp::export]]
double floorReadColumns(SEXP dates, SEXP ratings, SEXP startPositions) {
    // The three sums are folded into one returned value, so the reads have a visible result and
    // cannot be dropped as dead code.
    double s = static_cast<double>(sumOf(INTEGER(dates), XLENGTH(dates)));
    // Ratings may be integer codes, which includes factors, or doubles; the storage type picks the
    // loop.
    s += TYPEOF(ratings) == INTSXP ? static_cast<double>(sumOf(INTEGER(ratings), XLENGTH(ratings)))
                                   : realSum(ratings);
    s += static_cast<double>(sumOf(INTEGER(startPositions), XLENGTH(startPositions)));
    return s;
}

// Floor (b): the per-obligor totals record, built from flat totals.
// [[Rcpp::export]]
SEXP floorBuildRecord(int numElements, int numRatings, std::string method,
                      SEXP vecPtr, SEXP vecRows, SEXP vecValues,
                      SEXP matPtr, SEXP matColPtr, SEXP matRows, SEXP matValues) {
    int protects = 0;
    SharedSlots shared;
    SEXP classDef = PROTECT(R_do_MAKE_CLASS("dgCMatrix")); ++protects;
    // The class name comes from the class definition and so keeps its package attribute. It stays
    // alive through classDef, which is protected.
    shared.klass = R_do_slot(classDef, sym("className"));
    shared.dimnames = PROTECT(Rf_allocVector(VECSXP, 2)); ++protects;
    shared.factors = PROTECT(Rf_allocVector(VECSXP, 0)); ++protects;
    shared.noRows = PROTECT(Rf_allocVector(INTSXP, 0)); ++protects;
    shared.noValues = PROTECT(Rf_allocVector(REALSXP, 0)); ++protects;
    SEXP dimVec = PROTECT(intVector({numRatings, 1})); ++protects;
    SEXP dimMat = PROTECT(intVector({numRatings, numRatings})); ++protects;
    SEXP dimNone = PROTECT(intVector({0, 0})); ++protects;
    // A column pointer vector has one entry more than the matrix has columns: two zeros for the
    // one-column vectors, numRatings + 1 for the square matrices and a single zero for 0 x 0.
    SEXP vecNoEntries = PROTECT(intVector({0, 0})); ++protects;
    SEXP matNoEntries = PROTECT(Rf_allocVector(INTSXP, numRatings + 1)); ++protects;
    // R leaves a new integer vector uninitialised, so the zeros must be written.
    std::fill(INTEGER(matNoEntries), INTEGER(matNoEntries) + numRatings + 1, 0);
    SEXP noneColPtr = PROTECT(intVector({0})); ++protects;

    SEXP vecList = PROTECT(fieldList(VECSXP, numElements)); ++protects;
    SEXP matList = PROTECT(fieldList(VECSXP, numElements)); ++protects;
    SEXP methods = PROTECT(fieldList(STRSXP, numElements)); ++protects;
    SEXP methodChar = PROTECT(Rf_mkChar(method.c_str())); ++protects;

    const int* vp = INTEGER(vecPtr);
    const int* mp = INTEGER(matPtr);
    const int* cp = INTEGER(matColPtr);
    const int cpRows = numRatings + 1;
    // Stops one short of numElements because the last element is handled after the loop. With
    // vecPtr 0, 2, 2, 5 and numElements 4, obligor 0 takes entries 0 and 1, obligor 1 is empty and
    // obligor 2 takes entries 2 to 4.
    for (int k = 0; k + 1 < numElements; ++k) {
        const R_xlen_t nv = vp[k + 1] - vp[k];
        if (nv == 0) {
            // An obligor without entries costs one object and its attribute list, since all its
            // slot values are shared. The new object goes straight into the protected list, with
            // no allocation in between.
            SET_VECTOR_ELT(vecList, k, newDgC(shared, dimVec, shared.noRows, vecNoEntries, shared.noValues));
        } else {
            SEXP i = PROTECT(slice(INTSXP, vecRows, vp[k], nv));
            SEXP x = PROTECT(slice(REALSXP, vecValues, vp[k], nv));
            SEXP p = PROTECT(intVector({0, static_cast<int>(nv)}));
            SET_VECTOR_ELT(vecList, k, newDgC(shared, dimVec, i, p, x));
            UNPROTECT(3);
        }
        const R_xlen_t nm = mp[k + 1] - mp[k];
        if (nm == 0) {
            SET_VECTOR_ELT(matList, k, newDgC(shared, dimMat, shared.noRows, matNoEntries, shared.noValues));
        } else {
            SEXP i = PROTECT(slice(INTSXP, matRows, mp[k], nm));
            SEXP x = PROTECT(slice(REALSXP, matValues, mp[k], nm));
            SEXP p = PROTECT(Rf_allocVector(INTSXP, cpRows));
            // Column k of matColPtr is copied unchanged, because its pointers already count from
            // the matrix's own first entry. With 8 ratings cpRows is 9, so k = 2 copies entries 18
            // to 26.
            std::copy(cp + static_cast<R_xlen_t>(k) * cpRows,
                      cp + static_cast<R_xlen_t>(k + 1) * cpRows, INTEGER(p));
            SET_VECTOR_ELT(matList, k, newDgC(shared, dimMat, i, p, x));
            UNPROTECT(3);
        }
        SET_STRING_ELT(methods, k, methodChar);
    }
    // The last element is a 0 x 0 matrix in both lists, and its method string is left as
    // allocated. With no elements at all, the guard avoids writing at index -1.
    if (numElements >= 1) {
        SET_VECTOR_ELT(vecList, numElements - 1, newDgC(shared, dimNone, shared.noRows, noneColPtr, shared.noValues));
        SET_VECTOR_ELT(matList, numElements - 1, newDgC(shared, dimNone, shared.noRows, noneColPtr, shared.noValues));
    }

    SEXP record = PROTECT(Rf_allocVector(VECSXP, 3)); ++protects;
    SET_VECTOR_ELT(record, 0, vecList);
    SET_VECTOR_ELT(record, 1, matList);
    SET_VECTOR_ELT(record, 2, methods);
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 3)); ++protects;
    SET_STRING_ELT(names, 0, Rf_mkChar("idTotCnt_totalsVec"));
    SET_STRING_ELT(names, 1, Rf_mkChar("idTotCnt_totalsMat"));
    SET_STRING_ELT(names, 2, Rf_mkChar("idTotCnt_methods"));
    Rf_setAttrib(record, R_NamesSymbol, names);
    UNPROTECT(protects);
    return record;
}

// Floor (c): the "i", "p", "x" and "Dim" slots of elements 1 .. count of
// both lists, each read once, found in one walk of the attribute list.
// [[Rcpp::export]]
double floorReadSlots(SEXP matList, SEXP vecList, int count) {
    static SEXP s_i = sym("i"), s_p = sym("p"), s_x = sym("x"), s_Dim = sym("Dim");
    double valueSum = 0;
    long long indexSum = 0;
    for (SEXP list : {vecList, matList}) {
        for (int k = 0; k < count; ++k) {
            SEXP i = R_NilValue, p = R_NilValue, x = R_NilValue, dim = R_NilValue;
            // Comparing tags by pointer works because R keeps one object per symbol name.
            for (SEXP a = ATTRIB(VECTOR_ELT(list, k)); a != R_NilValue; a = CDR(a)) {
                const SEXP tag = TAG(a);
                if (tag == s_i) i = CAR(a);
                else if (tag == s_p) p = CAR(a);
                else if (tag == s_x) x = CAR(a);
                else if (tag == s_Dim) dim = CAR(a);
            }
            valueSum += realSum(x);
            // The last column pointer is the matrix's entry count, and p has at least one element
            // even for a matrix with no columns.
            indexSum += sumOf(INTEGER(i), XLENGTH(i)) + INTEGER(p)[XLENGTH(p) - 1] + INTEGER(dim)[0];
        }
    }
    return valueSum + static_cast<double>(indexSum);
}

// Flat totals of a record's entries 1 .. numElements - 1, for comparison with
// a reference. Fails on an element that is not a numRatings-row "dgCMatrix"
// of the expected width.
// [[Rcpp::export]]
Rcpp::List flattenRecord(Rcpp::List record, int numRatings) {
    Rcpp::List vecList = record["idTotCnt_totalsVec"], matList = record["idTotCnt_totalsMat"];
    // Leaves out the final element, whose 0 x 0 shape would fail the Dim check below.
    const int n = static_cast<int>(vecList.size()) - 1;
    std::vector<int> vecPtr{0}, vecRows, matPtr{0}, matColPtr, matRows;
    std::vector<double> vecValues, matValues;
    auto take = [&](SEXP object, int numCols, std::vector<int>& ptr, std::vector<int>& rows,
                    std::vector<double>& values, std::vector<int>* colPtr) {
        if (!Rf_inherits(object, "dgCMatrix")) Rcpp::stop("element is not a dgCMatrix");
        SEXP dim = R_do_slot(object, sym("Dim"));
        if (INTEGER(dim)[0] != numRatings || INTEGER(dim)[1] != numCols) Rcpp::stop("unexpected Dim");
        SEXP i = R_do_slot(object, sym("i")), p = R_do_slot(object, sym("p")),
             x = R_do_slot(object, sym("x"));
        rows.insert(rows.end(), INTEGER(i), INTEGER(i) + XLENGTH(i));
        values.insert(values.end(), REAL(x), REAL(x) + XLENGTH(x));
        // Pushed after the rows are appended, so it is the end of this element and the start of
        // the next: elements with 2, 0 and 3 entries give 0, 2, 2, 5.
        ptr.push_back(static_cast<int>(rows.size()));
        // Pointers are appended without an offset, which keeps them relative to their own matrix.
        // Vectors pass a null colPtr, as their pointers follow from ptr.
        if (colPtr) colPtr->insert(colPtr->end(), INTEGER(p), INTEGER(p) + XLENGTH(p));
    };
    for (int k = 0; k < n; ++k) {
        take(vecList[k], 1, vecPtr, vecRows, vecValues, nullptr);
        take(matList[k], numRatings, matPtr, matRows, matValues, &matColPtr);
    }
    Rcpp::IntegerVector colPtr = Rcpp::wrap(matColPtr);
    // The pointers were appended matrix by matrix, which is column-major order, so setting dim is
    // enough to make matrix k column k.
    colPtr.attr("dim") = Rcpp::Dimension(numRatings + 1, n);
    return Rcpp::List::create(Rcpp::Named("vecPtr") = vecPtr, Rcpp::Named("vecRows") = vecRows,
                              Rcpp::Named("vecValues") = vecValues, Rcpp::Named("matPtr") = matPtr,
                              Rcpp::Named("matColPtr") = colPtr, Rcpp::Named("matRows") = matRows,
                              Rcpp::Named("matValues") = matValues);
}

namespace {

// Bytes R allocated for x, counting every distinct object once (a slot value
// shared by many matrices counts once) with the node and vector size
// classes of R's own object.size. Symbols and the NULL object are global.
double distinctSize(SEXP x, std::unordered_set<SEXP>& seen) {
    if (x == R_NilValue || TYPEOF(x) == SYMSXP || !seen.insert(x).second) return 0;
    double bytes = 0;
    switch (TYPEOF(x)) {
    case LISTSXP:
    case LANGSXP:
        for (SEXP cell = x; cell != R_NilValue; cell = CDR(cell)) {
            // The first cell was entered in the set on arrival. A later cell that is already there
            // begins a tail shared with a list counted before, so the walk ends.
            if (cell != x && !seen.insert(cell).second) break;
            bytes += 56 + distinctSize(CAR(cell), seen) + distinctSize(ATTRIB(cell), seen);
        }
        // Returns here because the loop has already added the attributes of the first cell.
        return bytes;
    case CHARSXP: case LGLSXP: case INTSXP: case REALSXP: case CPLXSXP:
    case STRSXP: case VECSXP: case RAWSXP: {
        double dataBytes = static_cast<double>(XLENGTH(x));
        switch (TYPEOF(x)) {
        // A CHARSXP stores a terminating zero byte beyond its length; a raw vector does not.
        case CHARSXP: case RAWSXP: dataBytes += TYPEOF(x) == CHARSXP; break;
        case LGLSXP: case INTSXP: dataBytes *= 4; break;
        case CPLXSXP: dataBytes *= 16; break;
        default: dataBytes *= 8;
        }
        const double units = std::ceil(dataBytes / 8);
        // A 48-byte header plus data, where small vectors are rounded up to a size class. Five
        // integers take 20 bytes, or 3 units, and get 32, making 80; ten doubles get 128, making
        // 176; a hundred integers need 50 units and get exactly 400, making 448.
        bytes = 48 + (units > 16 ? 8 * units : units > 8 ? 128 : units > 6 ? 64 : units > 4 ? 48
                      : units > 2 ? 32 : units > 1 ? 16 : units > 0 ? 8 : 0);
        if (TYPEOF(x) == STRSXP)
            for (R_xlen_t k = 0; k < XLENGTH(x); ++k) bytes += distinctSize(STRING_ELT(x, k), seen);
        if (TYPEOF(x) == VECSXP)
            for (R_xlen_t k = 0; k < XLENGTH(x); ++k) bytes += distinctSize(VECTOR_ELT(x, k), seen);
        break;
    }
    // Other types count as one fixed-size node. The slots of an S4 object are its attributes and
    // are added by the final return, but the contents of an environment are not followed.
    default:
        bytes = 56;
    }
    return bytes + distinctSize(ATTRIB(x), seen);
}

} // namespace

// [[Rcpp::export]]
double objectBytes(SEXP x) {
    // The set lives for one call, so an object shared by two arguments measured separately counts
    // in both results.
    std::unordered_set<SEXP> seen;
    // Reserving room for about a million nodes up front avoids repeated rehashing on large
    // records.
    seen.reserve(1 << 20);
    return distinctSize(x, seen);
}
