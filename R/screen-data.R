# Screening straight from the data, and the sparse covariance it leaves.
#
# With thousands of variables the covariance matrix of the data is the
# largest object of a fit, often larger than memory, yet the fit reads
# only its blocks: the connected components of {|S_ij| > Lambda_ij}.
# The graph is found from cross-products of the centred (and, on the
# correlation scale, standardised) columns, one tile of columns at a time
# on the BLAS, keeping the pairs above the penalty: an edge list. BLAS
# cross-products round differently from stats::cov(), so the tiles keep
# every pair within a small margin below the threshold; each component of
# that slightly larger graph then has its covariance formed exactly as
# the dense route forms it (stats::cov() or stats::cor() of its columns,
# whose entries depend only on their own pair of columns) and is screened
# again exactly. The blocks, their covariances and the variances make a
# sparse symmetric S, exact on every entry a fit reads: the blocks
# themselves (zero between blocks).

# The data as the covariance sees them: the transform applied, columns of
# doubles. Returns list(x, scale, exponent, variance): `exponent` the
# powers of two the columns are divided by (see scaled_covariance()),
# `variance` the diagonal of S, bit for bit the dense route's.
data_source <- function(x, scale, transform = "none") {
  if (transform == "npn") {
    x <- npn_scores(x)
  }
  size <- apply(abs(x), 2L, max)
  exponent <- column_exponents(size)
  variance <- if (scale == "correlation") {
    rep(1, ncol(x))
  } else {
    vapply(seq_len(ncol(x)), function(j) {
      stats::var(x[, j] / 2^exponent[[j]])
    }, numeric(1)) * 2^exponent * 2^exponent
  }
  names(variance) <- colnames(x)
  list(x = x, scale = scale, exponent = exponent, variance = variance)
}

# The exact covariance (or correlation) matrix of the columns `block`:
# scaled_covariance() of those columns, with their exponents known.
data_block <- function(source, block) {
  exponent <- source$exponent[block]
  scaled <- source$x[, block, drop = FALSE] /
    rep(2^exponent, each = nrow(source$x))
  S <- if (source$scale == "correlation") {
    stats::cor(scaled)
  } else {
    scale_by_powers(stats::cov(scaled), exponent)
  }
  dimnames(S) <- NULL
  S
}

# The centred columns of the data scaled to unit length, in tiles of
# `tile` consecutive columns, so that crossprod() of two tiles gives the
# correlations between their columns up to rounding; `sd` holds
# sqrt(S_ii) / 2^e_i, which takes them back to S / 2^(e_i + e_j) on the
# covariance scale. A constant column stays zero.
screening_tiles <- function(source, tile = screening_tile) {
  starts <- tile_starts(ncol(source$x), tile)
  sd <- numeric(ncol(source$x))
  tiles <- lapply(starts, function(start) {
    cols <- seq.int(start, min(ncol(source$x), start + tile - 1L))
    standard <- standardised_columns(source$x[, cols, drop = FALSE],
                                     source$exponent[cols])
    sd[cols] <<- standard$sd
    standard$Z
  })
  list(tiles = tiles, starts = starts, sd = sd)
}

# Columns per tile. A pair of tiles' cross-product and its thresholds
# (a few times 2 MB) stay in a core's cache and are taken and given back
# by R's allocator without the kernel: at n = 200, tiles of 1024 columns
# (8 MB products) took 3.5 times as long on 4 fresh workers at once as
# later, most of it in the kernel, and 15 % longer in one process.
screening_tile <- 512L

tile_starts <- function(p, tile = screening_tile) {
  seq.int(1L, p, by = tile)
}

# Columns of the data divided by 2^exponent, centred and scaled to unit
# length (Z), with sd = their norm / sqrt(n - 1). Column by column, so
# that a column's values do not depend on the columns it comes with: a
# worker that standardises the columns of its own tiles gets the tiles
# of screening in turn, bit for bit.
standardised_columns <- function(x, exponent) {
  n <- nrow(x)
  k <- ncol(x)
  Z <- x / rep(2^exponent, each = n)
  Z <- Z - rep(.colMeans(Z, n, k), each = n)
  norm <- sqrt(.colSums(Z^2, n, k))
  sd <- norm / sqrt(n - 1)
  norm[!(norm > 0)] <- 1
  list(Z = Z / rep(norm, each = n), sd = sd)
}

# sd of screening_tiles() alone, a tile at a time, without keeping the
# tiles.
screening_sd <- function(source, tile = screening_tile) {
  p <- ncol(source$x)
  unlist(lapply(tile_starts(p, tile), function(start) {
    cols <- seq.int(start, min(p, start + tile - 1L))
    standardised_columns(source$x[, cols, drop = FALSE],
                         source$exponent[cols])$sd
  }))
}

