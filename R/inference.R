# Confidence intervals and tests for every entry of the precision matrix,
# from the de-biased (de-sparsified) estimate of a penalised fit: which fits
# it is valid for, the de-biased matrix (blockwise when the estimate is
# sparse), and the table of pairs.

#' Confidence intervals and tests for every edge
#'
#' For every pair of variables, a confidence interval for the precision
#' entry and for the partial correlation, and a test of "no edge", by one of
#' two routes:
#'
#' * **exact** (`method = "exact"`; the default when `n >= 2 p`): the
#'   unpenalised inverse of `S`, scaled to be unbiased,
#'   `E = (n - p - 2) / (n - 1) S^-1`, with its finite-sample (inverse
#'   Wishart) variance; the test of "no edge" is the t test of the sample
#'   partial correlation on `n - p` degrees of freedom, exact for Gaussian
#'   data. It reads only `S` and `n`, not the fit's estimate or penalty.
#' * **de-biased** (`method = "debiased"`; the default when `n < 2 p`): the
#'   de-biased estimate of a penalised fit, `T = 2 X - X S X =
#'   X + X (W - S) X` (`W = X^-1`), the penalised estimate corrected by its
#'   own subgradient. For Gaussian data and a penalty of order
#'   `sqrt(log(p) / n)`, `T_ij` is asymptotically normal around the true
#'   `Theta_ij` with variance `(Theta_ii Theta_jj + Theta_ij^2) / n`,
#'   uniformly over sparse models (Jankova and van de Geer, 2015); the
#'   variance is estimated by putting `X` in place of `Theta`. In finite
#'   samples it keeps part of the shrinkage, and its intervals miss
#'   non-zero entries more often than their level says (see "When the
#'   intervals are valid"): this route always warns where simulation shows
#'   that.
#'
#' @section From data or a selection to intervals:
#' The documented route is `sorn_inference(x)` on the data, or
#' `sorn_inference(sel)` on a selection from [sorn_select()] (and
#' `sorn_select(..., inference = TRUE)`). Neither uses the selected fit:
#' a penalty chosen by EBIC, StARS, CV or RIC is data-driven and usually
#' far above the order the de-biased intervals need, and its penalised
#' diagonal shrinks the standard errors. Instead:
#' * with `n >= 2 p`, the exact route on the covariance of the data (for a
#'   selection, its path's `S`);
#' * with `n < 2 p`, the de-biased estimate of a fit made for inference:
#'   `lambda = 0.25 * sqrt(log(p) / n)` on the correlation scale (for a
#'   selection on the covariance scale, the per-variable
#'   `0.25 * sqrt(log(p) / n) * diag(S)`), with an unpenalised diagonal.
#'   Its intervals are the best of the penalty levels simulated but still
#'   short at non-zero entries, and the warning says so.
#'
#' The attribute `"route"` of the result says which was taken and which fit
#' was made; `print()` shows it. On a selection `in_graph` marks the
#' selected graph; from data, the edges of the fit at the inference
#' penalty. `confint()` of a fit takes the same routes with the fit's own
#' `S` and `n` (so, with `n >= 2 p`, also for a refit); only
#' `method = "debiased"` on a fit at another penalty gives the intervals of
#' that fit, with the warning.
#'
#' @section What is computed:
#' * `estimate` is `E_ij` (exact) or `T_ij` (de-biased), `std_error` its
#'   estimated standard deviation, and `lower`, `upper` the normal interval
#'   `estimate -/+ z std_error` with `z = qnorm((1 + level) / 2)`.
#' * `p_value` tests `Theta_ij = 0` (no edge): by the t test of the partial
#'   correlation (exact route) or by `T_ij / std_error` (de-biased),
#'   two-sided; `p_adjusted` is [stats::p.adjust()] of all `p (p - 1) / 2`
#'   p-values with `adjust` (`"holm"` controls the family-wise error,
#'   `"BH"` the false discovery rate).
#' * `partial_correlation` is `-T_ij / sqrt(T_ii T_jj)` (with `E` on the
#'   exact route, the sample partial correlation). Its interval is Fisher's,
#'   `tanh(atanh(rho) -/+ z / sqrt(m))`, always inside (-1, 1), with
#'   `m = n` (de-biased: the delta-method variance `(1 - rho^2)^2 / n`) or
#'   `m = n - p + 1` (exact: the sample partial correlation given `p - 2`
#'   variables). It is `NA` where a diagonal entry is not positive or
#'   `|rho| >= 1`.
#' * The diagonal `E_ii` or `T_ii` is in the attribute `"diagonal"`, as
#'   estimates without intervals (see below).
#'
#' `S` is the covariance the fit used (denominator `n - 1` for data).
#'
#' @section When the intervals are valid:
#' Both routes were checked by simulation against the truth
#' (`bench/inference.R`: hub, band, random and scale-free graphs of
#' `huge::huge.generator()`, `p` = 50 and 150, `n` = 100, 300 and 1000, 200
#' replicates; `bench/inference-routes.R` for other penalty levels and
#' corrections; `vignette("inference")` has the tables).
#' * **The exact route** covered non-zero entries at 0.94 to 0.97 in every
#'   cell with `n >= 2 p` (slightly conservative at `n = 2 p`), with tests
#'   at their level. It pays with power where `p / n` is not small: at
#'   `n = 2 p` it finds far fewer edges than the de-biased tests.
#' * **The de-biased route** kept the tests of "no edge" at their level
#'   (type-I error at most 0.05) and is the more powerful, but its intervals
#'   missed non-zero entries: at `lambda = 0.5 * sqrt(log(p) / n)` on band
#'   graphs they covered 0.71 to 0.89 (the estimate keeps part of the
#'   shrinkage, a bias of 0.5 to 1.3 standard errors), on the other graphs
#'   0.91 to 0.95; at `0.25 * sqrt(log(p) / n)` 0.897 to 0.945; at once the
#'   order, 0.32 to 0.60 on band graphs. Neither putting `T` in place of `X`
#'   in the variance nor a second Newton step from `T` repaired it. Every
#'   graph kept 0.93 only near a quarter of the order with `n >= 20 p`. So a
#'   warning of class `"sorn_inference_penalty"` is given on this route
#'   unless the relative penalty `lambda_ij / sqrt(S_ii S_jj)` lies within
#'   0.25 to 0.3 times `sqrt(log(p) / n)` for every pair (ends included up
#'   to rounding) and `n >= 20 p`. Its message gives the coverage seen at
#'   that penalty and the route that covers.
#' * **Gaussian data.** The variances use the fourth moments of the normal
#'   distribution, and nothing checks the data for them. In simulation
#'   (chain, `p` = 30 and 100, `bench/inference-tails.R`), variables built
#'   from independent heavy-tailed or skewed sources kept the de-biased
#'   tests of "no edge" at their level but covered non-zero entries only
#'   83% to 89% of the time; multivariate t data (8 degrees of freedom),
#'   whose variables share their tails, also made the tests liberal (type-I
#'   error up to 0.08, Holm's family-wise error 0.22 to 0.26).
#' * **An unpenalised diagonal** (de-biased route). A penalised diagonal
#'   shrinks `X_ii`, and with it the standard errors: such fits give a
#'   warning of class `"sorn_inference_diagonal"`.
#' * **The covariance or the correlation scale.** On the correlation scale
#'   the estimate is of the inverse of the correlation matrix, whose entries
#'   have the larger variance `(Theta_ii Theta_jj + Theta_ij^2 (2 +
#'   P_ij^2)) / n` (`P` the correlation matrix, estimated by `S`; on the
#'   exact route the added term is over `n - p - 1`): the sampling error of
#'   the standard deviations adds to that of the covariances. At zero
#'   entries it equals the covariance-scale variance, so tests of "no edge"
#'   are the same.
#' * **Off the diagonal only.** The de-biased diagonal keeps a bias of the
#'   order of its standard error or more, growing with `p / n` (95%
#'   intervals on the theory's variance `2 Theta_ii^2 / n` covered 24% to
#'   95% in simulation), so the diagonal comes as estimates without
#'   intervals on both routes.
#' * **All pairs, not the fitted graph.** The level holds over all pairs:
#'   do not read the intervals of a fit's edges alone as if they were
#'   chosen in advance.
#' * **No transform of the data.** The nonparanormal (`transform = "npn"`)
#'   and rank (`"rank"`) transforms change the sampling distribution of
#'   `S`; no variance is derived for them here, so such fits are refused
#'   with an error of class `"sorn_inference_transform"`.
#' * **A penalised estimate** (de-biased route). A refit (`"sorn_refit"`)
#'   is not the estimate the correction is built for: `method =
#'   "debiased"` refuses it with an error of class
#'   `"sorn_inference_refit"`; the exact route takes it.
#' * **The whole of `S`.** A `sparse = TRUE` fit or path from data keeps `S`
#'   only on its screening blocks, and both routes need it between them too:
#'   refused with an error of class `"sorn_inference_sparse"` (a fit from a
#'   sparse `S` given as a `Matrix` holds all of `S` and is served).
#' * **A known `n`**, and for the exact route `n >= p + 4` and a
#'   non-singular `S` (errors of class `"sorn_inference_n"` and
#'   `"sorn_inference_exact"`).
#' All refusals are also of class `"sorn_inference_unsupported"` and
#' `"sorn_error"`.
#'
#' @section Cost and memory:
#' The exact route: one Cholesky factorisation and inverse of `S` (two
#' dense `p` x `p` matrices). The de-biased route: two `p` x `p` matrix
#' products after the fit, holding at most three dense `p` x `p` matrices
#' besides the fit (`X S`, `X S X` and `T`). When the estimate is sparse
#' (a fit from a sparse `S`, or one with at least 50 variables and at most
#' 1% of its entries non-zero, as screening into small blocks gives; fits
#' with `sparse = TRUE` from data are refused, see above), `T` is built a few columns at a time from
#' sparse-dense products, at a cost of the number of non-zeros of `X` times
#' `p`, with `T` the only dense `p` x `p` matrix: pairs in different
#' blocks, where `X_ij = 0`, get `T_ij = -(X S X)_ij` without a dense
#' product. The result is the dense computation's up to rounding. A sparse
#' `S` (a fit from a sparse `Matrix`) is used as it is, in sparse-dense
#' products, and never made dense.
#' The table itself has `p (p - 1) / 2` rows of 14 columns, about seven
#' `p` x `p` matrices, and about nine while it is built; a memory check
#' refuses it, with an error of class `"sorn_memory"`, when it cannot fit.
#'
#' @param fit A `"sorn_fit"` from [sorn()] (or one fit of a path), fitted
#'   from data or from `S` with `n`; a `"sorn_select"` from
#'   [sorn_select()]; or the data, a numeric matrix or data frame (`n` x
#'   `p`). See "From data or a selection to intervals".
#' @param level Confidence level of the intervals, in (0, 1).
#' @param adjust Method of [stats::p.adjust()] for the adjusted p-values:
#'   one of `stats::p.adjust.methods` (`"holm"`, `"hochberg"`, `"hommel"`,
#'   `"bonferroni"`, `"BH"`, `"BY"`, `"fdr"`, `"none"`).
#' @param method `"auto"` (the exact route when `n >= 2 p`, else the
#'   de-biased one), `"exact"` or `"debiased"`. On a selection or data,
#'   `"debiased"` uses the fit made for inference, never the selected one.
#'
#' @returns An object of class `c("sorn_inference", "data.frame")` with one
#'   row per pair `i < j` (column-major order of the upper triangle) and
#'   columns
#'   * `i`, `j`: the variables' positions; `from`, `to`: their names
#'     (positions as text when the variables have no names);
#'   * `estimate`: the precision entry's estimate, `E_ij` or `T_ij`;
#'   * `std_error`, `lower`, `upper`: its standard error and interval;
#'   * `partial_correlation`, `pc_lower`, `pc_upper`: the partial
#'     correlation from `E` or `T` and its interval;
#'   * `p_value`, `p_adjusted`: the test of `Theta_ij = 0`, unadjusted and
#'     adjusted;
#'   * `in_graph`: `TRUE` where the fit's estimate has the edge (on a
#'     selection, the selected graph).
#'
#'   Attributes: `diagonal` (a data frame with `i`, `name` and `estimate`,
#'   `E_ii` or `T_ii`), `level`, `adjust`, `n`, `p`, `scale`,
#'   `penalty` (a description of the fit's penalty), `relative_penalty`
#'   (de-biased route: the smallest and largest `lambda_ij / sqrt(S_ii
#'   S_jj)` off the diagonal, over `sqrt(log(p) / n)`; `NULL` on the exact
#'   route), `n_edges` (of the graph in `in_graph`), `method` (`"exact"` or
#'   `"debiased"`), `route` (what was done, in words) and `call`.
#'
#' @references Jankova, J. and van de Geer, S. (2015). Confidence intervals
#'   for high-dimensional inverse covariance estimation. *Electronic
#'   Journal of Statistics* 9, 1205-1229.
#' @seealso [confint.sorn_fit()] for the intervals as matrices,
#'   [plot.sorn_inference()], `vignette("inference")`.
#' @export
#' @examples
#' set.seed(1)
#' n <- 300
#' x <- matrix(rnorm(n * 6), n)
#' x[, 2] <- x[, 2] + 0.5 * x[, 1]
#' x[, 3] <- x[, 3] + 0.5 * x[, 2]
#' # From the data: n >= 2 p, so the exact route.
#' inf <- sorn_inference(x)
#' inf
#' summary(inf)
#' head(as.data.frame(inf), 3)
#' # From a selection: the same route, with the selected graph in `in_graph`.
#' sel <- sorn_select(sorn_path(x, n_lambda = 8), criterion = "ric")
#' attr(sorn_inference(sel), "route")
#' # The de-biased intervals of a fit, with the warning that they under-cover.
#' fit <- sorn(x, lambda = 0.5 * sqrt(log(6) / n), penalize_diagonal = FALSE)
#' debiased <- sorn_inference(fit, method = "debiased")
sorn_inference <- function(fit, level = 0.95, adjust = "holm",
                           method = c("auto", "exact", "debiased")) {
  error_call <- sys.call()
  level <- check_fraction(level, "level", call = error_call)
  adjust <- check_choice(adjust, stats::p.adjust.methods, "adjust",
                         call = error_call)
  method <- check_choice(method, c("auto", "exact", "debiased"), "method",
                         call = error_call)
  if (inherits(fit, "sorn_select")) {
    validate_selection(fit, "fit", call = error_call)
  } else if (!(is.matrix(fit) || is.data.frame(fit))) {
    validate_fit(fit, "fit", estimate = TRUE, call = error_call)
  }
  with_allocation_check(
    what = "Inference on this fit", call = error_call,
    if (inherits(fit, "sorn_fit")) {
      infer_fit(fit, level = level, adjust = adjust, method = method,
                call = error_call)
    } else if (inherits(fit, "sorn_select")) {
      infer_selection(fit, level = level, adjust = adjust, method = method,
                      call = error_call)
    } else {
      infer_data(fit, level = level, adjust = adjust, method = method,
                 call = error_call)
    }
  )
}

