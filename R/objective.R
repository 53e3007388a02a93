# The penalised objective and two optimality certificates, computed in R
# from a result so that a fit never has to be taken on trust. The problem
# separates over the screening blocks (X and W are zero between blocks and
# there |S_ij| <= Lambda_ij), so each block is certified on its own and the
# figures of the fit are sums (objective, duality gap) or maxima (KKT
# violation) over the blocks, exactly.

# log det of a symmetric positive definite matrix; NA when it is not one.
# `blocks` lists index sets over which the matrix is block diagonal (the
# screening components), so that only the blocks are factorised.
log_det_pd <- function(X, blocks = NULL) {
  if (!is.null(blocks)) {
    total <- 0
    for (block in blocks) {
      total <- total + log_det_pd(X[block, block, drop = FALSE])
    }
    return(total)
  }
  if (inherits(X, "Matrix")) {
    if (nrow(X) == 0L) {
      return(0)
    }
    factor <- tryCatch(Matrix::Cholesky(X, LDL = FALSE, perm = TRUE),
                       error = function(e) NULL)
    if (is.null(factor)) {
      return(NA_real_)
    }
    return(2 * as.numeric(Matrix::determinant(factor, sqrt = TRUE,
                                              logarithm = TRUE)$modulus))
  }
  if (length(X) == 1L) {
    return(if (X > 0) log(X[[1]]) else NA_real_)
  }
  R <- tryCatch(chol(X), error = function(e) NULL)
  if (is.null(R)) {
    return(NA_real_)
  }
  2 * sum(log(diag(R)))
}

# Certificates of one solved block, computed on the scale the routine
# worked on (S, Lambda, X and W as it saw them; `scaling` holds d_i d_j,
# the factors back to the original units, NULL when all ones; `relative`
# holds sqrt(S_ii S_jj) of the original block, NULL when all ones; and
# `log_scale` is 2 sum(log d_i)):
# * objective: tr(S X) + sum(Lambda |X|) - log det X in the original units,
#   which is the scaled objective plus `log_scale`;
# * kkt_violation_raw: largest violation of the optimality conditions,
#   S - W + Lambda sign(X) = 0 where X is non-zero and |S - W| <= Lambda
#   where X is zero, in the units of S; kkt_violation is the same with
#   entry (i, j) divided by sqrt(S_ii S_jj) (scale-free);
# * duality_gap: the objective minus the dual objective log det(S + U) + p
#   at the point U nearest to W - S in the dual box |U| <= Lambda; it is
#   the same on either scale, non-negative and zero exactly at the optimum,
#   Inf when that dual point is not positive definite.
# One Cholesky factorisation for the objective, one for the dual.
block_certificates <- function(S, Lambda, X, W, scaling, relative,
                               log_scale) {
  gradient <- S - W
  signs <- sign(X)
  # |G + Lambda sign(X)| where X is non-zero, |G| - Lambda where it is zero.
  violation <- abs(gradient + Lambda * signs) - Lambda * (1 - abs(signs))
  n_edges <- (sum(signs != 0) - nrow(X)) / 2
  rm(signs)
  if (!is.null(scaling)) {
    violation <- violation * scaling
  }
  kkt_raw <- max(violation, 0)
  kkt <- if (is.null(relative)) kkt_raw else max(violation / relative, 0)
  rm(violation)
  rm(gradient)
  primal <- sum(S * X) + sum(Lambda * abs(X)) - log_det_pd(X)
  # S + U, U the point of |U| <= Lambda nearest to W - S.
  dual <- log_det_pd(pmin(pmax(W, S - Lambda), S + Lambda)) + nrow(S)
  gap <- if (is.na(dual)) Inf else primal - dual
  c(objective = primal + log_scale, kkt_violation = kkt,
    kkt_violation_raw = kkt_raw, duality_gap = gap, n_edges = n_edges)
}

# The relative duality gap that fits report: the gap divided by
# |objective|, or the gap itself when |objective| < 1.
relative_gap <- function(gap, objective) {
  gap / max(abs(objective), 1)
}
