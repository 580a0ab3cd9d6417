#ifndef VELMORA_H
#define VELMORA_H

#include <RcppArmadillo.h>
#include <algorithm>
#include <cstdint>
#include <vector>

// Core routines that other routines call.

arma::Col<double> getRatingsSnapshotsLocal(int obligorIndex,
                                           arma::Col<int> dates,
                                           arma::Col<int> ratings,
                                           arma::Col<int> startPositions,
                                           arma::Col<int> snapshotDates);

Rcpp::List getCategoriesLocal(int obligorIndex,
                              arma::Col<int> dates,
                              arma::Col<double> ratings,
                              arma::Col<int> startPositions,
                              int windowStart,
                              int windowEnd);

namespace velmora {

// A stable sort for the few records of one obligor: insertion sort up to
// this many elements, where std::stable_sort would cost more than the sort
// itself in setting up (and allocating) its merge buffer.
const std::size_t kInsertionSortLimit = 32;

template <class Iterator, class Less>
void stableSortShort(Iterator begin, Iterator end, Less less) {
    if (static_cast<std::size_t>(end - begin) > kInsertionSortLimit) {
        std::stable_sort(begin, end, less);
        return;
    }
    for (Iterator next = begin + 1; next < end; ++next) {
        const auto item = *next;
        Iterator hole = next;
        for (; hole != begin && less(item, *(hole - 1)); --hole) *hole = *(hole - 1);
        *hole = item;
    }
}

// Allocates an R vector whose length the caller chose. When R cannot provide
// it, R's error would jump straight over the C++ frames of the call, leaking
// their memory and whatever R objects they keep alive; here the failure is
// turned into a C++ exception that unwinds those frames and then resumes
// R's own error. Numeric vectors come back uninitialised, as from R.
inline SEXP allocVectorUnwinding(SEXPTYPE type, R_xlen_t length) {
    struct Request {
        SEXPTYPE type;
        R_xlen_t length;
    } request{type, length};
    return Rcpp::unwindProtect(
        [](void* data) -> SEXP {
            const Request* r = static_cast<const Request*>(data);
            return Rf_allocVector(r->type, r->length);
        },
        &request);
}

// The snapshot rule over columns that the caller owns: the columns are held by
// const reference, so sampling obligor after obligor copies nothing of them.
// The entry getRatingsSnapshotsLocal and the per-obligor loop of the cohort
// counts share it. Whether the snapshot dates ascend (each no smaller than the
// one before) is decided once, here; then every obligor is sampled by a merge
// of its records in date order with the snapshot dates, in linear time. Other
// snapshot dates follow the literal interval rule. Both give the same
// result for every input.
class RatingSnapshots {
public:
    RatingSnapshots(const arma::Col<int>& dates, const arma::Col<int>& ratings,
                    const arma::Col<int>& startPositions,
                    const arma::Col<int>& snapshotDates);

    arma::uword numSnapshots() const { return snapshotDates_.n_elem; }
    bool snapshotsAscending() const { return ascending_; }

    // Fails as sample() does first when the obligor has no rows of its own.
    void requireObligor(int obligorIndex) const { obligorRows(obligorIndex); }

    // Writes numSnapshots() values for the obligor into out; fails with
    // the snapshot routine's messages.
    void sample(int obligorIndex, double* out);

    // The same values as runs of equal consecutive snapshots, each ended by
    // a table lookup or a binary search: the cost follows the obligor's
    // records, not the number of snapshot dates. Only for ascending snapshot
    // dates; fails as sample().
    // Writes the runs into `runs`, which has room for numSnapshots() of them
    // (each run holds at least one snapshot), and returns their number.
    struct Run {
        double value;
        arma::uword count;
    };
    arma::uword sampleRuns(int obligorIndex, Run* runs);

private:
    struct Rows {
        arma::uword first, count;
    };
    Rows obligorRows(int obligorIndex) const;
    const arma::uword* dateOrder(const int* d, arma::uword count);
    void literal(arma::uword first, arma::uword count, double* out);
    void merge(arma::uword first, arma::uword count, double* out);
    void addWork(double steps);
    void buildRunEndTable();

    const arma::Col<int>& dates_;
    const arma::Col<int>& ratings_;
    const arma::Col<int>& startPositions_;
    const arma::Col<int>& snapshotDates_;
    bool ascending_;
    std::vector<arma::uword> order_;  // workspace, reused from obligor to obligor
    // For snapshot dates over a span of days not much longer than the call's
    // work, entry d is the first snapshot dated d + runEndTableStart_ or
    // later: one lookup instead of a binary search per run.
    bool runEndTableChecked_ = false;
    long long runEndTableStart_ = 0;
    std::vector<std::uint16_t> runEndTable_;  // small, to stay in the cache
    double workSinceInterruptCheck_ = 0;
};

// Sums one obligor's totals: a column of numRatings entries and a
// numRatings x numRatings matrix. Small scales accumulate in dense buffers
// that remember which cells were touched, so emitting and clearing cost only
// as much as the obligor's own counts; large scales collect (cell, amount)
// pairs and merge them when emitted. Amounts reach each cell in the order
// they were added, so sums round exactly as repeated sparse additions do.
class ObligorTotals {
public:
    explicit ObligorTotals(arma::uword numRatings);

