#' sorn: sparse precision matrices by second-order penalised likelihood
#'
#' Estimates sparse inverse covariance (precision) matrices, the Gaussian
#' graphical model, by minimising
#' `tr(S X) + sum(Lambda * abs(X)) - log det X` with a Newton method whose
#' directions come from randomised coordinate descent. Start with [sorn()]
#' for one fit, [sorn_path()] for a path of penalties and [sorn_select()] to
#' choose one; [sorn_inference()] gives confidence intervals and tests for
#' every edge. `vignette("sorn")` walks through an analysis;
#' `citation("sorn")` gives the reference to cite.
#'
#' @references
#' Yuan, M. and Lin, Y. (2007). Model selection and estimation in the
#' Gaussian graphical model. *Biometrika* 94(1), 19-35.
#'
#' Friedman, J., Hastie, T. and Tibshirani, R. (2008). Sparse inverse
#' covariance estimation with the graphical lasso. *Biostatistics* 9(3),
#' 432-441.
#'
#' @section Conditions:
#' Every error of the package is a condition of class `"sorn_error"` (with
#' `message` and `call`) whose message names the argument at fault; some
#' kinds of failure add a class and fields:
#' * `"sorn_unbounded"`: the objective has no minimiser at this penalty
#'   (also when a fit of a path without an estimate is used); fields
#'   `direction`, a vector `v` named by variable along which the objective
#'   falls without limit for `V = v v'`, and `slope`,
#'   `tr(S V) + sum(lambda * |V|)` there;
#' * `"sorn_memory"`: the fit needs more memory than is free under the
#'   tightest limit (the machine, the cgroup, `ulimit -v` or the option
#'   `"sorn.memory_limit"`), or an allocation failed all the same (in R,
#'   or the solver's storage: `std::bad_alloc`); fields `need` and
#'   `available`, in bytes (for a failed allocation, what the failed step
#'   still needed: the solver's storage for its block, or the size R could
#'   not allocate; `NA` when not known), and `limit`, which limit:
#'   `"memory"`, `"cgroup"`, `"address_space"` or `"option"`;
#' * `"sorn_worker_error"`: work on a future plan cannot go on; its kind
#'   `"sorn_worker_build"`: a worker runs another build of sorn than the
#'   calling session, or cannot load sorn at all; fields `caller_build`
#'   and `worker_build` (version, build and a digest of the compiled
#'   library; `NA` for a worker without sorn);
#' * `"sorn_not_finite"`: the estimate overflowed double precision;
#' * `"sorn_inference_unsupported"`: [sorn_inference()] has no intervals
#'   for this fit, with one class of the reason: `"sorn_inference_transform"`
#'   (a nonparanormal or rank transform), `"sorn_inference_refit"` (a
#'   maximum-likelihood refit), `"sorn_inference_sparse"` (a
#'   `sparse = TRUE` fit from data, which keeps `S` on its blocks only),
#'   `"sorn_inference_n"` (a fit from `S` without `n`) or
#'   `"sorn_inference_exact"` (the exact route with `n < p + 4` or a
#'   singular `S`);
#' * `"sorn_no_refit"`: the graph of a refit has no maximum-likelihood
#'   estimate, or its refit diverged (see [sorn_refit()]); also a
#'   `"sorn_unbounded"`, with its fields, when that is certified;
#' * `"sorn_damaged"`: a fit, path or selection whose parts do not belong
#'   together (a matrix of another size, an edited `n`, edited fits, a
#'   moved index);
#' * `"sorn_time_limit"`: a limit set by [setTimeLimit()] expired while the
#'   solver ran (a user interrupt stays an interrupt);
#' * `"sorn_missing"`: data with missing entries that the call cannot fit:
#'   `missing = "fail"` (field `n_missing`), a variable observed fewer than
#'   twice (field `columns`), pairs never observed together where the fit
#'   needs them (field `pairs`, a two-column matrix of positions), EM with
#'   rank correlations, `missing` with `S`, or [sorn_refit()] of an EM fit;
#'   [sorn_inference()] of a fit from such data is a
#'   `"sorn_inference_unsupported"` of kind `"sorn_inference_missing"`.
#'
#' Every warning is a condition of class `"sorn_warning"`; the kinds are
#' * `"sorn_max_iter"`: the solver stopped at `max_iter` before
#'   converging (in a fit, a path, a refit or the refits of a selection);
#' * `"sorn_collinear"`: nearly collinear variables slow the solver down;
#'   fields `groups` (the variables of each group, by position; a group of
#'   one is a variable nearly a combination of many others) and `vif`
#'   (the largest variance inflation factor of each). When the solver also
#'   stopped at `max_iter`, this one warning is a `"sorn_max_iter"` too;
#' * `"sorn_covariance_as_data"`: `x` looks like a covariance matrix;
#' * `"sorn_inaccurate"`: a fit did not reach the accuracy asked for, its
#'   KKT violation above `tol`; the message says why and what reaches it
#'   (the fit's `shortfall` holds the same; for a path, one warning naming
#'   the penalties whose fits did not);
#' * `"sorn_worker_lost"`: a worker of the future plan was lost; its
#'   tasks were run again in the calling process, the others' results
#'   kept;
#' * `"sorn_inference_penalty"`: the de-biased route of
#'   [sorn_inference()] at a penalty, or with a number of observations,
#'   where simulation shows its intervals missing non-zero entries more
#'   often than 7% of the time;
#' * `"sorn_inference_diagonal"`: that fit penalises the diagonal;
#' * `"sorn_em_max_iter"`: EM stopped at `em_max_iter` before its
#'   objective settled (see "Missing values" in [sorn()]).
#'
#' Functions that draw random numbers ([sorn()], [sorn_path()],
#' [sorn_select()], [sorn_refit()]) advance R's stream, in the generator
#' kind the user chose; every other function leaves `.Random.seed` (present
#' or absent), the generator kind and the options as it found them.
#'
#' @name sorn-package
#' @aliases sorn-package
#' @docType package
#' @useDynLib sorn, .registration = TRUE
#' @importFrom Rcpp sourceCpp
#' @keywords internal
NULL
