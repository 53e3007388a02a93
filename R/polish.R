# Newton steps on the support, for blocks with nearly collinear variables.
# There the routine stops (its relative change of the objective falls
# below 1e-8) while the objective is still about 1e-4 above its minimum:
# along the collinear combination the precision matrix has entries of
# order 1 / lambda, and the routine's coordinate descent builds them
# slowly. With the zeros of the routine's estimate and the signs of its
# non-zeros held, the objective is smooth,
#
#   tr(M X) - log det X,  M = S + Lambda sign(X),  X_ij = 0 off the support,
#
# and Newton's method with the exact Hessian solves it to rounding in a few
# steps whatever the conditioning. Its minimiser is the minimiser of the
# penalised objective when the signs hold and |S_ij - W_ij| <= Lambda_ij
# on the zeros (the optimality conditions); an entry that reaches zero
# joins the zeros, a zero that violates its condition leaves them, and a
# result that does not meet every condition is discarded (the routine then
# runs on, see routine_estimate()).
#
# The Newton direction with the zeros held solves a linear system with one
# unknown per zero (their multipliers) or, the same direction, one per
# entry of the support (the Newton equations there); the smaller one is
# solved. Blocks where both have more than polish_max_unknowns unknowns
# are left as the routine made them. For collinear blocks the routine runs
# only a few iterations before the steps take over (routine_estimate());
# other blocks get the steps only when the routine's own stopping rule
# leaves them above the accurate level (refine_inaccurate()).

# The routine's estimate of a block, given as the routine sees it (S,
# Lambda) with the scaling back to the given units (d_i d_j, or NULL), and
# whether it stopped at `max_iter`: block_estimate() of its result. With
# `polish` (nearly collinear variables) the routine first runs for at most
# polish_iterations iterations, from which the Newton steps on the support
# usually reach the optimum; only when they do not does it run again, under
# the same seed, up to `max_iter`, and the steps start from there. A block
# refined to the optimum did not stop at `max_iter`, whatever limit the
# routine met.
routine_estimate <- function(S, Lambda, scaling, tol, max_iter, seed, call,
                             polish = FALSE) {
  limits <- if (polish) {
    unique(c(min(max_iter, polish_iterations), max_iter))
  } else {
    max_iter
  }
  for (limit in limits) {
    routine <- run_routine(S, Lambda, tol, limit, seed, call)
    estimate <- block_estimate(
      routine$result, scaling,
      polish = if (polish) list(S = S, Lambda = Lambda)
    )
    routine$result <- NULL
    if (estimate$polished || !routine$hit_max_iter) break
  }
  estimate$hit_max_iter <- routine$hit_max_iter && !estimate$polished
  estimate
}

# The estimate X and its inverse W from the routine's `result`, back in
# the given units (`scaling`, d_i d_j, or NULL). With `polish` (the S and
# Lambda the routine was given, for blocks with nearly collinear
# variables) the routine's estimate is first refined by Newton steps on
# its support (polish_support()) when they reach the optimum (`polished`).
block_estimate <- function(result, scaling, polish = NULL) {
  polished <- if (!is.null(polish)) {
    polish_support(polish$S, polish$Lambda, result[, , 1])
  }
  if (!is.null(polished)) {
    X <- polished$X
    W <- polished$W
    if (!is.null(scaling)) {
      X <- X / scaling
      W <- W * scaling
    }
  } else if (is.null(scaling)) {
    X <- result_slice(result, 1)
    W <- result_slice(result, 2)
  } else {
    X <- result_slice(result, 1) / scaling
    W <- result_slice(result, 2) * scaling
  }
  # The inverse may be symmetric only up to rounding; usually it is exactly
  # symmetric (and stays so scaled by d_i d_j), and then the check costs
  # less than the average.
  if (!exactly_symmetric(W)) {
    W <- (W + t(W)) / 2
  }
  list(X = X, W = W, polished = !is.null(polished))
}

# result[, , s] of the routine's k x k x 2 result, read as one run of
# consecutive entries (faster than array indexing; the same numbers). The
# first slice is the first k^2 entries, which array() copies without
# their positions.
result_slice <- function(result, s) {
  k <- nrow(result)
  size <- as.numeric(k)^2
  if (size == 0) {
    return(result[, , s])
  }
  if (s == 1) {
    return(array(result, c(k, k)))
  }
  first <- (s - 1) * size + 1
  slice <- result[first:(first + size - 1)]
  dim(slice) <- c(k, k)
  slice
}

polish_max_unknowns <- 2000L

