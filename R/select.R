#' Choose the penalty of a regularisation path
#'
#' Picks one penalty from a path built by [sorn_path()] by one of four
#' criteria: the extended BIC (`"ebic"`), stability selection (`"stars"`),
#' cross-validation (`"cv"`) or the rotation information criterion
#' (`"ric"`), described under Details. `vignette("choosing-the-penalty")`
#' says when to use which.
#'
#' The criteria:
#'
#' * `"ebic"`: the extended BIC of Foygel and Drton,
#'   `n * (tr(S X) - log det X) + |E| * log(n) + 4 * gamma * |E| * log(p)`,
#'   where `|E|` is the number of edges and `S` the covariance matrix of the
#'   path; smallest wins. With `ebic_refit = TRUE` (the default), `X` is the
#'   maximum-likelihood estimate restricted to each graph of the path (see
#'   [sorn_refit()]), as Foygel and Drton define the criterion. With
#'   `ebic_refit = FALSE`, `X` is the penalised estimate of the path (as in
#'   huge), and no refit is needed. Refitted graphs are scored from the
#'   largest penalty down, each distinct graph once, and the scan stops at
#'   the first graph that has no maximum-likelihood estimate (see
#'   [sorn_refit()]; these penalties are listed in `unscored` and by
#'   print), at the first refit that does not converge within `max_iter`,
#'   or once the score has risen on three distinct graphs in a row past the
#'   best so far (the skipped dense graphs are the slowest to refit and
#'   their edge cost already dominates); skipped penalties score `Inf`.
#'   Needs the number of observations: a path built from data, or from `S`
#'   together with `n`.
#' * `"stars"`: stability selection (StARS, Liu, Roeder and Wasserman). The
#'   path is refitted on `n_subsamples` subsamples drawn without replacement;
#'   for each penalty, the instability is the mean over variable pairs of
#'   `2 * theta * (1 - theta)`, with `theta` the share of subsamples in which
#'   the pair is an edge. The instability is made monotone from the largest
#'   penalty down (its running maximum), and the smallest penalty whose
#'   monotone instability stays at or below `stars_threshold` is chosen.
#'   Needs the data.
#' * `"cv"`: `n_folds`-fold cross-validation. The path is refitted on each
#'   training part and scored on the held-out part by the Gaussian negative
#'   log-likelihood `tr(S_test X) - log det X` (up to constants), with
#'   `S_test` centred (and, on the correlation scale, standardised) by the
#'   training part; the mean over held-out observations is minimised
#'   (`cv_rule = "min"`), or the largest penalty whose score is within one
#'   standard error of that minimum is chosen (`cv_rule = "1se"`), the
#'   standard error being that of the fold scores at the minimum. Needs the
#'   data.
#' * `"ric"`: the rotation information criterion (Lysen; as in huge). The
#'   rows of the standardised data are rotated (shifted cyclically by a
#'   random offset) against themselves, which destroys every dependence
#'   between variables while keeping their margins; the largest absolute
#'   off-diagonal entry of the cross-covariance of rotated and unrotated
#'   data is the smallest penalty that gives such independent data an empty
#'   graph. `ric_lambda` is the smallest of these over `n_rotations`
#'   rotations, and the fit at `ric_lambda` itself is selected: it is
#'   fitted with the path's settings and added to the selection's `path`
#'   in its place in the grid (so `index` points to it). With
#'   `ric_snap = TRUE`, the smallest penalty of the path at or above
#'   `ric_lambda` is chosen instead, as huge does; on simulated graphs
#'   (`bench/select.R`) the grid point, a step sparser, cost F1. A
#'   `sparse = TRUE` path from data holds `S` only on the blocks of its
#'   smallest penalty, so there a `ric_lambda` below that penalty is
#'   snapped too (`ric_snapped` says which happened). Needs the data; no
#'   refits.
#'
#' **StARS threshold and huge.** huge's `huge.select()` measures
#' instability as `4 * theta * (1 - theta)` averaged over ordered pairs,
#' twice sorn's `2 * theta * (1 - theta)`. huge's default threshold 0.1 is
#' therefore sorn's 0.05 (the default here): passing 0.1 to sorn allows
#' twice the instability and selects a much denser graph. Give
#' `stars_scale = "huge"` to state the threshold on huge's scale. huge's
#' default grid also has 10 penalties where sorn's has 20; the selection
#' rule is the same (the smallest penalty before the instability first
#' exceeds the threshold), but on the finer grid it can stop at a smaller
#' penalty, so with each package's defaults the graphs can differ (build
#' the path with `n_lambda = 10` for huge's grid). huge's EBIC scores the
#' penalised likelihood, sorn's by default the refitted one
#' (`ebic_refit = FALSE` for huge's). Print of a selection says which of
#' these applies.
#'
#' **Speed.** StARS walks the grid from the largest penalty down, fitting
#' all subsamples at one penalty before the next, and stops as soon as the
#' monotone instability exceeds the threshold: no smaller penalty can then
#' be chosen, so the selection is exactly that of the whole grid, and the
#' slow dense fits at small penalties are never made
#' (`stars_early_stop = FALSE` computes the whole grid anyway). Each
#' subsample's covariance and, for each variable, its largest absolute
#' correlation (beyond which the variable is isolated and skips the solver)
#' are computed once and reused at every penalty; refits compute only the
#' estimate, no certificates.
#'
#' **Hard inputs.** A variable that is constant within a subsample or a
#' training fold (though not in the data) is left out of that refit: it has
#' no edges there, as an isolated variable, and cross-validation scores that
#' fold on the other variables. A penalty that the path marks as having no
#' minimiser (`path$unbounded`) is never selected, by any criterion. A
#' selection at either end of the grid is flagged in `grid_end`, and print
#' says whether a penalty beyond that end could score better (it cannot
#' when the grid's largest penalty already gives an empty graph). A StARS
#' selection whose instability is above the threshold (no penalty of the
#' grid is stable enough, as on a path of one penalty) is flagged in
#' `above_threshold` and in print.
#'
#' **Incomplete data.** On a path from data with missing entries
#' (`sorn_path(x, missing = "em")` or `"pairwise"`), every criterion reads
#' the observed entries alone: EBIC takes `-2` times the observed data's
#' log-likelihood in place of `n * (tr(S X) - log det X)` (its refits are
#' EM refits of the graph for EM, refits of the pairwise covariance
#' otherwise); StARS refits the path by its own method on each subsample
#' of rows (all penalties, without the early stop; one future per
#' subsample on a plan); cross-validation refits it on each fold's
#' training rows and scores each held-out row by the likelihood of its
#' observed entries (one future per fold); RIC rotates the standardised
#' data with missing entries at the mean (zero), dividing each
#' cross-product by `n - 1` for EM and by the rows a pair shares for the
#' pairwise covariance.
#'
#' **Reproducibility.** Subsamples, folds, rotations and one random seed per
#' refit are all drawn in the calling process before any refit runs, so
#' results are reproducible under [set.seed()] and identical whether the
#' refits run sequentially or in parallel. Refits run as futures on the
#' workers of the plan (StARS's subsamples a few penalties at a time,
#' cross-validation's refits of every fold and penalty, EBIC's refitted
#' graphs a round at a time) when a non-sequential plan has been set with
#' `future::plan()` and the package future.apply is installed; otherwise
#' they run one after the other.
#'
#' @param path A `"sorn_path"` object from [sorn_path()].
#' @param criterion Selection criterion: `"ebic"`, `"stars"`, `"cv"` or
#'   `"ric"`.
#' @param gamma EBIC parameter (any non-negative number, usually in
#'   `[0, 1]`); 0 gives the ordinary BIC. Larger values favour sparser
#'   graphs.
#' @param ebic_refit If `TRUE` (the default), compute EBIC on the
#'   likelihood of the maximum-likelihood estimate restricted to each graph
#'   rather than on the penalised estimate. The default because the
#'   shrinkage of the penalised estimate makes every edge look too
#'   expensive, so that EBIC on the penalised likelihood selects graphs far
#'   sparser than the truth; the refitted likelihood costs a few refits.
#'   On simulated data of five graph families the mean F1 of the selected
#'   edges was 0.70, 0.41 and 0.67 refitted against 0.49, 0.09 and 0.46
#'   penalised (p/n = 100/200, 200/100, 500/250; see
#'   `vignette("choosing-the-penalty")`).
#' @param n_subsamples Number of StARS subsamples, at least 2.
#' @param subsample_size Rows per StARS subsample, between 2 and `n - 1`;
#'   `NULL` uses `min(floor(10 * sqrt(n)), floor(0.8 * n))`.
#' @param stars_threshold StARS instability threshold, in `(0, 0.5]` on
#'   sorn's scale or `(0, 1]` on huge's.
#' @param stars_scale `"sorn"` or `"huge"`: the scale of `stars_threshold`
#'   (huge's instability is twice sorn's).
#' @param stars_early_stop If `TRUE`, stop refitting once the monotone
#'   instability exceeds the threshold; the selection is the same, and
#'   `instability` and `scores` are `NA` beyond the stop.
#' @param n_folds Number of cross-validation folds, between 2 and `n`.
#' @param cv_rule `"min"` or `"1se"` (one-standard-error rule).
#' @param n_rotations Number of RIC rotations, at least 1.
#' @param ric_snap If `TRUE`, RIC selects the grid point at or above
#'   `ric_lambda` rather than the fit at `ric_lambda` itself.
#' @param refit If `TRUE`, `fit` is the maximum-likelihood estimate
#'   restricted to the selected graph (a `"sorn_refit"`, see
#'   [sorn_refit()]) rather than the penalised estimate of the path.
#' @param progress Show a progress bar (package cli) when the refits take
#'   more than about two seconds.
#' @param inference If `TRUE`, add `inference`: [sorn_inference()] of the
#'   selection, with 95% intervals and Holm's adjustment; call
#'   [sorn_inference()] on the selection for other settings. It takes the
#'   route documented there, not the selected fit: the selected penalty is
#'   chosen from the data and is often far from the order the intervals
#'   need. With `n >= 2 p` the intervals are exact ones from the path's
#'   `S`; with fewer observations they come from a fit made at the
#'   inference penalty with an unpenalised diagonal, with the warning that
#'   their coverage is short. `in_graph` marks the selected graph.
#'
#' @returns An object of class `"sorn_select"`: a list with
#'   * `criterion`: the criterion used;
#'   * `scores`: one score per penalty of the path (EBIC values, monotone
#'     StARS instabilities, mean held-out negative log-likelihoods, or for
#'     RIC the penalties divided by `ric_lambda`); `Inf` at penalties that
#'     cannot be selected;
#'   * `index`: position of the selected penalty in `path$lambda`;
#'   * `lambda`: the selected penalty;
#'   * `fit`: the selected `"sorn_fit"` (a `"sorn_refit"` with
#'     `refit = TRUE`);
#'   * `path`: the path;
#'   * `grid_end`: `"largest"` or `"smallest"` when the selection is at that
#'     end of the grid, else `NA`;
#'   * `inference`: with `inference = TRUE`, the `"sorn_inference"` of the
#'     selection (see [sorn_inference()]), else `NULL`;
#'
#'   and, by criterion: `gamma`, `ebic_refit` and `unscored` (EBIC; the
#'   positions of the penalties whose graphs could not be scored, from the
#'   first graph without a maximum-likelihood estimate on); `instability` (raw,
#'   one per penalty), `edge_frequency` (p x p share of subsamples with each
#'   edge, at the selected penalty), `threshold` (on sorn's scale),
#'   `above_threshold` (`TRUE` when even the selected penalty's instability
#'   is above the threshold), `n_subsamples`, `subsample_size` and
#'   `n_computed` (penalties refitted) (StARS); `cv_se` (standard error of the fold scores, one per penalty),
#'   `fold_loss` (folds x penalties matrix), `n_folds` and `cv_rule` (CV);
#'   `ric_lambda`, `n_rotations` and `ric_snapped` (`TRUE` when the grid
#'   point at or above `ric_lambda` was selected rather than the fit at it)
#'   (RIC).
#' @references
#' Chen, J. and Chen, Z. (2008). Extended Bayesian information criteria
#' for model selection with large model spaces. *Biometrika* 95(3),
#' 759-771.
#'
#' Foygel, R. and Drton, M. (2010). Extended Bayesian information criteria
#' for Gaussian graphical models. *Advances in Neural Information
#' Processing Systems* 23, 604-612.
#'
#' Liu, H., Roeder, K. and Wasserman, L. (2010). Stability approach to
#' regularization selection (StARS) for high dimensional graphical models.
#' *Advances in Neural Information Processing Systems* 23, 1432-1440.
#'
#' Lysen, S. (2009). *Permuted Inclusion Criterion: A Variable Selection
#' Technique*. PhD thesis, University of Pennsylvania.
#'
#' Zhao, T., Liu, H., Roeder, K., Lafferty, J. and Wasserman, L. (2012).
#' The huge package for high-dimensional undirected graph estimation in R.
#' *Journal of Machine Learning Research* 13, 1059-1062.
#'
#' Hastie, T., Tibshirani, R. and Friedman, J. (2009). *The Elements of
#' Statistical Learning: Data Mining, Inference, and Prediction*, 2nd
#' edition, Section 7.10 (cross-validation and the one-standard-error
#' rule). Springer, New York.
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
#' @seealso [sorn_path()], [sorn_refit()], [plot.sorn_select()].
#' @order 1
#' @export
#' @examples
#' set.seed(1)
#' x <- matrix(rnorm(60 * 5), 60, 5)
#' x[, 2] <- x[, 2] + x[, 1]
#' path <- sorn_path(x = x, n_lambda = 5L)
#' sel <- sorn_select(path, criterion = "ebic")
#' sel
#' sel_stars <- sorn_select(path, criterion = "stars", n_subsamples = 5L)
#' sel_stars$lambda
sorn_select <- function(path, criterion = c("ebic", "stars", "cv", "ric"),
                        gamma = 0.5, ebic_refit = TRUE, n_subsamples = 20L,
                        subsample_size = NULL, stars_threshold = 0.05,
                        stars_scale = c("sorn", "huge"),
                        stars_early_stop = TRUE, n_folds = 5L,
                        cv_rule = c("min", "1se"), n_rotations = 20L,
                        ric_snap = FALSE, refit = FALSE, progress = interactive(),
                        inference = FALSE) {
  error_call <- sys.call()
  validate_path(path, "path", call = error_call)
  criterion <- check_choice(criterion, c("ebic", "stars", "cv", "ric"),
                            "criterion")
  check_number(gamma, "gamma", lower = 0, call = error_call)
  check_flag(ebic_refit, "ebic_refit")
  n_subsamples <- check_count(n_subsamples, "n_subsamples", min = 2)
  if (!is.null(subsample_size)) {
    subsample_size <- check_count(subsample_size, "subsample_size", min = 2)
  }
  stars_scale <- check_choice(stars_scale, c("sorn", "huge"), "stars_scale")
  check_number(stars_threshold, "stars_threshold", lower = 0,
               upper = if (stars_scale == "huge") 1 else 0.5,
               open_lower = TRUE, call = error_call)
  if (stars_scale == "huge") {
    stars_threshold <- stars_threshold / 2
  }
  check_flag(stars_early_stop, "stars_early_stop")
  n_folds <- check_count(n_folds, "n_folds", min = 2)
  cv_rule <- check_choice(cv_rule, c("min", "1se"), "cv_rule")
  n_rotations <- check_count(n_rotations, "n_rotations", min = 1)
  check_flag(ric_snap, "ric_snap")
  check_flag(refit, "refit")
  check_flag(progress, "progress")
  check_flag(inference, "inference")

  with_allocation_check(what = "This selection", call = error_call, {
    selectable <- selectable_penalties(path, call = error_call)
    result <- if (!is.null(path$missing)) {
      select_incomplete(path, criterion, settings = list(
        gamma = gamma, ebic_refit = ebic_refit, n_subsamples = n_subsamples,
        subsample_size = subsample_size, threshold = stars_threshold,
        n_folds = n_folds, cv_rule = cv_rule, n_rotations = n_rotations
      ), selectable = selectable, progress = progress, call = error_call)
    } else switch(criterion,
      ebic = select_ebic(path, gamma = gamma, refit = ebic_refit,
                         selectable = selectable, call = error_call,
                         keep_refit = refit),
      stars = select_stars(path,
        n_subsamples = n_subsamples, subsample_size = subsample_size,
        threshold = stars_threshold, early_stop = stars_early_stop,
        selectable = selectable, progress = progress, call = error_call
      ),
      cv = select_cv(path, n_folds = n_folds, rule = cv_rule,
                     selectable = selectable, progress = progress,
                     call = error_call),
      ric = select_ric(path, n_rotations = n_rotations,
                       selectable = selectable, call = error_call,
                       snap = ric_snap)
    )
    path <- result$path %||% path
    if (result$n_hit > 0L) {
      warn_max_iter(
        path$max_iter,
        sprintf("for some penalties in %d of %d refits", result$n_hit,
                result$n_refits),
        where = "sorn_path", call = error_call
      )
    }
    index <- result$index
    fit <- path$fits[[index]]
    if (refit && !is.null(path$missing)) {
      fit <- refit_selected_incomplete(path, fit, call = error_call)
    } else if (refit) {
      fit <- result$refits[[index]] %||%
        refit_fit(fit, tol = path$tol, max_iter = path$max_iter,
                  call = error_call)
    }
    selection <- new_selection(criterion, result, fit = fit, path = path)
    if (inference) {
      selection$inference <- infer_selection(
        selection, level = 0.95, adjust = "holm", method = "auto",
        call = error_call
      )
    }
    selection
  })
}

# The penalties of the path that can be selected: those with a minimiser.
selectable_penalties <- function(path, call) {
  selectable <- !path_unbounded(path)
  if (!any(selectable)) {
    abort_sorn(
      "No penalty of `path` has a minimiser, so none can be selected; build the path with larger penalties.",
      call = call
    )
  }
  selectable
}

# Which penalties of the path have no minimiser; a path without the
# record has none.
path_unbounded <- function(path) {
  unbounded <- path$unbounded
  if (is.null(unbounded)) {
    return(rep(FALSE, length(path$lambda)))
  }
  !is.na(unbounded) & unbounded
}

grid_end <- function(index, n_lambda) {
  if (n_lambda < 2L) {
    return(NA_character_)
  }
  if (index == 1L) {
    return("largest")
  }
  if (index == n_lambda) {
    return("smallest")
  }
  NA_character_
}

select_require_data <- function(path, what, call,
                                uses = "refits the path on parts of the data") {
  if (is.null(path$x)) {
    abort_sorn(sprintf(paste0(
      "%s %s, but `path` was built from ",
      "`S` alone. Rebuild it with `sorn_path(x = ...)`, or use ",
      "`criterion = \"ebic\"`."
    ), what, uses), call = call)
  }
  path$x
}