# Inference on a checked fit with checked settings: the route, the validity
# rules, the memory check, then the table. `route` describes what was done
# for the caller (a fit made for inference); `graph`, a fit whose edges
# fill `in_graph` in place of this fit's.
infer_fit <- function(fit, level, adjust, call, method = "auto",
                      route = NULL, graph = NULL) {
  method <- inference_method(method, fit, call = call)
  check_inference_fit(fit, method = method, call = call)
  ensure_memory(inference_storage_bytes(nrow(fit$S)),
               what = "Inference on this fit", call = call,
               advice = inference_memory_advice)
  table <- if (method == "exact") {
    exact_table(fit, level = level, adjust = adjust, call = call)
  } else {
    relative <- relative_penalty_range(fit)
    warn_inference_penalty(relative, n = fit$n, p = nrow(fit$S), call = call)
    warn_inference_diagonal(fit$lambda, call = call)
    inference_table(fit, level = level, adjust = adjust, relative = relative,
                    call = call)
  }
  if (!is.null(graph)) {
    table$in_graph <- pair_entries(graph$precision, table$i, table$j) != 0
    attr(table, "n_edges") <- graph$n_edges
  }
  attr(table, "method") <- method
  attr(table, "route") <- route %||% describe_route(method, fit)
  table
}

