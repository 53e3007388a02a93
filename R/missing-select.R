# Choosing the penalty of a path from incomplete data (sorn_select()):
# every criterion reads the observed entries alone. EBIC scores the
# observed data's log-likelihood; StARS refits the path, by its own
# method, on subsamples of rows; cross-validation refits it on the
# training rows and scores each held-out row by the likelihood of its
# observed entries; RIC rotates the standardised data with missing entries
# at the mean.

# The criterion `criterion` on the incomplete-data path `path`, as
# sorn_select() calls the complete-data ones; returns a criterion result
# (new_criterion_result()).
select_incomplete <- function(path, criterion, settings, selectable,
                              progress, call) {
  switch(criterion,
    ebic = select_ebic_incomplete(path, settings$gamma, settings$ebic_refit,
                                  selectable, call = call),
    stars = select_stars_incomplete(path, settings, selectable,
                                    progress = progress, call = call),
    cv = select_cv_incomplete(path, settings$n_folds, settings$cv_rule,
                              selectable, progress = progress, call = call),
    ric = select_ric_incomplete(path, settings$n_rotations, selectable,
                                call = call)
  )
}

# The problem of the path's settings on rows `x` of its data (all of
# them, a subsample or a training fold).
path_problem <- function(path, x, call, sparse = FALSE) {
  record <- path$missing
  input <- incomplete_input(x, path$scale, path$transform %||% "none",
                            record$method, call = call)
  input$missing$tol <- record$tol
  input$missing$max_iter <- record$max_iter
  new_problem(
    S = input$S, n = input$n, x = x, scale = path$scale,
    penalize_diagonal = path$penalize_diagonal, screen = path$screen,
    tol = path$tol, max_iter = path$max_iter,
    transform = path$transform %||% "none", sparse = sparse,
    missing = input$missing
  )
}

# The path's penalties fitted again on rows `x`, quietly (the warnings of
# part refits are the selection's business): the fits, in order.
refit_path_on_rows <- function(path, x, lambda, call) {
  problem <- path_problem(path, x, call = call)
  suppressWarnings(incomplete_path_fits(problem, lambda, progress = FALSE,
                                        call = call, error_call = call))
}

# The refit of the selected graph on the whole data: by EM for EM, of the
# pairwise covariance as given otherwise.
refit_selected_incomplete <- function(path, fit, call) {
  problem <- path_problem(path, path$x, call = call,
                          sparse = is_sparse_storage(fit$precision))
  if (problem$missing$method == "em") {
    return(em_refit(problem, fit, call = call, error_call = call))
  }
  refitted <- refit_fit(fit, tol = path$tol, max_iter = path$max_iter,
                        call = call)
  new_refit(update_fit_missing(refitted, problem), penalized = fit)
}

# EBIC on the observed data's log-likelihood: -2 loglik (without its
# 2 pi constant) + |E| (log n + 4 gamma log p), at the penalised fits or
# at the maximum-likelihood refits of their graphs (by EM for EM). The
# refits go from the largest penalty down, each distinct graph once, and
# stop at a graph without an estimate (or joining a pair never observed
# together) or once the score has risen on three graphs in a row past
# the best, as for complete data.
select_ebic_incomplete <- function(path, gamma, refit, selectable, call) {
  n <- path$n
  p <- nrow(path$S)
  cost <- log(n) + 4 * gamma * log(p)
  constant <- (n * p - path$missing$n_missing) * log(2 * pi)
  deviance <- rep(NA_real_, length(path$fits))
  unscored <- integer(0)
  n_refits <- 0L
  if (!refit) {
    deviance[selectable] <- vapply(path$fits[selectable], function(fit) {
      -2 * fit$missing$loglik - constant
    }, numeric(1))
  } else {
    seeds <- draw_seeds(length(path$fits))
    runs <- graph_runs(path$fits, which(selectable))
    best <- Inf
    rises <- 0L
    for (r in seq_along(runs)) {
      run <- runs[[r]]
      refitted <- tryCatch(
        with_seed(seeds[[run$lead]], suppressWarnings(
          refit_selected_incomplete(path, path$fits[[run$lead]], call)
        )),
        # A graph without an estimate, or with an edge between variables
        # never observed together, which its refit leaves unpenalised.
        sorn_no_refit = function(e) NULL,
        sorn_missing = function(e) NULL
      )
      n_refits <- n_refits + 1L
      if (is.null(refitted)) {
        unscored <- unlist(lapply(runs[r:length(runs)], `[[`, "members"))
        break
      }
      value <- -2 * refitted$missing$loglik - constant
      deviance[run$members] <- value
      score <- value + path$fits[[run$lead]]$n_edges * cost
      if (score < best) {
        best <- score
        rises <- 0L
      } else {
        rises <- rises + 1L
        if (rises >= 3L) break
      }
    }
  }
  n_edges <- vapply(path$fits, function(fit) as.numeric(fit$n_edges),
                    numeric(1))
  scores <- deviance + n_edges * cost
  scores[is.na(scores) | !selectable] <- Inf
  new_criterion_result(
    index = which.min(scores), scores = scores, n_refits = n_refits,
    extras = list(gamma = gamma, ebic_refit = refit, unscored = unscored)
  )
}

