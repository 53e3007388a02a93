# A covariance held sparse: given so by the user (a thresholded covariance,
# say) or built from data by covariance_from_data(). Zero entries are
# zeros of S, so screening reads the stored entries only, and a block's
# covariance is gathered from its columns. Nothing here forms a dense
# p x p matrix.

# Checks a sparse `S` (a "sparseMatrix" of the Matrix package) and returns
# it as a "dsCMatrix" on the asked scale, entry for entry the values the
# dense route gives the same matrix.
sparse_covariance_input <- function(S, scale, call = sys.call(-1)) {
  if (!methods::is(S, "dMatrix")) {
    abort_sorn(
      sprintf("`S` must be a numeric matrix; got %s.", describe_value(S)),
      call = call
    )
  }
  if (nrow(S) != ncol(S)) {
    abort_sorn(sprintf("`S` must be square; got %d x %d.", nrow(S), ncol(S)),
               call = call)
  }
  if (nrow(S) < 1L) {
    abort_sorn("`S` must have at least one row and column.", call = call)
  }
  S <- methods::as(S, "CsparseMatrix")
  check_finite(S@x, "S", call = call)
  exact <- methods::is(S, "symmetricMatrix") ||
    assess_sparse_symmetry(S, call = call)
  variance <- Matrix::diag(S)
  negative <- which(variance < 0)
  if (length(negative) > 0L) {
    i <- negative[[1]]
    abort_sorn(
      sprintf("`S` must have a non-negative diagonal; S[%d, %d] = %s.",
              i, i, format(variance[[i]], digits = 4)),
      call = call
    )
  }
  names <- colnames(S)
  if (is.null(names)) {
    names <- rownames(S)
  }
  S <- methods::as(S, "generalMatrix")
  if (scale == "correlation") {
    check_correlation_defined(variance == 0, S, "`S` has a zero variance",
                              call = call)
    S <- sparse_correlation(S, variance)
    exact <- FALSE
  }
  if (!exact) {
    S <- (S + Matrix::t(S)) / 2
  }
  S <- Matrix::forceSymmetric(S, uplo = "U")
  S <- methods::as(S, "CsparseMatrix")
  S@Dimnames <- if (is.null(names)) list(NULL, NULL) else list(names, names)
  S
}

# Symmetric up to rounding, as assess_symmetry() asks of a dense S;
# returns whether it is symmetric to the bit.
assess_sparse_symmetry <- function(S, call) {
  tolerance <- 100 * .Machine$double.eps * max(abs(S@x), 0)
  gap <- methods::as(S - Matrix::t(S), "TsparseMatrix")
  worst <- max(abs(gap@x), 0)
  if (worst > tolerance) {
    at <- which(abs(gap@x) == worst)
    i <- gap@i[at] + 1L
    j <- gap@j[at] + 1L
    lower <- i > j
    i <- i[lower][[1]]
    j <- j[lower][[1]]
    abort_sorn(
      sprintf(
        "`S` must be symmetric; S[%d, %d] and S[%d, %d] differ by %s.",
        i, j, j, i, format(worst, digits = 3)
      ),
      call = call
    )
  }
  worst == 0
}

# cov2cor() of a general sparse S, entry for entry as the dense route
# computes it: variances first scaled by powers of four, then
# S_ij / sqrt(S_ii) / sqrt(S_jj) in cov2cor()'s order, 1 on the diagonal.
sparse_correlation <- function(S, variance) {
  S <- methods::as(S, "TsparseMatrix")
  exponent <- -floor(log2(variance) / 2)
  i <- S@i + 1L
  j <- S@j + 1L
  total <- exponent[i] + exponent[j]
  half <- floor(total / 2)
  scaled <- S@x * 2^half * 2^(total - half)
  on_diagonal <- i == j
  scaled_variance <- numeric(length(variance))
  scaled_variance[i[on_diagonal]] <- scaled[on_diagonal]
  inverse_sd <- sqrt(1 / scaled_variance)
  S@x <- inverse_sd[i] * scaled * inverse_sd[j]
  S@x[on_diagonal] <- 1
  methods::as(S, "CsparseMatrix")
}

# The stored upper triangle of a "dsCMatrix" as 1-based triplets.
sparse_upper <- function(S) {
  if (S@uplo != "U") {
    S <- Matrix::t(S)
  }
  list(i = S@i + 1L, j = rep.int(seq_len(ncol(S)), diff(S@p)), x = S@x)
}

# Connected components of {|S_ij| > Lambda_ij, i != j} from the stored
# entries of a sparse S; as screen_components() gives them.
sparse_components <- function(S, penalty) {
  entries <- sparse_upper(S)
  off <- entries$i != entries$j
  i <- entries$i[off]
  j <- entries$j[off]
  linked <- abs(entries$x[off]) > penalty_entries(penalty, i, j)
  edge_components(ncol(S), i[linked], j[linked])
}

# S[block, block] of a "dsCMatrix" as a dense matrix without dimnames,
# read from the stored entries of the block's columns.
sparse_block <- function(S, block) {
  if (S@uplo != "U") {
    S <- Matrix::t(S)
  }
  k <- length(block)
  start <- S@p[block]
  count <- S@p[block + 1L] - start
  at <- sequence(count, start + 1L)
  row <- match(S@i[at] + 1L, block)
  col <- rep.int(seq_len(k), count)
  inside <- !is.na(row)
  out <- matrix(0, k, k)
  out[cbind(row[inside], col[inside])] <- S@x[at][inside]
  out[cbind(col[inside], row[inside])] <- S@x[at][inside]
  out
}

# largest_off_diagonal() of a sparse S, from its stored entries.
sparse_largest_off_diagonal <- function(S, penalty = NULL) {
  entries <- sparse_upper(S)
  off <- entries$i != entries$j
  size <- abs(entries$x[off])
  if (!is.null(penalty) &&
      any(size > penalty_entries(penalty, entries$i[off], entries$j[off]))) {
    return(NULL)
  }
  max(size, 0)
}
