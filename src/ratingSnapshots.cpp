#include "ratingSnapshots.h"

#include "shortSort.h"

#include <algorithm>
#include <limits>
#include <numeric>

namespace velmora {

namespace {

// The covered span: from the lower sentinel (or an earlier record date) up to,
// not including, the upper sentinel. Snapshot dates from 0 up to the first
// record date get NaN.
const long long kLowerSentinel = 0;
const long long kUpperSentinel = 2000000000;

[[noreturn]] void stopBounds(const char* message) { arma::arma_stop_bounds_error(message); throw; }

const char* const kStartError = "Mat::operator(): index out of bounds";
const char* const kRowsError = "Col::subvec(): indices out of bounds or incorrectly used";
const char* const kElemError = "Mat::elem(): index out of bounds";

// Steps of work between interrupt checks. Counted in work, not in obligors:
// one obligor with many records and unordered snapshot dates can take as
// long as millions of small ones.
const double kWorkPerInterruptCheck = 1 << 24;

// The first of the n ascending snapshot dates from `first` on that is not
// below `bound`. Without branches on the comparisons: where a run of equal
// snapshots ends is unpredictable, and mispredicted branches would cost more
// than the search itself.
const int* firstNotBelow(const int* first, arma::uword n, long long bound) {
    if (n == 0) return first;
    while (n > 1) {
        const arma::uword half = n / 2;
        first = first[half] < bound ? first + half : first;
        n -= half;
    }
    return first + (*first < bound);
}

} // namespace

RatingSnapshots::RatingSnapshots(const arma::Col<int>& dates, const arma::Col<int>& ratings,
                                 const arma::Col<int>& startPositions,
                                 const arma::Col<int>& snapshotDates)
    : dates_(dates), ratings_(ratings), startPositions_(startPositions),
      snapshotDates_(snapshotDates), ascending_(true), interrupts_(kWorkPerInterruptCheck) {
    const int* s = snapshotDates_.memptr();
    for (arma::uword i = 1; i < snapshotDates_.n_elem; ++i) {
        if (s[i] < s[i - 1]) {
            ascending_ = false;
            break;
        }
    }
}

RatingSnapshots::Rows RatingSnapshots::obligorRows(int obligorIndex) const {
    // Both reads of startPositions are bounds-tested, as Col::operator() tests
    // them; a negative index is out of bounds as an unsigned one would be.
    const arma::uword numStarts = startPositions_.n_elem;
    if (obligorIndex < 0 || static_cast<arma::uword>(obligorIndex) >= numStarts)
        stopBounds(kStartError);
    const long long s0 = startPositions_[obligorIndex];
    if (static_cast<arma::uword>(obligorIndex) + 1 >= numStarts) stopBounds(kStartError);
    const long long s1 = startPositions_[obligorIndex + 1];

    // The rows first..last must lie in dates, then in ratings.
    // Compared as unsigned numbers, first <= last < length fails for every
    // negative first or last, so this is 0 <= first <= last < length.
    const long long first = s0 - 1;
    const long long last = s1 - 2;
    if (first < 0 || first > last || static_cast<arma::uword>(last) >= dates_.n_elem)
        stopBounds(kRowsError);
    if (static_cast<arma::uword>(last) >= ratings_.n_elem) stopBounds(kRowsError);
    return Rows{static_cast<arma::uword>(first), static_cast<arma::uword>(last - first + 1)};
}

void RatingSnapshots::sample(int obligorIndex, double* out) {
    const Rows rows = obligorRows(obligorIndex);
    if (!ascending_) {
        interrupts_.spend(static_cast<double>(rows.count) + snapshotDates_.n_elem);
        literal(rows.first, rows.count, out);
        return;
    }
    runsOfSample_.resize(snapshotDates_.n_elem);
    const arma::uword numRuns = runs(rows, runsOfSample_.data());
    for (arma::uword j = 0; j < numRuns; ++j) {
        std::fill(out, out + runsOfSample_[j].count, runsOfSample_[j].value);
        out += runsOfSample_[j].count;
    }
}

arma::uword RatingSnapshots::sampleRuns(int obligorIndex, Run* out) {
    return runs(obligorRows(obligorIndex), out);
}

// The interval rule, step by step. U is [0; D; 2000000000]: entry 0 is
// the lower sentinel, entries 1..count the records, entry count + 1 the upper
// sentinel. U is ordered by date with equal dates kept in input order (a
// stable order). For U of up to 16 entries (up to 14 records) that is exactly
// the order Armadillo's non-stable sort_index gives (std::sort ends in an
// insertion sort, which keeps ties in place); for longer histories that order
// is not fixed, so input order is kept there too: of two records on the same
// date the later row always wins.
void RatingSnapshots::literal(arma::uword first, arma::uword count, double* out) {
    const int* d = dates_.memptr() + first;
    const int* r = ratings_.memptr() + first;
    const arma::uword upper = count + 1;
    auto key = [&](arma::uword e) -> long long {
        if (e == 0) return kLowerSentinel;
        if (e == upper) return kUpperSentinel;
        return d[e - 1];
    };

    order_.resize(count + 2);
    std::iota(order_.begin(), order_.end(), arma::uword(0));
    stableSortShort(order_.begin(), order_.end(),
                     [&](arma::uword a, arma::uword b) { return key(a) < key(b); });

    // The intervals start at the first count + 1 sorted entries of U, whose
    // ratings come from the lower sentinel (none) and the records; the upper
    // sentinel has no rating, so a record dated after it (or at it, had the
    // sort put the sentinel first) leaves an interval without one.
    for (arma::uword m = 0; m <= count; ++m)
        if (order_[m] == upper) stopBounds(kElemError);

    const int* s = snapshotDates_.memptr();
    const arma::uword numSnapshots = snapshotDates_.n_elem;
    std::fill(out, out + numSnapshots, 0.0);

    // Interval k runs from U[k] (inclusive) to U[k + 1] (exclusive);
    // it fills every position from the lowest to the highest snapshot that lies
    // in it, and a later interval overwrites an earlier one.
    for (arma::uword k = 0; k <= count; ++k) {
        interrupts_.spend(static_cast<double>(numSnapshots));
        const long long from = key(order_[k]);
        const long long to = key(order_[k + 1]);
        const double value =
            order_[k] == 0 ? arma::datum::nan : static_cast<double>(r[order_[k] - 1]);
        arma::uword lowest = numSnapshots, highest = 0;
        for (arma::uword i = 0; i < numSnapshots; ++i) {
            if (from <= s[i] && s[i] < to) {
                if (lowest == numSnapshots) lowest = i;
                highest = i;
            }
        }
        if (lowest != numSnapshots) std::fill(out + lowest, out + highest + 1, value);
    }
}

// The records' order by date, ties in input order (stable, as in literal()),
// or null when they already come in that order.
const arma::uword* RatingSnapshots::dateOrder(const int* d, arma::uword count) {
    bool inOrder = true;
    bool pastUpper = false;
    for (arma::uword i = 0; i < count; ++i) {
        if (d[i] > kUpperSentinel) pastUpper = true;
        if (i > 0 && d[i] < d[i - 1]) inOrder = false;
    }
    // In the stable order the upper sentinel precedes exactly the records dated
    // after it; literal() fails then, whatever the snapshot dates.
    if (pastUpper) stopBounds(kElemError);
    if (inOrder) return nullptr;
    order_.resize(count);
    std::iota(order_.begin(), order_.end(), arma::uword(0));
    stableSortShort(order_.begin(), order_.end(),
                    [&](arma::uword a, arma::uword b) { return d[a] < d[b]; });
    return order_.data();
}

// A table costs one entry per day of the snapshot span; it pays once the
// call has this many times as many records and snapshots as the span has days.
const long long kRunEndTableDaysPerItem = 32;
const long long kRunEndTableMaxDays = 1 << 22;

void RatingSnapshots::buildRunEndTable() {
    runEndTableChecked_ = true;
    const arma::uword n = snapshotDates_.n_elem;
    if (n < 2 || n > std::numeric_limits<std::uint16_t>::max()) return;
    const int* s = snapshotDates_.memptr();
    const long long span = static_cast<long long>(s[n - 1]) - s[0];
    const long long items = static_cast<long long>(dates_.n_elem) + static_cast<long long>(n);
    if (span >= kRunEndTableMaxDays || span >= kRunEndTableDaysPerItem * items) return;
    runEndTableStart_ = s[0];
    runEndTable_.resize(static_cast<std::size_t>(span) + 1);
    arma::uword next = 0;
    for (long long day = 0; day <= span; ++day) {
        while (s[next] < runEndTableStart_ + day) ++next;  // ends at s[n - 1]
        runEndTable_[static_cast<std::size_t>(day)] = static_cast<std::uint16_t>(next);
    }
}

// Ascending snapshot dates: the literal rule gives every snapshot the value of
// the last entry of U (in the order above) dated no later than it, provided
// the snapshot lies in the covered span. That is a merge of the records in
// date order with the snapshot dates, made here one run per stretch of
// snapshot dates over which the value cannot change: up to the next record
// date, the lower sentinel or the upper one. Each stretch ends at a lookup or
// a binary search of the snapshot dates.
arma::uword RatingSnapshots::runs(const Rows& rows, Run* out) {
    interrupts_.spend(static_cast<double>(rows.count) + 1.0);
    const int* d = dates_.memptr() + rows.first;
    const int* r = ratings_.memptr() + rows.first;
    const arma::uword* ord = dateOrder(d, rows.count);
    if (!runEndTableChecked_) buildRunEndTable();
    const int* s = snapshotDates_.memptr();
    const arma::uword numSnapshots = snapshotDates_.n_elem;
    auto recordDate = [&](arma::uword k) -> long long { return d[ord ? ord[k] : k]; };
    const std::uint16_t* table = runEndTable_.empty() ? nullptr : runEndTable_.data();
    const long long tableDays = static_cast<long long>(runEndTable_.size());
    // The first snapshot from `from` on dated `boundary` or later.
    auto runEnd = [&](arma::uword from, long long boundary) -> arma::uword {
        if (!table)
            return static_cast<arma::uword>(
                firstNotBelow(s + from, numSnapshots - from, boundary) - s);
        const long long day = boundary - runEndTableStart_;
        const arma::uword end = day <= 0 ? 0
            : day >= tableDays ? numSnapshots
            : table[day];
        return std::max(end, from);
    };

    arma::uword numRuns = 0;
    arma::uword seen = 0;  // records dated no later than the current snapshot
    for (arma::uword i = 0; i < numSnapshots;) {
        const long long date = s[i];
        if (date >= kUpperSentinel) {
            out[numRuns].value = 0.0;
            out[numRuns++].count = numSnapshots - i;
            break;
        }
        while (seen < rows.count && recordDate(seen) <= date) ++seen;
        double value;
        if (seen == 0) {
            value = date >= kLowerSentinel ? arma::datum::nan : 0.0;
        } else {
            const arma::uword row = ord ? ord[seen - 1] : seen - 1;
            value = date >= kLowerSentinel && d[row] < kLowerSentinel ? arma::datum::nan
                                                                      : static_cast<double>(r[row]);
        }
        long long boundary = kUpperSentinel;
        if (seen < rows.count) boundary = std::min(boundary, recordDate(seen));
        if (date < kLowerSentinel) boundary = std::min(boundary, kLowerSentinel);
        const arma::uword end = runEnd(i, boundary);
        out[numRuns].value = value;
        out[numRuns++].count = end - i;
        i = end;
    }
    return numRuns;
}

} // namespace velmora
