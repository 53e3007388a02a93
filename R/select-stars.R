# StARS: stability of the edges over subsample refits, one penalty at a
# time from the largest down.

# StARS: edge frequencies over subsample refits, one penalty at a time from
# the largest down, stopping once the monotone instability passes the
# threshold.
select_stars <- function(path, n_subsamples, subsample_size, threshold,
                         early_stop, selectable, progress, call) {
  x <- select_require_data(path, "StARS", call = call)
  p <- ncol(x)
  plan <- stars_plan(nrow(x), n_subsamples, subsample_size,
                     length(path$lambda), call = call)
  parts <- lapply(plan$subsamples, function(rows) {
    part_problem(x[rows, , drop = FALSE], path)
  })
  walk <- stars_walk(path, parts, plan, threshold, early_stop, selectable,
                     progress, call)
  below <- which(walk$monotone <= threshold)
  index <- if (length(below) > 0L) max(below) else 1L

  edge_frequency <- matrix(walk$counts[[index]] / n_subsamples, p, p)
  edge_frequency <- edge_frequency + t(edge_frequency)
  dimnames(edge_frequency) <- dimnames(path$S)
  scores <- walk$monotone
  scores[!selectable] <- Inf
  new_criterion_result(
    index = index, scores = scores, n_hit = sum(walk$hit),
    n_refits = n_subsamples,
    extras = list(
      instability = walk$instability, edge_frequency = edge_frequency,
      threshold = threshold, above_threshold = length(below) == 0L,
      n_subsamples = n_subsamples,
      subsample_size = plan$subsample_size,
      n_computed = sum(!is.na(walk$instability))
    )
  )
}

# Everything random of StARS, drawn before any refit so that set.seed()
# fixes it and it does not depend on where the walk stops: the
# `subsamples` (rows), one seed per penalty (`penalty_seeds`) and the
# refits' `seeds`, subsamples x penalties.
stars_plan <- function(n, n_subsamples, subsample_size, n_lambda, call) {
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
  # The rows of each subsample: data, drawn before the seeds.
  subsamples <- lapply(seq_len(n_subsamples), function(b) {
    sort(sample.int(n, subsample_size))
  })
  # The refit of subsample b at penalty k runs under seeds[b, k]: the b-th
  # draw from penalty k's seed (nested_seeds(), the penalty outer), so
  # that it does not depend on how the walk groups penalties.
  seeds <- nested_seeds(n_lambda, n_subsamples)
  list(subsample_size = subsample_size, subsamples = subsamples,
       penalty_seeds = seeds$outer, seeds = seeds$inner)
}

# The walk down the grid, a round of penalties at a time (stars_batch()),
# each round's refits updating the edge counts and instabilities
# (stars_update()) until the end of the selectable penalties or the stop.
stars_walk <- function(path, parts, plan, threshold, early_stop, selectable,
                       progress, call) {
  n_lambda <- length(path$lambda)
  walk <- list(
    instability = rep(NA_real_, n_lambda), monotone = rep(NA_real_, n_lambda),
    counts = vector("list", n_lambda), hit = rep(FALSE, length(parts)),
    worst = 0, stop = FALSE
  )
  bar <- if (progress) {
    cli::cli_progress_bar("StARS penalties", total = n_lambda, clear = TRUE)
  }
  # Penalties from the largest down to the last one with a minimiser.
  last <- if (all(selectable)) n_lambda else which(!selectable)[[1]] - 1L
  parallel <- use_future_plan()
  k <- 1L
  while (k <= last && !walk$stop) {
    batch <- k:min(last, k + stars_batch(walk$worst, threshold, parallel) - 1L)
    refits <- stars_round(path, parts, plan, batch, call)
    for (j in seq_along(batch)) {
      walk <- stars_update(walk, refits, j, batch[[j]], ncol(path$S),
                           threshold, early_stop)
      if (progress && !is.na(walk$instability[[batch[[j]]]])) {
        cli::cli_progress_update(id = bar)
      }
      if (walk$stop) break
    }
    k <- max(batch) + 1L
  }
  if (progress) cli::cli_progress_done(id = bar)
  walk
}

# One round of refits: every subsample at the penalties `batch`.
stars_round <- function(path, parts, plan, batch, call) {
  task <- stars_task(path$lambda[batch], ncol(path$S), call)
  inputs <- lapply(seq_along(parts), function(b) {
    list(part = parts[[b]], seeds = plan$seeds[b, batch])
  })
  # The tasks run under seeds[b, k]; the stream of the map's own seeds is
  # penalty k's, so the caller's stream does not depend on the walk.
  with_seed(plan$penalty_seeds[[batch[[1]]]], seeded_map(
    length(parts), task, progress = FALSE, label = "StARS subsamples",
    inputs = inputs
  ))
}

# The walk after the refits of the `j`-th penalty of a round (penalty `k`
# of the path): the subsamples that hit `max_iter`, the edge counts, the
# instability and its running maximum; `stop` once a subsample has no
# minimiser (this penalty and smaller ones are not rated, so not selected)
# or, with `early_stop`, once the running maximum passes the threshold.
stars_update <- function(walk, refits, j, k, p, threshold, early_stop) {
  walk$hit <- walk$hit | vapply(refits, function(r) r$hit_max_iter[[j]],
                                logical(1))
  if (any(vapply(refits, function(r) r$unbounded[[j]], logical(1)))) {
    walk$stop <- TRUE
    return(walk)
  }
  edges <- unlist(lapply(refits, function(r) r$value[[j]]), use.names = FALSE)
  walk$counts[[k]] <- tabulate(edges, nbins = p * p)
  theta <- walk$counts[[k]] / length(refits)
  pairs <- p * (p - 1) / 2
  walk$instability[[k]] <- if (pairs > 0) sum(2 * theta * (1 - theta)) / pairs else 0
  # The running maximum: the monotone instability of the original
  # proposal.
  walk$worst <- max(walk$worst, walk$instability[[k]])
  walk$monotone[[k]] <- walk$worst
  # Penalties fitted beyond this one in the round are dropped, so the
  # result is the same however the walk was grouped.
  walk$stop <- early_stop && walk$worst > threshold
  walk
}

# How many penalties the next round of StARS refits takes. One at a time
# when sequential (nothing is wasted); on a plan, every round costs some
# overhead, so while the instability is far below the threshold several
# cheap penalties go in one round, at the risk of fitting a few past the
# stop. A rule of its own, not round_size(): a round's penalties are not
# spread over the workers (its subsamples are, within seeded_map()), and
# how many to risk past the stop depends on how near the threshold is.
stars_batch <- function(worst, threshold, parallel) {
  if (!parallel || worst > threshold / 4) {
    return(1L)
  }
  if (worst > threshold / 16) 2L else 4L
}

# The refits of one subsample at a few penalties, each under its own seed,
# returning for each penalty the positions (i + p * (j - 1), i < j) of its
# edges in the full p x p matrix. Built in a small function so that
# parallel workers receive only the penalties; the subsample (its problem)
# and its seeds
# arrive as the task's input.
stars_task <- function(lambda, p, call) {
  # Forced, so that the closure holds values rather than promises that
  # would carry the caller's frame (the path, the data) to every worker.
  force(lambda)
  force(p)
  force(call)
  function(b, input) {
    part <- input$part
    value <- vector("list", length(lambda))
    hit <- logical(length(lambda))
    unbounded <- logical(length(lambda))
    for (j in seq_along(lambda)) {
      solved <- with_seed(input$seeds[[j]],
                          part_solve(part, lambda[[j]], call))
      unbounded[[j]] <- solved$unbounded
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
