#ifndef VELMORA_TYPES_H
#define VELMORA_TYPES_H

// Included by the generated entry file ahead of the wrappers.
//
// Rcpp's String(SEXP) reads element 0 of a character vector without looking
// at its length, so an empty character vector would be read past its end.
// Text arguments therefore go through this checked parameter type, which
// rejects character(0) with the message Rcpp uses for other bad text values
// and otherwise converts exactly as Rcpp does.

#include <RcppArmadillo.h>

namespace velmora {

class CheckedTextParameter {
public:
    explicit CheckedTextParameter(SEXP x) : standard_(checked(x)) {}
    inline operator Rcpp::String() { return standard_; }

private:
    static SEXP checked(SEXP x) {
        if (TYPEOF(x) == STRSXP && Rf_xlength(x) == 0) {
            throw Rcpp::not_compatible(
                "Expecting a single string value: [type=%s; extent=%i].",
                Rf_type2char(TYPEOF(x)), 0);
        }
        return x;
    }
    Rcpp::InputParameter<Rcpp::String> standard_;
};

} // namespace velmora

namespace velmora {

// Rcpp's newDateVector(SEXP) puts the class "Date" on the vector it is
// given, and a double vector is not copied on the way, so it would mark the
// caller's own object as dates. Double vectors are therefore copied first;
// other types are coerced into a fresh vector anyway.
class PrivateDateParameter {
public:
    explicit PrivateDateParameter(SEXP x) : x_(x) {}
    inline operator Rcpp::newDateVector() {
        if (TYPEOF(x_) != REALSXP) return Rcpp::newDateVector(x_);
        Rcpp::Shield<SEXP> copy(Rf_duplicate(x_));
        return Rcpp::newDateVector(static_cast<SEXP>(copy));
    }

private:
    SEXP x_;
};

// Rcpp makes a list of any other argument with R's as.list. For an S4 object
// whose slots contradict each other (made with slot<- and check = FALSE, or
// by C code), the Matrix package's as.list methods read out of bounds and can
// bring R down; such an object is therefore checked with validObject first
// and, if invalid, fails with validObject's message. Lists, and every other
// argument, convert exactly as Rcpp converts them.
class ValidatedListParameter {
public:
    explicit ValidatedListParameter(SEXP x) : x_(x) {}
    inline operator Rcpp::List() {
        if (Rf_isS4(x_) && TYPEOF(x_) != VECSXP) {
            Rcpp::Function validObject("validObject",
                                       Rcpp::Environment::namespace_env("methods"));
            validObject(x_);
        }
        return Rcpp::List(x_);
    }

private:
    SEXP x_;
};

} // namespace velmora

namespace Rcpp {
namespace traits {
template <> struct input_parameter<Rcpp::List> {
    typedef velmora::ValidatedListParameter type;
};
template <> struct input_parameter<Rcpp::String> {
    typedef velmora::CheckedTextParameter type;
};
template <> struct input_parameter<Rcpp::newDateVector> {
    typedef velmora::PrivateDateParameter type;
};
} // namespace traits
} // namespace Rcpp

#endif
