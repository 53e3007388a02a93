# RIC: the rotation information criterion, from the data alone (no refits).

# Rotation information criterion: the smallest, over random cyclic
# rotations of the rows, of the largest absolute cross-covariance between
# rotated and unrotated standardised data. Unless `snap`, the fit at that
# penalty itself is added to the path and selected: the grid point at or
# above it is up to a grid step sparser (bench/select.R measures what that
# costs in F1).
select_ric <- function(path, n_rotations, selectable, call, snap = FALSE) {
  x <- select_require_data(path, "RIC", call = call,
                            uses = "rotates the data")
  n <- nrow(x)
  # The rotations: data, not seeds.
  offsets <- sample.int(n - 1L, n_rotations, replace = TRUE)
  z <- ric_standardise(x, path)
  ric_lambda <- ric_penalty(z, offsets)
  if (identical(path$transform, "rank")) {
    ric_lambda <- 2 * sin(pi / 6 * ric_lambda)
  }
  snapped <- snap || !ric_fit_possible(path, ric_lambda, selectable)
  if (!snapped && !any(path$lambda == ric_lambda)) {
    path <- path_with_penalty(path, ric_lambda, call = call)
    selectable <- !path_unbounded(path)
  }
  lambda <- path$lambda
  index <- if (snapped) {
    above <- which(lambda >= ric_lambda & selectable)
    if (length(above) > 0L) max(above) else 1L
  } else {
    match(ric_lambda, lambda)
  }
  if (!selectable[[index]]) {
    # No minimiser at the RIC penalty itself: the grid point above it.
    above <- which(lambda > ric_lambda & selectable)
    index <- if (length(above) > 0L) max(above) else which(selectable)[[1]]
    snapped <- TRUE
  }
  scores <- lambda / ric_lambda
  scores[!selectable] <- Inf
  new_criterion_result(
    index = index, scores = scores, n_hit = 0L, n_refits = 0L,
    extras = list(ric_lambda = ric_lambda, n_rotations = n_rotations,
                  ric_snapped = snapped),
    path = if (snapped) NULL else path
  )
}

# The path's S serves a penalty below its smallest only when it is the
# whole covariance: a `sparse = TRUE` path from data holds S on the blocks
# of its smallest penalty alone. Below a penalty without a minimiser there
# is none either (a larger penalty only adds to the objective).
ric_fit_possible <- function(path, ric_lambda, selectable) {
  below_unbounded <- any(!selectable & path$lambda >= ric_lambda)
  !below_unbounded &&
    (ric_lambda >= min(path$lambda) || !is_sparse_storage(path$S))
}

# `path` with its fit at one more penalty, made with the path's settings
# and reported on as the path's fits are, in its place in the decreasing
# grid.
path_with_penalty <- function(path, lambda, call) {
  fits <- path$fits
  bounded <- Filter(function(fit) !isTRUE(fit$unbounded), fits)
  sparse <- length(bounded) > 0L && is_sparse_storage(bounded[[1]]$precision)
  problem <- new_problem(
    S = path$S, n = path$n, scale = path$scale,
    penalize_diagonal = path$penalize_diagonal, screen = path$screen,
    tol = path$tol, max_iter = path$max_iter,
    transform = path$transform %||% "none", sparse = sparse
  )
  fit <- fit_at_penalty(problem, lambda, call = path$call, error_call = call,
                        training = path$training, mark_unbounded = TRUE)
  report_fits(list(fit), problem, call = call)
  at <- sum(path$lambda > lambda)
  place <- function(values, value) append(values, list(value), after = at)
  raw <- unclass(path)
  raw$lambda <- append(raw$lambda, lambda, after = at)
  raw$fits <- place(raw$fits, without_shared_fields(fit))
  raw$n_edges <- append(raw$n_edges, as.integer(fit$n_edges), after = at)
  raw$hit_max_iter <- append(raw$hit_max_iter, isTRUE(fit$hit_max_iter),
                             after = at)
  raw$unbounded <- append(raw$unbounded, isTRUE(fit$unbounded), after = at)
  structure(raw, class = class(path))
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
