# The Gaussian likelihood of a fit: logLik() (so that AIC() and BIC() work)
# and the score of new data, with what a fit keeps of its training data.

# What scoring new data needs of the training data: the centre and scale
# that turned them into the fit's covariance, and for a transform the data
# themselves (new values are placed among them). NULL for a fit from `S`.
training_summary <- function(problem) {
  x <- problem$x
  if (is.null(x)) {
    return(NULL)
  }
  if (is_incomplete(problem)) {
    return(incomplete_training(problem))
  }
  transform <- problem$transform %||% "none"
  z <- if (transform == "none") x else npn_scores(x)
  standardise <- transform == "rank" || identical(problem$scale, "correlation")
  list(
    center = colMeans(z),
    sd = if (standardise) apply(z, 2L, stats::sd) else NULL,
    reference = if (transform == "none") NULL else x
  )
}

#' Log-likelihood of a fitted model
#'
#' The Gaussian log-likelihood of the fit's `n` observations at its
#' precision matrix `X`, with `S` the covariance (or correlation) matrix the
#' fit was made from:
#' `n / 2 * (log det X - tr(S X) - p * log(2 * pi))`.
#' Its `df` is the number of free parameters of the graph, the edges plus
#' the `p` diagonal entries, so that [stats::AIC()] and [stats::BIC()] work.
#' For a penalised fit this is the likelihood at the shrunken estimate; a
#' [sorn_refit()] gives the maximum likelihood of its graph.
#'
#' @param object A `"sorn_fit"` object with a known number of observations
#'   (from data, or from `S` with `n`).
#' @param ... Unused.
#' @returns An object of class `"logLik"` with attributes `df` and `nobs`.
#' @export
#' @examples
#' set.seed(1)
#' x <- matrix(rnorm(100 * 4), 100)
#' fit <- sorn(x, lambda = 0.2, refit = TRUE)
#' logLik(fit)
#' AIC(fit)
#' BIC(fit)
logLik.sorn_fit <- function(object, ...) {
  validate_fit(object, "object", estimate = TRUE)
  n <- object$n
  if (is.null(n)) {
    abort_sorn(
      "The log-likelihood needs the number of observations, but the fit was made from `S` without `n`; refit with `sorn(S = S, n = ...)` or from the data `x`."
    )
  }
  X <- object$precision
  p <- nrow(X)
  # From incomplete data, the observed entries' likelihood (R/missing.R).
  value <- object$missing$loglik %||% (n / 2 * gaussian_loglik(object$S, X))
  structure(value, df = object$n_edges + p, nobs = n, class = "logLik")
}

#' @importFrom stats nobs
#' @export
nobs.sorn_fit <- function(object, ...) {
  object$n
}

# Mean log-likelihood per observation (times 2) of data with covariance S
# about the model's mean: log det X - tr(S X) - p log(2 pi).
gaussian_loglik <- function(S, X) {
  log_det <- log_det_pd(X)
  if (is.na(log_det)) {
    return(-Inf)
  }
  log_det - sum(S * X) - nrow(X) * log(2 * pi)
}

