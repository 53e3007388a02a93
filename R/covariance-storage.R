# The two storages of S and of the estimates: a dense base matrix of
# doubles, or a sparse "dsCMatrix" (symmetric, upper triangle stored). This
# file is the one place that asks which: everything else reads a matrix of
# either kind through the functions here. The sparse side's screening and
# block extraction are in R/sparse-covariance.R, the dense side's in
# R/screen.R.

# ---- which storage ---------------------------------------------------------

# TRUE for the sparse storage. The package's own matrices are either a base
# matrix or a "dsCMatrix", so any Matrix-package object counts.
is_sparse_storage <- function(M) {
  inherits(M, "Matrix")
}

# A user's `S` that takes the sparse route: any sparse class of the Matrix
# package (a dense one is made a base matrix instead).
is_sparse_input <- function(S) {
  methods::is(S, "sparseMatrix")
}

# A user's argument in one of the Matrix package's classes, dense or
# sparse; as_base_matrix() turns it into a base matrix.
is_matrix_object <- function(x) {
  inherits(x, "Matrix")
}

# Data, a dense `S` or a penalty given as a Matrix-package object, as a
# base matrix; anything else as it is.
as_base_matrix <- function(x) {
  if (is_matrix_object(x)) as.matrix(x) else x
}

# The S of a problem record: a square double matrix or a "dsCMatrix".
is_covariance_storage <- function(S) {
  (is.matrix(S) && is.double(S) || methods::is(S, "dsCMatrix")) &&
    nrow(S) == ncol(S)
}

# A matrix of a fit read back from a user: numeric and square, in either
# storage.
is_square_storage <- function(m) {
  ((is.matrix(m) && is.numeric(m)) || is_sparse_storage(m)) &&
    nrow(m) == ncol(m)
}

# A base matrix of any type, or a Matrix-package object.
is_matrix_storage <- function(m) {
  is.matrix(m) || is_sparse_storage(m)
}

# ---- reading ---------------------------------------------------------------

# The diagonal of a dense or sparse S.
covariance_diagonal <- function(S) {
  if (is_sparse_storage(S)) Matrix::diag(S) else diag(S)
}

# list(names, names) for a dense or sparse S with variable names, else
# NULL (a Matrix reports list(NULL, NULL) when unnamed).
square_dimnames <- function(S) {
  names <- rownames(S)
  if (is.null(names)) NULL else list(names, names)
}

# Labels of variables for tables, plots and messages: their `names`, or
# else their positions `index` as text.
variable_labels <- function(names, index) {
  if (is.null(names)) as.character(index) else names
}

# The values a matrix stores: every entry of a dense one, the stored
# entries of a sparse one.
stored_values <- function(M) {
  if (is_sparse_storage(M)) M@x else M
}

# The entries S holds, counted as a p x p matrix counts them: p^2 for a
# dense S, twice the stored triangle of a sparse one.
entries_held <- function(S) {
  if (is_sparse_storage(S)) 2 * length(S@x) else as.numeric(nrow(S))^2
}

# S[block, block] as a dense matrix: a sparse S's without dimnames, a
# dense S's as `[` gives it, or, for the whole of a dense S, S itself with
# its dimnames dropped.
block_of <- function(S, block) {
  if (is_sparse_storage(S)) {
    return(sparse_block(S, block))
  }
  if (length(block) == nrow(S)) {
    dimnames(S) <- NULL
    return(S)
  }
  S[block, block, drop = FALSE]
}

# Connected components of {|S_ij| > Lambda_ij, i != j} as a list of
# integer index vectors, ordered by their smallest index: from the columns
# of a dense S (dense_components()) or the stored entries of a sparse one.
screen_components <- function(S, penalty) {
  penalty <- as_penalty(penalty)
  if (is_sparse_storage(S)) {
    return(sparse_components(S, penalty))
  }
  dense_components(S, penalty)
}

# The largest |S_ij| off the diagonal (0 for a single variable). With
# `penalty`, NULL as soon as some |S_ij| exceeds its penalty: the graph is
# then not empty.
largest_off_diagonal <- function(S, penalty = NULL) {
  if (is_sparse_storage(S)) {
    return(sparse_largest_off_diagonal(S, penalty))
  }
  dense_largest_off_diagonal(S, penalty)
}

# X_ij at the pairs (i, j) of the upper triangle, in column-major order,
# for a dense or sparse X (or S), without densifying.
pair_entries <- function(X, i, j) {
  if (!is_sparse_storage(X)) {
    return(X[i + (j - 1) * nrow(X)])
  }
  values <- numeric(length(i))
  edges <- edge_list(X)
  if (nrow(edges) > 0L) {
    # Pairs are in column-major order of the upper triangle.
    at <- edges$i + (edges$j - 1) * (edges$j - 2) / 2
    values[at] <- as.numeric(X[cbind(edges$i, edges$j)])
  }
  values
}

