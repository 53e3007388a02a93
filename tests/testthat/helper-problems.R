# Seeded problems with a known graph, and how well an estimate recovers it.
# Data come from recursions and sums over R's normal draws, never from BLAS,
# so a problem is the same under any BLAS build (the golden digests depend
# on simulate_cov() staying exactly as it is).

# x_j = rho * x_{j-1} + z_j, column by column: a Gaussian chain
# 1 - 2 - ... - p whose precision matrix is chain_precision(p, rho).
chain_recursion <- function(z, rho) {
  x <- z
  for (j in seq_len(ncol(z))[-1]) x[, j] <- rho * x[, j - 1] + z[, j]
  x
}

# (I - B)^T (I - B) for B with rho below the diagonal: 1 + rho^2 on the
# diagonal (1 in the last place) and -rho between neighbours.
chain_precision <- function(p, rho = 0.6) {
  omega <- diag(c(rep(1 + rho^2, p - 1), 1), p)
  neighbours <- cbind(seq_len(p - 1), seq_len(p - 1) + 1)
  omega[neighbours] <- -rho
  omega[neighbours[, 2:1]] <- -rho
  omega
}

# n draws of the chain, seeded, with columns named v1, ..., vp.
chain_data <- function(p = 8, n = 200, rho = 0.6, seed = 1) {
  set.seed(seed)
  z <- matrix(stats::rnorm(n * p), nrow = n, ncol = p)
  x <- chain_recursion(z, rho)
  colnames(x) <- paste0("v", seq_len(p))
  x
}

# Four observations of six variables on which the solver's own stopping
# rule leaves the fit at `lambda` (an unpenalised diagonal, covariance
# scale) above the accurate level, unless the Newton steps finish it.
unfinished_problem <- function() {
  set.seed(30)
  z <- stats::rnorm(4)
  x <- matrix(stats::rnorm(4 * 6, sd = stats::runif(1, 0.05, 1)), 4) + z
  list(x = x, lambda = 0.0449 * mean(diag(stats::cov(x))))
}

# Sample covariance of n draws (from R's current stream) of a model whose
# graph is a chain, a sparse random DAG or dense (one common factor).
simulate_cov <- function(p, n, structure = c("chain", "random", "dense")) {
  structure <- match.arg(structure)
  z <- matrix(stats::rnorm(n * p), n, p)
  x <- z
  if (structure == "chain") {
    x <- chain_recursion(z, 0.6)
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

# True and false positive rates and F1 of an estimated precision matrix's
# edges against the true ones (pairs above the diagonal).
edge_recovery <- function(estimate, truth) {
  upper <- upper.tri(truth)
  found <- estimate[upper] != 0
  real <- truth[upper] != 0
  tp <- sum(found & real)
  precision <- if (any(found)) tp / sum(found) else 0
  recall <- tp / sum(real)
  list(
    tpr = recall,
    fpr = sum(found & !real) / sum(!real),
    f1 = if (tp == 0) 0 else 2 * precision * recall / (precision + recall)
  )
}

# n seeded draws of p independent variables named a, b, c, ..., with the
# second built on the first (b = b + a): one strong edge among names.
lettered_data <- function(n = 40, p = 5, seed = 1) {
  set.seed(seed)
  x <- matrix(stats::rnorm(n * p), n)
  x[, 2] <- x[, 2] + x[, 1]
  colnames(x) <- letters[seq_len(p)]
  x
}

# Three seeded observations of five variables: without a penalty, the
# objective has no minimiser.
wide_data <- function() {
  set.seed(1)
  matrix(stats::rnorm(15), 3)
}
