#ifndef VELMORA_CELL_SUMS_H
#define VELMORA_CELL_SUMS_H

// Sums of amounts per cell of a matrix, emptied as a "dgCMatrix": the
// per-obligor totals and the sample totals both add up this way.
//
// Small matrices sum in dense buffers that remember which cells were
// touched, so that emitting and clearing cost only as much as the touched
// cells; large ones collect (cell, amount) pairs and merge them when
// emitted. Either way the amounts reach each cell in the order they were
// added, starting from zero, so every sum rounds exactly as a chain of
// sparse additions does, and a cell whose sum is zero is not emitted, as a
// sparse addition drops it.

#include "dgCMatrixFactory.h"

#include <RcppArmadillo.h>
#include <cstdint>
#include <vector>

namespace velmora {

class CellSums {
public:
    // Cells are numbered column after column: row + column * rows.
    typedef std::uint64_t Key;

    CellSums(Key numCells, bool dense);

    // Inline: the counting loops call it for every interval or run.
    void add(Key key, double amount) {
        if (dense_) touched_.add(key, amount);
        else cells_.push_back(Cell{key, amount});
    }

    // Emptying the sums: first the number of nonzero cells, then either
    // those cells in compressed-column order of a numRows x numCols matrix,
    // written to buffers of that size (colPtr has numCols + 1 entries), or
    // nothing.
    R_xlen_t nonzeros();
    void takeColumns(Key numRows, Key numCols, int* rows, int* colPtr, double* values);
    void discard();

    // The sums as a numRows x numCols "dgCMatrix", which empties them.
    SEXP takeMatrix(DgCMatrixFactory& factory, int numRows, int numCols);

private:
    struct Cell {
        Key key;
        double amount;
    };

    // Dense sums that remember which blocks of 64 cells were touched, so
    // that emitting in cell order and clearing cost only what was touched.
    class TouchedCells {
    public:
        void resize(Key numCells);
        // Without branches: blocks_ has room for every block, and a block
        // is listed (numBlocks_ moves on) only by its first touch.
        void add(Key key, double amount) {
            const Key block = key >> 6;
            const std::uint64_t marks = marks_[block];
            blocks_[numBlocks_] = block;
            numBlocks_ += marks == 0;
            marks_[block] = marks | (std::uint64_t(1) << (key & 63));
            sums_[key] += amount;
        }
        R_xlen_t nonzeros() const;
        template <class Emit> void drain(Emit emit);

    private:
        std::vector<double> sums_;
        std::vector<std::uint64_t> marks_;
        std::vector<Key> blocks_;
        std::size_t numBlocks_ = 0;
    };

    template <class Emit> void drain(Emit emit);
    void mergeCells();

    bool dense_;
    TouchedCells touched_;
    std::vector<Cell> cells_;
};

} // namespace velmora

#endif
