#ifndef VELMORA_H
#define VELMORA_H

// The native entries of the package, one file each, as the generated
// RcppExports.cpp wraps and registers them. Each entry file includes this
// header, so that its definition is checked against the declaration here.
// The entries share the cores named beside them, one header each.

#include <RcppArmadillo.h>

// Rating in force at each snapshot date (ratingSnapshots.h).
arma::Col<double> getRatingsSnapshotsLocal(int obligorIndex, arma::Col<int> dates,
                                           arma::Col<int> ratings,
                                           arma::Col<int> startPositions,
                                           arma::Col<int> snapshotDates);

// One obligor's history cut to a window (obligorCategories.h).
Rcpp::List getCategoriesLocal(int obligorIndex, arma::Col<int> dates, arma::Col<double> ratings,
                              arma::Col<int> startPositions, int windowStart, int windowEnd);

// Per-obligor cohort counts (ratingSnapshots.h, totalsRecord.h).
Rcpp::List getidTotCntCohortRCPP(int numElements, arma::Col<int> dates, arma::Col<int> ratings,
                                 arma::Col<int> startPositions, arma::Col<int> snapshotDates,
                                 int notRatedCode);

// Per-obligor duration counts (obligorCategories.h, calendar.h, totalsRecord.h).
Rcpp::List getidTotCntDurationRCPP(int numElements, arma::Col<int> dates,
                                   arma::Col<double> ratings, arma::Col<int> startPositions,
                                   int notRatedCode, Rcpp::String ignoredText, int windowStart,
                                   int windowEnd);

// Sums of per-obligor totals (cellSums.h, sparseSlots.h).
Rcpp::List getSampleTotals(Rcpp::List totalsMatList, Rcpp::List totalsVecList,
                           Rcpp::CharacterVector method, int numElements, int numRows,
                           int numCols);

// Transition matrix from sample totals.
Rcpp::List getTransitionProbability(arma::mat totalsMat, arma::vec totalsVec,
                                    Rcpp::String method, int ignoredInt, int timeHorizon);

// Multi-step matrix of the time-non-homogeneous variant (interruptBudget.h).
Rcpp::List getTransitionProbabilityTNH(arma::mat stepGenerator, int stepFactorA,
                                       int stepFactorB);

// One row per counted transition (dgCMatrixFactory.h, interruptBudget.h).
Rcpp::DataFrame getExpandTransData(Rcpp::CharacterVector industryNames,
                                   Rcpp::CharacterVector qtrYears,
                                   Rcpp::newDateVector endDates,
                                   Rcpp::CharacterVector ratingTrans,
                                   Rcpp::CharacterVector startRatings,
                                   Rcpp::CharacterVector endRatings, arma::Col<double> mCounts,
                                   Rcpp::CharacterVector ignoredText, int ignoredInt,
                                   double totalRows);

#endif
