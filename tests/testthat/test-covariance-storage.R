# The storage interface (R/covariance-storage.R) and the penalty's shapes
# (R/penalty.R): every reader gives the same answer whichever storage or
# shape holds the matrix.

storage_fixture <- function() {
  problem <- covariance_in_blocks(c(4, 3), n_isolated = 2, seed = 3)
  S <- problem$S
  p <- nrow(S)
  dimnames(S) <- list(sprintf("v%d", seq_len(p)), sprintf("v%d", seq_len(p)))
  upper <- methods::as(Matrix::forceSymmetric(Matrix::Matrix(S), uplo = "U"),
                       "CsparseMatrix")
  # An entry stored as zero is a zero of S, not an edge.
  ends <- range(problem$blocks[[1]])
  entries <- Matrix::summary(upper)
  entries$x[entries$i == ends[[1]] & entries$j == ends[[2]]] <- 0
  zeroed <- Matrix::sparseMatrix(i = entries$i, j = entries$j, x = entries$x,
                                 dims = c(p, p), symmetric = TRUE,
                                 dimnames = dimnames(S))
  stopifnot(length(zeroed@x) == length(upper@x))
  zeroed_dense <- S
  zeroed_dense[ends[[1]], ends[[2]]] <- zeroed_dense[ends[[2]], ends[[1]]] <- 0
  list(S = S, p = p, blocks = problem$blocks, zeroed_dense = zeroed_dense,
       sparse = list(
         upper = upper,
         lower = methods::as(Matrix::forceSymmetric(Matrix::Matrix(S),
                                                    uplo = "L"),
                             "CsparseMatrix"),
         zeroed = zeroed
       ))
}

test_that("dense and sparse storage give the same answers", {
  fixture <- storage_fixture()
  S <- fixture$S
  p <- fixture$p
  pairs <- sorn:::upper_pairs(p)
  vector <- sorn:::build_penalty(seq(0.05, 0.4, length.out = p), p, TRUE)
  matrix_penalty <- sorn:::build_penalty(unname(0.1 + 0.2 * (abs(S) > 0.5)),
                                        p, TRUE)
  X <- solve(S)
  X[abs(X) < 0.3] <- 0
  X <- (X + t(X)) / 2
  readers <- list(
    diagonal = sorn:::covariance_diagonal,
    dimnames = sorn:::square_dimnames,
    # A dense S's block keeps its dimnames (see block_of()): numbers only.
    block = function(M) unname(sorn:::block_of(M, c(7, 2, 5))),
    whole = function(M) sorn:::block_of(M, seq_len(p)),
    components_scalar = function(M) sorn:::screen_components(M, 0.1),
    components_vector = function(M) sorn:::screen_components(M, vector),
    components_matrix = function(M) {
      sorn:::screen_components(M, matrix_penalty)
    },
    largest = sorn:::largest_off_diagonal,
    largest_under = function(M) {
      sorn:::largest_off_diagonal(M, sorn:::new_penalty(10, p, TRUE))
    },
    largest_over = function(M) {
      sorn:::largest_off_diagonal(M, sorn:::new_penalty(0.1, p, TRUE))
    },
    pairs = function(M) sorn:::pair_entries(M, pairs$i, pairs$j),
    edges = function(M) unname(as.matrix(sorn:::edge_list(M))),
    log_det = sorn:::cholesky_log_det,
    log_det_blocks = function(M) sorn:::log_det_pd(M, fixture$blocks),
    partial_correlations = function(M) {
      as.matrix(sorn:::partial_correlation_matrix(M))
    },
    sandwich = function(M) unname(sorn:::sandwich_product(X, M)),
    columns = function(M) {
      unname(sorn:::covariance_times_columns(M, sorn:::sparse_by_columns(X),
                                             3:6))
    },
    by_columns = function(M) unname(as.matrix(sorn:::sparse_by_columns(M))),
    finite = sorn:::all_finite,
    blocked = function(M) {
      blocks <- sorn:::screen_components(M, 0.01)
      blocks <- blocks[lengths(blocks) > 1L]
      as.matrix(sorn:::blocked_covariance(
        sorn:::covariance_diagonal(M), blocks,
        lapply(blocks, function(block) sorn:::block_of(M, block)),
        names = rownames(M)
      ))
    }
  )
  for (storage in names(fixture$sparse)) {
    dense <- if (storage == "zeroed") fixture$zeroed_dense else S
    sparse <- fixture$sparse[[storage]]
    for (reader in names(readers)) {
      expect_equal(readers[[reader]](sparse), readers[[reader]](dense),
                   label = sprintf("%s of the %s sparse S", reader, storage))
    }
  }
})

