# The penalty of a fit, kept in the form the user gave it (a scalar, one
# weight per variable, or a symmetric matrix) with the diagonal switch.
# A dense p x p penalty matrix is never formed for a scalar or a vector:
# screening reads the thresholds a few columns at a time and each block
# gets its own small penalty matrix.

new_penalty <- function(value, p, penalize_diagonal, names = NULL) {
  structure(
    list(value = value, p = as.integer(p),
         penalize_diagonal = penalize_diagonal, names = names),
    class = "sorn_penalty"
  )
}

# A penalty as given to the solving code: a "sorn_penalty", or a full
# p x p matrix (diagonal as it stands).
as_penalty <- function(penalty) {
  if (inherits(penalty, "sorn_penalty")) {
    return(penalty)
  }
  new_penalty(penalty, nrow(penalty), TRUE, names = rownames(penalty))
}

# Entries (block, block) of the penalty matrix, without dimnames. For a
# vector, entry (i, j) is sqrt(lambda_i * lambda_j).
penalty_block <- function(penalty, block) {
  value <- penalty$value
  k <- length(block)
  Lambda <- if (is.matrix(value)) {
    value[block, block, drop = FALSE]
  } else if (length(value) == 1L) {
    matrix(value, k, k)
  } else {
    sqrt_outer(value[block], value[block])
  }
  dimnames(Lambda) <- NULL
  if (!penalty$penalize_diagonal) {
    diag(Lambda) <- 0
  }
  Lambda
}

# What |S[, cols]| is compared with in screening: a scalar or a
# p x length(cols) matrix. The diagonal switch does not matter there, since
# a variable is never linked to itself.
penalty_threshold <- function(penalty, cols) {
  value <- penalty$value
  if (is.matrix(value)) {
    value[, cols, drop = FALSE]
  } else if (length(value) == 1L) {
    value
  } else {
    sqrt_outer(value, value[cols])
  }
}

# sqrt(a_i b_j); where the product over- or underflows, sqrt(a_i) sqrt(b_j)
# (the same value, bits aside).
sqrt_outer <- function(a, b) {
  m <- sqrt(outer(a, b))
  extreme <- !is.finite(m) | (m == 0 & outer(a > 0, b > 0, "&"))
  if (any(extreme)) {
    m[extreme] <- outer(sqrt(a), sqrt(b))[extreme]
  }
  m
}

# The diagonal of the penalty matrix.
penalty_diagonal <- function(penalty) {
  value <- penalty$value
  if (!penalty$penalize_diagonal) {
    return(numeric(penalty$p))
  }
  if (is.matrix(value)) {
    diag(value)
  } else {
    rep_len(value, penalty$p)
  }
}

# Smallest and largest off-diagonal entry, without forming the matrix.
penalty_off_range <- function(penalty) {
  value <- penalty$value
  p <- penalty$p
  if (p < 2L) {
    return(numeric(0))
  }
  if (is.matrix(value)) {
    off <- value[row(value) != col(value)]
    return(range(off))
  }
  if (length(value) == 1L) {
    return(c(value, value))
  }
  sorted <- sort(value)
  c(sqrt(sorted[[1]] * sorted[[2]]), sqrt(sorted[[p]] * sorted[[p - 1L]]))
}

#' @export
as.matrix.sorn_penalty <- function(x, ...) {
  Lambda <- penalty_block(x, seq_len(x$p))
  if (!is.null(x$names)) {
    dimnames(Lambda) <- list(x$names, x$names)
  }
  Lambda
}

#' @export
print.sorn_penalty <- function(x, ...) {
  cat(sprintf("<sorn_penalty> %d x %d: %s\n", x$p, x$p,
              describe_penalty(x)))
  invisible(x)
}
