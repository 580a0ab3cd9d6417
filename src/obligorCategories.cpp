// Records before the window only supply the opening rating and records after
// it are never needed, so only the records inside the window are sorted; the
// opening and closing rows are then placed around them. This gives the rows
// that a stable sort of all records with the two window markers would give.

#include "obligorCategories.h"

#include "shortSort.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

namespace {

const char* const kSubvecError = "Col::subvec(): indices out of bounds or incorrectly used";

struct RowRange {
    arma::uword first, last;
};

[[noreturn]] void rejectObligorIndex(int obligorIndex, arma::uword numStarts) {
    std::string holds = numStarts >= 2
        ? "which hold obligors 0 to " + std::to_string(numStarts - 2)
        : std::string(numStarts == 1 ? "which holds" : "which hold") + " no obligor";
    throw std::out_of_range("obligor index " + std::to_string(obligorIndex) +
                            " is out of range: startPositions has " +
                            std::to_string(numStarts) +
                            (numStarts == 1 ? " entry, " : " entries, ") + holds + ".");
}

// The obligor's 0-based rows. Positions are widened before any arithmetic,
// so extreme or missing (INT_MIN) start positions fail instead of wrapping.
RowRange obligorRows(int obligorIndex, const arma::Col<int>& startPositions,
                     arma::uword numDates, arma::uword numRatings) {
    const arma::uword numStarts = startPositions.n_elem;
    if (obligorIndex < 0 || static_cast<arma::uword>(obligorIndex) + 1 >= numStarts)
        rejectObligorIndex(obligorIndex, numStarts);
    const long long first = static_cast<long long>(startPositions[obligorIndex]) - 1;
    const long long last = static_cast<long long>(startPositions[obligorIndex + 1]) - 2;
    if (first < 0 || first > last || static_cast<unsigned long long>(last) >= numDates)
        arma::arma_stop_bounds_error(kSubvecError);
    if (static_cast<unsigned long long>(last) >= numRatings)
        arma::arma_stop_bounds_error(kSubvecError);
    return RowRange{static_cast<arma::uword>(first), static_cast<arma::uword>(last)};
}

bool earlier(const velmora::CategoryRow& a, const velmora::CategoryRow& b) {
    return a.day < b.day;
}

} // namespace

namespace velmora {

// Records of one day keep their input order: the later one's rating holds on.
void ObligorCategories::sortRecords() {
    const auto begin = rows_.begin() + 1, end = rows_.begin() + numRows_;
    if (!std::is_sorted(begin, end, earlier)) stableSortShort(begin, end, earlier);
}

void ObligorCategories::fill(int obligorIndex, const arma::Col<int>& dates,
                             const arma::Col<double>& ratings,
                             const arma::Col<int>& startPositions, int windowStart,
                             int windowEnd) {
    const RowRange range = obligorRows(obligorIndex, startPositions, dates.n_elem, ratings.n_elem);
    if (windowEnd < windowStart) arma::arma_stop_bounds_error(kSubvecError);

    // Row 0 opens the window with the rating of the latest record before it;
    // of several records on that day the last in input order counts.
    const std::size_t capacity = range.last - range.first + 3;
    if (rows_.size() < capacity) rows_.resize(capacity);
    numRows_ = 0;
    append(windowStart, arma::datum::nan);
    first_ = 0;
    bool opened = false;
    int openingDay = windowStart;
    for (arma::uword r = range.first; r <= range.last; ++r) {
        const int day = dates[r];
        if (day < windowStart) {
            if (!opened || day >= openingDay) {
                opened = true;
                openingDay = day;
                rows_[0].rating = ratings[r];
            }
        } else if (day <= windowEnd) {
            append(day, ratings[r]);
        }
    }
    sortRecords();

    // A record on the opening day replaces the opening row; a last row on the
    // closing day (a record, or the opening row of a one-day window) closes
    // the window itself, and otherwise its rating runs on to the closing day.
    if (numRows_ > 1 && rows_[1].day == windowStart) first_ = 1;
    const CategoryRow& last = rows_[numRows_ - 1];
    if (last.day != windowEnd) append(windowEnd, last.rating);
}

} // namespace velmora
