#' Choose the penalty of a regularisation path
#'
#' Picks one penalty from a path built by [sorn_path()], by one of four
#' criteria:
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
#'   the first graph whose refit does not converge within `max_iter`, or
#'   once the score has risen on three distinct graphs in a row past the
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
#'   rotations, and the smallest penalty of the path at or above it is
#'   chosen. Needs the data; no refits.
#'
#' **StARS threshold and huge.** huge's `huge.select()` measures
#' instability as `4 * theta * (1 - theta)` averaged over ordered pairs,
#' twice sorn's `2 * theta * (1 - theta)`. huge's default threshold 0.1 is
#' therefore sorn's 0.05 (the default here): passing 0.1 to sorn allows
#' twice the instability and selects a much denser graph. Give
#' `stars_scale = "huge"` to state the threshold on huge's scale. huge's
#' default grid also has 10 penalties where sorn's has 20; the selection
#' rule is the same (the smallest penalty before the instability first
#' exceeds the threshold).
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
#' selection at either end of the grid is flagged in `grid_end` and in print:
#' the grid should be extended.
#'
#' **Reproducibility.** Subsamples, folds, rotations and one random seed per
#' refit are all drawn in the calling process before any refit runs, so
#' results are reproducible under [set.seed()] and identical whether the
#' refits run sequentially or in parallel. Refits run through
#' `future.apply::future_lapply()` (across subsamples at each penalty, or
#' across folds) when the package future.apply is installed and a
#' non-sequential plan has been set with `future::plan()`; otherwise they
#' run one after the other.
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
#'   expensive: on the simulated families of `bench/select.R` EBIC on the
#'   penalised likelihood selects graphs far sparser than the truth (mean F1
#'   0.09 to 0.49 by problem size), on the refitted one it finds much more of the graph
#'   (mean F1 0.41 to 0.70), at the cost of a few refits; see the README's
#'   model-selection section.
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
#' @param refit If `TRUE`, `fit` is the maximum-likelihood estimate
#'   restricted to the selected graph (a `"sorn_refit"`, see
#'   [sorn_refit()]) rather than the penalised estimate of the path.
#' @param progress Show a progress bar (package cli) when the refits take
#'   more than about two seconds.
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
#'
#'   and, by criterion: `gamma` and `ebic_refit` (EBIC); `instability` (raw,
#'   one per penalty), `edge_frequency` (p x p share of subsamples with each
#'   edge, at the selected penalty), `threshold` (on sorn's scale),
#'   `n_subsamples`, `subsample_size` and `n_computed` (penalties refitted)
#'   (StARS); `cv_se` (standard error of the fold scores, one per penalty),
#'   `fold_loss` (folds x penalties matrix), `n_folds` and `cv_rule` (CV);
#'   `ric_lambda` and `n_rotations` (RIC).
#' @seealso [sorn_path()], [sorn_refit()], [plot.sorn_select()].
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
                        refit = FALSE, progress = interactive()) {
  error_call <- sys.call()
  if (!inherits(path, "sorn_path")) {
    abort_sorn(sprintf(
      "`path` must be a \"sorn_path\" object from `sorn_path()`; got %s.",
      describe_value(path)
    ))
  }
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
  check_flag(refit, "refit")
  check_flag(progress, "progress")

  selectable <- !path_unbounded(path)
  if (!any(selectable)) {
    abort_sorn(
      "No penalty of `path` has a minimiser, so none can be selected; build the path with larger penalties.",
      call = error_call
    )
  }
  result <- switch(criterion,
    ebic = select_ebic(path, gamma = gamma, refit = ebic_refit,
                       selectable = selectable, call = error_call),
    stars = select_stars(path,
      n_subsamples = n_subsamples, subsample_size = subsample_size,
      threshold = stars_threshold, early_stop = stars_early_stop,
      selectable = selectable, progress = progress, call = error_call
    ),
    cv = select_cv(path, n_folds = n_folds, rule = cv_rule,
                   selectable = selectable, progress = progress,
                   call = error_call),
    ric = select_ric(path, n_rotations = n_rotations,
                     selectable = selectable, call = error_call)
  )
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
  if (refit) {
    fit <- result$refits[[index]] %||%
      refit_fit(fit, tol = path$tol, max_iter = path$max_iter,
                call = error_call)
  }
  structure(
    c(
      list(
        criterion = criterion, scores = result$scores, index = index,
        lambda = path$lambda[[index]], fit = fit, path = path,
        grid_end = grid_end(index, length(path$lambda))
      ),
      result$extras
    ),
    class = "sorn_select"
  )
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

# Extended BIC over the fits of the path, on the penalised estimates or on
# the maximum-likelihood refits of their graphs.
select_ebic <- function(path, gamma, refit, selectable, call) {
  n <- path$n
  if (is.null(n)) {
    abort_sorn(paste0(
      "EBIC needs the number of observations, but `path` was built from ",
      "`S` without `n`. Rebuild it with `sorn_path(S = S, n = ...)` or ",
      "from the data `x`."
    ), call = call)
  }
  S <- path$S
  p <- ncol(S)
  n_edges <- vapply(path$fits, function(fit) fit$n_edges, numeric(1))
  cost <- log(n) + 4 * gamma * log(p)
  seeds <- NULL
  if (refit) {
    # One seed per penalty, so that the refit returned for the selection
    # is the very one that was scored.
    seeds <- sample.int(.Machine$integer.max, length(path$fits))
    loss <- ebic_refit_losses(path, selectable, seeds, n, cost, call = call)
  } else {
    loss <- vapply(path$fits, function(fit) {
      sum(S * fit$precision) - log_det_pd(fit$precision)
    }, numeric(1))
  }
  scores <- n * loss + n_edges * cost
  scores[is.na(scores) | !selectable] <- Inf
  index <- which.min(scores)
  refits <- vector("list", length(path$fits))
  if (refit) {
    refits[[index]] <- with_seed(seeds[[index]], refit_fit(
      path$fits[[index]], tol = path$tol, max_iter = path$max_iter,
      call = call, quiet = TRUE
    ))
  }
  # which.min keeps the first minimum, i.e. the sparser graph on ties.
  list(index = index, scores = scores, n_hit = 0L, refits = refits,
       extras = list(gamma = gamma, ebic_refit = refit))
}

# tr(S X) - log det X at the maximum-likelihood refit of each graph of the
# path, from the largest penalty down (each distinct graph solved once,
# under its penalty's seed, without certificates). The scan stops at the
# first refit that does not converge, and once the score has risen on
# three distinct graphs in a row past the best one: the dense graphs it
# skips are the slowest to refit, and their edge cost already dominates.
# Skipped penalties get NA.
ebic_refit_losses <- function(path, selectable, seeds, n, cost, call) {
  S <- path$S
  loss <- rep(NA_real_, length(path$fits))
  previous <- NULL
  best <- Inf
  rises <- 0L
  for (k in which(selectable)) {
    fit <- path$fits[[k]]
    graph <- fit$precision != 0
    if (!is.null(previous) && identical(graph, previous$graph)) {
      loss[[k]] <- previous$loss
      next
    }
    solved <- with_seed(seeds[[k]], refit_solve(
      S, graph, tol = path$tol, max_iter = path$max_iter, call = call
    ))
    if (solved$hit_max_iter) {
      break
    }
    loss[[k]] <- sum(S * solved$X) - log_det_pd(solved$X, solved$blocks)
    previous <- list(graph = graph, loss = loss[[k]])
    score <- n * loss[[k]] + fit$n_edges * cost
    if (is.na(score) || score >= best) {
      rises <- rises + 1L
      if (rises >= 3L) break
    } else {
      best <- score
      rises <- 0L
    }
  }
  loss
}

# ---- StARS -------------------------------------------------------------------

# StARS: edge frequencies over subsample refits, one penalty at a time from
# the largest down, stopping once the monotone instability passes the
# threshold.
select_stars <- function(path, n_subsamples, subsample_size, threshold,
                         early_stop, selectable, progress, call) {
  x <- select_require_data(path, "StARS", call = call)
  n <- nrow(x)
  p <- ncol(x)
  if (is.null(subsample_size)) {
    subsample_size <- min(floor(10 * sqrt(n)), floor(0.8 * n))
  }
  subsample_size <- as.integer(subsample_size)
  if (subsample_size >= n || subsample_size < 2L) {
    abort_sorn(sprintf(
      "`subsample_size` must be between 2 and n - 1 = %d; got %d.",
      n - 1L, subsample_size
    ), call = call)
  }
  lambda <- path$lambda
  n_lambda <- length(lambda)
  # Drawn here, before any refit, so that set.seed() fixes them and they do
  # not depend on where the walk stops.
  subsamples <- lapply(seq_len(n_subsamples), function(b) {
    sort(sample.int(n, subsample_size))
  })
  penalty_seeds <- sample.int(.Machine$integer.max, n_lambda)
  # The refit of subsample b at penalty k runs under seeds[b, k]: the b-th
  # draw from penalty k's seed, so that it does not depend on how the walk
  # groups penalties.
  seeds <- vapply(penalty_seeds, function(seed) {
    with_seed(seed, sample.int(.Machine$integer.max, n_subsamples))
  }, integer(n_subsamples))
  dim(seeds) <- c(n_subsamples, n_lambda)

  settings <- refit_settings(path)
  parts <- lapply(subsamples, function(rows) {
    part_problem(x[rows, , drop = FALSE], settings)
  })
  pairs <- p * (p - 1) / 2
  instability <- rep(NA_real_, n_lambda)
  monotone <- rep(NA_real_, n_lambda)
  counts <- vector("list", n_lambda)
  n_hit <- rep(FALSE, n_subsamples)
  bar <- if (progress) {
    cli::cli_progress_bar("StARS penalties", total = n_lambda, clear = TRUE)
  }
  # Penalties from the largest down to the last one with a minimiser.
  last <- if (all(selectable)) n_lambda else which(!selectable)[[1]] - 1L
  parallel <- use_future_plan()
  worst <- 0
  k <- 1L
  stop <- FALSE
  while (k <= last && !stop) {
    batch <- k:min(last, k + stars_batch(worst, threshold, parallel) - 1L)
    task <- stars_task(lambda[batch], p, settings, call)
    inputs <- lapply(seq_len(n_subsamples), function(b) {
      list(part = parts[[b]], seeds = seeds[b, batch])
    })
    # The tasks run under seeds[b, k]; the stream of the map's own seeds
    # is penalty k's, so the caller's stream does not depend on the walk.
    refits <- with_seed(penalty_seeds[[k]], seeded_map(
      n_subsamples, task, progress = FALSE, label = "StARS subsamples",
      inputs = inputs
    ))
    for (j in seq_along(batch)) {
      kj <- batch[[j]]
      n_hit <- n_hit | vapply(refits, function(r) r$hit_max_iter[[j]],
                              logical(1))
      # No minimiser on some subsample: this penalty and smaller ones are
      # not rated, so not selected.
      if (any(vapply(refits, function(r) r$unbounded[[j]], logical(1)))) {
        stop <- TRUE
        break
      }
      edges <- unlist(lapply(refits, function(r) r$value[[j]]),
                      use.names = FALSE)
      counts[[kj]] <- tabulate(edges, nbins = p * p)
      theta <- counts[[kj]] / n_subsamples
      instability[[kj]] <- if (pairs > 0) sum(2 * theta * (1 - theta)) / pairs else 0
      # The running maximum: the monotone instability of the original
      # proposal.
      worst <- max(worst, instability[[kj]])
      monotone[[kj]] <- worst
      if (progress) cli::cli_progress_update(id = bar)
      if (early_stop && worst > threshold) {
        # Penalties fitted beyond this one in the batch are dropped, so the
        # result is the same however the walk was grouped.
        stop <- TRUE
        break
      }
    }
    k <- max(batch) + 1L
  }
  if (progress) cli::cli_progress_done(id = bar)
  below <- which(monotone <= threshold)
  index <- if (length(below) > 0L) max(below) else 1L

  edge_frequency <- matrix(counts[[index]] / n_subsamples, p, p)
  edge_frequency <- edge_frequency + t(edge_frequency)
  dimnames(edge_frequency) <- dimnames(path$S)
  scores <- monotone
  scores[!selectable] <- Inf
  list(index = index, scores = scores, n_hit = sum(n_hit),
       n_refits = n_subsamples, extras = list(
    instability = instability, edge_frequency = edge_frequency,
    threshold = threshold, n_subsamples = n_subsamples,
    subsample_size = subsample_size,
    n_computed = sum(!is.na(instability))
  ))
}

# How many penalties the next round of StARS refits takes. One at a time
# when sequential (nothing is wasted); on a plan, every round costs some
# overhead, so while the instability is far below the threshold several
# cheap penalties go in one round, at the risk of fitting a few past the
# stop.
stars_batch <- function(worst, threshold, parallel) {
  if (!parallel || worst > threshold / 4) {
    return(1L)
  }
  if (worst > threshold / 16) 2L else 4L
}

# The refits of one subsample at a few penalties, each under its own seed,
# returning for each penalty the positions (i + p * (j - 1), i < j) of its
# edges in the full p x p matrix. Built in a small function so that
# parallel workers receive only the settings; the subsample and its seeds
# arrive as the task's input.
stars_task <- function(lambda, p, settings, call) {
  # Forced, so that the closure holds values rather than promises that
  # would carry the caller's frame (the path, the data) to every worker.
  force(lambda)
  force(p)
  force(settings)
  force(call)
  function(b, input) {
    part <- input$part
    value <- vector("list", length(lambda))
    hit <- logical(length(lambda))
    unbounded <- logical(length(lambda))
    for (j in seq_along(lambda)) {
      solved <- with_seed(input$seeds[[j]],
                          part_solve(part, lambda[[j]], settings, call))
      unbounded[[j]] <- isTRUE(solved$unbounded)
      edges <- integer(0)
      if (length(solved$active) > 0L && !unbounded[[j]]) {
        found <- which(solved$X != 0 & upper.tri(solved$X), arr.ind = TRUE)
        variables <- part$keep[solved$active]
        edges <- variables[found[, 1]] + p * (variables[found[, 2]] - 1L)
      }
      value[[j]] <- as.integer(edges)
      hit[[j]] <- solved$hit_max_iter
    }
    list(value = value, hit_max_iter = hit, unbounded = unbounded)
  }
}

# ---- cross-validation --------------------------------------------------------

# k-fold cross-validation of the held-out Gaussian negative log-likelihood.
select_cv <- function(path, n_folds, rule, selectable, progress, call) {
  x <- select_require_data(path, "Cross-validation", call = call)
  n <- nrow(x)
  if (n_folds > n) {
    abort_sorn(sprintf(
      "`n_folds` must be at most the number of observations (%d); got %d.",
      n, n_folds
    ), call = call)
  }
  if (n - ceiling(n / n_folds) < 2L) {
    abort_sorn(sprintf(
      "Cross-validation needs at least 2 training rows per fold; %d rows in %d folds leave fewer.",
      n, n_folds
    ), call = call)
  }
  # Drawn here, before any refit, so that set.seed() fixes them.
  folds <- sample(rep_len(seq_len(n_folds), n))
  settings <- refit_settings(path)
  parts <- lapply(seq_len(n_folds), function(k) {
    train <- x[folds != k, , drop = FALSE]
    part <- part_problem(train, settings)
    part$S_test <- heldout_covariance(x[folds == k, part$keep, drop = FALSE],
                                      train[, part$keep, drop = FALSE],
                                      settings)
    part
  })
  task <- cv_task(path$lambda, selectable, settings, call)
  refits <- seeded_map(n_folds, task, progress = progress,
                       label = "Cross-validation folds", inputs = parts)
  fold_loss <- do.call(rbind, lapply(refits, `[[`, "value"))
  fold_size <- tabulate(folds, nbins = n_folds)
  scores <- colSums(fold_loss * fold_size) / n
  cv_se <- apply(fold_loss, 2L, stats::sd) / sqrt(n_folds)
  scores[is.na(scores) | !selectable] <- Inf
  best <- which.min(scores)
  index <- best
  if (rule == "1se") {
    # The largest penalty whose score is within one standard error of the
    # minimum.
    index <- min(which(scores <= scores[[best]] + cv_se[[best]]))
  }
  list(index = index, scores = scores,
       n_hit = sum(vapply(refits, `[[`, logical(1), "hit_max_iter")),
       n_refits = n_folds, extras = list(
    cv_se = cv_se, fold_loss = fold_loss, n_folds = n_folds, cv_rule = rule
  ))
}

# The refits of one fold over the whole grid, scored on its held-out part;
# penalties that cannot be selected are not fitted (their loss is NA).
cv_task <- function(lambda, selectable, settings, call) {
  force(lambda)
  force(selectable)
  force(settings)
  force(call)
  function(k, part) {
    hit <- FALSE
    losses <- rep(NA_real_, length(lambda))
    # One seed per penalty, as sorn_path() draws them for its fits.
    seeds <- sample.int(.Machine$integer.max, length(lambda))
    for (j in which(selectable)) {
      solved <- with_seed(seeds[[j]],
                          part_solve(part, lambda[[j]], settings, call))
      hit <- hit || solved$hit_max_iter
      losses[[j]] <- if (isTRUE(solved$unbounded)) {
        Inf
      } else {
        part_loss(part, solved, lambda[[j]], settings)
      }
    }
    list(value = losses, hit_max_iter = hit)
  }
}

# tr(S_test X) - log det X for the refit `solved` of a fold: isolated
# variables in closed form, the rest block by block.
part_loss <- function(part, solved, lambda, settings) {
  S <- part$S
  S_test <- part$S_test
  isolated <- setdiff(seq_len(nrow(S)), solved$active)
  diagonal <- if (settings$penalize_diagonal) lambda else 0
  x_isolated <- 1 / (diag(S)[isolated] + diagonal)
  loss <- sum(diag(S_test)[isolated] * x_isolated) - sum(log(x_isolated))
  if (length(solved$active) > 0L) {
    a <- solved$active
    log_det <- log_det_pd(solved$X, solved$blocks)
    loss <- loss + sum(S_test[a, a] * solved$X) - log_det
  }
  if (is.na(loss)) Inf else loss
}

# Covariance of the held-out rows for scoring: about the training means
# (and in training standard deviations on the correlation scale), so that
# nothing of the held-out part leaks into the model it scores. Transformed
# data are scored by the normal scores of the held-out part alone.
heldout_covariance <- function(test, train, settings) {
  if (settings$transform != "none") {
    z <- npn_scores(test)
    z <- sweep(z, 2L, colMeans(z))
  } else {
    if (identical(settings$scale, "correlation")) {
      # Columns divided by powers of two first: the same numbers, without
      # under- or overflow in the standard deviations of extreme data.
      scale <- 2^column_exponents(apply(abs(train), 2L, max))
      train <- train / rep(scale, each = nrow(train))
      test <- test / rep(scale, each = nrow(test))
    }
    z <- sweep(test, 2L, colMeans(train))
    if (identical(settings$scale, "correlation")) {
      z <- sweep(z, 2L, apply(train, 2L, stats::sd), `/`)
    }
  }
  S_test <- crossprod(z) / nrow(z)
  dimnames(S_test) <- NULL
  S_test
}

# ---- RIC ---------------------------------------------------------------------

# Rotation information criterion: the smallest, over random cyclic
# rotations of the rows, of the largest absolute cross-covariance between
# rotated and unrotated standardised data.
select_ric <- function(path, n_rotations, selectable, call) {
  x <- select_require_data(path, "RIC", call = call,
                            uses = "rotates the data")
  n <- nrow(x)
  offsets <- sample.int(n - 1L, n_rotations, replace = TRUE)
  z <- ric_standardise(x, path)
  ric_lambda <- ric_penalty(z, offsets)
  if (identical(path$transform, "rank")) {
    ric_lambda <- 2 * sin(pi / 6 * ric_lambda)
  }
  lambda <- path$lambda
  above <- which(lambda >= ric_lambda & selectable)
  index <- if (length(above) > 0L) max(above) else 1L
  scores <- lambda / ric_lambda
  scores[!selectable] <- Inf
  list(index = index, scores = scores, n_hit = 0L,
       extras = list(ric_lambda = ric_lambda, n_rotations = n_rotations))
}

# The data on the path's scale: centred, and divided by their standard
# deviations on the correlation scale; transformed data by their normal
# scores (rank correlations by standardised ranks).
ric_standardise <- function(x, path) {
  transform <- path$transform %||% "none"
  if (transform == "rank") {
    x <- apply(x, 2L, rank, ties.method = "average")
  } else if (transform == "npn") {
    x <- npn_scores(x)
  }
  z <- sweep(x, 2L, colMeans(x))
  if (identical(path$scale, "correlation")) {
    sd <- sqrt(colSums(z^2) / (nrow(z) - 1))
    sd[!(sd > 0)] <- 1
    z <- sweep(z, 2L, sd, `/`)
  }
  z
}

ric_penalty <- function(z, offsets) {
  n <- nrow(z)
  largest <- vapply(offsets, function(offset) {
    rotated <- z[(seq_len(n) - 1L + offset) %% n + 1L, , drop = FALSE]
    cross <- abs(crossprod(rotated, z)) / (n - 1)
    diag(cross) <- 0
    max(cross)
  }, numeric(1))
  min(largest)
}

# ---- refits on part of the data ---------------------------------------------

# Fitting settings of a path, shared by every refit.
refit_settings <- function(path) {
  list(
    scale = path$scale, transform = path$transform %||% "none",
    penalize_diagonal = path$penalize_diagonal, screen = path$screen,
    tol = path$tol, max_iter = path$max_iter
  )
}

# The problem of one subsample or training fold, prepared once for every
# penalty: the covariance of its non-constant columns (`keep`; a constant
# column is left out, so it has no edges in this refit), and for each kept
# variable its largest absolute covariance with another (`reach`): at any
# penalty at or above it the variable is isolated and skips the solver.
part_problem <- function(x, settings) {
  keep <- which(!constant_columns(x))
  S <- if (length(keep) > 0L) {
    transformed_covariance(x[, keep, drop = FALSE], settings$scale,
                           settings$transform)
  } else {
    matrix(0, 0, 0)
  }
  S <- (S + t(S)) / 2
  dimnames(S) <- NULL
  off <- abs(S)
  diag(off) <- 0
  reach <- if (length(keep) > 1L) apply(off, 1L, max) else rep(0, length(keep))
  list(S = S, keep = keep, reach = reach)
}

# Solves a prepared part at one scalar penalty: only the variables linked
# to another (`active`) go to the solver, with screening as the path did.
# No certificates: selection uses the estimate alone.
part_solve <- function(part, lambda, settings, call) {
  active <- if (settings$screen) {
    which(part$reach > lambda)
  } else {
    seq_along(part$keep)
  }
  if (length(active) == 0L) {
    return(list(active = active, X = NULL, blocks = list(),
                hit_max_iter = FALSE))
  }
  m <- length(active)
  Lambda <- matrix(lambda, m, m)
  if (!settings$penalize_diagonal) {
    diag(Lambda) <- 0
  }
  # A part can lack a minimiser where the whole data has one (a singular
  # covariance of fewer rows): the caller treats that penalty as unusable.
  solved <- tryCatch(
    solve_penalty(part$S[active, active, drop = FALSE], Lambda,
                  tol = settings$tol, max_iter = settings$max_iter,
                  screen = settings$screen, call = call),
    sorn_unbounded = function(e) NULL
  )
  if (is.null(solved)) {
    return(list(active = active, X = NULL, blocks = list(),
                hit_max_iter = FALSE, unbounded = TRUE))
  }
  list(active = active, X = solved$X, blocks = solved$blocks,
       hit_max_iter = solved$hit_max_iter)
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

#' @rdname sorn_select
#' @param x A `"sorn_select"` object.
#' @param ... Ignored.
#' @export
print.sorn_select <- function(x, ...) {
  label <- switch(x$criterion,
    ebic = sprintf("EBIC (gamma = %s%s)", format(x$gamma),
                   if (isTRUE(x$ebic_refit)) ", on refitted likelihoods" else ""),
    stars = sprintf(
      "StARS (%d subsamples of %d rows, threshold %s; %d penalties refitted)",
      x$n_subsamples, x$subsample_size, format(x$threshold), x$n_computed
    ),
    cv = sprintf("%d-fold cross-validation (rule \"%s\")", x$n_folds,
                 x$cv_rule),
    ric = sprintf("RIC (%d rotations, lambda %s)", x$n_rotations,
                  format(signif(x$ric_lambda, 4)))
  )
  p <- ncol(x$path$S)
  cat(sprintf("<sorn_select> %s over %d penalties\n", label,
              length(x$path$lambda)))
  cat(sprintf(
    "Selected lambda = %s (position %d): %d edges among %d variables%s\n",
    format(signif(x$lambda, 4)), x$index, as.integer(x$fit$n_edges), p,
    if (inherits(x$fit, "sorn_refit")) ", refitted by maximum likelihood" else ""
  ))
  score_name <- switch(x$criterion,
    ebic = "EBIC", stars = "monotone instability",
    cv = "held-out negative log-likelihood", ric = "lambda / RIC lambda"
  )
  cat(sprintf("%s at the selection: %s\n", score_name,
              format(signif(x$scores[[x$index]], 4))))
  if (identical(x$grid_end, "largest")) {
    cat("Note: the largest penalty of the grid was selected; extend the grid to larger penalties (with an empty graph there, the criterion found no edge worth its cost).\n")
  } else if (identical(x$grid_end, "smallest")) {
    cat("Note: the smallest penalty of the grid was selected; extend the grid to smaller penalties (a smaller `lambda_min_ratio`).\n")
  }
  invisible(x)
}

# The left side unless it is NULL.
`%||%` <- function(a, b) if (is.null(a)) b else a
