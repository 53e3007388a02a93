#' Tidy data frames of fits, paths and selections
#'
#' Methods for the generics `tidy()` and `glance()` of the package
#' \pkg{generics} (the ones \pkg{broom} users call), registered when
#' \pkg{generics} is installed. `tidy()` gives one row per edge of the
#' graph; `glance()` one row per fit: for a path, one row per penalty.
#'
#' These are methods, not functions of sorn: call them as
#' `generics::tidy(x)` or, with \pkg{broom} or \pkg{generics} attached,
#' `tidy(x)`.
#'
#' A penalised estimate has no interval of its own (its shrinkage is what
#' the de-biased estimate of [sorn_inference()] removes), and the intervals
#' of the de-biased estimate are not to be read on the fit's edges alone:
#' `conf.int = TRUE` is refused here with an error of class `"sorn_error"`
#' that points to `tidy(sorn_inference(x), conf.int = TRUE)`
#' ([sorn_inference_tidy]), which gives broom's interval columns for every
#' pair.
#'
#' @param x A `"sorn_fit"` from [sorn()], a `"sorn_path"` from
#'   [sorn_path()] or a `"sorn_select"` from [sorn_select()].
#' @param conf.int Must be `FALSE` (see above).
#' @param ... Unused.
#' @returns A data frame.
#'
#'   `tidy()`: the columns `from` and `to` (variable names, or positions as
#'   strings for unnamed variables, `from` before `to` in the variables'
#'   order), `estimate` (the entry of the precision matrix) and
#'   `partial_correlation`, one row per edge in column-major order of the
#'   upper triangle. For a path, the same for every penalty, led by the
#'   columns `step` (the penalty's position) and `lambda`; a penalty
#'   without a minimiser has no rows. For a selection, the edges of the
#'   selected fit (refitted when `refit = TRUE` was asked).
#'
#'   `glance()` of a fit: `n_variables`, `n_edges`, `density`, `lambda`
#'   (the penalty when it is one number, else `NA`; for a refit, the
#'   penalty of the fit whose graph it refits), `scale`, `nobs`,
#'   `objective`, `logLik`, `AIC`, `BIC` (`NA` without the number of
#'   observations), `kkt_violation`, `duality_gap`, `hit_max_iter` and
#'   `unbounded` (`TRUE` for a penalty without a minimiser). Of a path, the
#'   same with one row per penalty, led by `step`. Of a selection, one row
#'   with `criterion`, `step`, `score` (the criterion at the selection),
#'   `grid_end` and `refitted`, then the columns of the selected fit.
#' @seealso [partial_correlations()], [summary.sorn_fit()],
#'   [summary.sorn_path()].
#' @name sorn_tidy
#' @examplesIf requireNamespace("generics", quietly = TRUE)
#' set.seed(1)
#' x <- matrix(rnorm(100 * 5), nrow = 100)
#' x[, 2] <- x[, 2] + x[, 1]
#' path <- sorn_path(x, n_lambda = 5)
#' generics::tidy(path$fits[[3]])
#' generics::glance(path)
#' generics::glance(sorn_select(path, criterion = "ebic"))
NULL

#' @rdname sorn_tidy
#' @usage \method{tidy}{sorn_fit}(x, conf.int = FALSE, ...)
#' @exportS3Method generics::tidy
tidy.sorn_fit <- function(x, conf.int = FALSE, ...) {
  refuse_fit_intervals(conf.int, sys.call())
  validate_fit(x, "x", estimate = TRUE)
  fit_edges(x)
}

#' @rdname sorn_tidy
#' @usage \method{glance}{sorn_fit}(x, ...)
#' @exportS3Method generics::glance
glance.sorn_fit <- function(x, ...) {
  validate_fit(x, "x")
  fit_glance(x)
}

#' @rdname sorn_tidy
#' @usage \method{tidy}{sorn_path}(x, conf.int = FALSE, ...)
#' @exportS3Method generics::tidy
tidy.sorn_path <- function(x, conf.int = FALSE, ...) {
  refuse_fit_intervals(conf.int, sys.call())
  validate_path(x, "x")
  bounded <- which(!path_unbounded(x))
  rows <- lapply(bounded, function(k) {
    edges <- fit_edges(x$fits[[k]])
    cbind(data.frame(step = rep(k, nrow(edges)),
                     lambda = rep(x$lambda[[k]], nrow(edges))),
          edges)
  })
  if (length(rows) == 0L) {
    return(cbind(data.frame(step = integer(0), lambda = numeric(0)),
                 empty_edges()))
  }
  out <- do.call(rbind, rows)
  rownames(out) <- NULL
  out
}