# Iterations of the routine before the first Newton steps on the support:
# from 10 to 20 iterations they reach the optimum of the reproducers
# (p = 100 with a near-duplicate, lambda = 1e-3), which take the routine
# several hundred iterations and seconds to approach alone.
polish_iterations <- 20L

# Newton iterations of the steps over all their rounds. The reproducers
# take 6 to 18; a wide sample (n = 20, p = 50, lambda = 1e-3), whose
# estimate grows by a factor of 1000 along 30 directions, 250 to 350 in
# its damped phase. Each costs a few block-sized products, about what an
# iteration of the routine costs, and a factorisation of the zeros'
# system, so steps that fail cost about half a run of the routine to its
# default `max_iter`.
polish_steps <- 500L

# Largest violation of the optimality conditions, relative to
# sqrt(S_ii S_jj), below which a polished block is accepted.
polish_kkt <- 1e-9

# The polished estimate of a block (S, Lambda: the problem the routine
# was given; X: its estimate) as a list of X and W = X^-1, or NULL when
# the steps do not reach a point that meets the optimality conditions.
polish_support <- function(S, Lambda, X) {
  scale <- sqrt(diag(S))
  scale[!(scale > 0)] <- 1
  scale <- outer(scale, scale)
  sign_x <- sign(X)
  budget <- polish_steps
  while (budget > 0L) {
    if (polish_unknowns(X) > polish_max_unknowns) {
      return(NULL)
    }
    newton <- polish_newton(S, Lambda, X, sign_x, budget)
    if (is.null(newton)) {
      return(NULL)
    }
    X <- newton$X
    budget <- budget - newton$steps
    W <- polish_inverse(X)
    if (is.null(W)) {
      return(NULL)
    }
    gradient <- S - W
    zero <- X == 0
    violation <- ifelse(zero, abs(gradient) - Lambda,
                        abs(gradient + Lambda * sign(X))) / scale
    if (!(max(violation) > polish_kkt)) {
      return(list(X = X, W = W))
    }
    # Zeros whose condition fails become free, with the sign of descent.
    entering <- zero & violation > polish_kkt
    sign_x <- sign(X)
    sign_x[entering] <- -sign(gradient[entering])
  }
  NULL
}

# A block that the routine left above the accurate level although it
# stopped by its own rule: the rule ends the iterations once one changes
# the objective by less than 1e-8 of its value, which on ordinary data
# sometimes leaves a KKT violation just above 1e-4 (21 of 400 default
# fits on paths at p = 10 to 200, bench/accuracy.R). A block stopped at `max_iter` is left
# as it is: the limit is the user's. Newton steps on the support of its
# estimate X, in the block's given units (S, Lambda), reach the optimum
# when they meet every optimality condition: list(X, W), or NULL, the
# routine's estimate then kept as it is.
refine_inaccurate <- function(S, Lambda, X) {
  if (!all_finite(X) || polish_unknowns(X) > refine_max_unknowns) {
    return(NULL)
  }
  polish_support(S, Lambda, X)
}

# Largest Newton system (unknowns) with which a block above the accurate
# level is refined. Each step factorises a system of that size: at up to
# 2000 unknowns the steps on one fit took 0.7 s, 7 % of its 20-penalty
# path (p = 500), at up to 1000 about 0.16 s; at 1000, 13 of the 21
# default fits above the level (bench/accuracy.R) are refined.
refine_max_unknowns <- 1000L

# At most `budget` Newton iterations for tr(M X) - log det X over the
# support of `sign_x` (the non-zeros, with their signs), from X. An entry
# whose step would cross zero stops at zero and leaves the support.
# Returns the last iterate and the iterations taken (at least one, so
# that every call spends budget), or NULL when a step fails (no descent,
# a singular system).
polish_newton <- function(S, Lambda, X, sign_x, budget) {
  objective <- polish_objective(S, Lambda, X)
  for (iteration in seq_len(budget)) {
    free <- sign_x != 0
    W <- polish_inverse(X)
    if (is.null(W)) {
      return(NULL)
    }
    G <- S + Lambda * sign_x - W
    G[!free] <- 0
    D <- polish_direction(X, W, G, !free)
    if (is.null(D)) {
      return(NULL)
    }
    slope <- sum(G * D)
    if (!(slope < 0)) {
      return(if (slope == 0) list(X = X, steps = iteration))
    }
    if (-slope <= 1e-20 * max(abs(objective), 1)) {
      break
    }
    step <- polish_step(S, Lambda, X, D, sign_x, objective, slope)
    if (is.null(step) || identical(step$X, X)) {
      break
    }
    X <- step$X
    sign_x[step$leaving] <- 0
    objective <- step$objective
  }
  list(X = X, steps = iteration)
}

