#ifndef VELMORA_OBLIGOR_CATEGORIES_H
#define VELMORA_OBLIGOR_CATEGORIES_H

// One obligor's rating history cut to an observation window: the rating in
// force when the window opens, every record inside it and the rating in force
// when it closes, in date order.

#include <RcppArmadillo.h>
#include <cstddef>
#include <vector>

namespace velmora {

// One row of an obligor's categories: the rating in force from `day` on,
// NaN while no rating is known.
struct CategoryRow {
    int day;
    double rating;
};

// The rows of one obligor, filled into buffers that the caller reuses from
// one obligor to the next, so that counting over many obligors neither
// copies columns nor builds R objects per obligor.
class ObligorCategories {
public:
    void fill(int obligorIndex, const arma::Col<int>& dates,
              const arma::Col<double>& ratings,
              const arma::Col<int>& startPositions, int windowStart,
              int windowEnd);

    std::size_t size() const { return numRows_ - first_; }
    const CategoryRow& operator[](std::size_t j) const { return rows_[first_ + j]; }

private:
    void sortRecords();

    // Rows are written by index into a buffer that only ever grows: the
    // window opening, then the records in the window, then the closing row.
    void append(int day, double rating) {
        rows_[numRows_].day = day;
        rows_[numRows_].rating = rating;
        ++numRows_;
    }

    std::vector<CategoryRow> rows_;
    std::size_t numRows_ = 0;
    std::size_t first_ = 0;  // 1 when a record replaces the opening row
};

} // namespace velmora

#endif