# The edges of a precision matrix (dense or sparse) as a data frame of
# index pairs i < j, in column-major order.
edge_list <- function(X) {
  if (is_sparse_storage(X)) {
    entries <- Matrix::summary(X)
    i <- pmin(entries$i, entries$j)
    j <- pmax(entries$i, entries$j)
    keep <- i != j & entries$x != 0
    edges <- unique(data.frame(i = i[keep], j = j[keep]))
    return(edges[order(edges$j, edges$i), , drop = FALSE])
  }
  nonzero <- which(X != 0, arr.ind = TRUE)
  upper <- nonzero[nonzero[, 1] < nonzero[, 2], , drop = FALSE]
  data.frame(i = upper[, 1], j = upper[, 2])
}

# ---- computing -------------------------------------------------------------

# log det of a symmetric positive definite matrix, dense or sparse, from
# its Cholesky factor; NA when it has none.
cholesky_log_det <- function(X) {
  if (is_sparse_storage(X)) {
    if (nrow(X) == 0L) {
      return(0)
    }
    factor <- tryCatch(Matrix::Cholesky(X, LDL = FALSE, perm = TRUE),
                       error = not_factored)
    if (is.null(factor)) {
      return(NA_real_)
    }
    return(2 * as.numeric(Matrix::determinant(factor, sqrt = TRUE,
                                              logarithm = TRUE)$modulus))
  }
  if (length(X) == 1L) {
    return(if (X > 0) log(X[[1]]) else NA_real_)
  }
  R <- cholesky_factor(X)
  if (is.null(R)) {
    return(NA_real_)
  }
  2 * sum(log(diag(R)))
}

# -D X D for D = diag(1 / sqrt(X_ii)), with 1 on the diagonal and X's
# dimnames, in X's storage: the partial correlations of a precision matrix.
partial_correlation_matrix <- function(X) {
  scaling <- 1 / sqrt(Matrix::diag(X))
  if (is_sparse_storage(X)) {
    D <- Matrix::Diagonal(x = scaling)
    pcor <- Matrix::forceSymmetric(-(D %*% X %*% D))
    Matrix::diag(pcor) <- 1
    dimnames(pcor) <- dimnames(X)
    return(pcor)
  }
  pcor <- -X * outer(scaling, scaling)
  pcor <- (pcor + t(pcor)) / 2
  diag(pcor) <- 1
  pcor
}

# X S X for a dense X, by two BLAS products. A sparse S stays sparse: S X
# from a sparse-dense product, then X (S X).
sandwich_product <- function(X, S) {
  if (is_sparse_storage(S)) {
    XS <- as.matrix(S %*% X)
    return(X %*% XS)
  }
  XS <- X %*% S
  XS %*% X
}

# X as a general column-compressed matrix (both triangles stored); for a
# dense X, from the positions of its non-zeros (a logical p x p matrix is
# the only large temporary).
sparse_by_columns <- function(X) {
  if (is_sparse_storage(X)) {
    X <- methods::as(X, "CsparseMatrix")
    return(methods::as(X, "generalMatrix"))
  }
  at <- which(X != 0)
  p <- nrow(X)
  Matrix::sparseMatrix(i = (at - 1) %% p + 1, j = (at - 1) %/% p + 1,
                       x = X[at], dims = dim(X))
}

# (S X)[, cols] for a column-compressed X (sparse_by_columns()): column k
# is S restricted to the rows where X[, k] is non-zero, times those
# entries. A sparse S gives the chunk from one sparse-sparse product.
covariance_times_columns <- function(S, Xs, cols) {
  if (is_sparse_storage(S)) {
    return(as.matrix(S %*% Xs[, cols, drop = FALSE]))
  }
  SX <- matrix(0, nrow(S), length(cols))
  start <- Xs@p
  rows <- Xs@i + 1L
  values <- Xs@x
  for (k in seq_along(cols)) {
    first <- start[[cols[[k]]]]
    count <- start[[cols[[k]] + 1L]] - first
    if (count > 0L) {
      at <- first + seq_len(count)
      SX[, k] <- S[, rows[at], drop = FALSE] %*% values[at]
    }
  }
  SX
}

# ---- building --------------------------------------------------------------

# A "dsCMatrix" (upper triangle stored) from the upper-triangle triplets of
# `parts`, each list(i, j, <field>) in global indices; `field` is "x" for
# the precision (only its entries flagged `nonzero`, where a part flags
# them) or "w" for the covariance. The one builder of the sparse storage:
# the solved blocks' estimates and a blocked covariance come from here.
triplets_to_sparse <- function(parts, field, p, names) {
  parts <- parts[!vapply(parts, is.null, logical(1))]
  pick <- function(part, name) {
    values <- part[[name]]
    if (field == "x" && !is.null(part$nonzero)) values[part$nonzero] else values
  }
  dimnames <- if (is.null(names)) NULL else list(names, names)
  Matrix::sparseMatrix(
    i = unlist(lapply(parts, pick, "i")), j = unlist(lapply(parts, pick, "j")),
    x = unlist(lapply(parts, pick, field)), dims = c(p, p),
    symmetric = TRUE, dimnames = dimnames
  )
}
