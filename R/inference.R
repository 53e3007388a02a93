# Confidence intervals and tests for every entry of the precision matrix,
# from the de-biased (de-sparsified) estimate of a penalised fit: which fits
# it is valid for, the de-biased matrix (blockwise when the estimate is
# sparse), and the table of pairs.

#' Confidence intervals and tests for every edge
#'
#' De-biases the penalised estimate `X` of a fit and gives, for every pair
#' of variables, a confidence interval for the precision entry and for the
#' partial correlation, and a test of "no edge". The de-biased estimate is
#' `T = 2 X - X S X = X + X (W - S) X`, where `W = X^-1`: the penalised
#' estimate corrected by its own subgradient, which removes the bias the
#' penalty puts on every entry. For Gaussian data and a penalty of order
#' `sqrt(log(p) / n)`, `T_ij` is asymptotically normal around the true
#' `Theta_ij` with variance `(Theta_ii Theta_jj + Theta_ij^2) / n`,
#' uniformly over sparse models (Jankova and van de Geer, 2015); the
#' variance is estimated by putting `X` in place of `Theta`.
#'
#' @section What is computed:
#' * `estimate` is `T_ij`, `std_error` its estimated standard deviation,
#'   and `lower`, `upper` the normal interval `T_ij -/+ z std_error` with
#'   `z = qnorm((1 + level) / 2)`.
#' * `p_value` tests `Theta_ij = 0` (no edge) by `T_ij / std_error`,
#'   two-sided; `p_adjusted` is [stats::p.adjust()] of all `p (p - 1) / 2`
#'   p-values with `adjust` (`"holm"` controls the family-wise error,
#'   `"BH"` the false discovery rate).
#' * `partial_correlation` is `-T_ij / sqrt(T_ii T_jj)`. By the delta
#'   method its asymptotic variance is `(1 - rho_ij^2)^2 / n` on either
#'   scale, which Fisher's z-transform makes constant: the interval is
#'   `tanh(atanh(rho) -/+ z / sqrt(n))`, always inside (-1, 1). It is `NA`
#'   where `T_ii` or `T_jj` is not positive or `|rho| >= 1` (far from the
#'   conditions below).
#' * The de-biased diagonal `T_ii` is in the attribute `"diagonal"`, as
#'   estimates without intervals (see below).
#'
#' `S` is the covariance the fit used (denominator `n - 1` for data), so
#' that `T - X` is exactly the subgradient correction; the denominator `n`
#' changes `T` by about `X / n`, far below a standard error.
#'
#' @section When the intervals are valid:
#' The intervals and tests are asymptotic; they were checked by simulation
#' (chain, hub and random graphs, `p` from 20 to 200, `n` from 200 to 1000;
#' see `bench/inference.R` and `vignette("inference")`). They rest on:
#' * **Gaussian data.** The variance formula uses the fourth moments of the
#'   normal distribution, and nothing checks the data for them. In
#'   simulation (chain, `p` = 30 and 100, `bench/inference-tails.R`),
#'   variables built from independent heavy-tailed or skewed sources kept
#'   the tests of "no edge" at their level but covered non-zero entries
#'   only 83% to 89% of the time; multivariate t data (8 degrees of
#'   freedom), whose variables share their tails, also made the tests
#'   liberal (type-I error up to 0.08, Holm's family-wise error 0.22 to
#'   0.26). An empirical (sandwich) variance did not repair this and
#'   raised the family-wise error on Gaussian data, so it is not offered.
#' * **A penalty of order `sqrt(log(p) / n)`**, relative to the scale of the
#'   variables (`lambda_ij / sqrt(S_ii S_jj)`). A larger penalty leaves
#'   bias that the correction does not remove (intervals miss non-zero
#'   entries); a much smaller one, with `p` not small next to `n`, gives
#'   the bias of the unpenalised inverse. When the relative penalty is
#'   above 1.5 times or below a quarter of `sqrt(log(p) / n)` for some pair, a
#'   warning of class `"sorn_inference_penalty"` says so. In simulation
#'   the intervals come closest to their level near half that order:
#'   `lambda = 0.5 * sqrt(log(p) / n)` with `scale = "correlation"`, or on
#'   the covariance scale the per-variable penalty
#'   `0.5 * sqrt(log(p) / n) * diag(S)` (whose entry `(i, j)` is
#'   `0.5 * sqrt(log(p) / n) * sqrt(S_ii S_jj)`). Penalties chosen
#'   by EBIC, StARS or cross-validation are data-driven; the theory does
#'   not cover that choice, and the same warning applies to the penalty
#'   they chose.
#' * **An unpenalised diagonal.** A penalised diagonal shrinks `X_ii`, and
#'   with it the standard errors; in simulation the intervals then miss
#'   non-zero entries more often. Such fits give a warning of class
#'   `"sorn_inference_diagonal"`; refit with `penalize_diagonal = FALSE`.
#' * **The covariance or the correlation scale.** On the correlation scale
#'   `X` estimates the inverse of the correlation matrix, whose de-biased
#'   entries have the larger variance
#'   `(Theta_ii Theta_jj + Theta_ij^2 (2 + P_ij^2)) / n` (`P` the
#'   correlation matrix, estimated by `S`): the sampling error of the
#'   standard deviations adds to that of the covariances. It is used there,
#'   and it equals the covariance-scale variance at zero entries, so tests
#'   of "no edge" are the same.
#' * **Off the diagonal only.** The theory also gives `T_ii` the variance
#'   `2 Theta_ii^2 / n`, but in simulation the 95% intervals built on it
#'   covered the true `Theta_ii` only 24% to 95% of the time (least at
#'   `p = n = 200`): the de-biased diagonal keeps a bias of the order of
#'   its standard error or more, growing with `p / n`. So the diagonal
#'   comes as estimates without intervals.
#' * **All pairs, not the fitted graph.** The level holds over all pairs.
#'   Zero entries that the fit also sets to zero are covered more often
#'   than the level (the optimality conditions bound `|W_ij - S_ij|` by
#'   the penalty), zero entries the fit took as edges less often (in a
#'   check on a chain with `p = n = 200`, 99.8% and 90.7%): do not read
#'   the intervals of the fit's edges alone as if they were chosen in
#'   advance.
#' * **No transform of the data.** The nonparanormal (`transform = "npn"`)
#'   and rank (`"rank"`) transforms change the sampling distribution of
#'   `S`; no variance is derived for them here, so such fits are refused
#'   with an error of class `"sorn_inference_transform"`.
#' * **A penalised estimate.** A refit (`"sorn_refit"`) is not the
#'   estimate the correction is built for: it is refused with an error of
#'   class `"sorn_inference_refit"`; use the penalised fit it came from
#'   (`refit$penalized`).
#' * **A known `n`.** A fit from `S` without `n` is refused with an error
#'   of class `"sorn_inference_n"`.
#' All refusals are also of class `"sorn_inference_unsupported"` and
#' `"sorn_error"`.
#'
#' @section Cost and memory:
#' Two `p` x `p` matrix products after the fit, holding at most three
#' dense `p` x `p` matrices besides the fit (`X S`, `X S X` and `T`). When
#' the estimate is sparse (a fit with `sparse = TRUE`, or one with at least
#' 50 variables and at most 1% of its entries non-zero, as screening into
#' small blocks gives), `T` is built a few columns at a time from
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
#'   from data or from `S` with `n`; or a `"sorn_select"` from
#'   [sorn_select()], whose penalised fit at the selected penalty is used
#'   (also when the selection holds a refit). `sorn_select(...,
#'   inference = TRUE)` keeps this result in the selection.
#' @param level Confidence level of the intervals, in (0, 1).
#' @param adjust Method of [stats::p.adjust()] for the adjusted p-values:
#'   one of `stats::p.adjust.methods` (`"holm"`, `"hochberg"`, `"hommel"`,
#'   `"bonferroni"`, `"BH"`, `"BY"`, `"fdr"`, `"none"`).
#'
#' @returns An object of class `c("sorn_inference", "data.frame")` with one
#'   row per pair `i < j` (column-major order of the upper triangle) and
#'   columns
#'   * `i`, `j`: the variables' positions; `from`, `to`: their names
#'     (positions as text when the variables have no names);
#'   * `estimate`: the de-biased precision entry `T_ij`;
#'   * `std_error`, `lower`, `upper`: its standard error and interval;
#'   * `partial_correlation`, `pc_lower`, `pc_upper`: the partial
#'     correlation from `T` and its interval;
#'   * `p_value`, `p_adjusted`: the test of `Theta_ij = 0`, unadjusted and
#'     adjusted;
#'   * `in_graph`: `TRUE` where the fit's estimate has the edge.
#'
#'   Attributes: `diagonal` (a data frame with `i`, `name` and `estimate`,
#'   the de-biased `T_ii`), `level`, `adjust`, `n`, `p`, `scale`,
#'   `penalty` (a description of the fit's penalty), `relative_penalty`
#'   (the smallest and largest `lambda_ij / sqrt(S_ii S_jj)` off the
#'   diagonal, over `sqrt(log(p) / n)`), `n_edges` (of the fit) and
#'   `call`.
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
#' fit <- sorn(x, lambda = 0.5 * sqrt(log(6) / n), scale = "correlation",
#'             penalize_diagonal = FALSE)
#' inf <- sorn_inference(fit)
#' inf
#' summary(inf)
#' head(as.data.frame(inf), 3)
sorn_inference <- function(fit, level = 0.95, adjust = "holm") {
  error_call <- sys.call()
  if (inherits(fit, "sorn_select")) {
    fit <- selected_penalised_fit(fit, call = error_call)
  }
  validate_fit(fit, "fit", estimate = TRUE, call = error_call)
  level <- check_fraction(level, "level", call = error_call)
  adjust <- check_choice(adjust, stats::p.adjust.methods, "adjust",
                         call = error_call)
  with_allocation_check(
    what = "Inference on this fit", call = error_call,
    infer_fit(fit, level = level, adjust = adjust, call = error_call)
  )
}

