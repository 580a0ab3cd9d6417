// One obligor's rating history cut to an observation window, as the columns
// of its rows.

#include "velmora.h"

#include "obligorCategories.h"

// [[Rcpp::export]]
Rcpp::List getCategoriesLocal(int obligorIndex, arma::Col<int> dates,
                              arma::Col<double> ratings, arma::Col<int> startPositions,
                              int windowStart, int windowEnd) {
    velmora::ObligorCategories categories;
    // The obligor index counts from 0: the duration counts call this same fill with k starting at
    // 0, so both work from the same rows.
    categories.fill(obligorIndex, dates, ratings, startPositions, windowStart, windowEnd);

    const std::size_t m = categories.size();
    Rcpp::IntegerVector mdate(m);
    Rcpp::NumericVector rating(m);
    // Raw pointers stay valid through the loop because neither vector is reassigned or resized
    // after this.
    int* day = mdate.begin();
    double* code = rating.begin();
    for (std::size_t j = 0; j < m; ++j) {
        day[j] = categories[j].day;
        code[j] = categories[j].rating;
    }
    // The dim attribute makes each vector an m x 1 matrix in R, so three rows give 3 x 1, not a
    // plain vector.
    mdate.attr("dim") = Rcpp::Dimension(m, 1);
    rating.attr("dim") = Rcpp::Dimension(m, 1);
    return Rcpp::List::create(Rcpp::Named("mdate") = mdate, Rcpp::Named("rating") = rating);
}
