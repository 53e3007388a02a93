#' Choose the penalty of a regularisation path
#'
#' Picks one penalty from a path built by [sorn_path()], by one of three
#' criteria:
#'
#' * `"ebic"`: the extended BIC of Foygel and Drton,
#'   `n * (tr(S X) - log det X) + |E| * log(n) + 4 * gamma * |E| * log(p)`,
#'   where `|E|` is the number of edges and `S` the covariance matrix of the
#'   path; smallest wins. Needs the number of observations: a path built
#'   from data, or from `S` together with `n`. No refits.
#' * `"stars"`: stability selection (StARS, Liu, Roeder and Wasserman). The
#'   path is refitted on `n_subsamples` subsamples drawn without replacement;
#'   for each penalty, the instability is the mean over variable pairs of
#'   `2 * theta * (1 - theta)`, with `theta` the share of subsamples in which
#'   the pair is an edge. The instability is made monotone from the largest
#'   penalty down, and the smallest penalty whose monotone instability stays
#'   at or below `stars_threshold` is chosen. Needs the data.
#' * `"cv"`: `n_folds`-fold cross-validation. The path is refitted on each
#'   training part and scored on the held-out part by the Gaussian negative
#'   log-likelihood `tr(S_test X) - log det X` (up to constants), with
#'   `S_test` centred (and, on the correlation scale, standardised) by the
#'   training part; the mean over held-out observations is minimised. Needs
#'   the data.
#'
#' Subsamples, folds and one random seed per refit are all drawn in the
#' calling process before any refit runs, so results are reproducible under
#' [set.seed()] and identical whether the refits run sequentially or in
#' parallel. Refits run through `future.apply::future_lapply()` when the
#' package future.apply is installed and a non-sequential plan has been set
#' with `future::plan()`; otherwise they run one after the other.
#'
#' @param path A `"sorn_path"` object from [sorn_path()].
#' @param criterion Selection criterion: `"ebic"`, `"stars"` or `"cv"`.
#' @param gamma EBIC parameter in `[0, 1]`-ish (any non-negative number);
#'   0 gives the ordinary BIC. Larger values favour sparser graphs.
#' @param n_subsamples Number of StARS subsamples, at least 2.
#' @param subsample_size Rows per StARS subsample, between 2 and `n - 1`;
#'   `NULL` uses `min(floor(10 * sqrt(n)), floor(0.8 * n))`.
#' @param stars_threshold StARS instability threshold, in `(0, 0.5]`.
#' @param n_folds Number of cross-validation folds, between 2 and `n`.
#' @param progress Show a progress bar (package cli) when the refits take
#'   more than about two seconds.
#'
#' @returns An object of class `"sorn_select"`: a list with
#'   * `criterion`: the criterion used;
#'   * `scores`: one score per penalty of the path (EBIC values, monotone
#'     StARS instabilities, or mean held-out negative log-likelihoods);
#'   * `index`: position of the selected penalty in `path$lambda`;
#'   * `lambda`: the selected penalty;
#'   * `fit`: the selected `"sorn_fit"`;
#'   * `path`: the path;
#'
#'   and, by criterion: `gamma` (EBIC); `instability` (raw, one per penalty),
#'   `edge_frequency` (p x p share of subsamples with each edge, at the
#'   selected penalty), `threshold`, `n_subsamples` and `subsample_size`
#'   (StARS); `cv_se` (standard error of the fold scores, one per penalty),
#'   `fold_loss` (folds x penalties matrix) and `n_folds` (CV).
#' @seealso [sorn_path()], [plot.sorn_select()].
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
sorn_select <- function(path, criterion = c("ebic", "stars", "cv"),
                        gamma = 0.5, n_subsamples = 20L,
                        subsample_size = NULL, stars_threshold = 0.05,
                        n_folds = 5L, progress = interactive()) {
  error_call <- sys.call()
  if (!inherits(path, "sorn_path")) {
    abort_sorn(sprintf(
      "`path` must be a \"sorn_path\" object from `sorn_path()`; got %s.",
      describe_value(path)
    ))
  }
  criterion <- check_choice(criterion, c("ebic", "stars", "cv"), "criterion")
  check_number(gamma, "gamma", lower = 0, call = error_call)
  n_subsamples <- check_count(n_subsamples, "n_subsamples", min = 2)
  if (!is.null(subsample_size)) {
    subsample_size <- check_count(subsample_size, "subsample_size", min = 2)
  }
  check_number(stars_threshold, "stars_threshold", lower = 0,
                      upper = 0.5, open_lower = TRUE, call = error_call)
  n_folds <- check_count(n_folds, "n_folds", min = 2)
  check_flag(progress, "progress")

  result <- switch(criterion,
    ebic = select_ebic(path, gamma = gamma, call = error_call),
    stars = select_stars(path,
      n_subsamples = n_subsamples, subsample_size = subsample_size,
      threshold = stars_threshold, progress = progress, call = error_call
    ),
    cv = select_cv(path, n_folds = n_folds, progress = progress,
                   call = error_call)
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
  structure(
    c(
      list(
        criterion = criterion, scores = result$scores, index = index,
        lambda = path$lambda[[index]], fit = path$fits[[index]], path = path
      ),
      result$extras
    ),
    class = "sorn_select"
  )
}

# Extended BIC over the fits of the path; needs n, no refits.
select_ebic <- function(path, gamma, call) {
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
  scores <- vapply(path$fits, function(fit) {
    loss <- sum(S * fit$precision) - log_det_pd(fit$precision)
    if (is.na(loss)) return(Inf)
    n * loss + fit$n_edges * (log(n) + 4 * gamma * log(p))
  }, numeric(1))
  # which.min keeps the first minimum, i.e. the sparser graph on ties.
  list(index = which.min(scores), scores = scores, n_hit = 0L,
       extras = list(gamma = gamma))
}

# StARS: edge frequencies over subsample refits of the whole grid.
select_stars <- function(path, n_subsamples, subsample_size, threshold,
                         progress, call) {
  x <- select_require_data(path, "StARS", call = call)
  n <- nrow(x)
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
  # Drawn here, before any refit, so that set.seed() fixes them.
  subsamples <- lapply(seq_len(n_subsamples), function(b) {
    sort(sample.int(n, subsample_size))
  })
  task <- select_stars_task(x, subsamples, path)
  refits <- seeded_map(n_subsamples, task, progress = progress,
                       label = "StARS subsamples")
  edges <- lapply(refits, `[[`, "value")
  frequency <- Reduce(`+`, edges) / n_subsamples
  instability <- colMeans(2 * frequency * (1 - frequency))
  # The grid runs from the largest penalty down; the monotone version is
  # the running maximum, as in the original proposal.
  monotone <- cummax(instability)
  below <- which(monotone <= threshold)
  index <- if (length(below) > 0L) max(below) else 1L

  p <- ncol(path$S)
  edge_frequency <- matrix(0, p, p, dimnames = dimnames(path$S))
  edge_frequency[upper.tri(edge_frequency)] <- frequency[, index]
  edge_frequency <- edge_frequency + t(edge_frequency)
  list(index = index, scores = monotone,
       n_hit = sum(vapply(refits, `[[`, logical(1), "hit_max_iter")),
       n_refits = n_subsamples, extras = list(
    instability = instability, edge_frequency = edge_frequency,
    threshold = threshold, n_subsamples = n_subsamples,
    subsample_size = subsample_size
  ))
}

# The refit of one subsample, in a small closure so that parallel workers
# receive only the data and the settings, not the whole path.
select_stars_task <- function(x, subsamples, path) {
  lambda <- path$lambda
  settings <- select_settings(path)
  function(b) {
    sub_path <- select_refit(x[subsamples[[b]], , drop = FALSE], lambda,
                             settings)
    edges <- vapply(sub_path$fits, function(fit) {
      fit$precision[upper.tri(fit$precision)] != 0
    }, logical(ncol(x) * (ncol(x) - 1L) / 2L))
    list(value = edges, hit_max_iter = any(sub_path$hit_max_iter))
  }
}

# k-fold cross-validation of the held-out Gaussian negative log-likelihood.
select_cv <- function(path, n_folds, progress, call) {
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
  task <- select_cv_task(x, folds, path)
  refits <- seeded_map(n_folds, task, progress = progress,
                       label = "Cross-validation folds")
  fold_loss <- do.call(rbind, lapply(refits, `[[`, "value"))
  fold_size <- tabulate(folds, nbins = n_folds)
  scores <- colSums(fold_loss * fold_size) / n
  cv_se <- apply(fold_loss, 2L, stats::sd) / sqrt(n_folds)
  list(index = which.min(scores), scores = scores,
       n_hit = sum(vapply(refits, `[[`, logical(1), "hit_max_iter")),
       n_refits = n_folds, extras = list(
    cv_se = cv_se, fold_loss = fold_loss, n_folds = n_folds
  ))
}

select_cv_task <- function(x, folds, path) {
  lambda <- path$lambda
  settings <- select_settings(path)
  function(k) {
    train <- x[folds != k, , drop = FALSE]
    test <- x[folds == k, , drop = FALSE]
    fold_path <- select_refit(train, lambda, settings)
    # Held-out covariance about the training means (and, on the correlation
    # scale, in training standard deviations), so that nothing of the test
    # part leaks into the model it scores.
    z <- sweep(test, 2L, colMeans(train))
    if (identical(settings$scale, "correlation")) {
      z <- sweep(z, 2L, apply(train, 2L, stats::sd), `/`)
    }
    S_test <- crossprod(z) / nrow(z)
    losses <- vapply(fold_path$fits, function(fit) {
      loss <- sum(S_test * fit$precision) - log_det_pd(fit$precision)
      if (is.na(loss)) Inf else loss
    }, numeric(1))
    list(value = losses, hit_max_iter = any(fold_path$hit_max_iter))
  }
}

# Fitting settings of a path, reused by every refit.
select_settings <- function(path) {
  list(
    scale = path$scale, penalize_diagonal = path$penalize_diagonal,
    screen = path$screen, tol = path$tol, max_iter = path$max_iter
  )
}

# Refits the grid on part of the data. The iteration-limit warning of each
# refit is muffled here (the refit records it) and reported once by
# sorn_select() for all refits.
select_refit <- function(x, lambda, settings) {
  args <- c(list(x = x, lambda = lambda, progress = FALSE), settings)
  withCallingHandlers(
    do.call(sorn_path, args),
    sorn_max_iter = function(w) invokeRestart("muffleWarning")
  )
}

select_require_data <- function(path, what, call) {
  if (is.null(path$x)) {
    abort_sorn(sprintf(paste0(
      "%s refits the path on parts of the data, but `path` was built from ",
      "`S` alone. Rebuild it with `sorn_path(x = ...)`, or use ",
      "`criterion = \"ebic\"`."
    ), what), call = call)
  }
  path$x
}

#' @rdname sorn_select
#' @param x A `"sorn_select"` object.
#' @param ... Ignored.
#' @export
print.sorn_select <- function(x, ...) {
  label <- switch(x$criterion,
    ebic = sprintf("EBIC (gamma = %s)", format(x$gamma)),
    stars = sprintf(
      "StARS (%d subsamples of %d rows, threshold %s)", x$n_subsamples,
      x$subsample_size, format(x$threshold)
    ),
    cv = sprintf("%d-fold cross-validation", x$n_folds)
  )
  p <- ncol(x$path$S)
  cat(sprintf("<sorn_select> %s over %d penalties\n", label,
              length(x$path$lambda)))
  cat(sprintf(
    "Selected lambda = %s (position %d): %d edges among %d variables\n",
    format(signif(x$lambda, 4)), x$index, as.integer(x$fit$n_edges), p
  ))
  score_name <- switch(x$criterion,
    ebic = "EBIC", stars = "monotone instability",
    cv = "held-out negative log-likelihood"
  )
  cat(sprintf("%s at the selection: %s\n", score_name,
              format(signif(x$scores[[x$index]], 4))))
  invisible(x)
}
