# The penalised objective and two optimality certificates, computed in R
# from a result so that a fit never has to be taken on trust.

# log det of a symmetric positive definite matrix; NA when it is not one.
# `blocks` lists index sets over which the matrix is block diagonal (the
# screening components), so that only the blocks are factorised.
log_det_pd <- function(X, blocks = list(seq_len(nrow(X)))) {
  total <- 0
  for (block in blocks) {
    if (length(block) == 1L) {
      if (!(X[block, block] > 0)) {
        return(NA_real_)
      }
      total <- total + log(X[block, block])
      next
    }
    R <- tryCatch(chol(X[block, block, drop = FALSE]), error = function(e) NULL)
    if (is.null(R)) {
      return(NA_real_)
    }
    total <- total + 2 * sum(log(diag(R)))
  }
  total
}

# tr(S X) + sum(Lambda * |X|) - log det X.
penalised_objective <- function(S, X, Lambda, blocks = list(seq_len(nrow(X)))) {
  sum(S * X) + sum(Lambda * abs(X)) - log_det_pd(X, blocks)
}

# Largest violation of the optimality conditions of the objective, with
# W = X^-1: S - W + Lambda * sign(X) = 0 where X is non-zero and
# |S - W| <= Lambda where X is zero.
kkt_violation <- function(S, X, W, Lambda) {
  gradient <- S - W
  violation <- abs(gradient) - Lambda
  nonzero <- X != 0
  violation[nonzero] <- abs(gradient[nonzero] + Lambda[nonzero] * sign(X[nonzero]))
  max(violation, 0)
}

# Primal objective minus the dual objective log det(S + U) + p at the
# point U nearest to W - S in the dual box |U| <= Lambda. Non-negative,
# zero exactly at the optimum; Inf when that dual point is not positive
# definite. Between screening blocks W is 0 and |S| <= Lambda, so S + U is
# 0 there too and block diagonal like X.
duality_gap <- function(S, X, W, Lambda, blocks = list(seq_len(nrow(X)))) {
  U <- pmin(pmax(W - S, -Lambda), Lambda)
  dual <- log_det_pd(S + U, blocks) + nrow(S)
  if (is.na(dual)) {
    return(Inf)
  }
  penalised_objective(S, X, Lambda, blocks) - dual
}