# The route "auto" takes: the exact one when n comfortably exceeds p
# (n >= 2 p; in simulation it covers at 0.94 to 0.97 there, on every graph
# of bench/inference.R), else the de-biased estimate.
inference_method <- function(method, fit, call) {
  n <- fit$n
  p <- nrow(fit$S)
  if (method == "auto") {
    exact <- !is.null(n) && n >= exact_min_n(p) &&
      !(is_sparse_storage(fit$S) && !is.null(fit$training))
    return(if (exact) "exact" else "debiased")
  }
  if (method == "exact" && !is.null(n) && n < p + 4) {
    abort_inference(
      sprintf(
        "`method = \"exact\"` needs at least p + 4 = %d observations (the unpenalised inverse of S and its finite-sample variance); there are %d. Use `method = \"debiased\"`, whose intervals are approximate here (see ?sorn_inference).",
        as.integer(p + 4), as.integer(n)
      ),
      "sorn_inference_exact", call = call
    )
  }
  method
}

# The smallest n with which "auto" takes the exact route.
exact_min_n <- function(p) {
  max(2 * p, p + 4)
}

describe_route <- function(method, fit) {
  if (method == "exact") {
    return("exact: the unpenalised inverse of S with its finite-sample variance; tests by the t test of the partial correlation")
  }
  sprintf("de-biased estimate of the fit (penalty %s)",
          describe_penalty(fit$lambda))
}

