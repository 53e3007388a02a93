// Interface between the R entry layer (exports.cpp) and the solver
// (solver.cpp). The entry layer converts R objects and translates
// exceptions; the solver computes, refusing up front storage that the
// system reports it cannot have.
#ifndef SORN_SOLVER_H
#define SORN_SOLVER_H

#include <RcppArmadillo.h>

// Indices out of range and mismatched sizes are caught by Armadillo's
// run-time checks, which reach R as errors; without them the routine would
// read and write out of bounds silently. R's own NDEBUG leaves them on, and
// the test sits after the include so that it sees what Armadillo's
// configuration made of the build flags.
#if defined(ARMA_NO_DEBUG)
#error "sorn needs Armadillo's run-time checks: build without ARMA_NO_DEBUG"
#endif

// Minimises tr(S X) + sum Lambda_ij |X_ij| - log det X from the identity.
// Returns a p x p x 2 cube: slice 0 is the estimate X, slice 1 its inverse W.
// Only the lower triangle of the leading p x p blocks of S and Lambda is read.
// Throws std::logic_error, std::out_of_range, std::runtime_error or
// std::bad_alloc; raises the R warning "hit max newton Iter within QUIC"
// when max_iter Newton iterations do not converge. A user interrupt ends the
// call with Rcpp::internal::InterruptedException.
arma::cube my_quic_cpp(int p, arma::mat S, arma::mat Lambda, double tol,
                       int max_iter);

#endif