    arma::uword numRatings() const { return numRatings_; }
    // Inline: the counting loops call these for every interval or run.
    void addToVec(arma::uword row, double amount) {
        if (row >= numRatings_) rejectCell();
        if (dense_) vec_.add(row, amount);
        else vecCells_.push_back(Cell{row, amount});
    }
    void addToMat(arma::uword row, arma::uword col, double amount) {
        if (row >= numRatings_ || col >= numRatings_) rejectCell();
        const arma::uword key = col * numRatings_ + row;
        if (dense_) mat_.add(key, amount);
        else matCells_.push_back(Cell{key, amount});
    }

    // Emptying the totals: first the number of nonzero cells, then either
    // those cells in compressed-column order, written to buffers of that
    // size (colPtr has numRatings() + 1 entries), or nothing.
    R_xlen_t vecNonzeros();
    R_xlen_t matNonzeros();
    void takeVec(int* rows, double* values);
    void takeMat(int* rows, int* colPtr, double* values);
    void discardVec();
    void discardMat();

    struct Cell {
        arma::uword key;
        double amount;
    };

private:
    template <class Emit> void drainVec(Emit emit);
    template <class Emit> void drainMat(Emit emit);

    // Dense sums that remember which blocks of 64 cells were touched, so
    // that emitting in cell order and clearing cost only what was touched.
    class TouchedCells {
    public:
        void resize(arma::uword numCells);
        // Without branches: blocks_ has room for every block, and a block
        // is listed (numBlocks_ moves on) only by its first touch.
        void add(arma::uword key, double amount) {
            const arma::uword block = key >> 6;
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
        std::vector<arma::uword> blocks_;
        std::size_t numBlocks_ = 0;
    };

    [[noreturn]] static void rejectCell();
    static void mergeCells(std::vector<Cell>& cells);

    arma::uword numRatings_;
    bool dense_;
    TouchedCells vec_, mat_;
    std::vector<Cell> vecCells_, matCells_;
};

// Makes "dgCMatrix" objects directly: the class attribute is looked up once,
// the slots are filled in place, and the slot values that many results share
// (dimensions, empty index and value vectors, the column pointers of a matrix
// without entries, the empty dimnames) are allocated once per factory.
class DgCMatrixFactory {
public:
    DgCMatrixFactory();
    SEXP make(int numRows, int numCols, const std::vector<int>& rows,
              const std::vector<int>& colPtr, const std::vector<double>& values);
    // A matrix of nnz > 0 entries whose slots fill(i, p, x) writes in place.
    template <class Fill>
    SEXP make(int numRows, int numCols, R_xlen_t nnz, Fill fill);
    SEXP empty(int numRows, int numCols);

private:
    struct Shape {
        int numRows, numCols;
        Rcpp::IntegerVector dim, zeroColPtr;
    };
    // A matrix call asks for one of a few shapes, over and over.
    Shape& shape(int numRows, int numCols) {
        for (Shape& s : shapes_)
            if (s.numRows == numRows && s.numCols == numCols) return s;
        return addShape(numRows, numCols);
    }
    Shape& addShape(int numRows, int numCols);
    SEXP assemble(SEXP dim, SEXP rows, SEXP colPtr, SEXP values);
    // Slots this long or longer go through allocVectorUnwinding: their length
    // follows a caller's size (the column pointers of a matrix with numCols
    // columns), so their allocation can fail. Shorter ones, made once per
    // obligor, are allocated directly, where the unwinding would cost more
    // than they do.
    static const R_xlen_t kUnwindingSlotLength = 4096;
    static SEXP allocSlot(SEXPTYPE type, R_xlen_t length) {
        return length >= kUnwindingSlotLength ? allocVectorUnwinding(type, length)
                                              : Rf_allocVector(type, length);
    }

    Rcpp::RObject className_;
    Rcpp::List noDimnames_, noFactors_;
    Rcpp::IntegerVector noRows_;
    Rcpp::NumericVector noValues_;
    std::vector<Shape> shapes_;
};

// The per-obligor totals record, written straight into its R lists.
class TotalsRecord {
public:
    // maxObligors: how many obligors the call's histories can hold at most
    // (see maxObligors()); the lists are never longer than a call can fill.
    TotalsRecord(int numElements, int notRatedCode, arma::uword maxObligors);