# The route from a selection: its path's S and n, and the selected graph
# for `in_graph`; not the selected fit, whose penalty the intervals do not
# allow for. With n < 2 p, the fit at the inference penalty is made on the
# path's S (see inference_fit()).
infer_selection <- function(selection, level, adjust, method, call) {
  path <- selection$path
  fit <- path$fits[[selection$index]]
  # The path's S from incomplete data is EM's or the pairwise estimate,
  # not a sample covariance either route's variance holds for.
  refuse_incomplete_inference(selection$fit, call = call)
  if (method == "debiased" ||
      (method == "auto" && inference_method("auto", fit, call) == "debiased")) {
    made <- inference_fit(selection_problem(path), call = call)
    return(infer_fit(made$fit, level = level, adjust = adjust,
                     method = "debiased", route = made$route,
                     graph = selection$fit, call = call))
  }
  infer_fit(fit, level = level, adjust = adjust, method = method,
            graph = selection$fit, call = call,
            route = if (method == "exact" || inference_method("auto", fit, call) == "exact") {
              "exact, on the selection's S: the unpenalised inverse of S with its finite-sample variance; tests by the t test of the partial correlation"
            })
}

# The route from data: the fit at the inference penalty on the correlation
# scale with an unpenalised diagonal, whose S the exact route uses when
# n >= 2 p and whose de-biased estimate it takes otherwise.
infer_data <- function(x, level, adjust, method, call) {
  problem <- prepare_fit(
    x, NULL, NULL, scale = "correlation", penalize_diagonal = FALSE,
    screen = TRUE, tol = 1e-6, max_iter = 1000L, call = call,
    what = "Inference on these data"
  )
  made <- inference_fit(problem, call = call)
  infer_fit(made$fit, level = level, adjust = adjust, method = method,
            route = if (inference_method(method, made$fit, call) == "debiased") made$route,
            call = call)
}