# Pairs i < j kept by `keep(C, I, J)`, where C = crossprod() of the tiles
# holding columns I and J: list(i, j). `pairs` (a two-column matrix of
# tile positions a <= b) limits the work to those tile pairs; by default
# every one. Temporaries stay at a few times 8 * tile^2 bytes;
# `max_pairs` bounds the list (NULL when it overflows).
tile_pairs <- function(columns, keep, max_pairs = Inf,
                       pairs = all_tile_pairs(length(columns$tiles))) {
  tiles <- columns$tiles
  starts <- columns$starts
  found <- list()
  n_found <- 0
  for (k in seq_len(nrow(pairs))) {
    a <- pairs[k, 1L]
    b <- pairs[k, 2L]
    I <- seq.int(starts[[a]], length.out = ncol(tiles[[a]]))
    J <- seq.int(starts[[b]], length.out = ncol(tiles[[b]]))
    C <- crossprod(tiles[[a]], tiles[[b]])
    hit <- which(keep(C, I, J), arr.ind = TRUE)
    rm(C)
    if (a == b) {
      hit <- hit[hit[, 1L] < hit[, 2L], , drop = FALSE]
    }
    n_found <- n_found + nrow(hit)
    if (n_found > max_pairs) {
      return(NULL)
    }
    if (nrow(hit) > 0L) {
      found[[length(found) + 1L]] <- list(i = I[hit[, 1L]], j = J[hit[, 2L]])
    }
  }
  list(i = join_pieces(found, "i"), j = join_pieces(found, "j"))
}

# The `name` vectors of a list of pieces end to end; an empty vector of
# `empty`'s type when there is none (no pair passed), never NULL.
join_pieces <- function(pieces, name, empty = integer(0)) {
  c(empty, unlist(lapply(pieces, `[[`, name), use.names = FALSE))
}

# Every pair of tile positions a <= b, by rows: (1, 1), (1, 2), ...
all_tile_pairs <- function(n_tiles) {
  pairs <- which(upper.tri(diag(n_tiles), diag = TRUE), arr.ind = TRUE)
  pairs[order(pairs[, 1L], pairs[, 2L]), , drop = FALSE]
}

# Margin below the threshold, on the scale of correlations: BLAS and
# stats::cov() sums of n products differ by a few n * eps.
screening_margin <- 1e-8

# Candidate edges for a penalty: every pair whose correlation lies above
# Lambda_ij / sqrt(S_ii S_jj) less the margin. A scalar or per-variable
# penalty gives a threshold of rank one, b_i b_j; a constant column none.
# On a plan the tile pairs are shared out among the workers, each
# standardising the columns of its own tiles (tile_pairs_on_plan()); the
# edges are the same, in the same order.
candidate_edges <- function(source, penalty, max_pairs = Inf,
                            tile = screening_tile) {
  on_plan <- screen_on_plan(nrow(source$x), ncol(source$x), penalty, tile)
  columns <- if (!on_plan) screening_tiles(source, tile)
  exponent <- source$exponent
  # 1 / sqrt(S_ii), without overflow: 2^-e_i / (sqrt(S_ii) / 2^e_i).
  inverse_sd <- if (source$scale == "correlation") {
    rep(1, length(exponent))
  } else {
    2^-exponent / (columns$sd %||% screening_sd(source, tile))
  }
  inverse_sd[!is.finite(inverse_sd)] <- Inf
  keep <- screening_rule(penalty, inverse_sd)
  if (on_plan) {
    return(tile_pairs_on_plan(source, keep, max_pairs, tile))
  }
  tile_pairs(columns, keep, max_pairs = max_pairs)
}

# Connected components of the graph on 1..p with edges (i[k], j[k]), as
# graph_components() gives them: breadth-first over the edges sorted by
# endpoint.
edge_components <- function(p, i, j) {
  from <- c(i, j)
  to <- c(j, i)
  sorted <- order(from)
  to <- to[sorted]
  degree <- tabulate(from, nbins = p)
  first <- cumsum(c(1L, degree))
  graph_components(p, degree, function(frontier) {
    to[sequence(degree[frontier], first[frontier])]
  })
}