# Unknowns of the smaller of the two systems for the Newton direction at
# X: the zero pairs, or the support's pairs with the diagonal.
polish_unknowns <- function(X) {
  k <- nrow(X)
  zeros <- sum(X == 0) / 2
  min(zeros, k * (k + 1) / 2 - zeros)
}

# The Newton direction at X (inverse W, gradient G, zero where `held`)
# with the entries `held` kept at zero, from the smaller system; NULL when
# that system is singular.
polish_direction <- function(X, W, G, held) {
  support <- !held & lower.tri(held, diag = TRUE)
  if (sum(support) < sum(held) / 2) {
    support_direction(W, G, which(support, arr.ind = TRUE))
  } else {
    multiplier_direction(X, G, held)
  }
}

# The Newton direction on the support pairs `free` (rows i >= j): the
# equations (W D W)_ij = -G_ij there, made symmetric by weighting each
# off-diagonal pair twice, as it appears twice in the objective.
support_direction <- function(W, G, free) {
  i <- free[, 1]
  j <- free[, 2]
  H <- W[i, i, drop = FALSE] * W[j, j, drop = FALSE] +
    W[i, j, drop = FALSE] * W[j, i, drop = FALSE]
  weight <- ifelse(i == j, 1, 2)
  H <- H * outer(weight, weight) / 2
  R <- polish_cholesky(H)
  if (is.null(R)) {
    return(NULL)
  }
  d <- backsolve(R, forwardsolve(t(R), -weight * G[free]))
  D <- matrix(0, nrow(W), ncol(W))
  D[free] <- d
  D[free[, 2:1, drop = FALSE]] <- d
  D
}

# The Newton direction with the zeros' multipliers: D = -X (G + Z) X,
# with Z, on the zeros only, such that D is zero there.
multiplier_direction <- function(X, G, held) {
  XGX <- X %*% G %*% X
  zeros <- which(held & lower.tri(held), arr.ind = TRUE)
  if (nrow(zeros) > 0L) {
    i <- zeros[, 1]
    j <- zeros[, 2]
    K <- X[i, i, drop = FALSE] * X[j, j, drop = FALSE] +
      X[i, j, drop = FALSE] * X[j, i, drop = FALSE]
    R <- polish_cholesky(K)
    if (is.null(R)) {
      return(NULL)
    }
    z <- backsolve(R, forwardsolve(t(R), -XGX[zeros]))
    Z <- matrix(0, nrow(X), ncol(X))
    Z[zeros] <- z
    Z[zeros[, 2:1, drop = FALSE]] <- z
    XGX <- XGX + X %*% Z %*% X
  }
  D <- -(XGX + t(XGX)) / 2
  D[held] <- 0
  D
}

# Backtracking along D from X, projected on the signs of the support: an
# entry that would cross zero stops at zero and leaves the support
# (`leaving`), so that one step can drop many. The objective is the
# penalised one, so an accepted step lowers it. Returns the accepted X,
# its objective and `leaving`, or NULL when no step lowers the objective.
polish_step <- function(S, Lambda, X, D, sign_x, objective, slope) {
  # Below this decrease the objective's rounding decides the test: near
  # the minimum, where Newton's full step is safe, it is taken when it
  # stays positive definite.
  settled <- -slope <= 1e-10 * max(abs(objective), 1)
  alpha <- 1
  for (trial in seq_len(40L)) {
    candidate <- X + alpha * D
    leaving <- sign_x != 0 & sign(candidate) != sign_x
    candidate[leaving] <- 0
    value <- polish_objective(S, Lambda, candidate)
    if (is.finite(value) &&
        (settled || value <= objective + 1e-4 * alpha * slope)) {
      return(list(X = candidate, objective = value, leaving = leaving))
    }
    alpha <- alpha / 2
  }
  NULL
}

# X^-1 from its Cholesky factor, NULL when X is not positive definite.
polish_inverse <- function(X) {
  R <- polish_cholesky(X)
  if (is.null(R)) NULL else chol2inv(R)
}

# The upper Cholesky factor of X, NULL when X is not positive definite.
polish_cholesky <- function(X) {
  tryCatch(chol(X), error = not_factored)
}

# tr(S X) + sum(Lambda |X|) - log det X, Inf when X is not positive
# definite.
polish_objective <- function(S, Lambda, X) {
  R <- polish_cholesky(X)
  if (is.null(R)) {
    return(Inf)
  }
  sum(S * X) + sum(Lambda * abs(X)) - 2 * sum(log(diag(R)))
}