# StARS on subsamples of rows: the path refitted on each (one future per
# subsample on a plan), edge frequencies per penalty, and the smallest
# penalty whose monotone instability stays at or below the threshold.
select_stars_incomplete <- function(path, settings, selectable, progress,
                                    call) {
  x <- path$x
  p <- ncol(x)
  n_subsamples <- settings$n_subsamples
  plan <- stars_plan(nrow(x), n_subsamples, settings$subsample_size,
                     length(path$lambda), call = call)
  lambda <- path$lambda[selectable]
  task <- function(b, rows) {
    fits <- refit_path_on_rows(path, x[rows, , drop = FALSE], lambda, call)
    lapply(fits, function(fit) {
      if (isTRUE(fit$unbounded)) return(NULL)
      X <- as.matrix(fit$precision)
      found <- which(X != 0 & upper.tri(X), arr.ind = TRUE)
      as.integer(found[, 1] + p * (found[, 2] - 1L))
    })
  }
  edges <- seeded_map(n_subsamples, task, progress = progress,
                      label = "StARS subsamples", inputs = plan$subsamples,
                      seeds = plan$seeds[, 1L])
  n_lambda <- length(path$lambda)
  instability <- rep(NA_real_, n_lambda)
  counts <- vector("list", n_lambda)
  pairs <- p * (p - 1) / 2
  for (j in seq_along(lambda)) {
    k <- which(selectable)[[j]]
    found <- lapply(edges, `[[`, j)
    if (any(vapply(found, is.null, logical(1)))) break
    counts[[k]] <- tabulate(unlist(found), nbins = p * p)
    theta <- counts[[k]] / n_subsamples
    instability[[k]] <- if (pairs > 0) sum(2 * theta * (1 - theta)) / pairs else 0
  }
  monotone <- cummax(ifelse(is.na(instability), -Inf, instability))
  monotone[is.na(instability)] <- NA_real_
  threshold <- settings$threshold
  below <- which(monotone <= threshold)
  index <- if (length(below) > 0L) max(below) else 1L
  frequency <- matrix((counts[[index]] %||% numeric(p * p)) / n_subsamples,
                      p, p)
  frequency <- frequency + t(frequency)
  dimnames(frequency) <- dimnames(path$S)
  scores <- monotone
  scores[!selectable | is.na(scores)] <- Inf
  new_criterion_result(
    index = index, scores = scores, n_refits = n_subsamples,
    extras = list(
      instability = instability, edge_frequency = frequency,
      threshold = threshold, above_threshold = length(below) == 0L,
      n_subsamples = n_subsamples, subsample_size = plan$subsample_size,
      n_computed = sum(!is.na(instability))
    )
  )
}