#' @rdname sorn_tidy
#' @usage \method{glance}{sorn_path}(x, ...)
#' @exportS3Method generics::glance
glance.sorn_path <- function(x, ...) {
  validate_path(x, "x")
  rows <- lapply(seq_along(x$fits), function(k) {
    cbind(data.frame(step = k), fit_glance(x$fits[[k]]))
  })
  do.call(rbind, rows)
}

#' @rdname sorn_tidy
#' @usage \method{tidy}{sorn_select}(x, conf.int = FALSE, ...)
#' @exportS3Method generics::tidy
tidy.sorn_select <- function(x, conf.int = FALSE, ...) {
  refuse_fit_intervals(conf.int, sys.call())
  validate_selection(x, "x")
  fit_edges(x$fit)
}

#' @rdname sorn_tidy
#' @usage \method{glance}{sorn_select}(x, ...)
#' @exportS3Method generics::glance
glance.sorn_select <- function(x, ...) {
  validate_selection(x, "x")
  cbind(
    data.frame(
      criterion = x$criterion, step = x$index,
      score = x$scores[[x$index]], grid_end = x$grid_end,
      refitted = inherits(x$fit, "sorn_refit"),
      stringsAsFactors = FALSE
    ),
    fit_glance(x$fit)
  )
}

# Intervals belong to the de-biased estimate, for every pair: asked of a
# fit, a path or a selection, they are refused with the route to them.
refuse_fit_intervals <- function(conf.int, call) {
  check_flag(conf.int, "conf.int", call = call)
  if (conf.int) {
    abort_sorn(
      "`conf.int = TRUE` needs intervals, which a penalised estimate does not have: they come from the de-biased estimate, for every pair; use `tidy(sorn_inference(x), conf.int = TRUE)` (see `?sorn_inference` for the fit it needs).",
      call = call
    )
  }
}

# The edges of one fit with an estimate, as a data frame.
fit_edges <- function(fit) {
  X <- fit$precision
  edges <- as.matrix(edge_list(X))
  if (nrow(edges) == 0L) {
    return(empty_edges())
  }
  labels <- variable_labels(rownames(X), seq_len(nrow(X)))
  precision <- X[edges]
  data.frame(
    from = labels[edges[, 1]],
    to = labels[edges[, 2]],
    estimate = precision,
    partial_correlation = -precision /
      sqrt(Matrix::diag(X)[edges[, 1]] * Matrix::diag(X)[edges[, 2]]),
    stringsAsFactors = FALSE
  )
}

empty_edges <- function() {
  data.frame(from = character(0), to = character(0), estimate = numeric(0),
             partial_correlation = numeric(0), stringsAsFactors = FALSE)
}

# One row about one fit; a penalty without a minimiser has NA figures.
fit_glance <- function(fit) {
  p <- nrow(fit$S)
  bounded <- !isTRUE(fit$unbounded)
  loglik <- if (bounded && !is.null(fit$n)) logLik.sorn_fit(fit) else NULL
  # A refit's own penalty only holds its graph: the penalty of the graph.
  penalty <- if (inherits(fit, "sorn_refit") && !is.null(fit$penalized)) {
    fit$penalized$lambda
  } else {
    fit$lambda
  }
  lambda <- if (inherits(penalty, "sorn_penalty")) {
    penalty_scalar(penalty)
  } else {
    NA_real_
  }
  row <- data.frame(
    n_variables = p,
    n_edges = fit$n_edges,
    density = if (bounded) edge_density(fit$n_edges, p) else NA_real_,
    lambda = lambda,
    scale = fit$scale,
    nobs = if (is.null(fit$n)) NA_integer_ else as.integer(fit$n),
    objective = fit$objective,
    logLik = if (is.null(loglik)) NA_real_ else as.numeric(loglik),
    AIC = if (is.null(loglik)) NA_real_ else stats::AIC(loglik),
    BIC = if (is.null(loglik)) NA_real_ else stats::BIC(loglik),
    kkt_violation = fit$kkt_violation,
    duality_gap = fit$duality_gap,
    hit_max_iter = fit$hit_max_iter,
    unbounded = !bounded,
    stringsAsFactors = FALSE
  )
  missing_glance(fit, row)
}
