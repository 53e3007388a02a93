# Nonparanormal transforms: data whose margins are far from Gaussian (heavy
# tails, skew, outliers) are mapped to a Gaussian copula before the
# covariance is formed. The same transform is learnt afresh from whatever
# rows a fit sees, so that subsample and fold refits never look at rows
# they should not.

#' Nonparanormal transforms of data
#'
#' `npn()` replaces each column of `x` by its shrunken empirical normal
#' scores, `qnorm(rank / (n + 1))` (ties get their average rank), divided by
#' the standard deviation of the scores of an untied column, so that every
#' untied column has unit variance. This is the "shrinkage" transform of the
#' nonparanormal (Liu, Lafferty and Wasserman, 2009), as in huge's
#' `huge.npn(npn.func = "shrinkage")`.
#'
#' `rank_correlation()` estimates the correlation matrix of the latent
#' Gaussian copula from ranks alone: `2 * sin(pi / 6 * rho)` from
#' Spearman's `rho`, or `sin(pi / 2 * tau)` from Kendall's `tau` (Liu, Han,
#' Yuan, Lafferty and Wasserman, 2012). The result need not be positive
#' semi-definite; when it is not, its negative eigenvalues are set to zero
#' (the nearest positive semi-definite matrix in the Frobenius norm) and
#' the result is rescaled to a unit diagonal.
#'
#' Both are monotone-invariant: replacing a column by a strictly increasing
#' function of itself changes nothing. [sorn()] and [sorn_path()] apply
#' them with `transform = "npn"` and `transform = "rank"` (Spearman); model
#' selection then applies the transform within each subsample and fold.
#'
#' @references
#' Liu, H., Lafferty, J. and Wasserman, L. (2009). The nonparanormal:
#' semiparametric estimation of high dimensional undirected graphs.
#' *Journal of Machine Learning Research* 10, 2295-2328.
#'
#' Liu, H., Han, F., Yuan, M., Lafferty, J. and Wasserman, L. (2012).
#' High-dimensional semiparametric Gaussian copula graphical models.
#' *The Annals of Statistics* 40(4), 2293-2326.
#'
#' Xue, L. and Zou, H. (2012). Regularized rank-based estimation of
#' high-dimensional nonparanormal graphical models. *The Annals of
#' Statistics* 40(5), 2541-2571.
#' @param x A numeric matrix or data frame, one row per observation.
#' @param method `"spearman"` or `"kendall"`. Kendall's tau costs
#'   `O(n^2 p^2)` and is slow for large `n`.
#' @returns `npn()`: a matrix of the size of `x` with its dimnames.
#'   `rank_correlation()`: a symmetric `p` x `p` matrix with unit diagonal.
#' @export
#' @examples
#' set.seed(1)
#' x <- matrix(rnorm(100 * 3), 100)
#' x[, 2] <- x[, 1] + x[, 2]
#' z <- npn(exp(x))
#' round(cor(z), 2)
#' round(rank_correlation(exp(x)), 2)
npn <- function(x) {
  x <- check_data(x, allow_missing = TRUE)
  npn_scores(x)
}

#' @rdname npn
#' @export
rank_correlation <- function(x, method = c("spearman", "kendall")) {
  method <- check_choice(method, c("spearman", "kendall"), "method")
  x <- check_data(x)
  constant <- apply(x, 2, function(column) all(column == column[[1]]))
  check_correlation_defined(constant, x, "`x` has a constant column",
                            call = sys.call())
  rank_copula(x, method)
}

# Normal scores of each column, unchecked. Ties share their average rank.
npn_scores <- function(x) {
  if (anyNA(x)) {
    return(observed_npn_scores(x))
  }
  n <- nrow(x)
  ranks <- apply(x, 2L, rank, ties.method = "average")
  dim(ranks) <- dim(x)
  scores <- stats::qnorm(ranks / (n + 1))
  scores <- scores / untied_score_sd(n)
  dimnames(scores) <- dimnames(x)
  scores
}

# Standard deviation of the scores qnorm((1:n) / (n + 1)) of an untied
# column of n values.
untied_score_sd <- function(n) {
  stats::sd(stats::qnorm(seq_len(n) / (n + 1)))
}

# Sine-transformed rank correlation, made positive semi-definite with unit
# diagonal when it is not; columns must not be constant.
rank_copula <- function(x, method = "spearman") {
  if (method == "spearman") {
    R <- 2 * sin(pi / 6 * stats::cor(x, method = "spearman"))
  } else {
    R <- sin(pi / 2 * stats::cor(x, method = "kendall"))
  }
  R <- (R + t(R)) / 2
  diag(R) <- 1
  nearest_correlation(R)
}

# Clips negative eigenvalues of a symmetric matrix to zero and rescales to
# a unit diagonal; returns the matrix unchanged when it is already positive
# semi-definite.
nearest_correlation <- function(R) {
  decomposition <- eigen(R, symmetric = TRUE)
  if (min(decomposition$values) >= 0) {
    return(R)
  }
  vectors <- decomposition$vectors
  clipped <- vectors %*% (pmax(decomposition$values, 0) * t(vectors))
  clipped <- (clipped + t(clipped)) / 2
  d <- sqrt(diag(clipped))
  d[!(d > 0)] <- 1
  out <- clipped / outer(d, d)
  diag(out) <- 1
  dimnames(out) <- dimnames(R)
  out
}

# The covariance the problem is built from: the data's covariance or
# correlation matrix after the transform. Used for the full data and for
# every subsample and training fold alike.
transformed_covariance <- function(x, scale, transform) {
  if (transform == "rank") {
    return(rank_copula(x, "spearman"))
  }
  if (transform == "npn") {
    x <- npn_scores(x)
  }
  scaled_covariance(x, scale)
}

# TRUE for each column of `x` that takes one value only.
constant_columns <- function(x) {
  if (nrow(x) == 0L) {
    return(rep(TRUE, ncol(x)))
  }
  colSums(x != rep(x[1L, ], each = nrow(x))) == 0
}
