# Gaussian data from a chain graph: precision 1 on the diagonal and `rho`
# between neighbours. Returns the data, the true precision and covariance.
simulate_chain <- function(n, p, rho = 0.4, seed = 1L) {
  omega <- diag(p)
  neighbours <- cbind(seq_len(p - 1L), seq_len(p - 1L) + 1L)
  omega[neighbours] <- rho
  omega[neighbours[, 2:1]] <- rho
  sigma <- solve(omega)
  set.seed(seed)
  x <- matrix(stats::rnorm(n * p), n, p) %*% chol(sigma)
  colnames(x) <- paste0("v", seq_len(p))
  list(x = x, omega = omega, sigma = sigma)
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
