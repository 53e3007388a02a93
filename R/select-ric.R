# RIC: the rotation information criterion, from the data alone (no refits).

# Rotation information criterion: the smallest, over random cyclic
# rotations of the rows, of the largest absolute cross-covariance between
# rotated and unrotated standardised data.
select_ric <- function(path, n_rotations, selectable, call) {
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
  lambda <- path$lambda
  above <- which(lambda >= ric_lambda & selectable)
  index <- if (length(above) > 0L) max(above) else 1L
  scores <- lambda / ric_lambda
  scores[!selectable] <- Inf
  new_criterion_result(
    index = index, scores = scores, n_hit = 0L, n_refits = 0L,
    extras = list(ric_lambda = ric_lambda, n_rotations = n_rotations)
  )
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
