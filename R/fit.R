#' Fit a sparse precision matrix for one penalty
#'
#' Minimises the l1-penalised negative Gaussian log-likelihood
#' `tr(S X) + sum(Lambda * abs(X)) - log det X` over symmetric positive
#' definite `X`, where `S` is a covariance matrix and `Lambda` a matrix of
#' non-negative penalty weights. The zeros of the estimate `X` are the
#' missing edges of the Gaussian graphical model.
#'
#' Give either the data `x` or a covariance matrix `S`, never both. With
#' `scale = "correlation"` the problem is solved for the correlation matrix,
#' so that one penalty treats every variable alike whatever its units.
#'
#' With `screen = TRUE` (the default) the variables are first split into
#' the connected components of the graph `|S_ij| > Lambda_ij` (`i != j`).
#' The optimum is block diagonal over these components, so each block is
#' solved on its own and isolated variables in closed form,
#' `X_ii = 1 / (S_ii + Lambda_ii)`. The result is the same as without
#' screening, up to the solver's tolerance, and much faster for large
#' penalties.
#'
#' Each block is handed to the solver on unit-diagonal scale (`S_ij` and
#' `Lambda_ij` divided by `sqrt(S_ii * S_jj)`) and the estimate scaled back.
#' This change of variables gives the same optimum and lets the solver
#' converge when variances differ by orders of magnitude.
#'
#' The solver draws random numbers from R's generator: call [set.seed()]
#' first for a bit-for-bit reproducible fit. Every block that goes to the
#' solver gets its own seed, drawn from R's stream in block order before
#' any block is solved, so that the result is the same whether the blocks
#' are solved in turn or in parallel. Fits under different seeds are the
#' same fit to the accuracy asked for: each meets the optimality conditions
#' to `tol` (see "Certificates and `tol`"), and their estimates differ by
#' no more than the optimum allows at that accuracy (on the bench's
#' families, by less than `tol` in `|X_ij| / sqrt(X_ii X_jj)`).
#'
#' @section Parallel blocks and memory:
#' When a parallel [future][future::plan] plan is set, the blocks are
#' solved on its workers, one future per batch of blocks (largest first,
#' small ones in batches), on this machine (`plan(multisession)`), on
#' several (`plan(cluster, workers = c("host1", "host2"))`) or on a batch
#' scheduler (\pkg{future.batchtools}); each future receives only its own
#' blocks. Each worker runs its BLAS (OpenBLAS) on the cores of its own
#' machine (or scheduler allocation, `parallelly::availableCores()`
#' evaluated there) shared among the plan's workers on that machine, and
#' within them each block on threads chosen by its size (one below 400
#' variables, two from 400, four from 800, eight from 8000: on a machine of
#' one's own four are faster than two from 800 variables up, and on a
#' busy machine they lose less than eight).
#'
#' A worker that is lost (its process killed, its node gone) costs only
#' the task it held: the futures on the other workers are collected, the
#' plan's old workers are shut down and new ones started where the plan
#' allows it (multisession, multicore, and cluster plans set with a number
#' of workers or host names; not a cluster object you made, which you then
#' make anew), and the lost tasks are run once more in the calling process.
#' A warning of class `"sorn_worker_lost"` names the worker and the tasks
#' lost. Before any work is sent, every worker of a multisession or cluster
#' plan is asked whether it runs the same build of sorn as the calling
#' session (version, build date and compiled library), once for each set
#' of workers; every task checks its worker again (for backends that start
#' a process per future). A worker on another build stops the fit with an
#' error of class `"sorn_worker_build"`
#' (a `"sorn_worker_error"`) naming both. The estimate is the same as the
#' sequential one under the same seed; a block of 400 variables or more
#' solved on a worker with fewer threads than its size asks for can differ
#' in its last bits, because OpenBLAS's factorisations round differently on
#' a different number of threads.
#'
#' Besides `S`, a fit holds the estimate and its inverse, and the matrices
#' of the block being solved; nothing else of size `p` x `p`. Before
#' allocating, from the first step of the call on (forming the covariance
#' included), it compares what it needs with what is free under the
#' tightest of the limits that apply: the machine's memory
#' (`/proc/meminfo`), the memory cgroup the process runs in (a container's
#' or a batch job's request, `memory.max` or `memory.limit_in_bytes`), the
#' process's address-space limit (`ulimit -v`) and the option
#' `"sorn.memory_limit"` (bytes). When the fit cannot fit it stops with an
#' error of class `"sorn_memory"` (a `"sorn_error"`) that gives both
#' figures and names the limit (fields `need`, `available`, `limit`), and
#' says which of the call's settings would need less (a larger penalty,
#' `sparse = TRUE`, or for a path a larger `lambda_min_ratio` or fewer
#' penalties), or that none would; an allocation that fails all the same
#' is reported the same way.
#'
#' With `sparse = TRUE` the estimate and its inverse are kept in sparse
#' storage, so that tens of thousands of variables fit when screening
#' splits them into small blocks. Given data `x`, no `p` x `p` covariance
#' matrix is formed either: screening reads cross-products of the
#' standardised columns a tile at a time (a BLAS product of `n` x 512
#' panels), and each block's covariance is formed from its own columns;
#' `S` in the result then holds the covariance on the blocks only. On a
#' parallel plan the tiles are screened on the workers, each future
#' carrying the columns of its own tiles. With 200 observations, 100 000
#' variables in blocks of 20 take about two minutes in one process and
#' about a GiB. A sparse `S` (a `Matrix` such as a thresholded
#' covariance) is screened from its non-zero entries and never made
#' dense.
#'
#' @section Certificates and `tol`:
#' Every fit is checked after solving, block by block (the problem
#' separates over the blocks exactly). `kkt_violation` is the largest
#' violation of the optimality conditions `S - W + Lambda * sign(X) = 0`
#' (where `X` is non-zero) and `|S - W| <= Lambda` (where it is zero),
#' entry `(i, j)` divided by `sqrt(S_ii * S_jj)`: a scale-free figure that
#' does not change when a variable's units do; `kkt_violation_raw` is the
#' same in the units of `S`. `duality_gap` is the objective minus the dual
#' objective at the nearest dual-feasible point, divided by `|objective|`
#' (or by 1 when `|objective| < 1`); `duality_gap_raw` is the gap itself,
#' an upper bound on how far the objective is above its minimum. Both are
#' zero at the exact optimum.
#'
#' `tol` is the accuracy of the result: a fit is returned with a certified
#' `kkt_violation` of at most `tol` (the default, 1e-6, also keeps the
#' relative duality gap far below 1e-4 on ordinary data). The solver stops
#' once its own rule is met (the size of the minimum-norm subgradient times
#' the last step length below `tol` times the penalty term
#' `sum(Lambda * abs(X))`, or an iteration that changes the objective by
#' less than 1e-8 of its value, whatever `tol`), which often leaves a
#' block at a KKT violation of 1e-5 to 1e-3. Such a block is finished by
#' Newton steps on the support of its estimate: with its zeros and the
#' signs of its other entries held the objective is smooth, and the steps
#' converge quadratically; an entry that reaches zero leaves the support,
#' a zero whose condition fails enters it, until every condition holds to
#' `tol`; the solver itself is given `tol`, or 1e-6 when `tol` is smaller
#' (the steps reach a tighter `tol` from there sooner than the solver's
#' tail would). Small Newton systems are factorised; larger ones (any size) are
#' solved by preconditioned conjugate gradients from products
#' `W D W` on the support, so that memory stays at a few block-sized
#' matrices. The steps can be interrupted, and the certificates are
#' computed afresh from the estimate they return. Their cost is about that
#' of the solver's run on the bench's families; `tol = 1e-8` costs little
#' more than the default, since the steps' last iterations gain several
#' digits each (figures in bench/README.md, "Accuracy on request"). At
#' most `max_iter` Newton steps are taken; a block that stopped at
#' `max_iter` in the solver is left as it is.
#'
#' A fit that cannot reach `tol` says why in its `shortfall` (the reason,
#' its KKT violation, `tol` and `max_iter`), in `print()` and in one warning
#' of class `"sorn_inaccurate"` with advice that reaches it: rounding in
#' double precision decides the violation below about 1e-15 to 1e-12, and
#' the advised `tol` is ten times the violation reached; when the steps ran
#' out of iterations, a larger `max_iter`. Paths, the fits of selections
#' (subsamples, training folds) and refits follow the same rule.
#'
#' @section Magnitudes:
#' Covariances are computed with each column of `x` divided by a power of
#' two near its largest value, which changes no digit of the result but
#' keeps intermediate values in range: on the correlation scale, data of
#' any magnitude (`x * 1e-170`, `x * 1e200`) give the fit of `x`. On the
#' covariance scale a variance beyond the range of double precision (about
#' 1e-308 to 1e308) is an error that says how to rescale. So is a problem
#' whose estimate would overflow: a diagonal `S_ii + lambda_ii` above
#' about 1e307 or below 1e-307. A fit that still comes out non-finite is an
#' error of class `"sorn_not_finite"`.
#'
#' @section Nearly collinear variables:
#' A variable that is nearly a linear combination of others (a column
#' recorded twice, a total next to its parts) makes the precision matrix
#' nearly singular along that combination when the penalty is small, with
#' entries of order `1 / lambda` there, and the solver then converges
#' slowly. Each block is checked for such variables before solving, from
#' the variance inflation factors of `S` with the diagonal raised by its
#' penalty (a factor of 50 or more; an unpenalised diagonal is raised by
#' the variable's smallest off-diagonal penalty). A block that has some is
#' solved from another start, the diagonal of the inverse of that matrix,
#' through a diagonal change of variables (the same minimiser), and after
#' 20 of the solver's iterations its estimate is refined by Newton steps
#' on its support (its zeros and the signs of its other entries held, the
#' objective is smooth), kept when they reach a point that meets the
#' optimality conditions to rounding; otherwise the solver runs on to
#' `max_iter` and the steps start again from its estimate. The fit records
#' the groups in `collinear`, and a warning of
#' class `"sorn_collinear"` names them, gives the fit's duality gap and
#' says what to change: drop all but one variable of each group, or use a
#' larger `lambda` (or a penalised diagonal). A variable can also be nearly
#' a combination of many others with no close partner, as every variable
#' is when there are fewer observations than variables: it is recorded as
#' a group of one, and the warning names it apart, says when `n < p` is
#' the cause and advises a larger `lambda` or a penalised diagonal rather
#' than dropping variables. Fits whose refinement fails
#' need not reach the accuracy of `tol`; their certificates say how close
#' they are.
#'
#' @section Existence of a minimiser:
#' The objective need not have a minimiser: with a singular `S` (fewer
#' observations than variables) and no penalty, or an `S` that is not
#' positive semi-definite and a small penalty, it decreases without limit
#' along some direction `X + t V`, and no estimate exists. Before solving,
#' and again after solving when still undecided, each block is checked
#' with a certificate: a positive definite `W` with `|W - S| <= lambda`
#' entrywise proves that a minimiser exists; a positive semi-definite `V`
#' with `tr(S V) + sum(lambda * |V|) <= 0` proves that none does (both up
#' to rounding). In the second case `sorn()` stops with an error of class
#' `"sorn_unbounded"` (also a `"sorn_error"`) that names the variables
#' involved and says what to change: a larger `lambda`, a penalised
#' diagonal, or more observations. Its fields `direction` and `slope` hold
#' `V = direction direction'` and `tr(S V) + sum(lambda * |V|)`.
#'
#' @section Missing values:
#' Data with missing entries (`NA`) are refused by default
#' (`missing = "fail"`, an error of class `"sorn_missing"`). Two methods
#' fit them instead, from the observed entries; each column is first
#' centred by the mean of its observed values and, on the correlation
#' scale, divided by their standard deviation (`transform = "npn"` takes
#' the normal scores of the observed values first).
#'
#' `missing = "em"` maximises the penalised likelihood of the observed
#' data by the EM algorithm (Dempster, Laird and Rubin; for the lasso
#' penalty Städler and Bühlmann): it minimises
#' `sum_i q_i / (n - 1) - mean_i log det P_i + sum(Lambda * abs(X))` over
#' a mean `m` and precision `X`, where `P_i` is the precision of row `i`'s
#' observed entries under `X` and `q_i` the quadratic form of their
#' residuals about `m`; with nothing missing this is the objective above
#' (the covariance with denominator `n - 1`). The E-step takes, for each
#' pattern of missing entries, one Cholesky factor of `X` over the missing
#' entries, which gives their conditional means and covariance for every
#' row of that pattern; the M-step is the fit of the expected covariance
#' by this package's solver, with its certificates. The objective never
#' rises by more than an M-step's duality gap; EM stops when it changes
#' by less than `em_tol` of its value, or after `em_max_iter` iterations
#' (a warning of class `"sorn_em_max_iter"`). A path starts each penalty
#' from the previous penalty's estimate; its grid starts at the largest
#' penalty at which EM stays at the empty graph. A pair of variables never
#' observed together in two rows is settled by its penalty, and refused
#' (naming the pair) where its penalty is zero. A fit's `S` is the
#' expected covariance of its last E-step; `missing` (below) records the
#' rest.
#'
#' `missing = "pairwise"` fits the pairwise-complete covariance (or
#' correlation; rank correlations with `transform = "rank"`), each entry
#' from the rows where both variables are observed, as a given `S`. It
#' needs every pair observed together in two rows. It need not be
#' positive semi-definite: small penalties then have no minimiser, and the
#' error (or a path's `unbounded_reason`) says so.
#'
#' Both are refused with `S` and by [sorn_inference()];
#' `transform = "rank"` with EM is refused (rank correlations have no
#' likelihood). Without missing entries both give the complete-data fit.
#' [sorn_select()] chooses the penalty of such a path on the observed
#' entries: see there. Column means, `npn()` scores and [sorn_score()]
#' take rows with missing entries too.
#'
#' @param x A numeric matrix, a `Matrix` (dense or sparse) or a data frame
#'   of numeric columns, with one row per observation and one column per
#'   variable. Its covariance
#'   ([stats::cov()], denominator `n - 1`) or correlation matrix is used.
#'   A square symmetric `x` with a positive diagonal looks like a
#'   covariance matrix: it is still taken as data, with a warning of class
#'   `"sorn_covariance_as_data"`; pass such a matrix as `S`. Column names,
#'   when there are any, must name every variable, each once: a missing
#'   (`NA`), empty or repeated name is an error (of class `"sorn_error"`)
#'   that gives the columns; without names variables go by position.
#' @param S A symmetric covariance matrix, as an alternative to `x`: a
#'   numeric matrix, or a sparse `Matrix` whose zeros are zeros of the
#'   covariance (kept sparse throughout). Its dimnames, when there are any,
#'   must name every variable once, as the column names of `x`.
#' @param lambda The penalty: a non-negative scalar, a vector with one
#'   non-negative weight per variable (entry `(i, j)` of the penalty matrix
#'   is then `sqrt(lambda[i] * lambda[j])`), or a full symmetric `p` x `p`
#'   matrix. A named vector, or a matrix with dimnames, is matched to the
#'   variables by name (names that are not the variables', or names when
#'   the variables have none, are an error); without names it is taken by
#'   position. Entries must be finite: a large finite entry forces a zero.
#' @param n The number of observations behind `S`, kept for model
#'   selection (for example the extended BIC); at least 2, as for the rows
#'   of `x`, since a covariance needs two. Only with `S`; with `x` it is
#'   `nrow(x)`.
#' @param scale `"correlation"` to fit the correlation matrix,
#'   `"covariance"` to fit the covariance matrix as it is. By default data
#'   `x` are fitted on the correlation scale (as huge and most of the field
#'   do, so that one penalty treats variables in any units alike) and a
#'   given `S` on its own scale.
#' @param penalize_diagonal If `FALSE`, the diagonal of the penalty matrix
#'   is set to zero.
#' @param screen If `TRUE`, split the problem into independent blocks by
#'   exact screening before solving.
#' @param tol The accuracy asked for, in (0, 1): the largest violation
#'   of the optimality conditions, relative to `sqrt(S_ii * S_jj)`, that
#'   the returned fit is certified to reach; also the solver's own
#'   tolerance. See "Certificates and `tol`" in [sorn()].
#' @param max_iter Largest number of Newton iterations for each block. When
#'   it is reached, a warning of class `"sorn_max_iter"` is signalled and
#'   `hit_max_iter` is `TRUE`.
#' @param transform Transform of the data `x` before its covariance is
#'   formed: `"none"`; `"npn"`, the nonparanormal normal scores of [npn()];
#'   or `"rank"`, the sine-transformed Spearman correlation of
#'   [rank_correlation()] (always on the correlation scale). The
#'   transforms suit heavy-tailed or skewed margins; they need `x`.
#' @param refit If `TRUE`, return the maximum-likelihood estimate restricted
#'   to the estimated graph ([sorn_refit()]) instead of the penalised one.
#' @param sparse If `TRUE`, return the precision and covariance matrices as
#'   sparse symmetric matrices ([Matrix::dsCMatrix][Matrix::dsCMatrix-class]);
#'   the covariance is block diagonal over the screening blocks. No dense
#'   `p` x `p` result is formed, and from data `x` no dense covariance
#'   either (except with `transform = "rank"`, whose correlation needs the
#'   whole matrix, and data with missing entries): see "Parallel blocks
#'   and memory".
#' @param missing What to do with missing entries (`NA`) of `x`: `"fail"`
#'   (the default) refuses them; `"em"` maximises the penalised likelihood
#'   of the observed entries by EM; `"pairwise"` fits the
#'   pairwise-complete covariance. See "Missing values".
#' @param em_tol EM stops when its objective changes by less than this
#'   share of its value, in (0, 1).
#' @param em_max_iter Largest number of EM iterations for each penalty.
#'
#' @returns An object of class `"sorn_fit"`, a list with
#'   * `precision`: the estimated `p` x `p` precision matrix `X` (a
#'     `"dsCMatrix"` with `sparse = TRUE`);
#'   * `covariance`: its inverse `W`, the estimated covariance matrix;
#'   * `lambda`: the penalty used, an object of class `"sorn_penalty"`
#'     holding it as given (scalar, vector or matrix); `as.matrix()` gives
#'     the `p` x `p` penalty matrix;
#'   * `S`: the covariance (or correlation) matrix used; a sparse
#'     `"dsCMatrix"` when `S` was given sparse, and, for data with
#'     `sparse = TRUE`, the covariance on the screening blocks (zero
#'     between them): every entry the estimate, its likelihood and its
#'     certificates depend on;
#'   * `n`: the number of observations, or `NULL` when unknown;
#'   * `scale`: the scale used, `"covariance"` or `"correlation"`;
#'   * `objective`: the objective value at the estimate;
#'   * `kkt_violation`, `kkt_violation_raw`: the largest violation of the
#'     optimality conditions, scale-free and in the units of `S` (see
#'     "Certificates and `tol`");
#'   * `duality_gap`, `duality_gap_raw`: the duality gap relative to
#'     `|objective|`, and as it is;
#'   * `hit_max_iter`: `TRUE` when the solver stopped at `max_iter` (and
#'     the block was not then refined to the optimum, see "Nearly
#'     collinear variables");
#'   * `minimiser`: `TRUE` when the existence of a minimiser is certified
#'     (see the section below), `NA` when no certificate was found either
#'     way;
#'   * `n_edges`: the number of non-zero entries above the diagonal;
#'   * `n_blocks`: the number of blocks solved (1 without screening);
#'   * `call`: the call;
#'   * `transform`: the transform of the data;
#'   * `training`: what [sorn_score()] needs of the data (their means and
#'     scales; the data themselves for a transform), or `NULL` for a fit
#'     from `S`;
#'   * `unbounded`: `FALSE`; `TRUE` only for a penalty of a path without a
#'     minimiser (see [sorn_path()]), whose fit has no estimate and gives
#'     the reason (`unbounded_reason`), the direction along which the
#'     objective falls (`direction`) and its slope there (`slope`), which
#'     are `NULL` for every other fit;
#'   * `collinear`: only in fits with nearly collinear variables (see the
#'     section "Nearly collinear variables"), a list of `groups` (the positions of the variables
#'     of each group; a group of one is a variable nearly a combination of
#'     many others) and `vif` (the largest variance inflation factor of
#'     each group);
#'   * `shortfall`: only in fits that did not reach `tol` (see
#'     "Certificates and `tol`"), a list of `reason` (`"rounding"`,
#'     `"budget"` or `"singular"`), `kkt_violation`, `tol` and
#'     `max_iter`.
#'   * `missing`: only in fits from data with missing entries (see
#'     "Missing values"), a list of `method` (`"em"` or `"pairwise"`),
#'     `n_missing` and `fraction` (the entries missing), `complete_rows`,
#'     `incomplete_columns`, `mean` (the estimated mean of the centred and
#'     scaled data; zero for the pairwise covariance), `loglik` (the
#'     observed data's log-likelihood at the fit, which [logLik()] gives),
#'     and for EM `iterations`, `converged`, `trace` (the objective at the
#'     start and after each iteration) and `gaps` (each M-step's duality
#'     gap).
#'
#'   With `refit = TRUE`, a `"sorn_refit"` (see [sorn_refit()]).
#'
#' @references
#' Yuan, M. and Lin, Y. (2007). Model selection and estimation in the
#' Gaussian graphical model. *Biometrika* 94(1), 19-35.
#'
#' Banerjee, O., El Ghaoui, L. and d'Aspremont, A. (2008). Model selection
#' through sparse maximum likelihood estimation for multivariate Gaussian or
#' binary data. *Journal of Machine Learning Research* 9, 485-516.
#'
#' Friedman, J., Hastie, T. and Tibshirani, R. (2008). Sparse inverse
#' covariance estimation with the graphical lasso. *Biostatistics* 9(3),
#' 432-441.
#'
#' Witten, D. M., Friedman, J. H. and Simon, N. (2011). New insights and
#' faster computations for the graphical lasso. *Journal of Computational
#' and Graphical Statistics* 20(4), 892-900.
#'
#' Mazumder, R. and Hastie, T. (2012). Exact covariance thresholding into
#' connected components for large-scale graphical lasso. *Journal of
#' Machine Learning Research* 13, 781-794.
#'
#' Liu, H., Lafferty, J. and Wasserman, L. (2009). The nonparanormal:
#' semiparametric estimation of high dimensional undirected graphs.
#' *Journal of Machine Learning Research* 10, 2295-2328.
#'
#' Liu, H., Han, F., Yuan, M., Lafferty, J. and Wasserman, L. (2012).
#' High-dimensional semiparametric Gaussian copula graphical models.
#' *The Annals of Statistics* 40(4), 2293-2326.
#'
#' Xue, L. and Zou, H. (2012). Regularized rank-based estimation of
#' high-dimensional nonparanormal graphical models. *The Annals of
#' Statistics* 40(5), 2541-2571.
#'
#' Dempster, A. P., Laird, N. M. and Rubin, D. B. (1977). Maximum
#' likelihood from incomplete data via the EM algorithm. *Journal of the
#' Royal Statistical Society B* 39(1), 1-38.
#'
#' Städler, N. and Bühlmann, P. (2012). Missing values: sparse inverse
#' covariance estimation and an extension to sparse regression.
#' *Statistics and Computing* 22(1), 219-235.
#' @seealso [sorn_path()] for a sequence of penalties,
#'   [partial_correlations()] and [graph_adjacency()] to read the result.
#' @export
#' @examples
#' set.seed(1)
#' x <- matrix(rnorm(100 * 5), nrow = 100)
#' x[, 2] <- x[, 2] + x[, 1]
#' fit <- sorn(x, lambda = 0.2)
#' fit
#' round(partial_correlations(fit), 2)
#'
#' # A per-variable penalty, given a covariance matrix
#' fit2 <- sorn(S = cov(x), lambda = c(0.1, 0.1, 0.3, 0.3, 0.3), n = 100)
#' fit2$n_edges
sorn <- function(x = NULL, S = NULL, lambda, n = NULL,
                 scale = c("correlation", "covariance"),
                 penalize_diagonal = TRUE, screen = TRUE, tol = 1e-6,
                 max_iter = 1000L, transform = c("none", "npn", "rank"),
                 refit = FALSE, sparse = FALSE,
                 missing = c("fail", "em", "pairwise"), em_tol = 1e-5,
                 em_max_iter = 100L) {
  call <- match.call()
  error_call <- sys.call()
  if (missing(lambda)) {
    abort_sorn(paste(
      "`lambda` must be given: a scalar, a vector or a matrix.",
      "To choose it from the data: `sorn_select(sorn_path(x))`."
    ))
  }
  check_flag(refit, "refit", call = error_call)
  check_flag(sparse, "sparse", call = error_call)
  advice <- fit_memory_advice(sparse, data = !is.null(x),
                              larger = larger_penalty_setting(),
                              screen = isTRUE(screen))
  with_allocation_check(what = "This fit", advice = advice, call = error_call, {
    problem <- prepare_fit(
      x, S, n, scale = scale, penalize_diagonal = penalize_diagonal,
      screen = screen, tol = tol, max_iter = max_iter, call = error_call,
      transform = transform, results = if (sparse) 0 else 2, sparse = sparse,
      missing = missing, em_tol = em_tol, em_max_iter = em_max_iter
    )
    if (is_incomplete(problem)) {
      return(fit_incomplete(problem, lambda, refit = refit, call = call,
                            error_call = error_call))
    }
    fit <- fit_at_penalty(problem, lambda, call = call,
                          error_call = error_call)
    report_fits(list(fit), problem, call = error_call)
    if (refit) {
      fit <- refit_fit(fit, tol = problem$tol, max_iter = problem$max_iter,
                       call = error_call)
    }
    fit
  })
}

