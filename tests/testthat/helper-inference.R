# Seeded simulations of the inference on a fit: data from a known precision
# matrix, the fit the intervals are meant for, and how the intervals and
# tests did against the truth.

# Tridiagonal precision with unit diagonal and -rho between neighbours:
# every edge of the chain has partial correlation rho.
unit_chain_precision <- function(p, rho = 0.4) {
  theta <- diag(p)
  theta[cbind(seq_len(p - 1), seq_len(p - 1) + 1)] <- -rho
  theta[cbind(seq_len(p - 1) + 1, seq_len(p - 1))] <- -rho
  theta
}

# One replicate: n draws from N(0, solve(theta)) after set.seed(seed), the
# fit at `multiplier` * sqrt(log(p) / n) with an unpenalised diagonal, its
# inference by `method`, and
# per pair whether the interval covers the truth (on the scale of the fit),
# whether the unadjusted test rejects, and Holm's decision.
# With `per_variable`, the penalty is multiplier * sqrt(log(p) / n) times
# diag(S), one value per variable.
inference_replicate <- function(theta, n, seed, multiplier = 1,
                                scale = "covariance", level = 0.95,
                                per_variable = FALSE, method = "auto") {
  p <- nrow(theta)
  set.seed(seed)
  sigma <- solve(theta)
  x <- matrix(stats::rnorm(n * p), n, p) %*% chol(sigma)
  lambda <- multiplier * sqrt(log(p) / n)
  if (per_variable) {
    lambda <- lambda * diag(stats::cov(x))
  }
  fit <- sorn(x, lambda = lambda, scale = scale, penalize_diagonal = FALSE)
  table <- if (method == "debiased") {
    # The route's warning is the point of other tests.
    suppressWarnings(
      sorn_inference(fit, level = level, adjust = "holm", method = method),
      classes = "sorn_inference_penalty"
    )
  } else {
    sorn_inference(fit, level = level, adjust = "holm", method = method)
  }
  truth <- theta
  if (scale == "correlation") {
    d <- sqrt(diag(sigma))
    truth <- theta * outer(d, d)
  }
  true_ij <- truth[cbind(table$i, table$j)]
  true_pc <- -theta[cbind(table$i, table$j)] /
    sqrt(diag(theta)[table$i] * diag(theta)[table$j])
  alpha <- 1 - level
  list(
    zero = true_ij == 0,
    covered = table$lower <= true_ij & true_ij <= table$upper,
    pc_covered = table$pc_lower <= true_pc & true_pc <= table$pc_upper,
    rejected = table$p_value < alpha,
    holm = table$p_adjusted < alpha
  )
}

# Coverage over all pairs, type-I error at zero entries, Holm's power at
# non-zero ones and his family-wise error, over replicates.
inference_rates <- function(replicates) {
  pick <- function(field, where) {
    unlist(lapply(replicates, function(r) r[[field]][where(r)]))
  }
  all_pairs <- function(r) rep(TRUE, length(r$zero))
  list(
    coverage = mean(pick("covered", all_pairs)),
    coverage_nonzero = mean(pick("covered", function(r) !r$zero)),
    pc_coverage = mean(pick("pc_covered", all_pairs)),
    type_one = mean(pick("rejected", function(r) r$zero)),
    holm_power = mean(pick("holm", function(r) !r$zero)),
    fwer = mean(vapply(replicates, function(r) any(r$holm[r$zero]),
                       logical(1)))
  )
}

# The levels a valid construction must hold over seeded replicates
# (inference_rates()): 95% coverage within a band wide enough for the
# replicates' noise, type-I error and Holm's family-wise error at most a
# little above their levels, and power on the true edges.
expect_levels_held <- function(rates) {
  expect_gte(rates$coverage, 0.925)
  expect_lte(rates$coverage, 0.975)
  expect_gte(rates$coverage_nonzero, 0.9)
  expect_lte(rates$type_one, 0.075)
  expect_gte(rates$holm_power, 0.9)
  expect_lte(rates$fwer, 0.12)
}
