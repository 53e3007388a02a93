# Maximum-likelihood refits of an estimated graph. The l1 penalty shrinks
# every kept entry towards zero; the refit keeps the graph and removes the
# shrinkage. On the graph the objective is smooth and strictly convex, so
# the refit is solved by Newton steps on the graph (restricted_estimate(),
# R/polish.R), which converge to it whenever it exists.

#' Refit a graph by maximum likelihood
#'
#' Computes the maximum-likelihood precision matrix restricted to the graph
#' of a fit: entries outside the graph are exactly zero, and the entries on
#' the graph and the diagonal are free. It minimises
#' `tr(S X) - log det X` subject to `X_ij = 0` off the graph, so the fitted
#' covariance `W = X^-1` matches `S` on every edge and on the diagonal.
#'
#' The refit is solved by Newton steps on the graph's entries (the others
#' held at zero, no penalty anywhere), from the diagonal estimate
#' `diag(1 / S_ii)`: the objective is smooth and strictly convex there, so
#' the steps converge whenever the estimate exists, quadratically near it.
#' Large graphs are solved without forming the Newton system, by
#' conjugate gradients, in memory of a few `p` x `p` matrices. The steps
#' stop once `|W_ij - S_ij| <= tol * sqrt(S_ii * S_jj)` on every edge and
#' the diagonal, the optimality conditions of the refit, and the result
#' carries the refit's own certificates: `kkt_violation` is that largest
#' relative `|W_ij - S_ij|`, and `duality_gap` the gap of the refit's dual,
#' the largest `log det` of a covariance that equals `S` on the graph and
#' the diagonal (at most `max_iter` Newton steps).
#'
#' The estimate exists only when `S` has a positive definite completion on
#' the graph (for example, with `n` observations every clique of the graph
#' must have fewer than `n` variables). When it does not, the refit stops
#' with an error of class `"sorn_no_refit"` (a `"sorn_error"`): either the
#' objective is certified to fall without limit (the error is then also a
#' `"sorn_unbounded"`, with its `direction` and `slope`), or the refit
#' diverges, its iterates growing without limit with no certificate that an
#' estimate exists. A refit whose estimate is certified to exist but whose
#' steps do not reach `tol` within `max_iter` gives a warning of class
#' `"sorn_max_iter"`. A fit with `sparse = TRUE` gives a sparse refit.
#'
#' @param fit A `"sorn_fit"` object, from [sorn()] or a path.
#' @param tol The accuracy asked for: the largest `|W_ij - S_ij|` on the
#'   graph and the diagonal, relative to `sqrt(S_ii * S_jj)`, at which the
#'   Newton steps stop; in (0, 1).
#' @param max_iter Largest number of Newton steps.
#' @returns An object of class `c("sorn_refit", "sorn_fit")` with the
#'   components of a `"sorn_fit"` (its `lambda` is zero: no entry is
#'   penalised, those off the graph are held at zero) and `penalized`, the
#'   fit whose graph was refitted.
#' @references
#' Dempster, A. P. (1972). Covariance selection. *Biometrics* 28(1),
#' 157-175.
#'
#' Chen, J. and Chen, Z. (2008). Extended Bayesian information criteria
#' for model selection with large model spaces. *Biometrika* 95(3),
#' 759-771.
#'
#' Foygel, R. and Drton, M. (2010). Extended Bayesian information criteria
#' for Gaussian graphical models. *Advances in Neural Information
#' Processing Systems* 23, 604-612.
#' @seealso [sorn()] and [sorn_select()], which take `refit = TRUE`.
#' @export
#' @examples
#' set.seed(1)
#' x <- matrix(rnorm(100 * 4), 100)
#' x[, 2] <- x[, 2] + x[, 1]
#' fit <- sorn(x, lambda = 0.3)
#' refit <- sorn_refit(fit)
#' round(refit$precision, 3)
sorn_refit <- function(fit, tol = 1e-6, max_iter = 1000L) {
  call <- sys.call()
  validate_fit(fit, "fit", estimate = TRUE, call = call)
  refuse_em_refit(fit, call = call)
  tol <- check_fraction(tol, "tol")
  max_iter <- check_count(max_iter, "max_iter")
  with_allocation_check(
    what = "This refit", call = call,
    refit_fit(fit, tol = tol, max_iter = max_iter, call = call)
  )
}

