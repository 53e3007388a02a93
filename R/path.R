#' Fit a regularisation path of sparse precision matrices
#'
#' Fits [sorn()] for a decreasing sequence of scalar penalties. By default
#' the sequence starts at `lambda_max`, the smallest penalty that gives an
#' empty graph (the largest absolute off-diagonal entry of `S`), and is
#' log-spaced down to `lambda_max * lambda_min_ratio`.
#'
#' Every fit uses exact screening by default (see [sorn()]), which makes
#' the large penalties at the start of the path nearly free.
#'
#' A penalty at which the objective has no minimiser (see [sorn()]) does
#' not stop the path: it is kept, marked in `unbounded`, and shown by
#' `print()` and `summary()`.
#'
#' The fits warn as [sorn()] does, each kind of warning once for the whole
#' path, naming the penalties: nearly collinear variables
#' (`"sorn_collinear"`), the iteration limit (`"sorn_max_iter"`) and
#' certificates above the accurate level (`"sorn_inaccurate"`).
#'
#' Each fit gets its own seed, drawn from R's stream in penalty order before
#' any fit is made, so that a path is the same whether its fits run in turn
#' or, when a parallel [future][future::plan] plan is set, on the plan's
#' workers (see "Parallel blocks and memory" in [sorn()]). On a plan, each
#' future receives the covariance on its own penalty's blocks (when those
#' are small; the whole `S` only when the blocks cover a large part of
#' it), never the data, and sends back a sparse estimate.
#'
#' With `sparse = TRUE` the fits keep sparse estimates, and from data `x`
#' no dense covariance is formed: screening the data at the smallest
#' penalty gives the blocks that serve every penalty of the path. The grid
#' then costs a second pass over the data for its largest penalty; give
#' `lambda` to skip it. A small `lambda_min_ratio` at large `p` joins most
#' variables into one block, which is refused with a `"sorn_memory"` error
#' when it cannot fit.
#'
#' @inheritParams sorn
#' @param lambda Optional decreasing vector of non-negative scalar
#'   penalties. When `NULL`, a grid is built from `n_lambda` and
#'   `lambda_min_ratio`.
#' @param n_lambda Number of penalties in the grid built when `lambda` is
#'   `NULL`.
#' @param lambda_min_ratio Smallest penalty of the built grid as a fraction
#'   of `lambda_max`, in (0, 1).
#' @param progress If `TRUE`, show a progress bar (package cli) when the
#'   path takes more than about two seconds.
#'
#' @returns An object of class `"sorn_path"`, a list with
#'   * `lambda`: the decreasing penalties;
#'   * `fits`: a list of `"sorn_fit"` objects, one per penalty. Their `S`
#'     and `training` are the path's: a path holds them once, however many
#'     penalties it has, and `path$fits` (or `path[["fits"]]`) gives each
#'     fit whole, so that `path$fits[[k]]` is a fit like one from [sorn()];
#'   * `n_edges`: the number of edges of each fit;
#'   * `hit_max_iter`: for each fit, whether the solver stopped at
#'     `max_iter`;
#'   * `unbounded`: for each penalty, whether the objective has no
#'     minimiser there (see [sorn()]). Such penalties stay on the path but
#'     have no estimate: their fit has `unbounded = TRUE`, `NULL`
#'     `precision` and `covariance`,
#'     an objective of `-Inf`, the reason in `unbounded_reason`, the
#'     direction along which the objective falls in `direction` and its
#'     slope there in `slope`; their `n_edges` and certificates are `NA`;
#'   * `S`: the covariance (or correlation) matrix used; with `sparse =
#'     TRUE` and data `x`, the covariance on the screening blocks of the
#'     smallest penalty, which hold every fit's blocks (a `"dsCMatrix"`);
#'   * `x`: the data as a numeric matrix when given, else `NULL`;
#'   * `n`: the number of observations, or `NULL` when unknown;
#'   * `scale`, `penalize_diagonal`, `screen`, `tol`, `max_iter`,
#'     `transform`: the settings used, named as the arguments of [sorn()];
#'   * `training`: what [sorn_score()] needs of the data, as in a fit from
#'     [sorn()], or `NULL` for a path from `S`;
#'   * `call`: the call;
#'   * `missing`: only for data with missing entries (see "Missing values"
#'     in [sorn()]), the `method`, how much was missing (`n_missing`,
#'     `fraction`, `complete_rows`, `incomplete_columns`) and the EM
#'     settings (`tol`, `max_iter`). Each fit then has its own `missing`
#'     record, and an EM fit keeps its own `S`, the expected covariance of
#'     its last E-step, in place of the path's (the expected covariance at
#'     EM's start, from which the grid is built).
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
#' @seealso [sorn()] for one fit.
#' @export
#' @examples
#' set.seed(1)
#' x <- matrix(rnorm(100 * 6), nrow = 100)
#' x[, 2] <- x[, 2] + x[, 1]
#' x[, 3] <- x[, 3] + x[, 2]
#' path <- sorn_path(x, n_lambda = 8)
#' path
#' path$n_edges
sorn_path <- function(x = NULL, S = NULL, lambda = NULL, n_lambda = 20L,
                      lambda_min_ratio = 0.1, n = NULL,
                      scale = c("correlation", "covariance"),
                      penalize_diagonal = TRUE, screen = TRUE, tol = 1e-6,
                      max_iter = 1000L, progress = interactive(),
                      transform = c("none", "npn", "rank"), sparse = FALSE,
                      missing = c("fail", "em", "pairwise"), em_tol = 1e-5,
                      em_max_iter = 100L) {
  call <- match.call()
  error_call <- sys.call()
  n_lambda <- check_count(n_lambda, "n_lambda")
  lambda_min_ratio <- check_fraction(lambda_min_ratio, "lambda_min_ratio")
  check_flag(progress, "progress")
  check_flag(sparse, "sparse")
  if (!is.null(lambda)) {
    check_lambda_grid(lambda)
  }
  # Advice names the settings of this call: the grid's when it is built.
  larger <- larger_penalty_setting(path = TRUE, grid = is.null(lambda))
  fewer <- if (is.null(lambda)) {
    "a smaller `n_lambda` keeps fewer dense estimates"
  } else {
    "a shorter `lambda` keeps fewer dense estimates"
  }
  advice <- fit_memory_advice(sparse, data = !is.null(x), larger = larger,
                              screen = isTRUE(screen), fewer = fewer)
  with_allocation_check(what = "This path", advice = advice, call = error_call, {
    problem <- prepare_fit(
      x, S, n, scale = scale, penalize_diagonal = penalize_diagonal,
      screen = screen, tol = tol, max_iter = max_iter, call = error_call,
      transform = transform, sparse = sparse,
      results = if (sparse) 0 else
        2 * (if (is.null(lambda)) n_lambda else length(lambda)),
      what = "This path", larger_penalty = larger, fewer = fewer,
      missing = missing, em_tol = em_tol, em_max_iter = em_max_iter
    )
    training <- training_summary(problem)
    if (is.null(lambda)) {
      lambda <- lambda_grid(problem_largest_off_diagonal(problem), n_lambda,
                            lambda_min_ratio, call = error_call)
    }
    # From data, S on the blocks of the smallest penalty serves them all.
    problem <- covariance_for_penalty(
      problem, new_penalty(min(lambda), problem_size(problem), TRUE),
      call = error_call
    )

    fits <- if (is_incomplete(problem)) {
      incomplete_path_fits(problem, lambda, progress = progress, call = call,
                           error_call = error_call)
    } else {
      fit_path_penalties(problem, lambda, progress = progress, call = call,
                         error_call = error_call)
    }
    report_fits(fits, problem, call = error_call, lambda = lambda)
    hit_max_iter <- vapply(fits, function(fit) fit$hit_max_iter, logical(1))
    unbounded <- vapply(fits, function(fit) isTRUE(fit$unbounded), logical(1))
    new_path(lambda, fits, hit_max_iter, unbounded, problem, call,
             training = training)
  })
}

