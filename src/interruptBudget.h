#ifndef VELMORA_INTERRUPT_BUDGET_H
#define VELMORA_INTERRUPT_BUDGET_H

// When a long loop looks for an interrupt (a stop request or a time limit):
// after every `workPerCheck` units of work that it reports, counted in
// whatever its cost grows with (obligors, rows written, multiply-adds).
// Rare enough to cost nothing, often enough that a request is answered at once.

#include <RcppArmadillo.h>

namespace velmora {

class InterruptBudget {
public:
    explicit InterruptBudget(double workPerCheck) : workPerCheck_(workPerCheck) {}

    void spend(double work) {
        spent_ += work;
        if (spent_ < workPerCheck_) return;
        spent_ = 0;
        Rcpp::checkUserInterrupt();
    }

private:
    double workPerCheck_;
    double spent_ = 0;
};

} // namespace velmora

#endif
