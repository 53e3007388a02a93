# Penalised maximum likelihood of the observed data by EM.
#
# The objective, for the scores z (NA where missing), a mean m and a
# precision X, is
#   F(m, X) = sum_i q_i / (n - 1) - mean_i log det P_i + sum(Lambda |X|),
# where P_i is the precision of row i's observed entries (the Schur
# complement of X over its missing ones) and q_i the quadratic form of
# its observed residuals in P_i. With nothing missing and m the column
# means this is the package's objective tr(S X) - log det X + sum(Lambda
# |X|) for the covariance S of denominator n - 1, so the two agree; in
# general it is -2 / n times the observed data's log-likelihood at
# X n / (n - 1) plus a penalty, so that EM applies.
#
# The E-step takes, for each pattern of missing entries, one Cholesky
# factor of X over the missing entries: conditional means
# m_M - X_MM^-1 X_MO (z_O - m_O), conditional covariance X_MM^-1, and
# log det P = log det X - log det X_MM. The M-step is the package's own
# fit of the expected covariance (with its certificates), and the mean of
# the completed scores. Each M-step lowers the E-step's surrogate to
# within its duality gap, so F never rises by more than that gap.

# The E-step at (mean, X): the scores with missing entries replaced by
# their conditional means (`filled`), the sum over rows of the conditional
# covariances (`conditional`, p x p; only with `statistics`), and each
# row's quadratic form `q`, log det of its observed precision `log_det`
# and number of observed entries (`observed`). NULL when X is not
# positive definite.
em_expectations <- function(z, patterns, mean, X, statistics = TRUE) {
  n <- nrow(z)
  p <- ncol(z)
  factor <- cholesky_factor(X)
  if (is.null(factor)) {
    return(NULL)
  }
  log_det_X <- 2 * sum(log(diag(factor)))
  filled <- z
  log_det <- rep(log_det_X, n)
  observed <- rep(p, n)
  conditional <- if (statistics) matrix(0, p, p)
  for (pattern in patterns) {
    m <- pattern$missing
    rows <- pattern$rows
    o <- seq_len(p)[-m]
    missing_factor <- cholesky_factor(X[m, m, drop = FALSE])
    inverse <- chol2inv(missing_factor)
    residual <- t(z[rows, o, drop = FALSE]) - mean[o]
    shift <- inverse %*% (X[m, o, drop = FALSE] %*% residual)
    filled[rows, m] <- t(mean[m] - shift)
    log_det[rows] <- log_det_X - 2 * sum(log(diag(missing_factor)))
    observed[rows] <- length(o)
    if (statistics) {
      conditional[m, m] <- conditional[m, m] + length(rows) * inverse
    }
  }
  centred <- filled - rep(mean, each = n)
  q <- rowSums((centred %*% X) * centred)
  list(filled = filled, conditional = conditional, q = q, log_det = log_det,
       observed = observed)
}

# F(mean, X) from the E-step at (mean, X): see the top of this file.
em_objective <- function(expected, penalty, X) {
  n <- length(expected$q)
  sum(expected$q) / (n - 1) - mean(expected$log_det) +
    penalty_term(penalty, X)
}

# sum(Lambda |X|) over every entry of X (dense), the diagonal as the
# penalty's switch says.
penalty_term <- function(penalty, X) {
  penalty <- as_penalty(penalty)
  p <- nrow(X)
  at <- which(X != 0 & upper.tri(X), arr.ind = TRUE)
  off <- 2 * sum(penalty_entries(penalty, at[, 1], at[, 2]) * abs(X[at]))
  on <- if (penalty$penalize_diagonal) {
    sum(penalty_entries(penalty, seq_len(p), seq_len(p)) * abs(diag(X)))
  } else {
    0
  }
  off + on
}

# The M-step's covariance: the expected covariance of the completed
# scores about `mean`, denominator n - 1 as for complete data. The model
# behind F holds the precision X (n - 1) / n, so the conditional
# covariances, X_MM^-1 at X, are that much smaller under it: they enter
# divided by n, the completed scores by n - 1.
em_covariance <- function(expected, mean, names) {
  n <- nrow(expected$filled)
  centred <- expected$filled - rep(mean, each = n)
  S <- crossprod(centred) / (n - 1) + expected$conditional / n
  S <- (S + t(S)) / 2
  dimnames(S) <- list(names, names)
  S
}

# Where EM starts: the observed means (zero for the centred scores) and
# the observed variances, independent variables. Its E-step fills each
# missing entry with its column's mean, so `S`, the expected covariance
# there, is the covariance of the mean-filled scores plus the observed
# variances where filled: the penalty at or above its largest |S_ij| off
# the diagonal keeps EM at the empty graph, which makes it the top of a
# path's grid.
em_start <- function(record) {
  z <- record$z
  variance <- apply(z, 2L, stats::var, na.rm = TRUE)
  X <- diag(1 / variance, nrow = length(variance))
  mean <- numeric(ncol(z))
  expected <- em_expectations(z, record$patterns, mean, X)
  list(mean = mean, X = X, S = em_covariance(expected, colMeans(expected$filled),
                                             colnames(z)))
}

