// The totals of a sample, the sums of per-obligor totals.
//
// The plain road converts every element with Rcpp::as<arma::SpMat<double> >
// and adds it to a sparse accumulator: each addition copies the whole sum.
// Here elements are added into an accumulator that costs only what the
// element holds. Elements of class exactly "dgCMatrix" (all that the counting
// routines make) are read straight from their slots, which are checked first so
// that a malformed object is never read out of bounds; every other element
// goes through RcppArmadillo's conversion, with its own messages. Per cell the
// amounts are added in the order of the list positions, starting from zero,
// so every sum is the double that the chain of sparse additions gives, and
// cells that sum to zero are not stored, as a sparse addition drops them.

#include "velmora.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace {

// Sums up to this many cells in a dense buffer (8 MiB).
const double kDenseCells = 1048576.0;

class SumAccumulator {
public:
    // Nothing is allocated for a sum that receives no element.
    SumAccumulator(arma::uword numRows, arma::uword numCols, bool receives)
        : numRows_(numRows), numCols_(numCols),
          dense_(receives &&
                 static_cast<double>(numRows) * static_cast<double>(numCols) <= kDenseCells) {
        if (dense_) {
            sum_.assign(numRows_ * numCols_, 0.0);
            marked_.assign(numRows_ * numCols_, 0);
        }
    }

    // The size check of a sparse addition, with its message and exception.
    void checkSize(arma::uword rows, arma::uword cols) const {
        arma::arma_assert_same_size(numRows_, numCols_, rows, cols, "addition");
    }

    void add(arma::uword row, arma::uword col, double amount) {
        const arma::uword key = col * numRows_ + row;
        if (!dense_) {
            cells_.push_back(Cell{key, amount});
            return;
        }
        if (!marked_[key]) {
            marked_[key] = 1;
            touched_.push_back(key);
        }
        sum_[key] += amount;
    }

    SEXP result(velmora::DgCMatrixFactory& factory) {
        rows_.clear();
        values_.clear();
        colPtr_.assign(numCols_ + 1, 0);
        auto emit = [&](arma::uword key, double amount) {
            if (amount == 0.0) return;
            rows_.push_back(static_cast<int>(key % numRows_));
            values_.push_back(amount);
            ++colPtr_[key / numRows_ + 1];
        };
        if (dense_) {
            const arma::uword numCells = numRows_ * numCols_;
            if (touched_.size() > numCells / 16) {
                for (arma::uword key = 0; key < numCells; ++key)
                    if (marked_[key]) emit(key, sum_[key]);
            } else {
                std::sort(touched_.begin(), touched_.end());
                for (arma::uword key : touched_) emit(key, sum_[key]);
            }
        } else {
            // Equal cells keep the order of their amounts, so they add up in
            // list order as in the dense buffer.
            std::stable_sort(cells_.begin(), cells_.end(),
                             [](const Cell& a, const Cell& b) { return a.key < b.key; });
            for (std::size_t i = 0; i < cells_.size();) {
                const arma::uword key = cells_[i].key;
                double amount = 0.0;
                for (; i < cells_.size() && cells_[i].key == key; ++i) amount += cells_[i].amount;
                emit(key, amount);
            }
        }
        for (arma::uword c = 0; c < numCols_; ++c) colPtr_[c + 1] += colPtr_[c];
        return factory.make(static_cast<int>(numRows_), static_cast<int>(numCols_), rows_,
                            colPtr_, values_);
    }

private:
    struct Cell {
        arma::uword key;
        double amount;
    };
    arma::uword numRows_, numCols_;
    bool dense_;
    std::vector<double> sum_;
    std::vector<char> marked_;
    std::vector<arma::uword> touched_;
    std::vector<Cell> cells_;
    std::vector<int> rows_, colPtr_;
    std::vector<double> values_;
};

// ---------------------------------------------------------------------------
// Reading list elements

std::string where(const char* listName, R_xlen_t position) {
    return "element " + std::to_string(position + 1) + " of " + listName;
}

// The attributes that the "dgCMatrix" path reads, found in one walk of the
// attribute list (R_NilValue where one is missing).
struct DgCSlots {
    SEXP klass = R_NilValue, dim = R_NilValue, i = R_NilValue, p = R_NilValue, x = R_NilValue;
};

DgCSlots dgCSlots(SEXP x) {
    static const SEXP s_Dim = Rf_install("Dim"), s_i = Rf_install("i"), s_p = Rf_install("p"),
                      s_x = Rf_install("x");
    DgCSlots slots;
    for (SEXP a = ATTRIB(x); a != R_NilValue; a = CDR(a)) {
        const SEXP tag = TAG(a);
        if (tag == R_ClassSymbol) slots.klass = CAR(a);
        else if (tag == s_Dim) slots.dim = CAR(a);
        else if (tag == s_i) slots.i = CAR(a);
        else if (tag == s_p) slots.p = CAR(a);
        else if (tag == s_x) slots.x = CAR(a);
    }
    return slots;
}

