// R entry layer: registration of the single .Call routine, conversion of its
// arguments, R's random-number scope around the solver, and translation of
// every C++ exception into an R error condition (BEGIN_RCPP / END_RCPP), and
// of the solver's interrupt exception, thrown on a user interrupt, back into
// R's interrupt.
#include <R_ext/Rdynload.h>

#include <utility>

#include "solver.h"

// The conversions are separate statements so that the first bad argument in
// the order max_iter, tol, Lambda, S, p is the one reported; the order in
// which a compiler evaluates call arguments is unspecified.
RcppExport SEXP _sorn_my_quic_cpp(SEXP p_sexp, SEXP S_sexp, SEXP Lambda_sexp,
                                  SEXP tol_sexp, SEXP max_iter_sexp) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  const int max_iter = Rcpp::internal::primitive_as<int>(max_iter_sexp);
  const double tol = Rcpp::internal::primitive_as<double>(tol_sexp);
  arma::mat Lambda =
      Rcpp::traits::MatrixExporter<arma::mat, double>(Lambda_sexp).get();
  arma::mat S = Rcpp::traits::MatrixExporter<arma::mat, double>(S_sexp).get();
  const int p = Rcpp::internal::primitive_as<int>(p_sexp);
  // The cube is a temporary: it is released as soon as R holds the copy.
  result = Rcpp::wrap(
      my_quic_cpp(p, std::move(S), std::move(Lambda), tol, max_iter));
  return result;
  END_RCPP
}

static const R_CallMethodDef call_entries[] = {
    {"_sorn_my_quic_cpp", (DL_FUNC)&_sorn_my_quic_cpp, 5}, {NULL, NULL, 0}};

RcppExport void R_init_sorn(DllInfo *dll) {
  R_registerRoutines(dll, NULL, call_entries, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
}
