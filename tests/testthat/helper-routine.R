# Shared fixtures for the native routine: a direct caller, problem
# generators that avoid BLAS (so inputs are bit-identical under any BLAS
# build), the objective and an optimality checker written independently of
# the solver.

routine <- function(p, S, Lambda, tol = 1e-6, max_iter = 100L) {
  sorn:::quic_routine(p, S, Lambda, tol, max_iter)
}

# Sample covariance of n draws from a model whose precision matrix has the
# given structure. Data come from recursions and sums, never from BLAS.
simulate_cov <- function(p, n, structure = c("chain", "random", "dense")) {
  structure <- match.arg(structure)
  z <- matrix(stats::rnorm(n * p), n, p)
  x <- z
  if (structure == "chain") {
    for (j in seq_len(p)[-1]) x[, j] <- 0.6 * x[, j - 1] + z[, j]
  } else if (structure == "random") {
    for (j in seq_len(p)[-1]) {
      parents <- which(stats::runif(j - 1) < 3 / p)
      for (k in parents) x[, j] <- x[, j] + 0.4 * x[, k]
    }
  } else {
    common <- stats::rnorm(n)
    for (j in seq_len(p)) x[, j] <- z[, j] + 0.7 * common
  }
  stats::cov(x)
}

objective <- function(X, S, Lambda) {
  sum(S * X) + sum(Lambda * abs(X)) -
    as.numeric(determinant(X, logarithm = TRUE)$modulus)
}

# Largest violation of the optimality conditions of the penalised problem:
# W_ij - S_ij = Lambda_ij sign(X_ij) where X_ij != 0, |W_ij - S_ij| <=
# Lambda_ij where X_ij == 0.
kkt_violation <- function(X, W, S, Lambda) {
  G <- W - S
  nz <- X != 0
  on <- abs(G[nz] - Lambda[nz] * sign(X[nz]))
  off <- pmax(abs(G[!nz]) - Lambda[!nz], 0)
  max(c(on, off, 0))
}

# Exact bits of a numeric object, as an md5 of its IEEE representation.
bits_digest <- function(x) {
  f <- tempfile()
  on.exit(unlink(f))
  writeBin(as.vector(x), f)
  unname(tools::md5sum(f))
}
