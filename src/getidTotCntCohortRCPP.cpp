// Per-obligor cohort counts, the steps between consecutive snapshots, as the
// per-obligor totals record.

#include "velmora.h"

#include "ratingSnapshots.h"
#include "totalsRecord.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

// NaN (before the first rating) counts as the not-rated code; other values
// are rating codes, truncated toward zero.
long long ratingCode(double value, long long notRated) {
    return std::isnan(value) ? notRated : static_cast<long long>(value);
}

// A code outside 1 .. S - 1 becomes an index the totals reject with
// "SpMat::operator(): out of bounds", as a negative index would wrap.
arma::uword totalsIndex(long long code) { return static_cast<arma::uword>(code - 1); }

typedef velmora::RatingSnapshots::Run Run;

// The steps between consecutive snapshots, counted a run of equal snapshots
// at a time: a run of c snapshots rated r makes c - 1 steps from r to r, and
// its last snapshot one step into the next run. A step out of a not yet
// rated snapshot does not count. Counts are whole numbers, so adding them in
// bulk gives the same sums as adding 1 per step; a step that the totals
// reject is rejected here too. Fewer than two snapshots make no step: an
// empty set of snapshot dates counts nothing, as a single date does.
void countSteps(const Run* runs, arma::uword numRuns, long long notRated,
                velmora::ObligorTotals& totals) {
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
}

// Snapshots in runs of equal rating codes, for snapshot dates that do not
// ascend: those are sampled one snapshot at a time.
arma::uword runsOfCodes(const std::vector<double>& snap, long long notRated, Run* runs) {
    arma::uword numRuns = 0;
    for (std::size_t j = 0; j < snap.size(); ++j) {
        if (numRuns > 0 && ratingCode(runs[numRuns - 1].value, notRated) ==
                               ratingCode(snap[j], notRated)) {
            ++runs[numRuns - 1].count;
        } else {
            runs[numRuns++] = Run{snap[j], 1};
        }
    }
    return numRuns;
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
    const bool byRuns = snapshots.snapshotsAscending();
    std::vector<Run> runs(snapshots.numSnapshots());
    std::vector<double> snap(byRuns ? 0 : snapshots.numSnapshots());
    for (int k = 0; k < numObligors; ++k) {
        arma::uword numRuns;
        if (byRuns) {
            numRuns = snapshots.sampleRuns(k, runs.data());
        } else {
            snapshots.sample(k, snap.data());
            numRuns = runsOfCodes(snap, notRated, runs.data());
        }
        countSteps(runs.data(), numRuns, notRated, totals);
        record.store(k, totals, "cohort");
    }
    return record.result();
}