# Cross-validation: the path refitted on each fold's training rows (one
# future per fold on a plan), each held-out row scored at every penalty
# by the observed entries' negative log-likelihood, q_i - log det P_i,
# after the training rows' standardisation.
select_cv_incomplete <- function(path, n_folds, rule, selectable, progress,
                                 call) {
  x <- path$x
  n <- nrow(x)
  if (n_folds > n || n - ceiling(n / n_folds) < 2L) {
    abort_sorn(sprintf(
      "`n_folds` must leave at least 2 training rows per fold and be at most the number of observations (%d); got %d.",
      n, n_folds
    ), call = call)
  }
  folds <- sample(rep_len(seq_len(n_folds), n))
  lambda <- path$lambda[selectable]
  task <- function(k, held_out) {
    train <- x[!held_out, , drop = FALSE]
    problem <- path_problem(path, train, call = call)
    fits <- suppressWarnings(incomplete_path_fits(
      problem, lambda, progress = FALSE, call = call, error_call = call
    ))
    test <- x[held_out, , drop = FALSE]
    z <- heldout_scores(test, problem)
    vapply(fits, function(fit) {
      if (isTRUE(fit$unbounded)) return(Inf)
      heldout_loss(z, fit$missing$mean, fit$precision)
    }, numeric(1))
  }
  losses <- seeded_map(n_folds, task, progress = progress,
                       label = "Cross-validation folds",
                       inputs = lapply(seq_len(n_folds), function(k) folds == k))
  fold_loss <- matrix(NA_real_, n_folds, length(path$lambda))
  fold_loss[, selectable] <- do.call(rbind, losses)
  cv_result(fold_loss, folds, n, selectable, rule)
}

# Held-out rows as the training problem's scores: placed among the
# training values for a transform, then centred and scaled as the
# training rows were.
heldout_scores <- function(test, problem) {
  record <- problem$missing
  if (!identical(problem$transform, "none")) {
    test <- observed_reference_scores(test, problem$x)
  }
  z <- sweep(test, 2L, record$center)
  if (!is.null(record$sd)) {
    z <- sweep(z, 2L, record$sd, `/`)
  }
  z
}

# The mean over rows of q_i - log det P_i for scores `z` under the model
# (mean, X): the held-out negative log-likelihood, up to 2 pi.
heldout_loss <- function(z, mean, X) {
  parts <- observed_terms(z, missing_patterns(!missing_entries(z)), mean,
                          as.matrix(X))
  if (is.null(parts)) {
    return(Inf)
  }
  mean(parts$q - parts$log_det)
}

# RIC on the standardised scores with missing entries at the mean (zero):
# each rotation's largest cross-covariance, divided as the path's S is
# (by n - 1 for EM, whose start fills entries with the mean; by the rows
# a pair shares for the pairwise covariance).
select_ric_incomplete <- function(path, n_rotations, selectable, call) {
  x <- path$x
  n <- nrow(x)
  offsets <- sample.int(n - 1L, n_rotations, replace = TRUE)
  problem <- path_problem(path, x, call = call)
  z <- problem$missing$z
  observed <- (!missing_entries(z)) * 1
  z[is.na(z)] <- 0
  pairwise <- problem$missing$method == "pairwise"
  largest <- vapply(offsets, function(offset) {
    order <- (seq_len(n) - 1L + offset) %% n + 1L
    cross <- crossprod(z[order, , drop = FALSE], z)
    shared <- if (pairwise) {
      pmax(crossprod(observed[order, , drop = FALSE], observed) - 1, 1)
    } else {
      n - 1
    }
    cross <- abs(cross / shared)
    diag(cross) <- 0
    max(cross)
  }, numeric(1))
  ric_lambda <- min(largest)
  if (identical(path$transform, "rank")) {
    ric_lambda <- 2 * sin(pi / 6 * ric_lambda)
  }
  lambda <- path$lambda
  above <- which(lambda >= ric_lambda & selectable)
  index <- if (length(above) > 0L) max(above) else 1L
  scores <- lambda / ric_lambda
  scores[!selectable] <- Inf
  new_criterion_result(
    index = index, scores = scores,
    extras = list(ric_lambda = ric_lambda, n_rotations = n_rotations)
  )
}
