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
# * duality_gap: the objective minus the dual objective log det Z + p at
#   the dual point Z = S + U, U the point nearest to W - S in the dual box
#   |U| <= Lambda (gap_dual_point()); an upper bound on how far the
#   objective is above its minimum, Inf when Z is not positive definite.
#
# One Cholesky factorisation, of Z, gives the dual objective exactly and
# proves Z positive definite; log det X is taken from it when W lies
# within rounding of the box, else from a second one, of X
# (gap_from_dual()).
# The estimate is sparse, so the sums over its non-zeros are taken over
# them alone, and one block-sized temporary holds S - W, then the
# violations, then Z.
block_certificates <- function(S, Lambda, X, W, scale) {
  # Positions, not logical masks: each use of a mask as a subscript
  # allocates a block-sized index. (A NaN in X leaves the objective NaN
  # and the fit is refused as not finite.)
  nonzero <- which(X != 0)
  x <- X[nonzero]
  gradient <- S[nonzero] - W[nonzero]
  # |S - W| - Lambda where X is zero, |S - W + Lambda sign(X)| where it is
  # not. (abs() and the subtraction write into the temporary S - W.)
  work <- abs(S - W) - Lambda
  # Where |S - W| > Lambda, W lies outside the box: the dual point clips
  # it.
  outside <- which(work > 0)
  work[nonzero] <- abs(gradient + Lambda[nonzero] * sign(x))
  kkt_raw <- max(work, 0)
  kkt <- if (is.null(scale) || !(kkt_raw > 0)) {
    kkt_raw
  } else {
    relative_violation(work, c(outside, nonzero), scale)
  }
  # The dual point, written over the violations.
  work[] <- W
  work[outside] <- clipped_entries(S, Lambda, W, outside)
  c(gap_from_dual(S, Lambda, X, W, work, nonzero, outside),
    kkt_violation = kkt, kkt_violation_raw = kkt_raw,
    n_edges = (length(nonzero) - nrow(X)) / 2)[certificate_names]
}

certificate_names <- c("objective", "kkt_violation", "kkt_violation_raw",
                       "duality_gap", "n_edges")

# The objective at X and the duality gap at the dual point Z (positive
# definite or not; the gap is then Inf) from one Cholesky factorisation,
# of Z. With Z = W + Delta (Delta non-zero at the positions `outside`) and
# the eigenvalues 1 + f_k of Z X (real and positive for positive definite
# Z and X: Z X is similar to Z^1/2 X Z^1/2),
#   log det X = -log det Z + log det(Z X),
#   log det(Z X) = sum log(1 + f_k) <= sum f_k = tr(Z X) - p,
# and sum f_k - sum log(1 + f_k) <= sum f_k^2 / (2 (1 - max |f_k|)). With
# W = X^-1 (the routine's inverse, exact to rounding) Z X - I = Delta X,
# whose sum f_k^2 = tr((Delta X)^2) is at most lambda_max(X)^2 |Delta|_F^2
# <= (largest absolute row sum of X)^2 |Delta|_F^2 =: t. So
#   objective >= tr(S X) + sum(Lambda |X|) + log det Z - (tr(Z X) - p)
# to second order in Delta, and the gap, the objective less
# log det Z + p, is at most
#   sum over the non-zeros of X of X_ij (S_ij - Z_ij + Lambda_ij sign X_ij)
#   + t / (2 (1 - sqrt(t))),
# which is what is reported: no difference of two large numbers. The
# objective is the lower figure, within the last term of the exact one.
# That term must stay below 1e-10 of the objective. It does when W lies in
# the box or outside it by little more than rounding; the routine's stop
# usually leaves W outside by about its KKT violation, which adds about
# 1e-9 of the objective, and then, as when tr(W X) is not p (W is not
# the inverse of X) or Z is not positive definite, log det X comes from a
# factorisation of X.
gap_from_dual <- function(S, Lambda, X, W, Z, nonzero, outside) {
  x <- X[nonzero]
  p <- nrow(X)
  linear <- sum(S[nonzero] * x) + sum(Lambda[nonzero] * abs(x))
  traced <- sum(Z[nonzero] * x)
  residual <- sum(W[nonzero] * x) - p
  delta <- Z[outside] - W[outside]
  log_det_z <- log_det_pd(Z)
  rm(Z)
  t <- largest_absolute_column_sum(x, nonzero, p)^2 * sum(delta^2)
  # NaN where magnitudes overflow: the factorisation of X decides then.
  bound <- if (isTRUE(t < 0.25)) t / (2 * (1 - sqrt(t))) else Inf
  objective <- linear + log_det_z - (traced - p)
  if (!is.na(log_det_z) && is.finite(objective) &&
        abs(residual) <= 1e-8 * p &&
        bound <= 1e-10 * max(abs(objective), 1)) {
    return(c(objective = objective, duality_gap = linear - traced + bound))
  }
  objective <- linear - log_det_pd(X)
  dual <- log_det_z + p
  c(objective = objective,
    duality_gap = if (is.na(dual)) Inf else objective - dual)
}

# max_j sum_i |X_ij| of a k x k matrix from its non-zero entries `x` at the
# (increasing) positions `nonzero`: for a symmetric X the largest absolute
# row sum, a bound on its largest eigenvalue.
largest_absolute_column_sum <- function(x, nonzero, k) {
  if (length(x) == 0L) {
    return(0)
  }
  column <- (nonzero - 1) %/% k + 1
  max(rowsum(abs(x), column, reorder = FALSE))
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

# The entries of the dual point at the positions `outside` the box, where
# |S - W| > Lambda: S - Lambda sign(S - W), W moved onto the box.
clipped_entries <- function(S, Lambda, W, outside) {
  S[outside] - Lambda[outside] * sign(S[outside] - W[outside])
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
  dual_point[outside] <- clipped_entries(S, Lambda, W, outside)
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