# The problem of a path's S, as the path's fits were made on it.
selection_problem <- function(path) {
  new_problem(
    S = path$S, n = path$n, scale = path$scale, penalize_diagonal = FALSE,
    screen = TRUE, tol = path$tol, max_iter = path$max_iter,
    transform = path$transform %||% "none"
  )
}

# The fit the de-biased route needs, made for the caller: penalty
# inference_multiplier * sqrt(log(p) / n) relative to the scale of each
# pair (per variable on the covariance scale), unpenalised diagonal.
inference_fit <- function(problem, call) {
  if (is.null(problem$n)) {
    abort_inference(
      "The path was built from `S` without `n`, and the standard errors need the number of observations; build it with `sorn_path(S = S, n = ...)`.",
      "sorn_inference_n", call = call
    )
  }
  if (is_sparse_storage(problem$S)) {
    abort_inference(
      "The path keeps `S` only on its screening blocks (`sparse = TRUE`), and inference needs `S` between them too. Build the path with `sparse = FALSE` for inference.",
      "sorn_inference_sparse", call = call
    )
  }
  p <- nrow(problem$S)
  problem$penalize_diagonal <- FALSE
  lambda <- inference_multiplier * sqrt(log(p) / problem$n)
  if (identical(problem$scale, "covariance")) {
    lambda <- lambda * covariance_diagonal(problem$S)
  }
  fit <- fit_at_penalty(problem, lambda, call = call)
  report_fits(list(fit), problem, call = call)
  list(
    fit = fit,
    route = sprintf(
      "de-biased estimate of a fit made for inference: lambda = %s * sqrt(log(p) / n)%s, unpenalised diagonal",
      format(inference_multiplier),
      if (identical(problem$scale, "covariance")) " * diag(S)" else
        ", correlation scale"
    )
  )
}

