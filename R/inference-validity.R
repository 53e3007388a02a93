# Which fits the intervals of sorn_inference() hold for: refusals of the
# fits without a derived variance, and warnings where the theory's
# conditions are stretched.

# Refuses the fits for which no variance of the de-biased estimate is
# derived here (see "When the intervals are valid" in sorn_inference()).
check_inference_fit <- function(fit, call = sys.call(-1)) {
  if (inherits(fit, "sorn_refit")) {
    abort_inference(
      "`fit` is a maximum-likelihood refit of a graph, not a penalised estimate, and the de-biasing correction is built for the penalised one. Use the fit it came from: `sorn_inference(fit$penalized)`.",
      "sorn_inference_refit", call = call
    )
  }
  refuse_incomplete_inference(fit, call = call)
  transform <- fit$transform %||% "none"
  if (!identical(transform, "none")) {
    abort_inference(
      sprintf(
        "`fit` was fitted with `transform = \"%s\"`, which changes the sampling distribution of `S`; no variance of the de-biased estimate is derived for it, so there are no intervals. Refit with `transform = \"none\"` (on data that are close to Gaussian) for inference.",
        transform
      ),
      "sorn_inference_transform", call = call
    )
  }
  if (is_sparse_storage(fit$S) && !is.null(fit$training)) {
    abort_inference(
      "`fit` is a `sparse = TRUE` fit from data, which keeps `S` only on its screening blocks, and the de-biased estimate needs `S` between them too. Refit with `sparse = FALSE` for inference.",
      "sorn_inference_sparse", call = call
    )
  }
  if (is.null(fit$n)) {
    abort_inference(
      "`fit` was fitted from `S` without `n`, and the standard errors need the number of observations; refit with `sorn(S = S, n = ..., ...)`.",
      "sorn_inference_n", call = call
    )
  }
  invisible(fit)
}

abort_inference <- function(message, class, call) {
  abort_sorn(message, call = call,
             class = c(class, "sorn_inference_unsupported"))
}

# The smallest and largest off-diagonal penalty relative to the scale of
# its pair, lambda_ij / sqrt(S_ii S_jj), in units of sqrt(log(p) / n); a
# matrix penalty's zeros (pairs left unpenalised on purpose) are left out
# of the smallest. NULL for fewer than two variables.
relative_penalty_range <- function(fit) {
  penalty <- as_penalty(fit$lambda)
  S <- fit$S
  p <- nrow(S)
  if (p < 2L) {
    return(NULL)
  }
  rate <- sqrt(log(p) / fit$n)
  penalty_relative_range(penalty, sqrt(covariance_diagonal(S))) / rate
}

# The range of relative penalties, in units of sqrt(log(p) / n), outside
# which simulation shows the intervals drifting from their level.
inference_penalty_band <- c(0.25, 1.5)

warn_inference_penalty <- function(relative, call = sys.call(-1)) {
  if (is.null(relative)) {
    return(invisible())
  }
  band <- inference_penalty_band
  if (relative[[1]] >= band[[1]] && relative[[2]] <= band[[2]]) {
    return(invisible())
  }
  high <- relative[[2]] > band[[2]]
  warn_sorn(
    sprintf(
      "The penalty is %s the order the intervals assume: lambda_ij / sqrt(S_ii S_jj) reaches %s times sqrt(log(p) / n) for some pair, outside [%s, %s]. %s Refit with `lambda = 0.5 * sqrt(log(p) / n)` and `scale = \"correlation\"`, or on the covariance scale with the per-variable `lambda = 0.5 * sqrt(log(p) / n) * diag(S)`.",
      if (high) "far above" else "far below",
      format(if (high) relative[[2]] else relative[[1]], digits = 3),
      band[[1]], band[[2]],
      if (high) {
        "With a larger penalty, the de-biased estimate keeps part of the shrinkage and the intervals miss non-zero entries."
      } else {
        "With a much smaller penalty, the estimate nears the unpenalised inverse of S, whose bias grows with p / n."
      }
    ),
    class = "sorn_inference_penalty", call = call
  )
}

warn_inference_diagonal <- function(penalty, call = sys.call(-1)) {
  if (all(penalty_diagonal(as_penalty(penalty)) == 0)) {
    return(invisible())
  }
  warn_sorn(
    "The fit penalises the diagonal, which shrinks X_ii and with it the standard errors: the intervals may miss non-zero entries more often than their level says. Refit with `penalize_diagonal = FALSE` for inference.",
    class = "sorn_inference_diagonal", call = call
  )
}