# The refit of `fit`'s graph, fitted and reported on as every fit is
# (fit_at_penalty(), report_fits()). With `quiet`, the iteration-limit
# warning is left to the caller (which reads `hit_max_iter`).
refit_fit <- function(fit, tol, max_iter, call, quiet = FALSE) {
  if (inherits(fit, "sorn_refit")) {
    fit <- fit$penalized
  }
  problem <- refit_problem(fit$S, fit$n, fit$scale, tol = tol,
                           max_iter = max_iter,
                           sparse = is_sparse_storage(fit$precision),
                           transform = fit$transform %||% "none")
  Lambda <- restricted_penalty(problem$S, fit_graph(fit))
  refitted <- tryCatch(
    fit_at_penalty(problem, as_penalty(Lambda), call = call,
                   training = fit$training, restricted = TRUE),
    sorn_unbounded = function(e) abort_no_refit(problem, e, call = call)
  )
  if (refitted$hit_max_iter && is.na(refitted$minimiser)) {
    abort_no_refit(problem, NULL, call = call,
                   largest = max(abs(refitted$precision)))
  }
  report_fits(list(refitted), problem, call = call, refit = TRUE,
              limit = !quiet)
  # The penalty that kept the solve on the graph is the solve's own: the
  # refit penalises nothing.
  new_refit(update_fit(refitted, lambda = new_penalty(
    0, nrow(Lambda), penalize_diagonal = FALSE, names = rownames(Lambda)
  )), penalized = fit)
}

# The graph of a fit (dense or sparse estimate) as a dense logical matrix.
fit_graph <- function(fit) {
  as.matrix(fit$precision != 0)
}

# The problem of a refit: the covariance of the fit, screened (the
# restricted penalty keeps the graph's components apart), dense unless
# `sparse`, with the fit's transform, which its refit keeps.
refit_problem <- function(S, n, scale, tol, max_iter, sparse = FALSE,
                          transform = "none") {
  new_problem(S = S, n = n, scale = scale, penalize_diagonal = FALSE,
              screen = TRUE, tol = tol, max_iter = max_iter,
              transform = transform, sparse = sparse)
}

# The refit of `graph` solved without certificates, for scoring many
# graphs; refit_fit() computes the same estimate. `no_estimate` is TRUE
# when the graph has no maximum-likelihood estimate (certified) or its
# refit diverged (its Newton steps did not converge, with no certificate
# that one exists); X is then NULL.
refit_solve <- function(problem, graph, call) {
  Lambda <- restricted_penalty(problem$S, graph)
  solved <- tryCatch(
    {
      ensure_bounded(problem$S, Lambda, call = call)
      solve_penalty(problem, Lambda, certify = FALSE, call = call,
                    restricted = TRUE)
    },
    sorn_unbounded = function(e) NULL
  )
  if (is.null(solved) || (solved$hit_max_iter && is.na(solved$minimiser))) {
    return(new_refit_solution())
  }
  new_refit_solution(solved)
}

# The error of class "sorn_no_refit" (a "sorn_error"; also a
# "sorn_unbounded" when `condition`, the certificate that the objective
# falls without limit, is given) for a graph without a maximum-likelihood
# estimate; without a certificate, `largest` is the largest |X_ij| the
# diverging refit reached where its steps stopped. More iterations are no
# remedy.
abort_no_refit <- function(problem, condition, call, largest = NULL) {
  n <- problem$n
  cliques <- if (is.null(n)) {
    ""
  } else {
    sprintf(
      " (with %d observations, every clique of the graph must have fewer than %d variables)",
      n, n
    )
  }
  reason <- if (is.null(condition)) {
    sprintf(
      "its refit diverges, the largest |X_ij| reaching %s where its Newton steps stopped (within `max_iter` = %d), and no estimate could be certified to exist: `S` most likely has no positive definite completion on the graph%s",
      format(largest, digits = 3), problem$max_iter, cliques
    )
  } else {
    sprintf(
      "`S` has no positive definite completion on the graph%s, so the likelihood grows without limit along V = v v' with v on %s",
      cliques, describe_variables(names(condition$direction)[
        abs(condition$direction) > 1e-8])
    )
  }
  message <- sprintf(
    "The graph has no maximum-likelihood estimate for this `S`: %s. Refit a sparser graph (a fit at a larger `lambda`), or use more observations.",
    reason
  )
  if (is.null(condition)) {
    abort_sorn(message, call = call, class = "sorn_no_refit")
  }
  abort_unbounded(message, direction = condition$direction,
                  slope = condition$slope, call = call,
                  class = "sorn_no_refit")
}

# Zero on the graph's edges and the diagonal, and well above any
# |W_ij - S_ij| a positive definite W with diag(W) = diag(S) can reach
# everywhere else: it marks the graph for the solve, splits it into its
# components by screening, and with it the existence checks and
# certificates of the penalised problem are those of the refit.
restricted_penalty <- function(S, graph) {
  d <- sqrt(pmax(covariance_diagonal(S), 0))
  Lambda <- 10 * outer(d, d)
  Lambda[graph] <- 0
  diag(Lambda) <- 0
  dimnames(Lambda) <- square_dimnames(S)
  Lambda
}