test_that("an exactly symmetric matrix is told from one off by a bit anywhere", {
  set.seed(4)
  p <- 300
  A <- crossprod(matrix(rnorm(20 * p), 20, p))
  # The numbers alone count, not the dimnames.
  dimnames(A) <- list(rev(sprintf("r%d", seq_len(p))), sprintf("c%d", seq_len(p)))
  expect_true(sorn:::exactly_symmetric(A))
  for (at in list(c(1, 2), c(130, 129), c(290, 299))) {
    B <- A
    B[at[[1]], at[[2]]] <- B[at[[1]], at[[2]]] * (1 + .Machine$double.eps)
    expect_false(sorn:::exactly_symmetric(B), label = toString(at))
  }
})

test_that("a scalar, vector or matrix penalty gives the same entries whichever way they are read", {
  p <- 6
  weights <- c(1e300, 2e300, 1e-300, 3e-300, 0.2, 0)
  shapes <- list(
    scalar = 0.3,
    vector = weights,
    matrix = sorn:::sqrt_product(weights, weights, pairs = TRUE)
  )
  pairs <- which(upper.tri(diag(p)), arr.ind = TRUE)
  for (shape in names(shapes)) {
    penalty <- sorn:::build_penalty(shapes[[shape]], p, TRUE)
    Lambda <- sorn:::penalty_block(penalty, seq_len(p))
    expect_equal(
      sorn:::penalty_entries(penalty, pairs[, 1], pairs[, 2]),
      Lambda[pairs], label = sprintf("%s penalty at pairs", shape)
    )
    expect_equal(
      matrix(sorn:::penalty_threshold(penalty, 2:4), p, 3), Lambda[, 2:4],
      label = sprintf("%s penalty's screening columns", shape)
    )
    # Finite, and zero only where a weight is.
    zero <- rep_len(if (shape == "scalar") 0.3 else weights, p) == 0
    expect_true(all(is.finite(Lambda)), label = shape)
    expect_identical(Lambda == 0, outer(zero, zero, "|"), label = shape)
  }
  # Products past the range of doubles fall back to sqrt(a) sqrt(b).
  expect_equal(sorn:::sqrt_product(c(1e300, 1e-300), c(4e300, 4e-300)),
               c(2e300, 2e-300))
})

test_that("relative sizes of a penalty are those of its full matrix", {
  p <- 5
  scale <- c(0.5, 2, 1, 4, 0.25)
  matrix_penalty <- outer(c(0, 0.1, 0.2, 0.3, 0.4), c(0, 0.1, 0.2, 0.3, 0.4),
                          "+")
  # An unpenalised pair, left out of the smallest.
  matrix_penalty[1, 2] <- matrix_penalty[2, 1] <- 0
  shapes <- list(scalar = 0.2, vector = c(0.1, 0.4, 0.3, 0.05, 0.2),
                 matrix = matrix_penalty)
  for (shape in names(shapes)) {
    penalty <- sorn:::build_penalty(shapes[[shape]], p, TRUE)
    relative <- as.matrix(penalty) / outer(scale, scale)
    off <- relative[row(relative) != col(relative)]
    smallest <- if (shape == "matrix") min(off[off > 0]) else min(off)
    expect_equal(sorn:::penalty_relative_range(penalty, scale),
                 c(smallest, max(off)), label = shape)
    # Past a limit somewhere on the whole matrix, diagonal included, or not.
    largest <- max(relative)
    expect_null(sorn:::penalty_beyond(penalty, scale, largest * 1.01))
    beyond <- sorn:::penalty_beyond(penalty, scale, largest * 0.99)
    expect_false(is.null(beyond), label = shape)
    if (shape != "scalar") {
      expect_gt(relative[beyond$at[[1]], beyond$at[[2]]], largest * 0.99)
    }
  }
})