#' Score new data under a fitted model
#'
#' The mean Gaussian log-likelihood per observation of `newdata` under the
#' fit, as scikit-learn's `GraphicalLasso.score()`:
#' `(log det X - tr(S_new X) - p * log(2 * pi)) / 2`, where `S_new` is the
#' covariance of `newdata` about the training means (dividing by the number
#' of new rows), in training standard deviations on the correlation scale.
#' Data fitted through a transform are placed among the training data
#' column by column (their normal scores at the training data's shrunken
#' empirical distribution) before that. Higher is better.
#'
#' Rows with missing entries (`NA`), and any rows under a fit from data
#' with missing entries, are scored by the likelihood of their observed
#' entries alone, about the fit's estimated mean:
#' `(log det P_i - q_i - o_i * log(2 * pi)) / 2` averaged over rows, where
#' `P_i` is the precision of row `i`'s `o_i` observed entries under the
#' fit and `q_i` the quadratic form of their residuals; for complete rows
#' and a complete-data fit this is the figure above.
#'
#' @param fit A `"sorn_fit"` object fitted from data `x`.
#' @param newdata A numeric matrix or data frame with the columns of the
#'   training data, one row or more, possibly with missing entries. When both have column names, columns
#'   are matched by name (names that do not match are an error); otherwise
#'   by position.
#' @returns A single number.
#' @export
#' @examples
#' set.seed(1)
#' x <- matrix(rnorm(200 * 4), 200)
#' x[, 2] <- x[, 2] + x[, 1]
#' fit <- sorn(x[1:150, ], lambda = 0.1)
#' sorn_score(fit, x[151:200, ])
sorn_score <- function(fit, newdata) {
  call <- sys.call()
  validate_fit(fit, "fit", estimate = TRUE, call = call)
  training <- fit$training
  if (is.null(training)) {
    abort_sorn(
      "Scoring new data needs the training means, but the fit was made from `S`; fit it from the data `x`.",
      call = call
    )
  }
  newdata <- check_data(newdata, call = call, arg = "newdata", min_rows = 1L,
                        allow_missing = TRUE)
  p <- nrow(fit$precision)
  if (ncol(newdata) != p) {
    abort_sorn(sprintf(
      "`newdata` must have the %d columns of the training data; got %d.",
      p, ncol(newdata)
    ), call = call)
  }
  newdata <- match_columns(newdata, rownames(fit$S), call = call)
  if (!is.null(training$reference)) {
    newdata <- reference_scores(newdata, training$reference)
  }
  z <- sweep(newdata, 2L, training$center)
  if (!is.null(training$sd)) {
    sd <- training$sd
    sd[!(sd > 0)] <- 1
    z <- sweep(z, 2L, sd, `/`)
  }
  # Rows with missing entries, or a fit from such rows, by the observed
  # entries' likelihood about the fit's mean (R/missing.R).
  if (!is.null(fit$missing) || anyNA(z)) {
    return(score_incomplete(z, fit$missing$mean %||% numeric(p),
                            fit$precision))
  }
  S_new <- crossprod(z) / nrow(z)
  gaussian_loglik(S_new, fit$precision) / 2
}

# The columns of `newdata` in the order of the training variables (`names`)
# when both have names; by position when either has none. Names that do
# not match are refused.
match_columns <- function(newdata, names, call) {
  given <- colnames(newdata)
  if (is.null(names) || is.null(given)) {
    return(newdata)
  }
  missing <- setdiff(names, given)
  if (length(missing) > 0L || anyDuplicated(given) > 0L) {
    unknown <- setdiff(given, names)
    abort_sorn(sprintf(
      "The columns of `newdata` must be the training variables; %s.",
      if (length(missing) > 0L) {
        sprintf("missing %s%s", paste(sprintf("`%s`", utils::head(missing, 3L)),
                                      collapse = ", "),
                if (length(unknown) > 0L) {
                  sprintf(", unknown %s", paste(
                    sprintf("`%s`", utils::head(unknown, 3L)), collapse = ", "
                  ))
                } else {
                  ""
                })
      } else {
        "some names are duplicated"
      }
    ), call = call)
  }
  newdata[, names, drop = FALSE]
}

# Normal scores of new values at the shrunken empirical distribution of
# each reference column: a value gets the mid-rank it would have among the
# reference values (so a reference value gets exactly its training score).
reference_scores <- function(newdata, reference) {
  if (anyNA(reference)) {
    return(observed_reference_scores(newdata, reference))
  }
  n <- nrow(reference)
  scores <- newdata
  for (j in seq_len(ncol(reference))) {
    sorted <- sort(reference[, j])
    below <- findInterval(newdata[, j], sorted, left.open = TRUE)
    at_or_below <- findInterval(newdata[, j], sorted)
    ranks <- below + (at_or_below - below + 1) / 2
    scores[, j] <- stats::qnorm(ranks / (n + 1))
  }
  scores / untied_score_sd(n)
}
