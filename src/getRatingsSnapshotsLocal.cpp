// An obligor's rating in force at each snapshot date.

#include "velmora.h"

#include "ratingSnapshots.h"

// [[Rcpp::export]]
arma::Col<double> getRatingsSnapshotsLocal(int obligorIndex, arma::Col<int> dates,
                                           arma::Col<int> ratings,
                                           arma::Col<int> startPositions,
                                           arma::Col<int> snapshotDates) {
    velmora::RatingSnapshots snapshots(dates, ratings, startPositions, snapshotDates);
    // A bad obligor index fails before a result as long as the snapshot dates is made.
    snapshots.requireObligor(obligorIndex);
    arma::Col<double> result(snapshotDates.n_elem, arma::fill::none);
    snapshots.sample(obligorIndex, result.memptr());
    return result;
}