// R keeps one copy of every string, so the class name of an element made by
// the counting routines is the very CHARSXP `name` (made and held by the
// caller for the call); other names are compared.
bool isExactlyDgCMatrix(SEXP klass, SEXP name) {
    if (TYPEOF(klass) != STRSXP || Rf_xlength(klass) != 1) return false;
    const SEXP first = STRING_ELT(klass, 0);
    return first == name || std::strcmp(CHAR(first), "dgCMatrix") == 0;
}

// What the reading of elements keeps during a call.
struct ElementReader {
    Rcpp::RObject dgCMatrixName{Rf_mkChar("dgCMatrix")};
    std::vector<Rcpp::RObject> keep;  // converted slots of the element being added
};

// A slot as an R vector of the given type. A missing slot fails as Rcpp's slot
// access does; a slot of another type is converted as Rcpp converts it, and the
// converted vector is kept alive in keep until the element has been added.
template <int RTYPE>
SEXP slotVector(SEXP x, SEXP value, const char* name, std::vector<Rcpp::RObject>& keep) {
    if (value == R_NilValue) throw Rcpp::no_such_slot(name);
    if (TYPEOF(value) == RTYPE) return value;
    Rcpp::Vector<RTYPE> converted(R_do_slot(x, Rf_install(name)));
    keep.push_back(converted);
    return converted;
}

// Checks compressed slots before anything reads them by their own values:
// ptr (numOuter + 1 entries from 0 up to nnz, never decreasing) and idx (nnz
// indices below numInner, increasing within each outer slice).
void checkCompressed(const char* listName, R_xlen_t position, const std::string& klass,
                     const int* ptr, R_xlen_t ptrLength, const int* idx, R_xlen_t idxLength,
                     R_xlen_t nnz, int numOuter, int numInner, const char* idxSlot,
                     const char* outer) {
    auto fail = [&](const std::string& what) {
        throw std::invalid_argument(where(listName, position) + " is a malformed \"" + klass +
                                    "\": " + what + ".");
    };
    if (ptrLength != static_cast<R_xlen_t>(numOuter) + 1)
        fail(std::string("its \"p\" slot must have one entry more than it has ") + outer);
    if (idxLength != nnz)
        fail(std::string("its \"") + idxSlot + "\" and \"x\" slots must have the same length");
    if (ptr[0] != 0) fail("its \"p\" slot must start at 0");
    for (int c = 0; c < numOuter; ++c)
        if (ptr[c + 1] < ptr[c]) fail("its \"p\" slot must not decrease");
    if (ptr[numOuter] != nnz)
        fail("the last entry of its \"p\" slot must be the length of its \"x\" slot");
    for (int c = 0; c < numOuter; ++c) {
        for (int k = ptr[c]; k < ptr[c + 1]; ++k) {
            if (idx[k] < 0 || idx[k] >= numInner)
                fail(std::string("its \"") + idxSlot + "\" slot holds an index out of range");
            if (k > ptr[c] && idx[k] <= idx[k - 1])
                fail(std::string("its \"") + idxSlot + "\" slot must increase within each of its " +
                     outer);
        }
    }
}

// The "Dim" slot, read as RcppArmadillo reads it but never past its end.
void readDim(SEXP dim, const char* listName, R_xlen_t position, const std::string& klass,
             int& numRows, int& numCols) {
    auto fail = [&](const char* what) {
        throw std::invalid_argument(where(listName, position) + " is a malformed \"" + klass +
                                    "\": its \"Dim\" slot must " + what + ".");
    };
    if (Rf_xlength(dim) != 2) fail("have 2 entries");
    numRows = INTEGER(dim)[0];
    numCols = INTEGER(dim)[1];
    if (numRows < 0 || numCols < 0) fail("not be negative or NA");
}

// Adds an element whose class is exactly "dgCMatrix", read from its slots in
// the order RcppArmadillo reads them ("Dim", then "i", "p", "x"), after the
// size check of the addition and a check of the compressed columns.
void addDgCMatrix(SEXP x, const DgCSlots& slots, SumAccumulator& sum, const char* listName,
                  R_xlen_t position, std::vector<Rcpp::RObject>& keep) {
    static const std::string klass = "dgCMatrix";
    keep.clear();
    int numRows, numCols;
    readDim(slotVector<INTSXP>(x, slots.dim, "Dim", keep), listName, position, klass, numRows,
            numCols);
    SEXP i = slotVector<INTSXP>(x, slots.i, "i", keep);
    SEXP p = slotVector<INTSXP>(x, slots.p, "p", keep);
    SEXP v = slotVector<REALSXP>(x, slots.x, "x", keep);

    sum.checkSize(static_cast<arma::uword>(numRows), static_cast<arma::uword>(numCols));

    const int* colPtr = INTEGER(p);
    const int* rows = INTEGER(i);
    const double* values = REAL(v);
    checkCompressed(listName, position, klass, colPtr, Rf_xlength(p), rows, Rf_xlength(i),
                    Rf_xlength(v), numCols, numRows, "i", "columns");
    for (int c = 0; c < numCols; ++c)
        for (int k = colPtr[c]; k < colPtr[c + 1]; ++k)
            sum.add(static_cast<arma::uword>(rows[k]), static_cast<arma::uword>(c), values[k]);
}