# The penalty, in units of sqrt(log(p) / n), of the fit the de-biased
# route makes: of the levels simulated (a quarter, a half, once), the one
# whose lowest coverage at non-zero entries over the graphs is highest
# (0.897 against 0.707 at a half; bench/inference-routes.R).
inference_multiplier <- 0.25

# Neither a larger penalty nor sparse storage makes the table smaller.
inference_memory_advice <- paste(
  "The result has a row for each of the p (p - 1) / 2 pairs of variables",
  "whatever the penalty or the storage of the fit."
)

# ---- the de-biased estimate ------------------------------------------------

# Dense p x p matrices made on top of the fit (X S, X S X and T on the
# dense route), and per pair the table's 14 columns (most of them doubles)
# and four vectors of temporaries while it is built (bench/inference-memory.R
# measures the peak; figures in bench/README.md, "Inference").
inference_storage_bytes <- function(p) {
  p <- as.numeric(p)
  3 * 8 * p^2 + 18 * 8 * p * (p - 1) / 2
}

# T = 2 X - X S X. A sparse X (or a dense one with few non-zeros,
# `n_edges` pairs) takes the sparse route, at a cost of nnz(X) p twice:
# the blocks of a screened fit are never multiplied as zeros.
debiased_precision <- function(X, S, n_edges = NULL,
                               product = c("auto", "dense", "sparse")) {
  product <- match.arg(product)
  if (product == "auto") {
    sparse <- is_sparse_storage(X) ||
      (!is.null(n_edges) && sparse_enough(nrow(S), n_edges))
    product <- if (sparse) "sparse" else "dense"
  }
  if (product == "dense") {
    return(debiased_dense(as.matrix(X), S))
  }
  debiased_sparse(X, S)
}

# Two BLAS products, X S X (sandwich_product(); a sparse S, given so by
# the user, stays sparse), then T in place of the second.
debiased_dense <- function(X, S) {
  debiased <- sandwich_product(X, S)
  debiased <- 2 * X - debiased
  # Set on the matrix made here, so that it is not copied.
  dimnames(debiased) <- dimnames(S)
  debiased
}

