# Screening from data on the workers of a future plan. The tiles of the
# data fall into a few consecutive groups; each future takes one pair of
# groups, carries only the columns of their tiles as the data hold them,
# standardises them there (standardised_columns(), as screening in turn
# does) and sends back the candidate edges of its tile pairs. The edges
# are put together in the order screening in turn finds them, so the
# blocks are the same wherever the tiles ran. The calling process forms
# no tiles of its own: on the covariance scale it reads the columns'
# spreads, a tile at a time, and otherwise only waits.

# Whether screening goes to the plan: a plan is set, the data have three
# tiles or more (with fewer, a future would carry most of the data), the
# penalty is not a p x p matrix (every future would carry it), and the
# cross-products are worth the futures' cost ("sorn.parallel_min_seconds",
# as for blocks).
screen_on_plan <- function(n, p, penalty, tile = screening_tile) {
  if (p <= 2 * tile || penalty_shape(penalty) == "matrix" ||
        !use_future_plan()) {
    return(FALSE)
  }
  screening_seconds(n, p) >= getOption("sorn.parallel_min_seconds", 10)
}

# Rough seconds screening n rows of p variables takes in one process:
# the cross-products and the thresholding of every pair.
screening_seconds <- function(n, p) {
  as.numeric(p)^2 / 2 * (1e-8 + 8e-11 * n)
}

# tile_pairs() with the tile pairs shared out among the plan's workers:
# the same list(i, j), or NULL when more than `max_pairs` pairs are found.
# The futures go out the costliest first (pairs of two groups before a
# group with itself), so that the last to finish are short ones.
tile_pairs_on_plan <- function(source, keep, max_pairs,
                               tile = screening_tile) {
  p <- ncol(source$x)
  starts <- tile_starts(p, tile)
  groups <- tile_groups(length(starts), future::nbrOfWorkers(),
                        screening_seconds(nrow(source$x), p))
  tasks <- all_tile_pairs(length(groups))
  pairs <- function(k) {
    a <- length(groups[[tasks[k, 1L]]])
    if (tasks[k, 1L] == tasks[k, 2L]) a * (a + 1) / 2 else a * a
  }
  cost <- vapply(seq_len(nrow(tasks)), pairs, numeric(1))
  launch <- order(cost, decreasing = TRUE)
  # Each group's columns copied out once, shared by the futures that read
  # them.
  parts <- lapply(groups, function(group) {
    group_columns(source, starts, tile, group)
  })
  found <- map_on_plan(
    launch, screen_tile_task, keep = keep, max_pairs = max_pairs,
    labels = sprintf("screening, tiles %s", vapply(launch, function(k) {
      paste(unique(range(groups[c(tasks[k, 1L], tasks[k, 2L])])),
            collapse = "-")
    }, character(1))),
    make_item = function(k) {
      tile_task_item(parts, groups, tasks[k, 1L], tasks[k, 2L],
                     length(starts))
    }
  )
  rm(parts)
  if (any(vapply(found, is.null, logical(1)))) {
    return(NULL)
  }
  # Back in the order of screening in turn: by tile pair (a stable sort,
  # which keeps each pair's own order).
  order <- order(join_pieces(found, "rank", numeric(0)))
  edges <- list(i = join_pieces(found, "i")[order],
                j = join_pieces(found, "j")[order])
  if (length(edges$i) > max_pairs) NULL else edges
}

# Consecutive groups of tiles. A rule of its own, not batch_by_cost(): the
# futures are pairs of groups, each carrying the columns of its two
# groups, so the tiles are grouped (consecutively, as screening reads
# them), not the futures. Enough groups that the pairs of groups give
# each worker about three futures, so that a worker slowed by other work
# on the machine hands its share to the others; few enough that each
# future carries seconds of work, since each group's columns travel once
# per future that reads them (g groups send the data g + 1 times). With
# g groups a future of two groups takes about 2 seconds / g^2 of the
# `seconds` screening takes in one process; it is held to a fifth of
# "sorn.parallel_min_seconds" (2 s by default).
tile_groups <- function(n_tiles, n_workers, seconds = Inf) {
  least <- getOption("sorn.parallel_min_seconds", 10) / 5
  most <- if (least > 0) floor(sqrt(2 * seconds / least)) else n_tiles
  most <- max(1, min(n_tiles, most))
  g <- 1L
  while (g < most && g * (g + 1L) / 2 < 3 * n_workers) {
    g <- g + 1L
  }
  unname(split(seq_len(n_tiles), cut(seq_len(n_tiles), g, labels = FALSE)))
}

# The columns of a group of tiles as the data hold them (without names),
# with their exponents, and where each tile starts (in the data) and how wide it is.
group_columns <- function(source, starts, tile, group) {
  p <- ncol(source$x)
  widths <- pmin(p, starts[group] + tile - 1L) - starts[group] + 1L
  cols <- seq.int(starts[group[[1]]], length.out = sum(widths))
  # Names are no use there, and would travel twice (columns, exponents).
  list(x = unname(source$x[, cols, drop = FALSE]),
       exponent = unname(source$exponent[cols]),
       starts = starts[group], widths = widths)
}

# One future's work: the columns of groups `a` and `b` (group_columns()),
# the tile pairs between them (within a group when a and b are the same),
# as positions among the groups' tiles, and each pair's rank in the order
# of screening in turn.
tile_task_item <- function(parts, groups, a, b, n_tiles) {
  used <- unique(c(a, b))
  tiles <- unlist(groups[used])
  pairs <- as.matrix(expand.grid(a = groups[[a]], b = groups[[b]]))
  pairs <- pairs[pairs[, 1L] <= pairs[, 2L], , drop = FALSE]
  pairs <- pairs[order(pairs[, 1L], pairs[, 2L]), , drop = FALSE]
  list(parts = parts[used], pairs = matrix(match(pairs, tiles), ncol = 2L),
       rank = (pairs[, 1L] - 1) * n_tiles + pairs[, 2L])
}

# On a worker: the item's tiles standardised, then the candidate edges of
# its tile pairs, each with the rank of its tile pair; NULL past
# `max_pairs`.
screen_tile_task <- function(item, keep, max_pairs) {
  tiles <- unlist(lapply(item$parts, function(part) {
    ends <- cumsum(part$widths)
    lapply(seq_along(ends), function(k) {
      local <- seq.int(ends[[k]] - part$widths[[k]] + 1L, ends[[k]])
      standardised_columns(part$x[, local, drop = FALSE],
                           part$exponent[local])$Z
    })
  }), recursive = FALSE)
  columns <- list(tiles = tiles,
                  starts = unlist(lapply(item$parts, `[[`, "starts")))
  found <- list()
  n_found <- 0
  for (k in seq_len(nrow(item$pairs))) {
    part <- tile_pairs(columns, keep, max_pairs = max_pairs - n_found,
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