# The blocks of {|S_ij| > Lambda_ij} with their exact covariances:
# candidate components from the tiles, each screened again on its exact
# covariance. Returns list(blocks, S): the blocks of two or more
# variables (global indices) and their covariance matrices. Refuses,
# with a "sorn_memory" error, an edge list or blocks that cannot fit;
# `larger` names the setting that gives a larger penalty (advice).
data_blocks <- function(source, penalty, call = sys.call(-1),
                        larger = larger_penalty_setting()) {
  p <- ncol(source$x)
  # Screening is the route of `sparse = TRUE` fits from data.
  ensure_memory(screening_storage_bytes(source), what = "Screening the data",
               call = call,
               advice = screening_memory_advice)
  # Each pair found costs about 48 bytes on its way to the edge list.
  room <- tightest_memory_limit()$available
  max_pairs <- if (is.na(room)) Inf else room / 2 / 48
  edges <- candidate_edges(source, penalty, max_pairs = max_pairs)
  if (is.null(edges)) {
    abort_screening_memory(max_pairs, call = call, larger = larger)
  }
  candidates <- edge_components(p, edges$i, edges$j)
  rm(edges)
  candidates <- candidates[lengths(candidates) > 1L]
  ensure_memory(
    8 * sum(as.numeric(lengths(candidates))^2) +
      block_storage_bytes(max(c(0, lengths(candidates)))),
    what = "Forming the blocks of this fit", call = call,
    advice = fit_memory_advice(TRUE, data = TRUE, larger = larger)
  )
  blocks <- list()
  covariances <- list()
  for (candidate in candidates) {
    S <- data_block(source, candidate)
    parts <- block_components(S, penalty_block(penalty, candidate))
    for (part in parts[lengths(parts) > 1L]) {
      blocks[[length(blocks) + 1L]] <- candidate[part]
      covariances[[length(covariances) + 1L]] <- S[part, part, drop = FALSE]
    }
  }
  list(blocks = blocks, S = covariances)
}

# Memory screening from data takes besides the data: the tiles (a copy of
# the data) and a tile pair's temporaries.
screening_storage_bytes <- function(source) {
  8 * as.numeric(nrow(source$x)) * ncol(source$x) + 48 * 1024^2
}

screening_memory_advice <- paste(
  "Neither the penalty nor the storage of the fit changes this need:",
  "a copy of `x` and the tiles (48 MiB) that screening reads it in."
)

abort_screening_memory <- function(max_pairs, call, larger) {
  abort_memory(
    sprintf(
      "Screening the data found more than %s linked pairs at this penalty, more than memory holds: the graph is nearly dense. Use %s.",
      format(round(max_pairs), big.mark = ",", scientific = FALSE), larger
    ),
    need = NA_real_, limit = tightest_memory_limit(), call = call
  )
}

# Components of {|S_ij| > Lambda_ij} within one block, its S and Lambda
# given as small dense matrices.
block_components <- function(S, Lambda) {
  linked <- which(abs(S) > Lambda & upper.tri(S), arr.ind = TRUE)
  edge_components(nrow(S), linked[, 1L], linked[, 2L])
}

# A symmetric sparse S ("dsCMatrix", upper triangle stored): the
# variances on the diagonal and each block's covariance matrix.
blocked_covariance <- function(variance, blocks, S, names = NULL) {
  p <- length(variance)
  in_blocks <- unlist(blocks)
  lone <- setdiff(seq_len(p), in_blocks)
  upper <- lapply(seq_along(blocks), function(k) {
    block <- blocks[[k]]
    at <- which(upper.tri(S[[k]], diag = TRUE))
    size <- length(block)
    list(i = block[(at - 1L) %% size + 1L], j = block[(at - 1L) %/% size + 1L],
         x = S[[k]][at])
  })
  triplets_to_sparse(c(list(list(i = lone, j = lone, x = variance[lone])),
                       upper), "x", p, names)
}

# The sparse S of data `x` for a penalty: exact on the blocks of
# {|S_ij| > Lambda_ij}, zero between them.
covariance_from_data <- function(source, penalty, call = sys.call(-1),
                                 larger = larger_penalty_setting()) {
  found <- data_blocks(source, penalty, call = call, larger = larger)
  blocked_covariance(source$variance, found$blocks, found$S,
                     names = colnames(source$x))
}

# The largest |S_ij| off the diagonal of the data's covariance, exact:
# the tiles find the pairs within the rounding margin of the largest
# cross-product, and those pairs' covariances decide.
largest_off_diagonal_from_data <- function(source, columns) {
  sd <- if (source$scale == "correlation") {
    rep(1, length(columns$sd))
  } else {
    columns$sd * 2^source$exponent
  }
  best <- 0
  keep <- function(C, I, J) {
    scale <- outer(sd[I], sd[J])
    C <- abs(C)
    # The diagonal is left out as zero: -Inf times a constant column's
    # zero scale would be NaN, and max() would lose every pair.
    if (I[[1]] == J[[1]]) {
      C[cbind(seq_along(I), seq_along(I))] <- 0
    }
    best <<- max(best, C * scale)
    (C + screening_margin) * scale >= best & C > 0
  }
  near <- tile_pairs(columns, keep)
  largest <- 0
  for (k in seq_along(near$i)) {
    pair <- c(near$i[[k]], near$j[[k]])
    largest <- max(largest, abs(data_block(source, pair)[1, 2]))
  }
  largest
}
