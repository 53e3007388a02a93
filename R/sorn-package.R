#' sorn: sparse precision matrices by second-order penalised likelihood
#'
#' Estimates sparse inverse covariance (precision) matrices, the Gaussian
#' graphical model, by minimising
#' `tr(S X) + sum(Lambda * abs(X)) - log det X` with a Newton method whose
#' directions come from randomised coordinate descent. Start with [sorn()]
#' for one fit, [sorn_path()] for a path of penalties and [sorn_select()] to
#' choose one.
#'
#' @name sorn-package
#' @aliases sorn-package
#' @docType package
#' @useDynLib sorn, .registration = TRUE
#' @importFrom Rcpp sourceCpp
#' @keywords internal
NULL
