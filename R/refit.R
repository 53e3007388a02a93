# Maximum-likelihood refits of an estimated graph. The l1 penalty shrinks
# every kept entry towards zero; the refit keeps the graph and removes the
# shrinkage, solved by the package's own solver with a matrix penalty.

#' Refit a graph by maximum likelihood
#'
#' Computes the maximum-likelihood precision matrix restricted to the graph
#' of a fit: entries outside the graph are exactly zero, and the entries on
#' the graph and the diagonal are free. It minimises
#' `tr(S X) - log det X` subject to `X_ij = 0` off the graph, so the fitted
#' covariance `W = X^-1` matches `S` on every edge and on the diagonal.
#'
#' The refit is solved as the penalised problem with a zero penalty on the
#' edges and the diagonal and a penalty of `10 * sqrt(S_ii * S_jj)` on every
#' other entry. At the restricted optimum `W` is positive definite with
#' `diag(W) = diag(S)`, so `|W_ij - S_ij| < 2 * sqrt(S_ii * S_jj)`: the
#' off-graph optimality conditions of the penalised problem hold with room
#' to spare, and its unique minimiser is the restricted maximum-likelihood
#' estimate. The result carries the certificates of that problem (its KKT
#' violation is the largest `|W_ij - S_ij|` on the graph and the diagonal).
#'
#' The estimate exists only when `S` has a positive definite completion on
#' the graph (for example, with `n` observations every clique of the graph
#' must have fewer than `n` variables). When it does not, the solver stops
#' at `max_iter` and a warning of class `"sorn_max_iter"` says so.
#'
#' @param fit A `"sorn_fit"` object, from [sorn()] or a path.
#' @inheritParams sorn
#' @returns An object of class `c("sorn_refit", "sorn_fit")` with the
#'   components of a `"sorn_fit"` (its `lambda` is the matrix penalty
#'   described above) and `penalized`, the fit whose graph was refitted.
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
  check_fit_object(fit, "fit", estimate = TRUE, call = call)
  tol <- check_fraction(tol, "tol")
  max_iter <- check_count(max_iter, "max_iter")
  refit_fit(fit, tol = tol, max_iter = max_iter, call = call)
}

# The refit of `fit`'s graph. With `quiet`, the iteration-limit warning is
# left to the caller (which reads `hit_max_iter`).
refit_fit <- function(fit, tol, max_iter, call, quiet = FALSE) {
  if (inherits(fit, "sorn_refit")) {
    fit <- fit$penalized
  }
  problem <- refit_problem(fit$S, fit$n, fit$scale, tol = tol,
                           max_iter = max_iter)
  Lambda <- restricted_penalty(problem$S, fit$precision != 0)
  check_bounded(problem$S, Lambda, call = call)
  refitted <- fit_penalty(problem, Lambda, call = call, error_call = call)
  if (refitted$hit_max_iter && !quiet) {
    warn_max_iter(
      problem$max_iter,
      "on the refit: the graph may have no maximum-likelihood estimate for this `S`",
      call = call
    )
  }
  refitted["transform"] <- list(fit$transform)
  refitted["training"] <- list(fit$training)
  new_refit(refitted, penalized = fit)
}

# The problem of a refit: the covariance of the fit, screened (the
# restricted penalty keeps the graph's components apart), dense.
refit_problem <- function(S, n, scale, tol, max_iter) {
  new_problem(S = S, n = n, scale = scale, penalize_diagonal = FALSE,
              screen = TRUE, tol = tol, max_iter = max_iter)
}

# The refit of `graph` solved without certificates, for scoring many
# graphs; refit_fit() computes the same estimate under the same seed.
refit_solve <- function(problem, graph, call) {
  Lambda <- restricted_penalty(problem$S, graph)
  check_bounded(problem$S, Lambda, call = call)
  solve_penalty(problem, Lambda, certify = FALSE, call = call)
}

# Zero on the graph's edges and the diagonal, and well above any
# |W_ij - S_ij| a positive definite W with diag(W) = diag(S) can reach
# everywhere else.
restricted_penalty <- function(S, graph) {
  d <- sqrt(pmax(covariance_diagonal(S), 0))
  Lambda <- 10 * outer(d, d)
  if (methods::is(graph, "Matrix")) {
    graph <- as.matrix(graph)
  }
  Lambda[graph] <- 0
  diag(Lambda) <- 0
  dimnames(Lambda) <- square_dimnames(S)
  Lambda
}