# T a chunk of columns at a time: (S X)[, cols] from the few columns of S
# that each column of X touches, then X times that chunk. T is the only
# p x p matrix made; each chunk's temporaries are near 8 MiB.
debiased_sparse <- function(X, S) {
  Xs <- sparse_by_columns(X)
  p <- nrow(S)
  debiased <- matrix(0, p, p)
  # -X' A = -X A for the symmetric X; the sparse-transpose product takes
  # the chunk A without copying it (a product with S would copy S).
  minus_Xs <- -Xs
  for (cols in column_chunks(p)) {
    SX <- covariance_times_columns(S, Xs, cols)
    debiased[, cols] <- as.matrix(Matrix::crossprod(minus_Xs, SX))
  }
  # 2 X on its non-zeros.
  nonzero <- Matrix::summary(Xs)
  at <- cbind(nonzero$i, nonzero$j)
  debiased[at] <- debiased[at] + 2 * nonzero$x
  dimnames(debiased) <- dimnames(S)
  debiased
}

# A share of non-zeros under which the sparse route, lighter by two p x p
# matrices, is also faster than BLAS on one thread (bench/inference.R
# --timing; figures in bench/README.md, "Inference").
sparse_enough <- function(p, n_edges, share = 0.01) {
  p >= 50L && p + 2 * as.numeric(n_edges) <= share * as.numeric(p)^2
}

# ---- the table -------------------------------------------------------------

# Positions i < j of the upper triangle in column-major order, without a
# p x p index matrix.
upper_pairs <- function(p) {
  if (p < 2L) {
    return(list(i = integer(0), j = integer(0)))
  }
  list(i = sequence(seq_len(p - 1L)), j = rep.int(2:p, seq_len(p - 1L)))
}

inference_table <- function(fit, level, adjust, relative, call) {
  S <- fit$S
  X <- fit$precision
  n <- fit$n
  p <- nrow(S)
  names <- variable_labels(colnames(S), seq_len(p))
  debiased <- debiased_precision(X, S, n_edges = fit$n_edges)
  pairs <- upper_pairs(p)
  i <- pairs$i
  j <- pairs$j
  k <- i + (j - 1) * p
  z <- stats::qnorm((1 + level) / 2)
  x_diag <- Matrix::diag(X)
  x_ij <- pair_entries(X, i, j)
  variance <- x_diag[i] * x_diag[j] + x_ij^2
  if (identical(fit$scale, "correlation")) {
    # The sampling error of the standard deviations, where Theta_ij != 0.
    variance <- variance + x_ij^2 * (1 + pair_entries(S, i, j)^2)
  }
  estimate <- debiased[k]
  std_error <- sqrt(variance / n)
  p_value <- 2 * stats::pnorm(-abs(estimate / std_error))
  t_diag <- diag(debiased)
  rm(debiased)
  pc <- partial_correlation_interval(estimate, t_diag[i], t_diag[j], n, z)
  table <- pair_rows(i, j, names, estimate, std_error, z, pc, p_value,
                     adjust, in_graph = x_ij != 0)
  new_inference(
    table, diagonal = diagonal_table(t_diag, names), level = level,
    adjust = adjust, n = n, p = p, scale = fit$scale,
    penalty = describe_penalty(fit$lambda), relative_penalty = relative,
    n_edges = fit$n_edges, call = call
  )
}