# Stands in for the fit at a penalty whose objective has no minimiser
# (`condition`, a "sorn_unbounded" error): no estimate (NULL matrices), an
# objective of -Inf, and the direction along which the objective falls
# with its slope.
unbounded_fit <- function(problem, Lambda, condition, call, training) {
  new_fit(
    precision = NULL, covariance = NULL, lambda = Lambda, S = problem$S,
    n = problem$n, scale = problem$scale, objective = -Inf,
    kkt_violation = NA_real_, kkt_violation_raw = NA_real_,
    duality_gap = NA_real_, duality_gap_raw = NA_real_,
    hit_max_iter = FALSE, minimiser = FALSE, n_edges = NA_integer_,
    n_blocks = NA_integer_, call = call, transform = problem$transform,
    training = training, unbounded = TRUE,
    unbounded_reason = conditionMessage(condition),
    direction = condition$direction, slope = condition$slope
  )
}

# The smallest scalar penalty with an empty graph is the largest absolute
# off-diagonal entry of S, `lambda_max`; the grid runs log-spaced down
# from it.
lambda_grid <- function(lambda_max, n_lambda, lambda_min_ratio,
                        call = sys.call(-1)) {
  if (lambda_max == 0) {
    abort_sorn(
      "`S` has no non-zero entry off the diagonal, so every penalty gives an empty graph; give `lambda` to fit anyway.",
      call = call
    )
  }
  lambda_min <- lambda_max * lambda_min_ratio
  if (!(lambda_min > 0)) {
    abort_sorn(
      sprintf(
        "`lambda_min_ratio` is too small for this `S`: %s times the largest penalty, %s, is not a positive number.",
        format(lambda_min_ratio, digits = 4), format(lambda_max, digits = 4)
      ),
      call = call
    )
  }
  grid <- exp(seq(log(lambda_max), log(lambda_min), length.out = n_lambda))
  # exp(log(.)) can land just below lambda_max, which links the strongest
  # pair by a hair and gives a one-edge graph at the top of the path.
  grid[[1]] <- lambda_max
  grid
}

