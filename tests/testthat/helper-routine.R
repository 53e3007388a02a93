# The native routine called directly, and the exact bits of what it returns.

routine <- function(p, S, Lambda, tol = 1e-6, max_iter = 100L) {
  sorn:::native_routine(p, S, Lambda, tol, max_iter)
}

# Exact bits of a numeric object, as an md5 of its IEEE representation.
bits_digest <- function(x) {
  f <- tempfile()
  on.exit(unlink(f))
  writeBin(as.vector(x), f)
  unname(tools::md5sum(f))
}