# Fits one penalty by EM from `start` (a list of `mean` and precision `X`;
# by default em_start()), each M-step through fit_at_penalty(). With
# `graph` (a logical p x p matrix) the fit is the maximum-likelihood
# estimate restricted to that graph, each M-step a refit of it. Returns
# the last M-step's fit with the `missing` record (fit_missing_record());
# a penalty without a minimiser, with `mark_unbounded`, its marked fit.
# `progress` shows a bar (cli) over the iterations of a long fit.
em_fit <- function(problem, lambda, call, error_call = call, start = NULL,
                   training = incomplete_training(problem),
                   mark_unbounded = FALSE, progress = FALSE, graph = NULL) {
  record <- problem$missing
  z <- record$z
  patterns <- record$patterns
  p <- ncol(z)
  names <- problem_names(problem)
  penalty_at <- if (is.null(graph)) {
    fixed <- if (inherits(lambda, "sorn_penalty")) lambda else {
      build_penalty(lambda, p, problem$penalize_diagonal, names = names,
                    call = error_call)
    }
    function(S) fixed
  } else {
    function(S) as_penalty(restricted_penalty(S, graph))
  }
  ensure_pairs_observed(record$never_together, problem$x, "EM",
                        call = error_call, penalty = penalty_at(problem$S))
  state <- start %||% em_start(record)
  expected <- em_expectations(z, patterns, state$mean, as.matrix(state$X))
  value <- em_objective(expected, penalty_at(problem$S), as.matrix(state$X))
  trace <- value
  gaps <- numeric(0)
  fit <- NULL
  converged <- FALSE
  bar <- if (progress) {
    cli::cli_progress_bar("EM iterations", total = record$max_iter,
                          clear = TRUE)
  }
  for (iteration in seq_len(record$max_iter)) {
    mean <- colMeans(expected$filled)
    step <- problem
    step$S <- em_covariance(expected, mean, names)
    penalty <- penalty_at(step$S)
    fit <- tryCatch(
      fit_at_penalty(step, penalty, call = call, error_call = error_call,
                     training = training),
      sorn_unbounded = function(e) {
        if (!mark_unbounded) stop(e)
        unbounded_fit(step, penalty, e, call = call, training = training)
      }
    )
    if (isTRUE(fit$unbounded)) {
      return(update_fit(fit, missing = fit_missing_record(
        problem, NULL, mean = mean, iterations = iteration,
        converged = FALSE, trace = trace
      )))
    }
    # A refit's M-step that runs to `max_iter` with no certificate that its
    # estimate exists is diverging: the graph has none (as refit_fit()).
    if (!is.null(graph) && fit$hit_max_iter && is.na(fit$minimiser)) {
      abort_no_refit(step, NULL, call = error_call,
                     largest = max(abs(fit$precision)))
    }
    X <- as.matrix(fit$precision)
    expected <- em_expectations(z, patterns, mean, X)
    new_value <- em_objective(expected, penalty, X)
    trace <- c(trace, new_value)
    gaps <- c(gaps, fit$duality_gap_raw)
    if (progress) cli::cli_progress_update(id = bar)
    converged <- abs(value - new_value) <= record$tol * max(1, abs(new_value))
    value <- new_value
    if (converged) break
  }
  if (progress) cli::cli_progress_done(id = bar)
  update_fit(fit, missing = fit_missing_record(
    problem, X, mean = mean, iterations = iteration, converged = converged,
    trace = trace, gaps = gaps
  ))
}

# One "sorn_em_max_iter" warning for the EM fits that stopped at
# `em_max_iter` before the objective settled (`lambda` the penalties of a
# path, NULL for one fit).
warn_em_fits <- function(fits, max_iter, call, lambda = NULL) {
  stopped <- vapply(fits, function(fit) {
    isFALSE(fit$missing$converged) && !isTRUE(fit$unbounded)
  }, logical(1))
  if (!any(stopped)) {
    return(invisible(fits))
  }
  where <- if (is.null(lambda)) "" else sprintf(
    " at %d of %s (%s)", sum(stopped),
    plural(length(lambda), "penalty", "penalties"),
    format_lambdas(lambda[stopped])
  )
  warn_sorn(
    sprintf(
      "EM stopped at `em_max_iter` = %s%s before the observed-data objective settled to `em_tol`; increase `em_max_iter` or `em_tol`, or use a larger penalty (much missing data converges slowly).",
      plural(max_iter, "iteration"), where
    ),
    class = "sorn_em_max_iter", call = call
  )
}