# The largest |S_ij| off the diagonal of the problem's S, formed or still
# in the data.
problem_largest_off_diagonal <- function(problem) {
  if (is.null(problem$S)) {
    source <- problem$source
    return(largest_off_diagonal_from_data(source, screening_tiles(source)))
  }
  largest_off_diagonal(problem$S)
}

# The fits of a path, one task per penalty through seeded_map(), so that
# they run on future workers when a plan is set. A fit comes back without
# `S` and the training summary, which the path holds once for all its
# fits (new_path()). The task itself carries the settings alone; each
# penalty's S goes with it as its input: on a plan, S cut to that
# penalty's blocks where that is small (path_inputs()), so that futures
# carry neither the data nor the rest of S. Workers send back sparse
# estimates, made dense here when the path keeps dense ones: two dense
# p x p matrices per penalty would cost more to send than the fit.
fit_path_penalties <- function(problem, lambda, progress, call, error_call) {
  S <- problem$S
  on_plan <- use_future_plan()
  inputs <- if (on_plan) {
    path_inputs(problem, lambda)
  } else {
    rep(list(S), length(lambda))
  }
  densify <- on_plan && !problem$sparse
  task <- path_task(problem, lambda, call, error_call,
                    sparse = problem$sparse || densify)
  # Smaller penalties give denser, slower fits: on a plan they go first.
  fits <- seeded_map(length(lambda), task, progress = progress,
                     label = "Fitting the path", inputs = inputs,
                     launch = order(lambda))
  if (!densify) {
    return(fits)
  }
  lapply(fits, function(fit) {
    if (isTRUE(fit$unbounded)) {
      return(fit)
    }
    update_fit(fit, precision = dense_result(fit$precision, S),
               covariance = dense_result(fit$covariance, S))
  })
}

# A sparse estimate ("dsCMatrix") as the dense matrix the dense route
# makes: the same entries, named as S is; placed from the stored
# triangle, which is much faster than as.matrix() at large p.
dense_result <- function(M, S) {
  entries <- sparse_upper(M)
  dense <- matrix(0, nrow(M), ncol(M), dimnames = square_dimnames(S))
  dense[cbind(entries$i, entries$j)] <- entries$x
  dense[cbind(entries$j, entries$i)] <- entries$x
  dense
}

# The fit at penalty k of a path, given the S it solves on. Built here so
# that the closure holds the settings, not the problem's S or data.
path_task <- function(problem, lambda, call, error_call, sparse) {
  solving <- problem
  solving[c("S", "x", "source", "missing")] <- list(NULL)
  solving$sparse <- sparse
  # Forced, so that no promise keeps the caller's frame (and its S).
  force(lambda)
  force(call)
  force(error_call)
  rm(problem)
  function(k, S) {
    solving$S <- S
    # A penalty without a minimiser stays on the path, marked.
    fit <- fit_at_penalty(solving, lambda[[k]], call = call,
                          error_call = error_call, mark_unbounded = TRUE)
    update_fit(fit, S = NULL)
  }
}

# The S each penalty of a path is solved on, on a plan: the covariance on
# the blocks of the smallest penalty when those hold under a quarter of
# S's entries (path_covariance()), and for each penalty whose own blocks
# hold under half of that, S cut further to them. The cuts together hold
# no more than that S, so the caller's memory at most doubles; the other
# penalties share it. Without screening every penalty reads all of S.
path_inputs <- function(problem, lambda) {
  S <- path_covariance(problem, min(lambda))
  inputs <- rep(list(S), length(lambda))
  if (!problem$screen) {
    return(inputs)
  }
  p <- nrow(S)
  held <- entries_held(S)
  blocks <- lapply(lambda, function(value) {
    blocks <- screen_components(S, new_penalty(value, p, TRUE))
    blocks[lengths(blocks) > 1L]
  })
  entries <- p + vapply(blocks, function(b) sum(as.numeric(lengths(b))^2),
                        numeric(1))
  by_size <- order(entries)
  small <- by_size[entries[by_size] < held / 2 &
                     cumsum(entries[by_size]) <= held]
  for (k in small) {
    inputs[[k]] <- blocked_covariance(
      covariance_diagonal(S), blocks[[k]],
      lapply(blocks[[k]], function(block) block_of(S, block)),
      names = rownames(S)
    )
  }
  inputs
}

# S for the fits of a path whose smallest penalty is `lambda_min`: a dense
# S whose blocks at that penalty hold under a quarter of its entries is
# cut down to them (a sparse S, exact on every entry those fits read), so
# that futures do not carry the rest. Every other S as it is.
path_covariance <- function(problem, lambda_min) {
  S <- problem$S
  if (is_sparse_storage(S) || !problem$screen) {
    return(S)
  }
  p <- nrow(S)
  blocks <- screen_components(S, new_penalty(lambda_min, p, TRUE))
  blocks <- blocks[lengths(blocks) > 1L]
  if (sum(as.numeric(lengths(blocks))^2) > p^2 / 4) {
    return(S)
  }
  blocked_covariance(diag(S), blocks,
                     lapply(blocks, function(block) block_of(S, block)),
                     names = rownames(S))
}
