// Expands aggregated transitions into one row per counted transition.
//
// Every access is bounds-checked with Rcpp's own error, in the order in
// which the columns are written: for the first copy of an input row, the
// first text column's input, then the output row, then the inputs of the
// other columns. Later copies of the row only need the output row, so the
// checks run once per input row. They all run before the output columns,
// of the caller's row count, are allocated, so that a call bound to fail
// fails without them; the copies are then written through raw pointers.

#include "velmora.h"

#include "dgCMatrixFactory.h"
#include "interruptBudget.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>

namespace {

const double kLargestInt = 2147483647.0;

// Rows written between interrupt checks.
const double kRowsPerInterruptCheck = 1 << 20;

[[noreturn]] void outOfBounds(R_xlen_t index, R_xlen_t extent) {
    throw Rcpp::index_out_of_bounds("Index out of bounds: [index=%i; extent=%i].", index, extent);
}

void requireElement(SEXP column, R_xlen_t index) {
    const R_xlen_t extent = Rf_xlength(column);
    if (index >= extent) outOfBounds(index, extent);
}

// The host refuses negative lengths and the row positions are 32-bit.
R_xlen_t checkedRowCount(double totalRows) {
    if (totalRows >= 0.0 && totalRows <= kLargestInt) return static_cast<R_xlen_t>(totalRows);
    std::ostringstream text;
    text.precision(17);
    text << "totalRows must be a number from 0 to 2147483647, not ";
    if (R_IsNA(totalRows)) text << "NA";
    else if (std::isnan(totalRows)) text << "NaN";
    else if (std::isinf(totalRows)) text << (totalRows > 0 ? "Inf" : "-Inf");
    else text << totalRows;
    text << ".";
    throw std::invalid_argument(text.str());
}

// Counts that are not a number or lie outside the 32-bit range give no copies.
int wholeCount(double count) {
    if (!(count >= 1.0) || count >= 2147483648.0) return 0;
    return static_cast<int>(count);
}

// The accesses of the writing loop, checked in its order. `after` are the
// inputs that the loop reads after it has checked the output row.
void checkAccesses(SEXP first, SEXP const* after, int numAfter, const arma::Col<double>& mCounts,
                   R_xlen_t n) {
    R_xlen_t j = 0;
    for (arma::uword row = 0; row < mCounts.n_elem; ++row) {
        const int copies = wholeCount(mCounts[row]);
        if (copies < 1) continue;
        const R_xlen_t i = static_cast<R_xlen_t>(row);
        requireElement(first, i);
        if (j >= n) outOfBounds(j, n);
        for (int c = 0; c < numAfter; ++c) requireElement(after[c], i);
        if (copies > n - j) outOfBounds(n, n);
        j += copies;
    }
}

struct TextColumn {
    SEXP input;
    Rcpp::CharacterVector output;
};

// The output columns have the caller's row count, so their allocation may
// fail; see allocVectorUnwinding.
Rcpp::CharacterVector emptyTexts(R_xlen_t n) {
    return Rcpp::CharacterVector(velmora::allocVectorUnwinding(STRSXP, n));
}

Rcpp::NumericVector zeros(R_xlen_t n) {
    Rcpp::NumericVector column(velmora::allocVectorUnwinding(REALSXP, n));
    std::fill(column.begin(), column.end(), 0.0);
    return column;
}

} // namespace

// [[Rcpp::export]]
Rcpp::DataFrame getExpandTransData(Rcpp::CharacterVector industryNames,
                                   Rcpp::CharacterVector qtrYears,
                                   Rcpp::newDateVector endDates,
                                   Rcpp::CharacterVector ratingTrans,
                                   Rcpp::CharacterVector startRatings,
                                   Rcpp::CharacterVector endRatings,
                                   arma::Col<double> mCounts,
                                   Rcpp::CharacterVector ignoredText, int ignoredInt,
                                   double totalRows) {
    const R_xlen_t n = checkedRowCount(totalRows);
    SEXP const readAfterRow[] = {qtrYears, endDates, ratingTrans, startRatings, endRatings};
    checkAccesses(industryNames, readAfterRow, 5, mCounts, n);

    TextColumn industry{industryNames, emptyTexts(n)};
    TextColumn quarter{qtrYears, emptyTexts(n)};
    TextColumn transition{ratingTrans, emptyTexts(n)};
    TextColumn startRating{startRatings, emptyTexts(n)};
    TextColumn endRating{endRatings, emptyTexts(n)};
    Rcpp::NumericVector endDate = zeros(n), mCount = zeros(n), weight = zeros(n),
                        copyId = zeros(n);
    endDate.attr("class") = "Date";

    TextColumn* const allTexts[] = {&industry, &quarter, &transition, &startRating, &endRating};
    const double* const inputDates = REAL(endDates);
    double* const outDate = REAL(endDate);
    double* const outCount = REAL(mCount);
    double* const outWeight = REAL(weight);
    double* const outId = REAL(copyId);

    velmora::InterruptBudget interrupts(kRowsPerInterruptCheck);
    R_xlen_t j = 0;
    for (arma::uword row = 0; row < mCounts.n_elem; ++row) {
        const int copies = wholeCount(mCounts[row]);
        if (copies < 1) continue;
        const R_xlen_t i = static_cast<R_xlen_t>(row);
        for (TextColumn* text : allTexts) {
            SEXP value = STRING_ELT(text->input, i);
            for (int k = 0; k < copies; ++k) SET_STRING_ELT(text->output, j + k, value);
        }
        for (int k = 0; k < copies; ++k) {
            outDate[j + k] = inputDates[i];
            outCount[j + k] = mCounts[row];
            outWeight[j + k] = copies;
            outId[j + k] = k;
        }
        j += copies;
        interrupts.spend(copies);
    }

    return Rcpp::DataFrame::create(
        Rcpp::Named("industryName") = industry.output, Rcpp::Named("Qtr_Year") = quarter.output,
        Rcpp::Named("endDate") = endDate, Rcpp::Named("Rating_Trans") = transition.output,
        Rcpp::Named("start_Rating") = startRating.output,
        Rcpp::Named("end_rating") = endRating.output, Rcpp::Named("mCount") = mCount,
        Rcpp::Named("wght") = weight, Rcpp::Named("Id") = copyId);
}