# Fits one penalty of a prepared problem (a "sorn_problem", see
# new_problem()): the one route by which sorn(), the path and the refit
# make a fit. `lambda` is the penalty as the user gave it (built and
# checked here, build_penalty()) or a "sorn_penalty" already built; S is
# formed for it when it comes from the data; the problem is checked for
# a minimiser in every variable and an estimate within double precision
# (ensure_solvable()), solved, and refused when not finite. The fit holds
# the problem's transform and `training`, the training summary (NULL for
# a problem without data). A penalty without a minimiser is a
# "sorn_unbounded" error or, with `mark_unbounded`, its marked fit
# (unbounded_fit()), as a path keeps it. With `restricted`, the fit is the
# maximum-likelihood refit on the graph where the penalty is zero
# (refit_fit()). Signals no warning: the caller
# reports on its fits with report_fits().
fit_at_penalty <- function(problem, lambda, call, error_call = call,
                           training = training_summary(problem),
                           mark_unbounded = FALSE, restricted = FALSE) {
  penalty <- if (inherits(lambda, "sorn_penalty")) {
    lambda
  } else {
    build_penalty(lambda, problem_size(problem), problem$penalize_diagonal,
                  names = problem_names(problem), call = error_call)
  }
  problem <- covariance_for_penalty(problem, penalty, call = error_call)
  solve_checked <- function() {
    ensure_solvable(problem$S, penalty, call = error_call)
    solved <- solve_penalty(problem, penalty, call = error_call,
                            restricted = restricted)
    fit <- new_fit(
      precision = solved$X, covariance = solved$W, lambda = penalty,
      S = problem$S, n = problem$n, scale = problem$scale,
      objective = solved$objective, kkt_violation = solved$kkt_violation,
      kkt_violation_raw = solved$kkt_violation_raw,
      duality_gap = relative_gap(solved$duality_gap, solved$objective),
      duality_gap_raw = solved$duality_gap,
      hit_max_iter = solved$hit_max_iter, minimiser = solved$minimiser,
      n_edges = solved$n_edges, n_blocks = length(solved$blocks),
      call = call, transform = problem$transform, training = training,
      collinear = solved$collinear, shortfall = solved$shortfall
    )
    ensure_finite_fit(fit, call = error_call, larger = problem$larger_penalty)
  }
  if (!mark_unbounded) {
    return(solve_checked())
  }
  tryCatch(
    solve_checked(),
    sorn_unbounded = function(e) {
      unbounded_fit(problem, penalty, e, call = call, training = training)
    }
  )
}

