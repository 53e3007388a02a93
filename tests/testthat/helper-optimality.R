# Optimality of a precision estimate X for the problem (S, Lambda), computed
# here from the definitions and never by the package's own functions: the
# objective, the largest violation of the optimality conditions and the
# duality gap. W defaults to solve(X), so that a returned inverse is not
# taken on trust.

# tr(S X) + sum(Lambda * |X|) - log det X; Inf where det X <= 0.
reference_objective <- function(X, S, Lambda) {
  log_det <- determinant(X, logarithm = TRUE)
  if (log_det$sign <= 0) return(Inf)
  sum(S * X) + sum(Lambda * abs(X)) - as.numeric(log_det$modulus)
}

# Largest violation of S - W + Lambda * sign(X) = 0 where X_ij != 0 and of
# |S_ij - W_ij| <= Lambda_ij where X_ij == 0.
reference_kkt <- function(X, S, Lambda, W = solve(X)) {
  G <- S - W
  nz <- X != 0
  on <- abs(G[nz] + Lambda[nz] * sign(X[nz]))
  off <- pmax(abs(G[!nz]) - Lambda[!nz], 0)
  max(c(on, off, 0))
}

# Objective minus the dual objective log det(S + U) + p, at the dual point
# U nearest to W - S with |U_ij| <= Lambda_ij. Zero at the optimum, where
# W - S itself is in that box.
reference_gap <- function(X, S, Lambda, W = solve(X)) {
  U <- pmin(pmax(W - S, -Lambda), Lambda)
  dual <- determinant(S + U, logarithm = TRUE)
  if (dual$sign <= 0) return(Inf)
  reference_objective(X, S, Lambda) - (as.numeric(dual$modulus) + nrow(S))
}
