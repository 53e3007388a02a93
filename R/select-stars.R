# StARS: stability of the edges over subsample refits, one penalty at a
# time from the largest down.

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