# The exact route, for n > p + 3: under Gaussian data (n - 1) S is
# Wishart on m = n - 1 degrees of freedom, so that E = (m - p - 1) / m S^-1
# is unbiased for the precision matrix, with the inverse Wishart variance
# ((m - p + 1) E_ij^2 + (m - p - 1) E_ii E_jj) / ((m - p) (m - p - 3)).
# On the correlation scale the standard deviations' sampling error adds
# E_ij^2 (1 + S_ij^2) / (m - p), as for the de-biased estimate. The test of
# "no edge" is the t test of the sample partial correlation on n - p
# degrees of freedom, exact for Gaussian data; its interval is Fisher's on
# n - p + 1 effective observations.
exact_table <- function(fit, level, adjust, call) {
  S <- as.matrix(fit$S)
  n <- fit$n
  p <- nrow(S)
  names <- variable_labels(colnames(S), seq_len(p))
  factor <- cholesky_factor(S)
  if (is.null(factor)) {
    abort_inference(
      "`S` is singular (some variables are collinear), so it has no inverse for the exact route; use `method = \"debiased\"`.",
      "sorn_inference_exact", call = call
    )
  }
  inverse <- chol2inv(factor)
  m <- n - 1
  E <- (m - p - 1) / m * inverse
  rm(inverse)
  pairs <- upper_pairs(p)
  i <- pairs$i
  j <- pairs$j
  k <- i + (j - 1) * p
  e_diag <- diag(E)
  estimate <- E[k]
  variance <- ((m - p + 1) * estimate^2 +
                 (m - p - 1) * e_diag[i] * e_diag[j]) / ((m - p) * (m - p - 3))
  if (identical(fit$scale, "correlation")) {
    variance <- variance + estimate^2 * (1 + S[k]^2) / (m - p)
  }
  rm(E)
  std_error <- sqrt(variance)
  z <- stats::qnorm((1 + level) / 2)
  pc <- partial_correlation_interval(estimate, e_diag[i], e_diag[j],
                                     n - p + 1, z)
  df <- n - p
  rho <- pc$estimate
  statistic <- rho * sqrt(df / (1 - rho^2))
  p_value <- 2 * stats::pt(-abs(statistic), df)
  table <- pair_rows(i, j, names, estimate, std_error, z, pc, p_value,
                     adjust, in_graph = pair_entries(fit$precision, i, j) != 0)
  new_inference(
    table, diagonal = diagonal_table(e_diag, names), level = level,
    adjust = adjust, n = n, p = p, scale = fit$scale,
    penalty = describe_penalty(fit$lambda), relative_penalty = NULL,
    n_edges = fit$n_edges, call = call
  )
}

# One row per pair of either route: the estimate with its normal
# interval, the partial correlation with its own, the raw and adjusted
# p-values, and whether the pair is an edge of the fit's graph.
pair_rows <- function(i, j, names, estimate, std_error, z, pc, p_value,
                      adjust, in_graph) {
  data.frame(
    i = i, j = j, from = names[i], to = names[j],
    estimate = estimate, std_error = std_error,
    lower = estimate - z * std_error, upper = estimate + z * std_error,
    partial_correlation = pc$estimate, pc_lower = pc$lower,
    pc_upper = pc$upper, p_value = p_value,
    p_adjusted = stats::p.adjust(p_value, method = adjust),
    in_graph = in_graph, stringsAsFactors = FALSE
  )
}

# rho = -T_ij / sqrt(T_ii T_jj) with its interval on Fisher's z scale,
# where the delta-method variance (1 - rho^2)^2 / n becomes 1 / n.
partial_correlation_interval <- function(t_ij, t_ii, t_jj, n, z) {
  defined <- t_ii > 0 & t_jj > 0
  rho <- rep(NA_real_, length(t_ij))
  rho[defined] <- -t_ij[defined] / sqrt(t_ii[defined] * t_jj[defined])
  rho[!is.na(rho) & abs(rho) >= 1] <- NA
  centre <- atanh(rho)
  half <- z / sqrt(n)
  list(estimate = rho, lower = tanh(centre - half), upper = tanh(centre + half))
}

# The de-biased diagonal, estimates only (see "When the intervals are
# valid" in sorn_inference()).
diagonal_table <- function(t_diag, names) {
  data.frame(i = seq_along(t_diag), name = names, estimate = unname(t_diag),
             stringsAsFactors = FALSE)
}
