// Building blocks of the per-obligor totals record: one obligor's sums, the
// direct construction of "dgCMatrix" results, and the record's three lists.

#include "velmora.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace velmora {

namespace {

// Scales up to this many ratings sum in dense buffers (8 MiB at most).
const arma::uword kDenseLimit = 1024;

const char* const kOutOfBounds = "SpMat::operator(): out of bounds";

SEXP symbol(const char* name) { return Rf_install(name); }

} // namespace

// ---------------------------------------------------------------------------
// ObligorTotals

ObligorTotals::ObligorTotals(arma::uword numRatings)
    : numRatings_(numRatings), dense_(numRatings <= kDenseLimit) {
    if (dense_) {
        vec_.resize(numRatings_);
        mat_.resize(numRatings_ * numRatings_);
    }
}

void ObligorTotals::rejectCell() { arma::arma_stop_bounds_error(kOutOfBounds); throw; }

void ObligorTotals::TouchedCells::resize(arma::uword numCells) {
    sums_.assign(numCells, 0.0);
    marks_.assign((numCells + 63) / 64, 0);
    blocks_.assign(marks_.size() + 1, 0);  // one spare for the branchless add
    numBlocks_ = 0;
}

R_xlen_t ObligorTotals::TouchedCells::nonzeros() const {
    R_xlen_t n = 0;
    for (std::size_t b = 0; b < numBlocks_; ++b) {
        const arma::uword block = blocks_[b];
        for (std::uint64_t bits = marks_[block]; bits != 0; bits &= bits - 1)
            n += sums_[block * 64 + static_cast<arma::uword>(__builtin_ctzll(bits))] != 0.0;
    }
    return n;
}

// Emits every touched cell in key order, zero sums included (a sum that
// returns to zero stays listed, and the caller drops it as a sparse matrix
// drops a zero entry), and clears them.
template <class Emit>
void ObligorTotals::TouchedCells::drain(Emit emit) {
    if (numBlocks_ > 1) std::sort(blocks_.begin(), blocks_.begin() + numBlocks_);
    for (std::size_t b = 0; b < numBlocks_; ++b) {
        const arma::uword block = blocks_[b];
        for (std::uint64_t bits = marks_[block]; bits != 0; bits &= bits - 1) {
            const arma::uword key = block * 64 + static_cast<arma::uword>(__builtin_ctzll(bits));
            emit(key, sums_[key]);
            sums_[key] = 0.0;
        }
        marks_[block] = 0;
    }
    numBlocks_ = 0;
}

void ObligorTotals::mergeCells(std::vector<Cell>& cells) {
    std::stable_sort(cells.begin(), cells.end(),
                     [](const Cell& a, const Cell& b) { return a.key < b.key; });
    std::size_t out = 0;
    for (std::size_t i = 0; i < cells.size();) {
        Cell merged = cells[i];
        for (++i; i < cells.size() && cells[i].key == merged.key; ++i)
            merged.amount += cells[i].amount;
        cells[out++] = merged;
    }
    cells.resize(out);
}

namespace {

R_xlen_t countNonzero(const std::vector<ObligorTotals::Cell>& cells) {
    R_xlen_t n = 0;
    for (const ObligorTotals::Cell& cell : cells) n += cell.amount != 0.0;
    return n;
}

} // namespace

// The sparse path merges its pairs here, so that the count and the cells
// written afterwards agree.
R_xlen_t ObligorTotals::vecNonzeros() {
    if (dense_) return vec_.nonzeros();
    mergeCells(vecCells_);
    return countNonzero(vecCells_);
}

R_xlen_t ObligorTotals::matNonzeros() {
    if (dense_) return mat_.nonzeros();
    mergeCells(matCells_);
    return countNonzero(matCells_);
}

template <class Emit>
void ObligorTotals::drainVec(Emit emit) {
    if (dense_) {
        vec_.drain(emit);
        return;
    }
    for (const Cell& cell : vecCells_) emit(cell.key, cell.amount);
    vecCells_.clear();
}

template <class Emit>
void ObligorTotals::drainMat(Emit emit) {
    if (dense_) {
        mat_.drain(emit);
        return;
    }
    for (const Cell& cell : matCells_) emit(cell.key, cell.amount);
    matCells_.clear();
}

void ObligorTotals::takeVec(int* rows, double* values) {
    R_xlen_t n = 0;
    drainVec([&](arma::uword row, double amount) {
        if (amount == 0.0) return;
        rows[n] = static_cast<int>(row);
        values[n] = amount;
        ++n;
    });
}

// Keys ascend in column-major order, so each column's pointer is written
// when the first key past it arrives, without a division per cell.
void ObligorTotals::takeMat(int* rows, int* colPtr, double* values) {
    int n = 0;
    arma::uword col = 0, colStart = 0;
    colPtr[0] = 0;
    drainMat([&](arma::uword key, double amount) {
        if (amount == 0.0) return;
        while (key >= colStart + numRatings_) {
            colPtr[++col] = n;
            colStart += numRatings_;
        }
        rows[n] = static_cast<int>(key - colStart);
        values[n] = amount;
        ++n;
    });
    while (col < numRatings_) colPtr[++col] = n;
}

void ObligorTotals::discardVec() { drainVec([](arma::uword, double) {}); }
void ObligorTotals::discardMat() { drainMat([](arma::uword, double) {}); }

// ---------------------------------------------------------------------------
// DgCMatrixFactory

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

SEXP DgCMatrixFactory::make(int numRows, int numCols, const std::vector<int>& rows,
                            const std::vector<int>& colPtr,
                            const std::vector<double>& values) {
    if (rows.empty()) return empty(numRows, numCols);
    return make(numRows, numCols, static_cast<R_xlen_t>(rows.size()),
                [&](int* i, int* p, double* x) {
                    std::copy(rows.begin(), rows.end(), i);
                    std::copy(colPtr.begin(), colPtr.end(), p);
                    std::copy(values.begin(), values.end(), x);
                });
}

SEXP DgCMatrixFactory::empty(int numRows, int numCols) {
    Shape& s = shape(numRows, numCols);
    return assemble(s.dim, noRows_, s.zeroColPtr, noValues_);
}

// ---------------------------------------------------------------------------
// TotalsRecord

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
    const R_xlen_t vecEntries = totals.vecNonzeros();
    SEXP vec;
    if (vecEntries == 0) {
        totals.discardVec();
        vec = factory_.empty(n, 1);
    } else {
        vec = factory_.make(n, 1, vecEntries, [&](int* i, int* p, double* x) {
            totals.takeVec(i, x);
            p[0] = 0;
            p[1] = static_cast<int>(vecEntries);
        });
    }
    SET_VECTOR_ELT(vecList_, obligorIndex, vec);

    const R_xlen_t matEntries = totals.matNonzeros();
    SEXP mat;
    if (matEntries == 0) {
        totals.discardMat();
        mat = factory_.empty(n, n);
    } else {
        mat = factory_.make(n, n, matEntries,
                            [&](int* i, int* p, double* x) { totals.takeMat(i, p, x); });
    }
    SET_VECTOR_ELT(matList_, obligorIndex, mat);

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