# Inference on a checked fit with checked settings: the validity rules,
# the memory check, then the table.
infer_fit <- function(fit, level, adjust, call) {
  check_inference_fit(fit, call = call)
  ensure_memory(inference_storage_bytes(nrow(fit$S)),
               what = "Inference on this fit", call = call,
               advice = inference_memory_advice)
  relative <- relative_penalty_range(fit)
  warn_inference_penalty(relative, call = call)
  warn_inference_diagonal(fit$lambda, call = call)
  inference_table(fit, level = level, adjust = adjust, relative = relative,
                  call = call)
}

# The penalised fit at a selection's penalty, which its `fit` replaces by
# a refit with `refit = TRUE`.
selected_penalised_fit <- function(selection, call) {
  validate_selection(selection, "fit", call = call)
  selection$path$fits[[selection$index]]
}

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
  table <- data.frame(
    i = i, j = j, from = names[i], to = names[j],
    estimate = estimate, std_error = std_error,
    lower = estimate - z * std_error, upper = estimate + z * std_error,
    partial_correlation = pc$estimate, pc_lower = pc$lower,
    pc_upper = pc$upper, p_value = p_value,
    p_adjusted = stats::p.adjust(p_value, method = adjust),
    in_graph = x_ij != 0,
    stringsAsFactors = FALSE
  )
  new_inference(
    table, diagonal = diagonal_table(t_diag, names), level = level,
    adjust = adjust, n = n, p = p, scale = fit$scale,
    penalty = describe_penalty(fit$lambda), relative_penalty = relative,
    n_edges = fit$n_edges, call = call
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
