# Which fits the intervals of sorn_inference() hold for: refusals of the
# fits without a derived variance, and warnings where the theory's
# conditions are stretched.

# Refuses the fits for which no variance of the route's estimate is
# derived here (see "When the intervals are valid" in sorn_inference()).
# The exact route reads only S and n, so a refit serves it.
check_inference_fit <- function(fit, method = "debiased",
                                call = sys.call(-1)) {
  if (method == "debiased" && inherits(fit, "sorn_refit")) {
    abort_inference(
      "`fit` is a maximum-likelihood refit of a graph, not a penalised estimate, and the de-biasing correction is built for the penalised one. Use `method = \"exact\"` (with n >= p + 4), or the fit it came from: `sorn_inference(fit$penalized)`.",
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

# Where the de-biased intervals hold their level at non-zero entries. In
# simulation (bench/inference-routes.R, bench/inference.R: hub, band,
# random and scale-free graphs, p = 50 and 150, n = 100 to 1000) every
# graph kept 95% intervals at 0.93 or more only at a relative penalty near
# a quarter of sqrt(log(p) / n) and n >= 20 p; elsewhere band graphs fell
# to 0.71 to 0.89 at half of it and to 0.32 to 0.60 at once it. Ends are
# compared with a relative tolerance, so that a penalty given as exactly
# 0.25 sqrt(log(p) / n) is inside.
inference_penalty_band <- c(0.25, 0.3)
inference_min_ratio <- 20
inference_band_tolerance <- 1e-8

# The lowest coverage at non-zero entries simulated on the de-biased route
# at a relative penalty up to `relative` (the largest of a fit's pairs),
# with the graphs where it was lowest.
simulated_floor <- function(relative) {
  if (relative <= 0.3 * (1 + inference_band_tolerance)) {
    return("0.90 (random and band graphs)")
  }
  if (relative <= 0.6) "0.71 (band graphs)" else "0.32 (band graphs)"
}

# The warning of the de-biased route wherever simulation shows its
# intervals missing non-zero entries more often than 7% of the time: any
# penalty outside the band above, or fewer than 20 p observations.
warn_inference_penalty <- function(relative, n, p, call = sys.call(-1)) {
  if (is.null(relative)) {
    return(invisible())
  }
  band <- inference_penalty_band
  tolerance <- inference_band_tolerance
  low <- relative[[1]] < band[[1]] * (1 - tolerance)
  high <- relative[[2]] > band[[2]] * (1 + tolerance)
  few <- n < inference_min_ratio * p
  if (!low && !high && !few) {
    return(invisible())
  }
  level <- if (low) {
    sprintf(
      "The penalty is far below the order the intervals assume (lambda_ij / sqrt(S_ii S_jj) reaches %s times sqrt(log(p) / n) for some pair): the estimate nears the unpenalised inverse of S, whose bias grows with p / n.",
      format(relative[[1]], digits = 3)
    )
  } else {
    sprintf(
      "With this penalty (lambda_ij / sqrt(S_ii S_jj) up to %s times sqrt(log(p) / n)) and n = %s for p = %s, the de-biased estimate keeps part of the shrinkage: in simulation its 95%% intervals covered non-zero entries as little as %s of the time; tests of \"no edge\" kept their level.",
      format(relative[[2]], digits = 3), format(n), format(p),
      simulated_floor(relative[[2]])
    )
  }
  advice <- if (n >= exact_min_n(p)) {
    "`method = \"exact\"` (the default route when n >= 2 p) covers at 0.94 to 0.97 on the same graphs."
  } else if (n >= p + 4) {
    "`method = \"exact\"` is open (n >= p + 4): its tests are exact for Gaussian data, and its intervals were checked by simulation from n = 2 p on."
  } else {
    "With n < p + 4 no route here covers at the level: read the intervals at non-zero entries as too narrow."
  }
  warn_sorn(paste(level, advice), class = "sorn_inference_penalty",
            call = call)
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