# Signals what a set of fits of one problem calls for (one fit, the fits
# of a path, or a refit), each kind of warning at most once: nearly
# collinear variables (one "sorn_collinear", also a "sorn_max_iter" when
# such a fit stopped at the limit, see warn_fits_collinear()), the
# iteration limit in the other fits (one "sorn_max_iter"), and
# certificates above the accurate level in the fits that stopped by the
# routine's own rule (one "sorn_inaccurate"). `lambda`, the penalties of a
# path, makes the messages say how many fits and which; NULL for one fit.
# With `refit` the one fit is a refit, whose estimate is certified to
# exist; `limit = FALSE` leaves the iteration limit to the caller.
report_fits <- function(fits, problem, call, lambda = NULL, refit = FALSE,
                        limit = TRUE) {
  flag <- function(f) vapply(fits, f, logical(1), USE.NAMES = FALSE)
  collinear <- flag(function(fit) !is.null(fit$collinear))
  hit <- flag(function(fit) isTRUE(fit$hit_max_iter))
  if (any(collinear)) {
    warn_fits_collinear(fits[collinear], lambda[collinear], problem,
                        hit = hit[collinear], call = call)
  }
  # Fits with collinear variables are reported above, limit or not.
  hit_alone <- hit & !collinear
  if (limit && any(hit_alone)) {
    detail <- if (!is.null(lambda)) {
      sprintf(
        "for %d of %s (smallest %s)", sum(hit_alone),
        plural(length(lambda), "penalty", "penalties"),
        format(min(lambda[hit_alone]), digits = 4)
      )
    } else if (refit) {
      "on the refit, whose maximum-likelihood estimate exists"
    } else {
      sprintf("(KKT violation %s)",
              format(fits[[1]]$kkt_violation, digits = 3))
    }
    warn_max_iter(
      problem$max_iter, detail, call = call,
      uncertain = any(flag(function(fit) is.na(fit$minimiser))[hit_alone])
    )
  }
  inaccurate <- !collinear & !hit & flag(is_inaccurate)
  if (any(inaccurate)) {
    warn_inaccurate(fits[inaccurate], lambda[inaccurate],
                    n_penalties = length(lambda), call = call)
  }
  invisible(fits)
}

# One "sorn_collinear" warning for the fits with nearly collinear
# variables (`fits`, at the penalties `lambda` of a path, or one fit with
# `lambda` NULL; `hit` where they also stopped at the iteration limit):
# the groups of the smallest penalty, which has the most.
warn_fits_collinear <- function(fits, lambda, problem, hit, call) {
  gaps <- vapply(fits, function(fit) fit$duality_gap, numeric(1))
  detail <- if (is.null(lambda)) {
    sprintf("this fit's relative duality gap is %s",
            format(gaps[[1]], digits = 2))
  } else {
    sprintf(
      "this holds for %s, where the largest relative duality gap is %s",
      format_lambdas(sort(lambda)), format(max(gaps), digits = 2)
    )
  }
  record <- fits[[if (is.null(lambda)) 1L else which.min(lambda)]]$collinear
  warn_collinear(
    record$groups, record$vif,
    labels = variable_labels(problem_names(problem),
                             seq_len(problem_size(problem))),
    detail = detail,
    penalize_diagonal = problem$penalize_diagonal,
    max_iter = if (any(hit)) problem$max_iter, n = problem$n,
    larger = problem$larger_penalty, call = call
  )
}
