# The Cholesky factorisation of a dense matrix in the R layer (the routine
# has its own): the existence checks, the detection of collinear
# variables, the certificates' log determinants and the Newton steps on
# the support all factor through cholesky_factor().

# The upper Cholesky factor of M (chol(), LAPACK's dpotrf), or NULL when M
# is not finite and positive definite: chol() refuses a matrix that is not
# positive definite, but not one with NaN, NA or an infinite diagonal
# entry, whose factor it returns with non-finite entries. M is dropped
# from this frame before the factor is returned: the error handler keeps
# the frame alive, and its binding to M would make the caller's next
# change to M a copy (unit_scale() changes its block after factoring it).
cholesky_factor <- function(M) {
  factor <- if (all_finite(M)) tryCatch(chol(M), error = not_factored)
  rm(M)
  factor
}

# The error handler of a factorisation that tests positive definiteness:
# NULL, not positive definite; but a failed allocation says nothing about
# the matrix and goes on as the error it is (see with_allocation_check()).
not_factored <- function(e) {
  if (is_allocation_failure(e)) {
    stop(e)
  }
  NULL
}
