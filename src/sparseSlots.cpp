/*
 * Reads the slots of sparse matrix objects and tests their lengths and indices before the raw
 * arrays are followed. There are two paths. For an object of class exactly dgCMatrix,
 * isDgCMatrix() collects the slots, read() turns them into raw pointers and check() tests them, in
 * that order on one reader. For other objects guardConversion() picks a layout from a class table
 * and tests the slots that layout uses. Both paths share readDim() and checkCompressed(), and
 * failed tests end in malformed(), which throws std::invalid_argument.
 */
#include "sparseSlots.h"

#include <cstring>
#include <stdexcept>

namespace velmora {

namespace {

std::string where(const ListElement& element) {
    return "element " + std::to_string(element.position + 1) + " of " + element.listName;
}

[[noreturn]] void malformed(const ListElement& element, const std::string& klass,
                            const std::string& what) {
    throw std::invalid_argument(where(element) + " is a malformed \"" + klass + "\": " + what +
                                ".");
}

// A slot as an R vector of the given type. A missing slot fails as Rcpp's slot
// access does; a slot of another type is converted as Rcpp converts it, and the
// converted vector is kept alive in keep.
template <int RTYPE>
SEXP slotVector(SEXP x, SEXP value, const char* name, std::vector<Rcpp::RObject>& keep) {
    // The caller has already looked the slot up, with R_NilValue standing for a missing one, so
    // the object is read again only when the type differs.
    if (value == R_NilValue) throw Rcpp::no_such_slot(name);
    if (TYPEOF(value) == RTYPE) return value;
    Rcpp::Vector<RTYPE> converted(R_do_slot(x, Rf_install(name)));
    keep.push_back(converted);
    return converted;
}

// Checks compressed slots before anything reads them by their own values:
// ptr (numOuter + 1 entries from 0 up to nnz, never decreasing) and idx (nnz
// indices below numInner, increasing within each outer slice).
void checkCompressed(const ListElement& element, const std::string& klass, const int* ptr,
                     R_xlen_t ptrLength, const int* idx, R_xlen_t idxLength, R_xlen_t nnz,
                     int numOuter, int numInner, const char* idxSlot, const char* outer) {
    // fail() throws, so each test below may rely on all the earlier ones; their order matters.
    auto fail = [&](const std::string& what) { malformed(element, klass, what); };
    if (ptrLength != static_cast<R_xlen_t>(numOuter) + 1)
        fail(std::string("its \"p\" slot must have one entry more than it has ") + outer);
    if (idxLength != nnz)
        fail(std::string("its \"") + idxSlot + "\" and \"x\" slots must have the same length");
    // numOuter is not negative, so the length test above guarantees that ptr[0] exists even for a
    // matrix with no columns or rows.
    if (ptr[0] != 0) fail("its \"p\" slot must start at 0");
    for (int c = 0; c < numOuter; ++c)
        if (ptr[c + 1] < ptr[c]) fail("its \"p\" slot must not decrease");
    if (ptr[numOuter] != nnz)
        fail("the last entry of its \"p\" slot must be the length of its \"x\" slot");
    // By now ptr climbs from 0 to nnz and idx has nnz entries, so every k is inside idx. With ptr
    // {0, 2, 3} and nnz 3, the slices are k = 0..1 and k = 2.
    for (int c = 0; c < numOuter; ++c) {
        for (int k = ptr[c]; k < ptr[c + 1]; ++k) {
            if (idx[k] < 0 || idx[k] >= numInner)
                fail(std::string("its \"") + idxSlot + "\" slot holds an index out of range");
            // The first entry of a slice has no predecessor to compare with: idx {0, 2, 1} passes
            // with ptr {0, 2, 3}, since the fall from 2 to 1 crosses into a new slice. Equal
            // neighbours within a slice fail, so duplicates are rejected too.
            if (k > ptr[c] && idx[k] <= idx[k - 1])
                fail(std::string("its \"") + idxSlot + "\" slot must increase within each of its " +
                     outer);
        }
    }
}

struct Dim {
    int numRows, numCols;
};

// The "Dim" slot, read as RcppArmadillo reads it but never past its end.
Dim readDim(SEXP dim, const ListElement& element, const std::string& klass) {
    auto fail = [&](const char* what) {
        malformed(element, klass, std::string("its \"Dim\" slot must ") + what);
    };
    if (Rf_xlength(dim) != 2) fail("have 2 entries");
    const Dim d{INTEGER(dim)[0], INTEGER(dim)[1]};
    // R stores an integer NA as the smallest int, so the test for negative values catches it as
    // well.
    if (d.numRows < 0 || d.numCols < 0) fail("not be negative or NA");
    return d;
}

// How the conversion reads each class that it supports, in the order in
// which it tries them.
enum class Layout { Columns, Triplets, Rows, Permutation, Diagonal };

struct SupportedClass {
    const char* name;
    Layout layout;
};

// The first match wins, so an object that is also an instance of a later entry's class is handled
// by the earlier entry's layout.
const SupportedClass kSupportedClasses[] = {
    {"dgCMatrix", Layout::Columns},     {"dtCMatrix", Layout::Columns},
    {"dsCMatrix", Layout::Columns},     {"dgTMatrix", Layout::Triplets},
    {"dtTMatrix", Layout::Triplets},    {"dsTMatrix", Layout::Triplets},
    {"dgRMatrix", Layout::Rows},        {"dtRMatrix", Layout::Rows},
    {"dsRMatrix", Layout::Rows},        {"indMatrix", Layout::Permutation},
    {"pMatrix", Layout::Permutation},   {"ddiMatrix", Layout::Diagonal}};

} // namespace

// Holding the string in an RObject keeps R from collecting it, so comparing its address in
// isDgCMatrix() stays valid for the reader's lifetime.
DgCMatrixReader::DgCMatrixReader() : dgCMatrixName_(Rf_mkChar("dgCMatrix")) {}

// The attributes that read() uses are found in one walk of the attribute
// list. R keeps one copy of every string, so the class name of an object made
// by the counting routines is the very CHARSXP dgCMatrixName_; other names
// are compared.
bool DgCMatrixReader::isDgCMatrix(SEXP x) {
    if (!Rf_isS4(x)) return false;
    static const SEXP s_Dim = Rf_install("Dim"), s_i = Rf_install("i"), s_p = Rf_install("p"),
                      s_x = Rf_install("x");
    // Resetting first keeps slots of the previous object from showing through when this one lacks
    // them.
    slots_ = Slots();
    for (SEXP a = ATTRIB(x); a != R_NilValue; a = CDR(a)) {
        const SEXP tag = TAG(a);
        if (tag == R_ClassSymbol) slots_.klass = CAR(a);
        else if (tag == s_Dim) slots_.dim = CAR(a);
        else if (tag == s_i) slots_.i = CAR(a);
        else if (tag == s_p) slots_.p = CAR(a);
        else if (tag == s_x) slots_.x = CAR(a);
    }
    const SEXP klass = slots_.klass;
    // An object without a class attribute leaves klass at R_NilValue, which the type test rejects.
    // A subclass carries its own name and gives false.
    if (TYPEOF(klass) != STRSXP || Rf_xlength(klass) != 1) return false;
    const SEXP first = STRING_ELT(klass, 0);
    return first == dgCMatrixName_ || std::strcmp(CHAR(first), "dgCMatrix") == 0;
}

// Call only after isDgCMatrix() returned true for this same x, because the slots come from that
// walk. The result points into R's own vectors without owning them, so x must outlive it, and
// check() must pass before colPtr or rows are followed.
CompressedColumns DgCMatrixReader::read(SEXP x, const ListElement& element) {
    keep_.clear();
    const Dim dim = readDim(slotVector<INTSXP>(x, slots_.dim, "Dim", keep_), element, "dgCMatrix");
    SEXP i = slotVector<INTSXP>(x, slots_.i, "i", keep_);
    SEXP p = slotVector<INTSXP>(x, slots_.p, "p", keep_);
    SEXP v = slotVector<REALSXP>(x, slots_.x, "x", keep_);
    return CompressedColumns{dim.numRows, dim.numCols, INTEGER(p),     INTEGER(i),
                             REAL(v),     Rf_xlength(p), Rf_xlength(i), Rf_xlength(v)};
}

void DgCMatrixReader::check(const CompressedColumns& c, const ListElement& element) {
    checkCompressed(element, "dgCMatrix", c.colPtr, c.colPtrLength, c.rows, c.rowsLength,
                    c.numValues, c.numCols, c.numRows, "i", "columns");
}

void guardConversion(SEXP x, const ListElement& element) {
    if (!Rf_isS4(x)) return;
    SEXP dimValue = Rf_getAttrib(x, Rf_install("Dim"));
    if (dimValue == R_NilValue) return;
    SEXP klassValue = Rf_getAttrib(x, R_ClassSymbol);
    if (TYPEOF(klassValue) != STRSXP || Rf_xlength(klassValue) < 1) return;
    const std::string klass = CHAR(STRING_ELT(klassValue, 0));
    Rcpp::IntegerVector dimSlot(R_do_slot(x, Rf_install("Dim")));
    // Dim is tested before the class is looked up, so a bad Dim fails here even for a class
    // outside the table.
    const Dim dim = readDim(dimSlot, element, klass);

    Rcpp::S4 object(x);
    const SupportedClass* supported = nullptr;
    for (const SupportedClass& c : kSupportedClasses) {
        // Comparing names settles the common case; is() also accepts classes that extend a listed
        // one. Messages still name the object's own class.
        if (klass == c.name || object.is(c.name)) {
            supported = &c;
            break;
        }
    }
    if (!supported) return;  // "<class> is not supported."

    auto slot = [&](const char* name) -> SEXP {
        SEXP symbol = Rf_install(name);
        // R_do_slot raises an R error for a missing slot, so the attribute is probed first and the
        // absence is returned as R_NilValue.
        return Rf_getAttrib(x, symbol) == R_NilValue ? R_NilValue : R_do_slot(x, symbol);
    };
    switch (supported->layout) {
    case Layout::Columns:
    case Layout::Rows: {
        const bool byColumn = supported->layout == Layout::Columns;
        SEXP idxValue = slot(byColumn ? "i" : "j");
        SEXP ptrValue = slot("p");
        SEXP xValue = slot("x");
        if (idxValue == R_NilValue || ptrValue == R_NilValue || xValue == R_NilValue) return;
        Rcpp::IntegerVector idx(idxValue);
        Rcpp::IntegerVector ptr(ptrValue);
        // Rows are the outer dimension for a row layout: a 3 by 5 dgRMatrix needs 4 entries in p
        // and values below 5 in j. Only the length of x matters here, so it is not converted.
        checkCompressed(element, klass, ptr.begin(), ptr.size(), idx.begin(), idx.size(),
                        Rf_xlength(xValue), byColumn ? dim.numCols : dim.numRows,
                        byColumn ? dim.numRows : dim.numCols, byColumn ? "i" : "j",
                        byColumn ? "columns" : "rows");
        return;
    }
    case Layout::Triplets:
        return;
    case Layout::Permutation: {
        SEXP permValue = slot("perm");
        if (permValue == R_NilValue) return;
        Rcpp::IntegerVector perm(permValue);
        if (perm.size() != dim.numRows)
            malformed(element, klass, "its \"perm\" slot must have one entry per row");
        for (int value : perm)
            if (value < 0 || value > dim.numCols)
                malformed(element, klass, "its \"perm\" slot holds an index out of range");
        return;
    }
    case Layout::Diagonal: {
        SEXP diagValue = slot("diag");
        SEXP xValue = slot("x");
        if (diagValue == R_NilValue || xValue == R_NilValue) return;
        // A diag of "U" means a unit diagonal, whose ones need not be stored, so the length of x
        // is then left untested. Otherwise 4 columns need at least 4 values, and extra ones are
        // accepted.
        if (Rcpp::as<std::string>(diagValue) != "U" && Rf_xlength(xValue) < dim.numCols)
            malformed(element, klass, "its \"x\" slot must have an entry per column");
        return;
    }
    }
}

} // namespace velmora
