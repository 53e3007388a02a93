# Cross-validation: refits on the training folds, scored by the held-out
# Gaussian negative log-likelihood.

# k-fold cross-validation of the held-out Gaussian negative log-likelihood.
select_cv <- function(path, n_folds, rule, selectable, progress, call) {
  x <- select_require_data(path, "Cross-validation", call = call)
  n <- nrow(x)
  if (n_folds > n) {
    abort_sorn(sprintf(
      "`n_folds` must be at most the number of observations (%d); got %d.",
      n, n_folds
    ), call = call)
  }
  if (n - ceiling(n / n_folds) < 2L) {
    abort_sorn(sprintf(
      "Cross-validation needs at least 2 training rows per fold; %d rows in %d folds leave fewer.",
      n, n_folds
    ), call = call)
  }
  # Drawn here, before any refit, so that set.seed() fixes them (data, not
  # seeds).
  folds <- sample(rep_len(seq_len(n_folds), n))
  parts <- lapply(seq_len(n_folds), function(k) {
    train <- x[folds != k, , drop = FALSE]
    part <- part_problem(train, path)
    part$S_test <- heldout_covariance(x[folds == k, part$keep, drop = FALSE],
                                      train[, part$keep, drop = FALSE],
                                      part$problem)
    part
  })
  # One refit per fold and selectable penalty, each under its own seed:
  # one seed per fold from the caller's stream and, from it, one per
  # penalty, as sorn_path() draws them for its fits (nested_seeds(), the
  # fold outer). On a plan the refits spread over the workers, the
  # smallest (densest, slowest) penalties first; in turn they run fold
  # after fold.
  n_lambda <- length(path$lambda)
  penalty_seeds <- nested_seeds(n_folds, n_lambda)$inner
  refits <- expand.grid(j = which(selectable), k = seq_len(n_folds))
  inputs <- lapply(seq_len(nrow(refits)), function(r) {
    list(part = parts[[refits$k[[r]]]], j = refits$j[[r]])
  })
  solved <- seeded_map(
    nrow(refits), cv_task(path$lambda, call), progress = progress,
    label = "Cross-validation refits", inputs = inputs,
    launch = order(path$lambda[refits$j]),
    seeds = penalty_seeds[cbind(refits$j, refits$k)]
  )
  fold_loss <- matrix(NA_real_, n_folds, n_lambda)
  fold_loss[cbind(refits$k, refits$j)] <- vapply(solved, `[[`, numeric(1),
                                                 "loss")
  hit <- vapply(solved, `[[`, logical(1), "hit_max_iter")
  # Folds with a refit at the iteration limit.
  n_hit <- length(unique(refits$k[hit]))
  cv_result(fold_loss, folds, n, selectable, rule, n_hit = n_hit)
}

# The criterion from the folds' held-out losses (one row per fold, one
# column per penalty): their size-weighted mean, its standard error, and
# the minimum or, by the one-standard-error rule, the largest penalty
# whose score is within one standard error of it.
cv_result <- function(fold_loss, folds, n, selectable, rule, n_hit = 0L) {
  n_folds <- nrow(fold_loss)
  fold_size <- tabulate(folds, nbins = n_folds)
  scores <- colSums(fold_loss * fold_size) / n
  cv_se <- apply(fold_loss, 2L, stats::sd) / sqrt(n_folds)
  scores[is.na(scores) | !selectable] <- Inf
  best <- which.min(scores)
  index <- best
  if (rule == "1se") {
    index <- min(which(scores <= scores[[best]] + cv_se[[best]]))
  }
  new_criterion_result(
    index = index, scores = scores,
    n_hit = n_hit, n_refits = n_folds,
    extras = list(cv_se = cv_se, fold_loss = fold_loss, n_folds = n_folds,
                  cv_rule = rule)
  )
}

# The refit of one fold (`input$part`) at one penalty (`input$j`), scored
# on the fold's held-out part.
cv_task <- function(lambda, call) {
  force(lambda)
  force(call)
  function(r, input) {
    j <- input$j
    solved <- part_solve(input$part, lambda[[j]], call)
    loss <- if (solved$unbounded) {
      Inf
    } else {
      part_loss(input$part, solved, lambda[[j]])
    }
    list(loss = loss, hit_max_iter = solved$hit_max_iter)
  }
}

# tr(S_test X) - log det X for the refit `solved` of a fold: isolated
# variables in closed form, the rest block by block.
part_loss <- function(part, solved, lambda) {
  S <- part$problem$S
  S_test <- part$S_test
  isolated <- setdiff(seq_len(nrow(S)), solved$active)
  diagonal <- if (part$problem$penalize_diagonal) lambda else 0
  x_isolated <- 1 / (diag(S)[isolated] + diagonal)
  loss <- sum(diag(S_test)[isolated] * x_isolated) - sum(log(x_isolated))
  if (length(solved$active) > 0L) {
    a <- solved$active
    log_det <- log_det_pd(solved$X, solved$blocks)
    loss <- loss + sum(S_test[a, a] * solved$X) - log_det
  }
  if (is.na(loss)) Inf else loss
}

# Covariance of the held-out rows for scoring: about the training means
# (and in training standard deviations on the correlation scale), so that
# nothing of the held-out part leaks into the model it scores. Transformed
# data are placed among the training values column by column (their normal
# scores at the training part's margins, as sorn_score() places new data),
# so that a fold of one row is scored as soundly as a large one.
heldout_covariance <- function(test, train, problem) {
  if (problem$transform != "none") {
    reference <- npn_scores(train)
    z <- sweep(reference_scores(test, train), 2L, colMeans(reference))
    if (problem$transform == "rank" ||
          identical(problem$scale, "correlation")) {
      sd <- apply(reference, 2L, stats::sd)
      sd[!(sd > 0)] <- 1
      z <- sweep(z, 2L, sd, `/`)
    }
  } else {
    if (identical(problem$scale, "correlation")) {
      # Columns divided by powers of two first: the same numbers, without
      # under- or overflow in the standard deviations of extreme data.
      scale <- 2^column_exponents(apply(abs(train), 2L, max))
      train <- train / rep(scale, each = nrow(train))
      test <- test / rep(scale, each = nrow(test))
    }
    z <- sweep(test, 2L, colMeans(train))
    if (identical(problem$scale, "correlation")) {
      z <- sweep(z, 2L, apply(train, 2L, stats::sd), `/`)
    }
  }
  S_test <- crossprod(z) / nrow(z)
  dimnames(S_test) <- NULL
  S_test
}
