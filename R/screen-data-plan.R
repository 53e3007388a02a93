# Screening from data on the workers of a future plan. The tiles of the
# data fall into a few consecutive groups; each future takes one pair of
# groups, carries only their tiles and sends back the candidate edges of
# its tile pairs. The edges are put together in the order screening in
# turn finds them, so the blocks are the same wherever the tiles ran.

# Whether screening goes to the plan: a plan is set, the data have more
# than one tile, the penalty is not a p x p matrix (every future would
# carry it), and the cross-products are worth the futures' cost
# ("sorn.parallel_min_seconds", as for blocks).
screen_on_plan <- function(columns, penalty) {
  n_tiles <- length(columns$tiles)
  if (n_tiles < 2L || penalty_shape(penalty) == "matrix" ||
        !use_future_plan()) {
    return(FALSE)
  }
  n <- nrow(columns$tiles[[1]])
  p <- length(columns$sd)
  screening_seconds(n, p) >= getOption("sorn.parallel_min_seconds", 10)
}

# Rough seconds screening n rows of p variables takes in one process:
# the cross-products and the thresholding of every pair.
screening_seconds <- function(n, p) {
  as.numeric(p)^2 / 2 * (1e-8 + 8e-11 * n)
}

# tile_pairs() with the tile pairs shared out among the plan's workers:
# the same list(i, j), or NULL when more than `max_pairs` pairs are found.
tile_pairs_on_plan <- function(columns, keep, max_pairs) {
  n_tiles <- length(columns$tiles)
  groups <- tile_groups(n_tiles, future::nbrOfWorkers())
  tasks <- which(upper.tri(diag(length(groups)), diag = TRUE),
                 arr.ind = TRUE)
  tasks <- tasks[order(tasks[, 1L], tasks[, 2L]), , drop = FALSE]
  items <- lapply(seq_len(nrow(tasks)), function(k) {
    tile_task_item(columns, groups[[tasks[k, 1L]]], groups[[tasks[k, 2L]]])
  })
  found <- map_on_plan(items, screen_tile_task, keep = keep,
                       max_pairs = max_pairs,
                       labels = sprintf("screening, tiles %s", vapply(
                         items, `[[`, character(1), "label")))
  if (any(vapply(found, is.null, logical(1)))) {
    return(NULL)
  }
  # Back in the order of screening in turn: by tile pair.
  order <- order(join_pieces(found, "rank", numeric(0)))
  edges <- list(i = join_pieces(found, "i")[order],
                j = join_pieces(found, "j")[order])
  if (length(edges$i) > max_pairs) NULL else edges
}

# Consecutive groups of tiles, enough that the pairs of groups give each
# worker about two futures. A rule of its own, not batch_by_cost(): the
# futures are pairs of groups, each carrying the tiles of its two groups,
# so the tiles are grouped (consecutively, as screening reads them), not
# the futures.
tile_groups <- function(n_tiles, n_workers) {
  g <- 1L
  while (g < n_tiles && g * (g + 1L) / 2 < 2 * n_workers) {
    g <- g + 1L
  }
  unname(split(seq_len(n_tiles), cut(seq_len(n_tiles), g, labels = FALSE)))
}

# One future's work: the tiles of groups `a` and `b` (renumbered), the
# tile pairs between them (within a group when a and b are the same) and
# each pair's rank in the order of screening in turn.
tile_task_item <- function(columns, a, b) {
  tiles <- union(a, b)
  pairs <- as.matrix(expand.grid(a = a, b = b))
  pairs <- pairs[pairs[, 1L] <= pairs[, 2L], , drop = FALSE]
  pairs <- pairs[order(pairs[, 1L], pairs[, 2L]), , drop = FALSE]
  n_tiles <- length(columns$tiles)
  list(columns = list(tiles = columns$tiles[tiles],
                      starts = columns$starts[tiles]),
       pairs = matrix(match(pairs, tiles), ncol = 2L),
       rank = (pairs[, 1L] - 1) * n_tiles + pairs[, 2L],
       label = paste(unique(range(tiles)), collapse = "-"))
}

# On a worker: the candidate edges of one item, each with the rank of
# its tile pair; NULL past `max_pairs`.
screen_tile_task <- function(item, keep, max_pairs) {
  found <- list()
  n_found <- 0
  for (k in seq_len(nrow(item$pairs))) {
    part <- tile_pairs(item$columns, keep, max_pairs = max_pairs - n_found,
                       pairs = item$pairs[k, , drop = FALSE])
    if (is.null(part)) {
      return(NULL)
    }
    n_found <- n_found + length(part$i)
    part$rank <- rep(item$rank[[k]], length(part$i))
    found[[k]] <- part
  }
  list(i = join_pieces(found, "i"), j = join_pieces(found, "j"),
       rank = join_pieces(found, "rank", numeric(0)))
}
