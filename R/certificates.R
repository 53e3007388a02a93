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
  cholesky_log_det(X)
}

# Certificates of one solved block, in the units of the given block (S,
# Lambda, the estimate X and its inverse W; `scale` holds sqrt(S_ii), NULL
# when all ones):
# * objective: tr(S X) + sum(Lambda |X|) - log det X;
# * kkt_violation_raw: largest violation of the optimality conditions,
#   S - W + Lambda sign(X) = 0 where X is non-zero and |S - W| <= Lambda
#   where X is zero, in the units of S; kkt_violation is the same with
#   entry (i, j) divided by sqrt(S_ii S_jj) (scale-free);
# * duality_gap: the objective minus the dual objective log det(S + U) + p
#   at the point U nearest to W - S in the dual box |U| <= Lambda; it is
#   the same in any units, non-negative and zero exactly at the optimum,
#   Inf when that dual point is not positive definite.
# One Cholesky factorisation for the objective, one for the dual. The
# estimate is sparse, so the sums over its non-zeros are taken over them
# alone; the passes over whole blocks are kept to a few, and so are the
# block-sized temporaries (each is a fresh allocation at large p).
block_certificates <- function(S, Lambda, X, W, scale) {
  # Positions, not logical masks: each use of a mask as a subscript
  # allocates a block-sized index. (A NaN in X leaves the objective NA,
  # through its log det, and the fit is refused as not finite.)
  nonzero <- which(X != 0)
  # |S - W| - Lambda where X is zero, |S - W + Lambda sign(X)| where it is
  # not.
  violation <- abs(S - W) - Lambda
  # Where |S - W| > Lambda, W lies outside the box: the dual point clips
  # it.
  outside <- which(violation > 0)
  violation[nonzero] <- abs(S[nonzero] - W[nonzero] +
                              Lambda[nonzero] * sign(X[nonzero]))
  kkt_raw <- max(violation, 0)
  kkt <- if (is.null(scale) || !(kkt_raw > 0)) {
    kkt_raw
  } else {
    relative_violation(violation, c(outside, nonzero), scale)
  }
  rm(violation)
  primal <- sum(S[nonzero] * X[nonzero]) +
    sum(Lambda[nonzero] * abs(X[nonzero])) - log_det_pd(X)
  dual_point <- gap_dual_point(S, Lambda, W, outside)
  dual <- log_det_pd(dual_point) + nrow(S)
  gap <- if (is.na(dual)) Inf else primal - dual
  c(objective = primal, kkt_violation = kkt,
    kkt_violation_raw = kkt_raw, duality_gap = gap,
    n_edges = (length(nonzero) - nrow(X)) / 2)
}

# block_certificates() of a solved block in its given units, the KKT
# violation relative to sqrt(S_ii S_jj), the scale users read.
certify_block <- function(S, Lambda, X, W) {
  s <- sqrt(diag(S))
  s[!(s > 0)] <- 1
  block_certificates(S, Lambda, X, W, scale = if (any(s != 1)) s)
}

# The largest violation[i, j] / (scale_i scale_j), or 0, given the
# positions `candidates` that hold every positive violation: the others
# are at most 0 and leave the maximum at 0 or above it.
relative_violation <- function(violation, candidates, scale) {
  k <- nrow(violation)
  i <- (candidates - 1L) %% k + 1L
  j <- (candidates - 1L) %/% k + 1L
  max(violation[candidates] / (scale[i] * scale[j]), 0)
}

# The relative duality gap that fits report: the gap divided by
# |objective|, or the gap itself when |objective| < 1.
relative_gap <- function(gap, objective) {
  gap / max(abs(objective), 1)
}

# Certificates of isolated variables in closed form (`x` = 1 / `w`,
# `w` = `s` + `lambda`), as one row: sums and maxima over the variables.
isolated_certificates <- function(s, lambda, x, w) {
  objective <- s * x + lambda * abs(x) - log(x)
  gradient <- s - w
  violation <- abs(gradient + lambda * sign(x))
  d2 <- s
  d2[!(d2 > 0)] <- 1
  u <- pmin(pmax(-gradient, -lambda), lambda)
  gap <- objective - (log(s + u) + 1)
  gap[!is.finite(gap)] <- Inf
  c(
    objective = sum(objective), kkt_violation = max(violation / d2, 0),
    kkt_violation_raw = max(violation, 0), duality_gap = sum(gap),
    n_edges = 0
  )
}

# The dual point of the duality gap, S + U with U the point of the box
# |U| <= Lambda nearest to W - S: W itself except at the positions
# `outside` the box, where |S - W| > Lambda.
gap_dual_point <- function(S, Lambda, W,
                           outside = which(abs(S - W) - Lambda > 0)) {
  # Usually W is inside the box: no copy of it then.
  if (length(outside) == 0L) {
    return(W)
  }
  dual_point <- W
  dual_point[outside] <- S[outside] -
    Lambda[outside] * sign(S[outside] - W[outside])
  dual_point
}

# The certificates of a solve, from those of its blocks (a list of rows,
# see block_certificates()): sums of the objective, duality gap and edges,
# maxima of the KKT violations.
sum_certificates <- function(certificates) {
  certificates <- do.call(rbind, certificates)
  list(
    objective = sum(certificates[, "objective"]),
    kkt_violation = max(certificates[, "kkt_violation"], 0),
    kkt_violation_raw = max(certificates[, "kkt_violation_raw"], 0),
    duality_gap = sum(certificates[, "duality_gap"]),
    n_edges = as.integer(sum(certificates[, "n_edges"]))
  )
}
