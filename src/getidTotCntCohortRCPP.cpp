// Per-obligor cohort counts, the steps between consecutive
// snapshots, as the per-obligor totals record.

#include "velmora.h"

#include <cmath>

// [[Rcpp::export]]
Rcpp::List getidTotCntCohortRCPP(int numElements, arma::Col<int> dates,
                                 arma::Col<int> ratings, arma::Col<int> startPositions,
                                 arma::Col<int> snapshotDates, int notRatedCode) {
    velmora::TotalsRecord record(numElements, notRatedCode);
    const int numObligors = record.numObligors();
    if (numObligors == 0) return record.result();

    // One sampler for all obligors: it reads the columns in place and decides
    // once whether the snapshot dates ascend.
    velmora::RatingSnapshots snapshots(dates, ratings, startPositions, snapshotDates);
    velmora::ObligorTotals totals(record.numRatings());
    std::vector<double> snap(snapshots.numSnapshots());
    const long long notRated = notRatedCode;

    // NaN (before the first rating) counts as the not-rated code; other values
    // are rating codes, truncated toward zero.
    auto code = [notRated](double value) -> long long {
        return std::isnan(value) ? notRated : static_cast<long long>(value);
    };
    // A code outside 1 .. S - 1 becomes an index the totals reject with
    // "SpMat::operator(): out of bounds", as a negative index would wrap.
    auto index = [](long long c) { return static_cast<arma::uword>(c - 1); };

    for (int k = 0; k < numObligors; ++k) {
        snapshots.sample(k, snap.data());
        // Fewer than two snapshots make no step: an empty snapshotDates counts
        // nothing (the implementer's choice), as a single snapshot date does.
        if (snap.size() >= 2) {
            long long prev = code(snap[0]);
            for (std::size_t j = 1; j < snap.size(); ++j) {
                if (prev == notRated) {
                    prev = code(snap[j]);
                    continue;
                }
                totals.addToVec(index(prev), 1.0);
                const long long cur = code(snap[j]);
                totals.addToMat(index(prev), index(cur), 1.0);
                prev = cur;
            }
        }
        record.store(k, totals, "cohort");
    }
    return record.result();
}
