// Per-obligor cohort counts, the steps between consecutive
// snapshots, as the per-obligor totals record.

#include "velmora.h"

#include <algorithm>
#include <cmath>

namespace {

// NaN (before the first rating) counts as the not-rated code; other values
// are rating codes, truncated toward zero.
long long ratingCode(double value, long long notRated) {
    return std::isnan(value) ? notRated : static_cast<long long>(value);
}

// A code outside 1 .. S - 1 becomes an index the totals reject with
// "SpMat::operator(): out of bounds", as a negative index would wrap.
arma::uword totalsIndex(long long code) { return static_cast<arma::uword>(code - 1); }

// The steps between consecutive snapshots, counted a run of equal snapshots
// at a time: a run of c snapshots rated r makes c - 1 steps from r to r, and
// its last snapshot one step into the next run. Counts are whole numbers, so
// adding them in bulk gives the same sums as adding 1 per step; a step that
// the totals reject is rejected here too, before the obligor is stored.
void countByRuns(velmora::RatingSnapshots& snapshots, int numObligors, long long notRated,
                 velmora::TotalsRecord& record, velmora::ObligorTotals& totals) {
    std::vector<velmora::RatingSnapshots::Run> runs(snapshots.numSnapshots());
    for (int k = 0; k < numObligors; ++k) {
        const arma::uword numRuns = snapshots.sampleRuns(k, runs.data());
        for (arma::uword j = 0; j < numRuns; ++j) {
            const long long from = ratingCode(runs[j].value, notRated);
            if (from == notRated) continue;
            const bool stepsOn = j + 1 < numRuns;
            const arma::uword stays = runs[j].count - 1;
            if (stays == 0 && !stepsOn) continue;
            // Every step out of r counts once in r's exposure.
            totals.addToVec(totalsIndex(from), static_cast<double>(stays + stepsOn));
            if (stays > 0)
                totals.addToMat(totalsIndex(from), totalsIndex(from), static_cast<double>(stays));
            if (stepsOn)
                totals.addToMat(totalsIndex(from),
                                totalsIndex(ratingCode(runs[j + 1].value, notRated)), 1.0);
        }
        record.store(k, totals, "cohort");
    }
}

} // namespace

// [[Rcpp::export]]
Rcpp::List getidTotCntCohortRCPP(int numElements, arma::Col<int> dates,
                                 arma::Col<int> ratings, arma::Col<int> startPositions,
                                 arma::Col<int> snapshotDates, int notRatedCode) {
    velmora::TotalsRecord record(
        numElements, notRatedCode,
        velmora::TotalsRecord::maxObligors(startPositions.n_elem,
                                           std::min(dates.n_elem, ratings.n_elem)));
    const int numObligors = record.numObligors();
    if (numObligors == 0) return record.result();

    // One sampler for all obligors: it reads the columns in place and decides
    // once whether the snapshot dates ascend.
    velmora::RatingSnapshots snapshots(dates, ratings, startPositions, snapshotDates);
    velmora::ObligorTotals totals(record.numRatings());
    const long long notRated = notRatedCode;
    if (snapshots.snapshotsAscending()) {
        countByRuns(snapshots, numObligors, notRated, record, totals);
        return record.result();
    }
    std::vector<double> snap(snapshots.numSnapshots());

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
        // nothing for any obligor, as a single snapshot date does.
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
