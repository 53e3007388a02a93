# Selections computed again outside sorn_select(), from the documented
# procedure: the same draws from the caller's stream (the subsamples or
# folds first, then the seeds of the refits), each refit a sorn() or
# sorn_path() of part of the rows with the path's own settings, and the
# criterion worked out here from those refits.

seed_generator <- function(seed) {
  set.seed(seed, kind = "Mersenne-Twister", normal.kind = "Inversion",
           sample.kind = "Rejection")
}

# sorn_path() of the rows `rows` of the path's data under the refit's seed
# (on the generator sorn_select() gives every refit), quietly.
refit_rows <- function(path, rows, seed) {
  seed_generator(seed)
  withCallingHandlers(
    sorn_path(x = path$x[rows, , drop = FALSE], lambda = path$lambda,
              scale = path$scale, penalize_diagonal = path$penalize_diagonal,
              screen = path$screen, tol = path$tol, max_iter = path$max_iter,
              progress = FALSE),
    sorn_max_iter = function(w) invokeRestart("muffleWarning")
  )
}

# StARS after set.seed(seed), over the whole grid: the subsamples, then
# one seed per penalty, from which that penalty's refits draw one seed per
# subsample; each refit a sorn() of the subsample at that penalty. Edge
# shares, the instability 2 theta (1 - theta) averaged over pairs, its
# running maximum from the largest penalty down, and the last penalty where
# that stays at or below the threshold.
reference_stars <- function(path, seed, n_subsamples, subsample_size,
                            threshold) {
  set.seed(seed)
  n <- nrow(path$x)
  subsamples <- lapply(seq_len(n_subsamples), function(b) {
    sort(sample.int(n, subsample_size))
  })
  n_lambda <- length(path$lambda)
  penalty_seeds <- sample.int(.Machine$integer.max, n_lambda)
  p <- ncol(path$x)
  share <- array(0, c(p, p, n_lambda))
  for (k in seq_len(n_lambda)) {
    seed_generator(penalty_seeds[[k]])
    seeds <- sample.int(.Machine$integer.max, n_subsamples)
    for (b in seq_len(n_subsamples)) {
      seed_generator(seeds[[b]])
      fit <- withCallingHandlers(
        sorn(x = path$x[subsamples[[b]], , drop = FALSE],
             lambda = path$lambda[[k]], scale = path$scale,
             penalize_diagonal = path$penalize_diagonal, screen = path$screen,
             tol = path$tol, max_iter = path$max_iter),
        sorn_max_iter = function(w) invokeRestart("muffleWarning")
      )
      edges <- fit$precision != 0
      diag(edges) <- FALSE
      share[, , k] <- share[, , k] + edges / n_subsamples
    }
  }
  pairs <- upper.tri(diag(p))
  instability <- vapply(seq_len(n_lambda), function(k) {
    theta <- share[, , k][pairs]
    mean(2 * theta * (1 - theta))
  }, numeric(1))
  scores <- cummax(instability)
  index <- max(c(1L, which(scores <= threshold)))
  list(instability = instability, scores = scores, index = index,
       edge_frequency = share[, , index])
}

# Cross-validation after set.seed(seed): each observation's Gaussian
# negative log-likelihood z' X z - log det X (up to constants) under the fit
# without its fold, z centred, and on the correlation scale standardised,
# by that fit's training rows; means per fold and over all observations.
reference_cv <- function(path, seed, n_folds) {
  set.seed(seed)
  x <- path$x
  n <- nrow(x)
  folds <- sample(rep_len(seq_len(n_folds), n))
  seeds <- sample.int(.Machine$integer.max, n_folds)
  n_lambda <- length(path$lambda)
  loss <- matrix(NA_real_, n, n_lambda)
  for (f in seq_len(n_folds)) {
    train <- x[folds != f, , drop = FALSE]
    refit <- refit_rows(path, which(folds != f), seeds[[f]])
    z <- sweep(x[folds == f, , drop = FALSE], 2, colMeans(train))
    if (path$scale == "correlation") {
      z <- sweep(z, 2, apply(train, 2, stats::sd), "/")
    }
    for (k in seq_len(n_lambda)) {
      X <- refit$fits[[k]]$precision
      log_det <- as.numeric(determinant(X, logarithm = TRUE)$modulus)
      loss[folds == f, k] <- rowSums((z %*% X) * z) - log_det
    }
  }
  fold_loss <- apply(loss, 2, function(l) tapply(l, folds, mean))
  scores <- colMeans(loss)
  list(fold_loss = unname(fold_loss), scores = scores,
       cv_se = apply(fold_loss, 2, stats::sd) / sqrt(n_folds),
       index = which.min(scores))
}

# The chain the selection tests choose on: 15 variables with partial
# correlation 0.4 between neighbours, 200 rows.
select_chain_x <- function() chain_data(p = 15, n = 200, rho = 0.4, seed = 1)

# Its path of 10 penalties reaching well past the selections: small enough
# for refits to stay cheap, large enough that every criterion has room on
# both sides of its choice.
select_chain_path <- function() {
  sorn_path(x = select_chain_x(), scale = "correlation", n_lambda = 10L,
            lambda_min_ratio = 0.05, progress = FALSE)
}
