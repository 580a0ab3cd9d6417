#ifndef VELMORA_RATING_SNAPSHOTS_H
#define VELMORA_RATING_SNAPSHOTS_H

// An obligor's rating in force at each snapshot date.

#include "interruptBudget.h"

#include <RcppArmadillo.h>
#include <cstdint>
#include <vector>

namespace velmora {

// The snapshot rule over columns that the caller owns: the columns are held by
// const reference, so sampling obligor after obligor copies nothing of them.
// Whether the snapshot dates ascend (each no smaller than the one before) is
// decided once, here; then every obligor is sampled by a merge of its records
// in date order with the snapshot dates, run by run. Other snapshot dates
// follow the literal interval rule, which gives the same values for
// ascending ones.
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
    arma::uword runs(const Rows& rows, Run* out);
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
    std::vector<Run> runsOfSample_;  // workspace of sample() for ascending dates
    InterruptBudget interrupts_;
};

} // namespace velmora

#endif
