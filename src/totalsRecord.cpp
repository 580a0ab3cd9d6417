// Building blocks of the per-obligor totals record: one obligor's sums, the
// direct construction of "dgCMatrix" results, and the record's three lists.

#include "velmora.h"

#include <algorithm>

namespace velmora {

namespace {

// Scales up to this many ratings sum in dense buffers (8 MiB at most).
const arma::uword kDenseLimit = 1024;

const char* const kOutOfBounds = "SpMat::operator(): out of bounds";

// Slots this long or longer go through allocVectorUnwinding: their length
// follows a caller's size (the column pointers of a matrix with numCols
// columns), so their allocation can fail. Shorter ones, made once per obligor,
// are allocated directly, where the unwinding would cost more than they do.
const R_xlen_t kUnwindingSlotLength = 4096;

SEXP allocSlot(SEXPTYPE type, R_xlen_t length) {
    return length >= kUnwindingSlotLength ? allocVectorUnwinding(type, length)
                                          : Rf_allocVector(type, length);
}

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
}

// Emits every touched cell in key order, zero sums included (a sum that
// returns to zero stays listed, and the caller drops it as a sparse matrix
// drops a zero entry), and clears them.
template <class Emit>
void ObligorTotals::TouchedCells::drain(Emit emit) {
    if (blocks_.size() > 1) std::sort(blocks_.begin(), blocks_.end());
    for (arma::uword block : blocks_) {
        for (std::uint64_t bits = marks_[block]; bits != 0; bits &= bits - 1) {
            const arma::uword key = block * 64 + static_cast<arma::uword>(__builtin_ctzll(bits));
            emit(key, sums_[key]);
            sums_[key] = 0.0;
        }
        marks_[block] = 0;
    }
    blocks_.clear();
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

void ObligorTotals::takeVec(std::vector<int>& rows, std::vector<double>& values) {
    rows.clear();
    values.clear();
    if (dense_) {
        vec_.drain([&](arma::uword row, double amount) {
            if (amount == 0.0) return;
            rows.push_back(static_cast<int>(row));
            values.push_back(amount);
        });
        return;
    }
    mergeCells(vecCells_);
    for (const Cell& cell : vecCells_) {
        if (cell.amount != 0.0) {
            rows.push_back(static_cast<int>(cell.key));
            values.push_back(cell.amount);
        }
    }
    vecCells_.clear();
}

void ObligorTotals::takeMat(std::vector<int>& rows, std::vector<int>& colPtr,
                            std::vector<double>& values) {
    rows.clear();
    values.clear();
    colPtr.assign(numRatings_ + 1, 0);
    auto emit = [&](arma::uword key, double amount) {
        if (amount == 0.0) return;
        rows.push_back(static_cast<int>(key % numRatings_));
        values.push_back(amount);
        ++colPtr[key / numRatings_ + 1];
    };
    if (dense_) {
        mat_.drain(emit);
    } else {
        mergeCells(matCells_);
        for (const Cell& cell : matCells_) emit(cell.key, cell.amount);
        matCells_.clear();
    }
    for (arma::uword c = 0; c < numRatings_; ++c) colPtr[c + 1] += colPtr[c];
}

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

DgCMatrixFactory::Shape& DgCMatrixFactory::shape(int numRows, int numCols) {
    for (Shape& s : shapes_)
        if (s.numRows == numRows && s.numCols == numCols) return s;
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
    Shape& s = shape(numRows, numCols);
    if (rows.empty()) return assemble(s.dim, noRows_, s.zeroColPtr, noValues_);
    const R_xlen_t nnz = static_cast<R_xlen_t>(rows.size());
    SEXP i = PROTECT(allocSlot(INTSXP, nnz));
    std::copy(rows.begin(), rows.end(), INTEGER(i));
    SEXP x = PROTECT(allocSlot(REALSXP, nnz));
    std::copy(values.begin(), values.end(), REAL(x));
    SEXP p = PROTECT(allocSlot(INTSXP, static_cast<R_xlen_t>(colPtr.size())));
    std::copy(colPtr.begin(), colPtr.end(), INTEGER(p));
    SEXP object = assemble(s.dim, i, p, x);
    UNPROTECT(3);
    return object;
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

} // namespace

TotalsRecord::TotalsRecord(int numElements, int notRatedCode)
    : numElements_(checkedElementCount(numElements)),
      numRatings_(static_cast<long long>(notRatedCode) - 1),
      methodText_(nullptr),
      methodChar_(R_NilValue),
      vecList_(fieldList(numElements_)),
      matList_(fieldList(numElements_)),
      methods_(allocVectorUnwinding(STRSXP, numElements_)) {
    methods_.attr("dim") = Rcpp::Dimension(numElements_, 1);
    if (numElements_ >= 2) {
        // Let the sparse type reject scales it cannot hold, with its own words.
        // A negative scale wraps around as an unsigned size would.
        const arma::uword rows = static_cast<arma::uword>(numRatings_);
        arma::SpMat<double> column(rows, 1);
        arma::SpMat<double> matrix(rows, rows);
    }
    if (numElements_ >= 1) {
        SET_VECTOR_ELT(vecList_, numElements_ - 1, factory_.empty(0, 0));
        SET_VECTOR_ELT(matList_, numElements_ - 1, factory_.empty(0, 0));
    }
}

int TotalsRecord::numObligors() const { return numElements_ >= 2 ? numElements_ - 1 : 0; }

arma::uword TotalsRecord::numRatings() const { return static_cast<arma::uword>(numRatings_); }

void TotalsRecord::store(int obligorIndex, ObligorTotals& totals, const char* method) {
    totals.takeVec(rows_, values_);
    colPtr_.assign({0, static_cast<int>(rows_.size())});
    const int n = static_cast<int>(numRatings_);
    SET_VECTOR_ELT(vecList_, obligorIndex, factory_.make(n, 1, rows_, colPtr_, values_));
    totals.takeMat(rows_, colPtr_, values_);
    SET_VECTOR_ELT(matList_, obligorIndex, factory_.make(n, n, rows_, colPtr_, values_));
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