# sorn() on incomplete data: one fit by EM or of the pairwise covariance,
# reported on, and refitted on its graph when asked (by EM for EM).
fit_incomplete <- function(problem, lambda, refit, call, error_call) {
  if (problem$missing$method == "pairwise") {
    fit <- explain_pairwise_unbounded(problem, function() {
      fit_at_penalty(problem, lambda, call = call, error_call = error_call)
    })
    fit <- update_fit(fit, missing = fit_missing_record(problem, fit$precision))
    report_fits(list(fit), problem, call = error_call)
    if (refit) {
      refitted <- refit_fit(fit, tol = problem$tol,
                            max_iter = problem$max_iter, call = error_call)
      fit <- new_refit(update_fit_missing(refitted, problem), penalized = fit)
    }
    return(fit)
  }
  fit <- em_fit(problem, lambda, call = call, error_call = error_call,
                progress = interactive())
  report_fits(list(fit), problem, call = error_call)
  warn_em_fits(list(fit), problem$missing$max_iter, call = error_call)
  if (refit) {
    fit <- em_refit(problem, fit, call = call, error_call = error_call)
  }
  fit
}

# A refit's record with the pairwise problem's `missing` record, the
# refit's penalised fit left as it is.
update_fit_missing <- function(refitted, problem) {
  fields <- unclass(refitted)
  fields$penalized <- NULL
  update_fit(structure(fields, class = "sorn_fit"),
             missing = fit_missing_record(problem, refitted$precision))
}

# The maximum-likelihood estimate of the observed data restricted to the
# graph of the EM fit `fit`, by EM from that fit; refused as any refit is
# when the graph has none.
em_refit <- function(problem, fit, call, error_call) {
  if (inherits(fit, "sorn_refit")) {
    fit <- fit$penalized
  }
  start <- list(mean = fit$missing$mean, X = fit$precision)
  refitted <- tryCatch(
    em_fit(problem, NULL, call = call, error_call = error_call,
           start = start, graph = fit_graph(fit)),
    sorn_unbounded = function(e) abort_no_refit(problem, e, call = error_call)
  )
  report_fits(list(refitted), problem, call = error_call, refit = TRUE)
  warn_em_fits(list(refitted), problem$missing$max_iter, call = error_call)
  new_refit(refitted, penalized = fit)
}

# The fits of a path from incomplete data. By EM, the penalties in turn
# from the largest, each starting from the previous one's estimate (a
# warm start: the E-step begins near its answer), each under its own seed
# drawn as sorn_path() draws them; the M-steps' blocks go to a future plan
# as any fit's do. The pairwise covariance goes the usual way
# (fit_path_penalties()), its fits then given their `missing` record.
incomplete_path_fits <- function(problem, lambda, progress, call, error_call) {
  if (problem$missing$method == "pairwise") {
    fits <- fit_path_penalties(problem, lambda, progress = progress,
                               call = call, error_call = error_call)
    indefinite <- NULL
    return(lapply(fits, function(fit) {
      if (isTRUE(fit$unbounded)) {
        indefinite <<- indefinite %||% pairwise_indefinite(problem$S)
        if (indefinite) {
          fit <- update_fit(fit, unbounded_reason = paste(
            fit$unbounded_reason,
            "The pairwise-complete covariance of `x` is not positive semi-definite, so small penalties have no minimiser."
          ))
        }
        return(update_fit(fit, missing = fit_missing_record(problem, NULL)))
      }
      update_fit(fit, S = NULL,
                 missing = fit_missing_record(problem, fit$precision))
    }))
  }
  seeds <- draw_seeds(length(lambda))
  training <- incomplete_training(problem)
  fits <- vector("list", length(lambda))
  bar <- if (progress) {
    cli::cli_progress_bar("Fitting the path by EM", total = length(lambda),
                          clear = TRUE)
  }
  state <- NULL
  for (k in seq_along(lambda)) {
    fit <- with_seed(seeds[[k]], em_fit(
      problem, lambda[[k]], call = call, error_call = error_call,
      start = state, training = training, mark_unbounded = TRUE
    ))
    if (!isTRUE(fit$unbounded)) {
      state <- list(mean = fit$missing$mean, X = fit$precision)
    }
    fits[[k]] <- update_fit(fit, training = NULL)
    if (progress) cli::cli_progress_update(id = bar)
  }
  if (progress) cli::cli_progress_done(id = bar)
  warn_em_fits(fits, problem$missing$max_iter, call = error_call,
               lambda = lambda)
  fits
}

# What a path from incomplete data keeps of the problem's record: the
# counts, the method and the EM settings, not the scores.
path_missing_record <- function(problem) {
  record <- problem$missing
  c(record$summary, list(tol = record$tol, max_iter = record$max_iter))
}
