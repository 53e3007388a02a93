# Fixtures for the fitting layer: seeded problem generators with a known
# graph, and an optimality check that inverts the estimate itself rather
# than trusting the covariance the fit returns.

# n draws from a Gaussian chain 1 - 2 - ... - p: each variable is the
# previous one times `rho` plus noise, so the precision is tridiagonal.
chain_data <- function(p = 8, n = 200, rho = 0.6, seed = 1) {
  set.seed(seed)
  z <- matrix(stats::rnorm(n * p), nrow = n, ncol = p)
  x <- z
  for (j in seq_len(p)[-1]) {
    x[, j] <- rho * x[, j - 1] + z[, j]
  }
  colnames(x) <- paste0("v", seq_len(p))
  x
}

# A covariance matrix whose graph {|S_ij| > lambda} has known components
# (sizes 4, 3 and 2 plus isolated variables) scattered over the variable
# order, with off-block entries that stay below `lambda`.
block_covariance <- function(lambda = 0.1, seed = 2) {
  blocks <- list(c(3, 7, 1, 10), c(5, 12, 8), c(2, 11))
  p <- 13
  set.seed(seed)
  S <- matrix(stats::runif(p * p, -0.8, 0.8) * lambda, p, p)
  S <- (S + t(S)) / 2
  for (block in blocks) {
    S[block, block] <- stats::runif(length(block)^2, 0.3, 0.5)
  }
  S <- (S + t(S)) / 2
  diag(S) <- stats::runif(p, 1.5, 2.5)
  list(S = S, blocks = blocks, isolated = c(4, 6, 9, 13))
}

# Largest violation of the optimality conditions, with W = solve(X).
independent_kkt <- function(fit) {
  X <- fit$precision
  G <- fit$S - solve(X)
  L <- fit$lambda
  worst <- 0
  for (i in seq_len(nrow(X))) {
    for (j in seq_len(ncol(X))) {
      v <- if (X[i, j] == 0) {
        max(abs(G[i, j]) - L[i, j], 0)
      } else {
        abs(G[i, j] + L[i, j] * sign(X[i, j]))
      }
      worst <- max(worst, v)
    }
  }
  worst
}

graph_objective <- function(X, S, Lambda) {
  sum(diag(S %*% X)) + sum(Lambda * abs(X)) -
    as.numeric(determinant(X, logarithm = TRUE)$modulus)
}
