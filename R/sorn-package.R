#' sorn: sparse precision matrices by second-order l1-penalised likelihood
#'
#' Estimates sparse inverse covariance (precision) matrices, the Gaussian
#' graphical model, by minimising
#' `tr(S X) + sum(Lambda * abs(X)) - log det X` with a Newton method whose
#' directions come from randomised coordinate descent.
#'
#' @useDynLib sorn, .registration = TRUE
#' @importFrom Rcpp sourceCpp
#' @keywords internal
"_PACKAGE"
