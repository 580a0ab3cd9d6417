// Duration counts of every obligor: the years spent in each rating inside
// the observation window, and the number of changes between ratings.
//
// Each interval between consecutive categories rows is charged to the rating
// of its earlier row; intervals out of a not yet rated row are skipped, and
// so is the change out of them into the first rating.

#include "velmora.h"

#include "calendar.h"
#include "interruptBudget.h"
#include "obligorCategories.h"
#include "totalsRecord.h"

#include <algorithm>
#include <cmath>

namespace {

const char* const kMethod = "duration";

const double kObligorsPerInterruptCheck = 1 << 16;

// A categories rating as a rating code, coerced as R's as.integer coerces a
// double: truncated toward zero, with NaN and values outside R's integer
// range missing, that is, not rated. R warns about the latter.
class RatingCoercion {
public:
    explicit RatingCoercion(int notRatedCode) : notRatedCode_(notRatedCode) {}

    int code(double rating) {
        if (std::isnan(rating)) return notRatedCode_;
        if (rating >= 2147483648.0 || rating <= -2147483648.0) {
            lostRange_ = true;
            return notRatedCode_;
        }
        return static_cast<int>(rating);
    }

    // Raised through R's own warning(), so that options(warn = 2) unwinds
    // as an ordinary error instead of jumping over this frame.
    void warnIfRangeLost() const {
        if (!lostRange_) return;
        Rcpp::Function warning("warning", R_BaseEnv);
        warning("NAs introduced by coercion to integer range", Rcpp::Named("call.") = false);
    }

private:
    int notRatedCode_;
    bool lostRange_ = false;
};

// Rating code r sits in row r - 1; codes outside 1 .. numRatings become
// indices that the totals reject with the sparse type's own message.
arma::uword totalsIndex(int code) {
    return static_cast<arma::uword>(static_cast<long long>(code) - 1);
}

void countObligor(const velmora::ObligorCategories& categories, int notRatedCode,
                  const velmora::WindowCalendar& calendar, RatingCoercion& coercion,
                  velmora::ObligorTotals& totals) {
    const std::size_t m = categories.size();
    int prevDay = categories[0].day;
    int prev = coercion.code(categories[0].rating);
    for (std::size_t j = 1; j < m; ++j) {
        const int curDay = categories[j].day;
        const int cur = coercion.code(categories[j].rating);
        if (prev != notRatedCode) {
            totals.addToVec(totalsIndex(prev), calendar.years(prevDay, curDay));
            if (cur != prev) totals.addToMat(totalsIndex(prev), totalsIndex(cur), 1.0);
        }
        prevDay = curDay;
        prev = cur;
    }
}

} // namespace

// [[Rcpp::export]]
Rcpp::List getidTotCntDurationRCPP(int numElements, arma::Col<int> dates,
                                   arma::Col<double> ratings,
                                   arma::Col<int> startPositions, int notRatedCode,
                                   Rcpp::String ignoredText, int windowStart,
                                   int windowEnd) {
    velmora::TotalsRecord record(
        numElements, notRatedCode,
        velmora::TotalsRecord::maxObligors(startPositions.n_elem,
                                           std::min(dates.n_elem, ratings.n_elem)));
    velmora::ObligorTotals totals(record.numRatings());
    velmora::ObligorCategories categories;
    RatingCoercion coercion(notRatedCode);
    const int numObligors = record.numObligors();
    const velmora::WindowCalendar calendar(windowStart, windowEnd,
                                           static_cast<double>(dates.n_elem) + numObligors);
    velmora::InterruptBudget interrupts(kObligorsPerInterruptCheck);

    for (int k = 0; k < numObligors; ++k) {
        interrupts.spend(1);
        categories.fill(k, dates, ratings, startPositions, windowStart, windowEnd);
        countObligor(categories, notRatedCode, calendar, coercion, totals);
        record.store(k, totals, kMethod);
    }

    Rcpp::List result = record.result();
    coercion.warnIfRangeLost();
    return result;
}