    // The most obligors that histories with numStarts start positions and
    // numRows rows (in both columns) can hold: rows of distinct obligors do
    // not overlap and none is empty.
    static arma::uword maxObligors(arma::uword numStarts, arma::uword numRows);

    int numObligors() const;              // entries 0 .. numElements - 2
    arma::uword numRatings() const;       // notRatedCode - 1
    void store(int obligorIndex, ObligorTotals& totals, const char* method);
    Rcpp::List result();

private:
    int numElements_;
    long long numRatings_;
    const char* methodText_;
    SEXP methodChar_;
    DgCMatrixFactory factory_;
    Rcpp::List vecList_, matList_;
    Rcpp::CharacterVector methods_;
};

template <class Fill>
SEXP DgCMatrixFactory::make(int numRows, int numCols, R_xlen_t nnz, Fill fill) {
    Shape& s = shape(numRows, numCols);
    SEXP i = PROTECT(allocSlot(INTSXP, nnz));
    SEXP x = PROTECT(allocSlot(REALSXP, nnz));
    SEXP p = PROTECT(allocSlot(INTSXP, static_cast<R_xlen_t>(numCols) + 1));
    fill(INTEGER(i), INTEGER(p), REAL(x));
    SEXP object = assemble(s.dim, i, p, x);
    UNPROTECT(3);
    return object;
}

} // namespace velmora

// ---------------------------------------------------------------------------
// Duration path: an obligor's dated ratings inside a window, and the calendar
// that turns day numbers into years.

namespace velmora {

// One row of an obligor's categories: the rating in force from `day` on,
// NaN while no rating is known.
struct CategoryRow {
    int day;
    double rating;
};

// The rows that getCategoriesLocal returns, filled into buffers that the
// caller reuses from one obligor to the next, so that counting over many
// obligors neither copies columns nor builds R objects per obligor.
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

// Serial day numbers: 1 January 1970 is this day.
const int kDayOfUnixEpoch = 719529;

struct CivilDate {
    long long year;
    int month;  // 1 .. 12
    int day;    // 1 .. 31
};

// Exact conversions in the proleptic Gregorian calendar, for any day count
// (days since 1 January 1970) that a 32-bit day number can produce.
CivilDate civilFromDays(long long daysSinceEpoch);
long long daysFromCivil(long long year, int month, int day);
bool isLeapYear(long long year);

// Years from day number `fromDay` to day number `toDay`: whole calendar
// years between their years, plus the days from the anniversary of
// `fromDay` in the year of `toDay`, over the length of that year.
double yearFraction(int fromDay, int toDay);

// A day number with its calendar date, so that a day shared by consecutive
// intervals (or by every obligor) is converted once.
struct CalendarDay {
    long long daysSinceEpoch;
    CivilDate date;
};
CalendarDay calendarDay(int day);
double yearFraction(const CalendarDay& from, const CalendarDay& to);

// Year fractions between day numbers of one span (an observation window), as
// yearFraction() gives them, read from tables of the span's days and years
// built once: no date conversion per interval. Spans too long for the work
// at hand (more than daysPerUse days for each expected use) get no tables,
// and covers() is then false.
class SpanCalendar {
public:
    SpanCalendar(int firstDay, int lastDay, double expectedUses, double daysPerUse);

    bool covers(int day) const {
        return static_cast<unsigned long long>(static_cast<long long>(day) - firstDay_) <
               days_.size();
    }
    // Both days covered.
    double yearFraction(int fromDay, int toDay) const {
        const Day from = days_[static_cast<std::size_t>(fromDay - firstDay_)];
        const Day to = days_[static_cast<std::size_t>(toDay - firstDay_)];
        const Year& endYear = years_[to.year];
        const long long anniversary =
            endYear.firstDay + from.commonOffset + (endYear.leap & from.afterFebruary);
        return static_cast<double>(endYear.year - years_[from.year].year) +
               static_cast<double>(static_cast<long long>(toDay) - anniversary) /
                   (endYear.leap ? 366.0 : 365.0);
    }

private:
    struct Year {
        long long year;
        long long firstDay;  // day number of 1 January
        unsigned leap;       // 1 in a leap year
    };
    // A day's year (an index into years_) and the days from 1 January to its
    // month and day in a common year (29 February lands on 1 March), one more
    // in a leap year after February. Four bytes, so that the table of a
    // window of decades stays in the fastest cache.
    struct Day {
        std::uint32_t year : 16;
        std::uint32_t commonOffset : 9;
        std::uint32_t afterFebruary : 1;
    };
    long long firstDay_;
    std::vector<Day> days_;
    std::vector<Year> years_;
};

} // namespace velmora

#endif