// RcppArmadillo's conversion copies the slots of compressed, index and
// diagonal matrices without checking them. Before it runs, the slots that it
// would read or write by their values are checked here, in the order it reads
// them, so that a malformed object fails instead of being read out of bounds.
// Objects it rejects by itself (no S4 object, a missing slot, an unsupported
// class) are left to it and to its messages.
void guardConversion(SEXP x, const char* listName, R_xlen_t position) {
    if (!Rf_isS4(x)) return;
    SEXP dimValue = Rf_getAttrib(x, Rf_install("Dim"));
    if (dimValue == R_NilValue) return;
    SEXP klassValue = Rf_getAttrib(x, R_ClassSymbol);
    if (TYPEOF(klassValue) != STRSXP || Rf_xlength(klassValue) < 1) return;
    const std::string klass = CHAR(STRING_ELT(klassValue, 0));
    Rcpp::IntegerVector dim(R_do_slot(x, Rf_install("Dim")));
    int numRows, numCols;
    readDim(dim, listName, position, klass, numRows, numCols);

    static const char* const kinds[] = {"dgCMatrix", "dtCMatrix", "dsCMatrix", "dgTMatrix",
                                        "dtTMatrix", "dsTMatrix", "dgRMatrix", "dtRMatrix",
                                        "dsRMatrix", "indMatrix", "pMatrix",   "ddiMatrix"};
    Rcpp::S4 object(x);
    int kind = -1;
    for (int k = 0; k < 12 && kind < 0; ++k)
        if (klass == kinds[k] || object.is(kinds[k])) kind = k;
    if (kind < 0) return;  // "<class> is not supported."

    auto slot = [&](const char* name) -> SEXP {
        SEXP symbol = Rf_install(name);
        return Rf_getAttrib(x, symbol) == R_NilValue ? R_NilValue : R_do_slot(x, symbol);
    };
    if (kind <= 2 || (kind >= 6 && kind <= 8)) {
        const bool byColumn = kind <= 2;
        SEXP idxValue = slot(byColumn ? "i" : "j");
        SEXP ptrValue = slot("p");
        SEXP xValue = slot("x");
        if (idxValue == R_NilValue || ptrValue == R_NilValue || xValue == R_NilValue) return;
        Rcpp::IntegerVector idx(idxValue);
        Rcpp::IntegerVector ptr(ptrValue);
        checkCompressed(listName, position, klass, ptr.begin(), ptr.size(), idx.begin(),
                        idx.size(), Rf_xlength(xValue), byColumn ? numCols : numRows,
                        byColumn ? numRows : numCols, byColumn ? "i" : "j",
                        byColumn ? "columns" : "rows");
    } else if (kind == 9 || kind == 10) {
        SEXP permValue = slot("perm");
        if (permValue == R_NilValue) return;
        Rcpp::IntegerVector perm(permValue);
        const std::string prefix =
            where(listName, position) + " is a malformed \"" + klass + "\": ";
        if (perm.size() != numRows)
            throw std::invalid_argument(prefix + "its \"perm\" slot must have one entry per row.");
        for (int value : perm)
            if (value < 0 || value > numCols)
                throw std::invalid_argument(prefix + "its \"perm\" slot holds an index out of range.");
    } else if (kind == 11) {
        SEXP diagValue = slot("diag");
        SEXP xValue = slot("x");
        if (diagValue == R_NilValue || xValue == R_NilValue) return;
        if (Rcpp::as<std::string>(diagValue) != "U" && Rf_xlength(xValue) < numCols)
            throw std::invalid_argument(where(listName, position) + " is a malformed \"" + klass +
                                        "\": its \"x\" slot must have an entry per column.");
    }
}

// Adds any other element through RcppArmadillo's conversion.
void addConverted(SEXP x, SumAccumulator& sum, const char* listName, R_xlen_t position) {
    guardConversion(x, listName, position);
    arma::SpMat<double> m = Rcpp::as<arma::SpMat<double> >(x);
    sum.checkSize(m.n_rows, m.n_cols);
    m.sync();
    for (arma::uword c = 0; c < m.n_cols; ++c)
        for (arma::uword k = m.col_ptrs[c]; k < m.col_ptrs[c + 1]; ++k)
            sum.add(m.row_indices[k], c, m.values[k]);
}

void addElement(const Rcpp::List& list, R_xlen_t position, SumAccumulator& sum,
                const char* listName, ElementReader& reader) {
    SEXP x = VECTOR_ELT(list, position);
    if (Rf_isS4(x)) {
        const DgCSlots slots = dgCSlots(x);
        if (isExactlyDgCMatrix(slots.klass, reader.dgCMatrixName)) {
            addDgCMatrix(x, slots, sum, listName, position, reader.keep);
            return;
        }
    }
    addConverted(x, sum, listName, position);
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

    SumAccumulator vecSum(static_cast<arma::uword>(numRows), 1, numSummed > 0);
    SumAccumulator matSum(static_cast<arma::uword>(numRows), static_cast<arma::uword>(numCols),
                          numSummed > 0);
    ElementReader reader;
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
