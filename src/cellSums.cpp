#include "cellSums.h"

#include <algorithm>

namespace velmora {

CellSums::CellSums(Key numCells, bool dense) : dense_(dense) {
    if (dense_) touched_.resize(numCells);
}

void CellSums::TouchedCells::resize(Key numCells) {
    sums_.assign(numCells, 0.0);
    marks_.assign((numCells + 63) / 64, 0);
    blocks_.assign(marks_.size() + 1, 0);  // one spare for the branchless add
    numBlocks_ = 0;
}

R_xlen_t CellSums::TouchedCells::nonzeros() const {
    R_xlen_t n = 0;
    for (std::size_t b = 0; b < numBlocks_; ++b) {
        const Key block = blocks_[b];
        for (std::uint64_t bits = marks_[block]; bits != 0; bits &= bits - 1)
            n += sums_[block * 64 + static_cast<Key>(__builtin_ctzll(bits))] != 0.0;
    }
    return n;
}

// Emits every touched cell in key order, zero sums included (a sum that
// returns to zero stays listed, and the caller drops it), and clears them.
template <class Emit>
void CellSums::TouchedCells::drain(Emit emit) {
    if (numBlocks_ > 1) std::sort(blocks_.begin(), blocks_.begin() + numBlocks_);
    for (std::size_t b = 0; b < numBlocks_; ++b) {
        const Key block = blocks_[b];
        for (std::uint64_t bits = marks_[block]; bits != 0; bits &= bits - 1) {
            const Key key = block * 64 + static_cast<Key>(__builtin_ctzll(bits));
            emit(key, sums_[key]);
            sums_[key] = 0.0;
        }
        marks_[block] = 0;
    }
    numBlocks_ = 0;
}

// Equal cells keep the order of their amounts, so that they add up in the
// order they were added.
void CellSums::mergeCells() {
    std::stable_sort(cells_.begin(), cells_.end(),
                     [](const Cell& a, const Cell& b) { return a.key < b.key; });
    std::size_t out = 0;
    for (std::size_t i = 0; i < cells_.size();) {
        Cell merged = cells_[i];
        for (++i; i < cells_.size() && cells_[i].key == merged.key; ++i)
            merged.amount += cells_[i].amount;
        cells_[out++] = merged;
    }
    cells_.resize(out);
}

// The pairs are merged here, so that the count and the cells emitted
// afterwards agree.
R_xlen_t CellSums::nonzeros() {
    if (dense_) return touched_.nonzeros();
    mergeCells();
    R_xlen_t n = 0;
    for (const Cell& cell : cells_) n += cell.amount != 0.0;
    return n;
}

template <class Emit>
void CellSums::drain(Emit emit) {
    if (dense_) {
        touched_.drain(emit);
        return;
    }
    for (const Cell& cell : cells_) emit(cell.key, cell.amount);
    cells_.clear();
}

// Keys ascend in column-major order, so each column's pointer is written
// when the first key past it arrives, without a division per cell.
void CellSums::takeColumns(Key numRows, Key numCols, int* rows, int* colPtr, double* values) {
    int n = 0;
    Key col = 0, colStart = 0;
    colPtr[0] = 0;
    drain([&](Key key, double amount) {
        if (amount == 0.0) return;
        while (key >= colStart + numRows) {
            colPtr[++col] = n;
            colStart += numRows;
        }
        rows[n] = static_cast<int>(key - colStart);
        values[n] = amount;
        ++n;
    });
    while (col < numCols) colPtr[++col] = n;
}

void CellSums::discard() { drain([](Key, double) {}); }

SEXP CellSums::takeMatrix(DgCMatrixFactory& factory, int numRows, int numCols) {
    const R_xlen_t nnz = nonzeros();
    if (nnz == 0) {
        discard();
        return factory.empty(numRows, numCols);
    }
    return factory.make(numRows, numCols, nnz, [&](int* i, int* p, double* x) {
        takeColumns(static_cast<Key>(numRows), static_cast<Key>(numCols), i, p, x);
    });
}

} // namespace velmora
