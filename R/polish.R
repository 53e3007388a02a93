# Newton steps on the support: they finish every fit that the routine's
# own stopping rule leaves short of the accuracy asked for (`tol`), refine
# blocks with nearly collinear variables, and solve the maximum-likelihood
# refits of a graph.
#
# The routine stops once an iteration changes the objective by less than
# 1e-8 of its value, whatever `tol`; its estimate is then usually within
# 1e-5 to 1e-3 of the optimality conditions (bench/README.md, "Accuracy
# on request"). With the zeros of an estimate and the signs of its
# non-zeros held, the objective is smooth,
#
#   tr(M X) - log det X,  M = S + Lambda sign(X),  X_ij = 0 off the support,
#
# and Newton's method on the support converges to its minimiser
# quadratically, whatever the conditioning. That minimiser is the
# minimiser of the penalised objective when the signs hold and
# |S_ij - W_ij| <= Lambda_ij on the zeros (the optimality conditions); an
# entry that reaches zero joins the zeros, a zero that violates its
# condition leaves them with the sign of descent, and the steps go on
# until every condition holds to the accuracy asked for.
#
# The Newton direction with the zeros held solves (W D W)_ij = -G_ij on
# the support. Small systems are factorised: the one with an unknown per
# entry of the support, or the equivalent one with an unknown per zero
# (the zeros' multipliers), whichever is smaller. Larger ones are solved
# by conjugate gradients without forming the system: each product
# (W D W) on the support costs a sparse-by-dense product and one pass
# over the support's columns of W, and the preconditioner X R X (the
# exact inverse when the support is full) a few sparse products, so that
# memory stays at a few block-sized matrices whatever the support.

# Largest Newton system, in unknowns, solved by a factorisation; larger
# ones go to conjugate gradients. Forming and factorising a system of 1000
# unknowns costs about 0.3 s, more than the few conjugate-gradient
# iterations that the preconditioner leaves on ordinary blocks; at this
# size it costs about what one of them does.
direct_max_unknowns <- 300L

# Iterations of the routine before the first Newton steps on the support
# of a block with nearly collinear variables: enough for the steps to
# reach the optimum there, which the routine alone approaches only after
# hundreds of iterations (figures in bench/README.md, "Nearly collinear
# variables").
polish_iterations <- 20L

# Newton iterations of the steps over all their rounds: room for the long
# damped phase of a wide sample whose estimate grows along many
# directions, far above what nearly collinear blocks take (figures in
# bench/README.md, "Nearly collinear variables").
polish_steps <- 500L

# Largest violation of the optimality conditions, relative to
# sqrt(S_ii S_jj), below which a polished block with nearly collinear
# variables is accepted.
polish_kkt <- 1e-9

# The estimate of a block refined by Newton steps on its support (S,
# Lambda: the block's problem; X: a positive definite start, whose
# non-zeros and their signs give the first support), the zeros and signs
# updated from the optimality conditions, until the largest violation
# relative to sqrt(S_ii S_jj) is at most `target` or `budget` Newton
# iterations are spent. Returns a list of the last iterate X, its inverse
# W, that violation (`kkt`), whether it reached `target` (`reached`) and,
# when not, why (`reason`: "budget" when the iterations ran out,
# "rounding" when the steps no longer lower the violation, "singular"
# when a Newton system or an iterate could not be factorised); NULL when
# X is not positive definite.
polish_support <- function(S, Lambda, X, target = polish_kkt,
                           budget = polish_steps) {
  scale <- violation_scale(S)
  W <- polish_inverse(X)
  if (is.null(W)) {
    return(NULL)
  }
  stopped <- NULL
  repeat {
    gradient <- S - W
    zero <- X == 0
    violation <- ifelse(zero, abs(gradient) - Lambda,
                        abs(gradient + Lambda * sign(X))) / scale
    result <- list(X = X, W = W, kkt = max(violation, 0),
                   reached = !(max(violation) > target), reason = NULL)
    if (result$reached) {
      return(result)
    }
    if (budget <= 0L) {
      stopped <- stopped %||% "budget"
    }
    if (!is.null(stopped)) {
      result$reason <- stopped
      return(result)
    }
    # Zeros whose condition fails become free, with the sign of descent.
    entering <- zero & violation > target
    sign_x <- sign(X)
    sign_x[entering] <- -sign(gradient[entering])
    rm(gradient, zero, violation, entering)
    newton <- polish_newton(S, Lambda, X, W, sign_x, budget, target, scale)
    stopped <- newton$reason
    budget <- budget - newton$steps
    X <- newton$X
    W <- newton$W
  }
}

# sqrt(S_ii S_jj), by which violations are made scale-free (1 where a
# variance is not positive).
violation_scale <- function(S) {
  s <- sqrt(diag(S))
  s[!(s > 0)] <- 1
  outer(s, s)
}

# At most `budget` Newton iterations for tr(M X) - log det X over the
# support of `sign_x` (the non-zeros, with their signs), from X and its
# inverse W, until the violation on the support (relative to `scale`) is
# below a quarter of `target`. With `signed`, an entry whose step would
# cross zero stops at zero and leaves the support; without (the
# maximum-likelihood refit, Lambda zero), entries take any sign. Returns
# the last iterate, its inverse and the iterations taken (at least one,
# so that every call spends budget), with `reason` "rounding" when no
# step lowered the violation, "singular" when a system or an iterate
# could not be factorised, NULL otherwise.
polish_newton <- function(S, Lambda, X, W, sign_x, budget, target, scale,
                          signed = TRUE) {
  objective <- polish_objective(S, Lambda, X)
  best <- Inf
  stalls <- 0L
  settled <- FALSE
  moved <- FALSE
  reason <- NULL
  free <- sign_x != 0
  for (iteration in seq_len(budget)) {
    G <- S + Lambda * sign_x - W
    G[!free] <- 0
    largest <- max(abs(G) / scale)
    if (largest <= target / 4) {
      break
    }
    # Where the objective's rounding decides the line search (`settled`,
    # polish_step()), Newton's steps at least halve the violation; three
    # in a row that do not mean that rounding now decides it too.
    stalls <- if (settled && largest > best / 2) stalls + 1L else 0L
    if (stalls >= 3L) {
      reason <- "rounding"
      break
    }
    best <- min(best, largest)
    D <- polish_direction(X, W, G, !free, scale,
                          tolerance = max(target / 20, largest / 100))
    if (is.null(D)) {
      reason <- "singular"
      break
    }
    # The slope is about the violation squared: far below the objective's
    # rounding near the optimum, where the violation still decides.
    slope <- sum(G * D)
    if (!(slope < 0)) {
      break
    }
    step <- polish_step(S, Lambda, X, D, sign_x, objective, slope, signed)
    rm(D)
    if (is.null(step) || identical(step$X, X)) {
      break
    }
    W_next <- polish_inverse(step$X)
    if (is.null(W_next)) {
      reason <- "singular"
      break
    }
    X <- step$X
    W <- W_next
    rm(W_next)
    sign_x[step$leaving] <- 0
    free <- sign_x != 0
    objective <- step$objective
    settled <- step$settled
    moved <- TRUE
  }
  if (is.null(reason) && !moved) {
    reason <- "rounding"
  }
  list(X = X, W = W, steps = iteration, reason = reason)
}

# Unknowns of the smaller of the two systems for the Newton direction at
# X: the zero pairs, or the support's pairs with the diagonal.
polish_unknowns <- function(X) {
  k <- nrow(X)
  zeros <- sum(X == 0) / 2
  min(zeros, k * (k + 1) / 2 - zeros)
}

# The Newton direction at X (inverse W, gradient G, zero where `held`)
# with the entries `held` kept at zero: from the smaller of the two
# systems when it has at most direct_max_unknowns unknowns, else by
# conjugate gradients to a residual of `tolerance` relative to `scale`;
# NULL when a system is singular.
polish_direction <- function(X, W, G, held, scale, tolerance) {
  support <- which(!held & lower.tri(held, diag = TRUE), arr.ind = TRUE)
  zeros <- sum(held) / 2
  if (min(nrow(support), zeros) > direct_max_unknowns) {
    cg_direction(X, W, G, support, scale, tolerance)
  } else if (nrow(support) < zeros) {
    support_direction(W, G, support)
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
  R <- cholesky_factor(H)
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
    R <- cholesky_factor(K)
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

# Conjugate-gradient iterations at most, per Newton direction: the
# preconditioned system needs a few dozen on the bench's families; the
# rest is room for badly conditioned blocks, where a direction cut short
# is still one of descent.
cg_max_iterations <- 300L

# The Newton direction on the support pairs `free` (rows i >= j) by
# preconditioned conjugate gradients, matrix-free: the operator
# D -> (W D W) on the support and the preconditioner R -> (X R X) on the
# support, both self-adjoint in the trace inner product (each
# off-diagonal pair weighted twice), the second the exact inverse when
# the support is full. Stops when every residual, relative to `scale`, is
# at most `tolerance`. From a zero start every iterate is a direction of
# descent. Looks for an interrupt at each iteration.
cg_direction <- function(X, W, G, free, scale, tolerance) {
  k <- nrow(W)
  i <- free[, 1]
  j <- free[, 2]
  weight <- ifelse(i == j, 1, 2)
  size <- scale[free]
  pattern <- pairs_pattern(i, j, k)
  X_sparse <- pattern_with(pattern, X[free])
  operator <- function(d) {
    sandwich_pairs(W, dense_product(pattern_with(pattern, d), W), i, j)
  }
  preconditioner <- function(r) {
    inner <- dense_product(pattern_with(pattern, r), X)
    dense_product(X_sparse, inner)[free]
  }
  d <- numeric(length(i))
  r <- -G[free]
  z <- preconditioner(r)
  direction <- z
  rz <- sum(weight * r * z)
  for (iteration in seq_len(cg_max_iterations)) {
    if (!(max(abs(r) / size) > tolerance)) {
      break
    }
    q <- operator(direction)
    curvature <- sum(weight * direction * q)
    if (!(curvature > 0)) {
      if (iteration == 1L) {
        return(NULL)
      }
      break
    }
    alpha <- rz / curvature
    d <- d + alpha * direction
    r <- r - alpha * q
    z <- preconditioner(r)
    rz_next <- sum(weight * r * z)
    direction <- z + (rz_next / rz) * direction
    rz <- rz_next
  }
  D <- matrix(0, k, k)
  D[free] <- d
  D[free[, 2:1, drop = FALSE]] <- d
  D
}

# The sparse pattern of a symmetric k x k matrix with entries at the
# pairs (i, j), i >= j, and at their mirror images, as a general
# "dgCMatrix" (whose products with dense matrices are the fast ones),
# with `map`, the pair each stored entry takes its value from.
pairs_pattern <- function(i, j, k) {
  off <- which(i != j)
  pattern <- Matrix::sparseMatrix(
    i = c(i, j[off]), j = c(j, i[off]), x = c(seq_along(i), off),
    dims = c(k, k), repr = "C"
  )
  list(matrix = pattern, map = as.integer(pattern@x))
}

# The pattern (pairs_pattern()) with `values` at its pairs.
pattern_with <- function(pattern, values) {
  M <- pattern$matrix
  M@x <- values[pattern$map]
  M
}

# Runs the sparse products of cg_direction() once on a 2 x 2 matrix, so
# that Matrix's methods for them are loaded. R loads them on first use
# from Matrix's lazy-load database; under a tight memory limit that load
# can fail halfway, which R reports as a corrupt database and after which
# the process can crash. Loaded with the package, they are in place before
# any fit runs near a limit. Never fails the package's loading.
load_sparse_products <- function() {
  tryCatch({
    pattern <- pairs_pattern(c(1L, 2L), c(1L, 1L), 2L)
    dense_product(pattern_with(pattern, c(1, 0.5)), diag(2))
  }, error = function(e) NULL)
  invisible()
}

# The sparse-by-dense product A B as a plain matrix.
dense_product <- function(A, B) {
  product <- A %*% B
  matrix(product@x, nrow(product), ncol(product))
}

# sum_l A[l, i] B[l, j] for each pair (i, j): the entries of t(A) B at
# the pairs: from the BLAS product unless the pairs are very few beside
# its k^2 entries, else a few columns at a time (length(i) * k products in
# R, each about as costly as 200 of the BLAS's k^3 on one thread).
sandwich_pairs <- function(A, B, i, j) {
  k <- as.numeric(nrow(A))
  if (k * k < 200 * length(i) * current_blas_threads()) {
    return(crossprod(A, B)[cbind(i, j)])
  }
  out <- numeric(length(i))
  chunk <- max(1L, floor(2^18 / k))
  for (start in seq(1L, length(i), by = chunk)) {
    at <- start:min(length(i), start + chunk - 1L)
    out[at] <- colSums(A[, i[at], drop = FALSE] * B[, j[at], drop = FALSE])
  }
  out
}

# Backtracking along D from X. With `signed`, the step is projected on the
# signs of the support: an entry that would cross zero stops at zero and
# leaves the support (`leaving`), so that one step can drop many. The
# objective is the penalised one, so an accepted step lowers it. Returns
# the accepted X, its objective, `leaving` and whether the decrease was
# below the objective's rounding (`settled`), or NULL when no step lowers
# the objective.
polish_step <- function(S, Lambda, X, D, sign_x, objective, slope,
                        signed = TRUE) {
  # Below this decrease the objective's rounding decides the test: near
  # the minimum, where Newton's full step is safe, it is taken when it
  # stays positive definite.
  settled <- -slope <= 1e-10 * max(abs(objective), 1)
  alpha <- 1
  for (trial in seq_len(40L)) {
    candidate <- X + alpha * D
    leaving <- if (signed) sign_x != 0 & sign(candidate) != sign_x
    if (signed) {
      candidate[leaving] <- 0
    }
    value <- polish_objective(S, Lambda, candidate)
    if (is.finite(value) &&
        (settled || value <= objective + 1e-4 * alpha * slope)) {
      return(list(X = candidate, objective = value,
                  leaving = leaving %||% FALSE, settled = settled))
    }
    alpha <- alpha / 2
  }
  NULL
}

# X^-1 from its Cholesky factor, NULL when X is not positive definite.
polish_inverse <- function(X) {
  R <- cholesky_factor(X)
  if (is.null(R)) NULL else chol2inv(R)
}

# tr(S X) + sum(Lambda |X|) - log det X, Inf when X is not positive
# definite.
polish_objective <- function(S, Lambda, X) {
  R <- cholesky_factor(X)
  if (is.null(R)) {
    return(Inf)
  }
  sum(S * X) + sum(Lambda * abs(X)) - 2 * sum(log(diag(R)))
}

# A block that the routine left short of the accuracy asked for (`tol`, a
# largest violation of the optimality conditions relative to
# sqrt(S_ii S_jj)) although it stopped by its own rule: that rule ends the
# iterations once one changes the objective by less than 1e-8 of its
# value, whatever `tol`. A block stopped at `max_iter` is left as it is:
# the limit is the user's. Newton steps on the support of its estimate X,
# in the block's given units (S, Lambda), at most `max_iter` of them:
# polish_support(), or NULL when X is not finite and positive definite.
refine_inaccurate <- function(S, Lambda, X, tol, max_iter) {
  if (!all_finite(X)) {
    return(NULL)
  }
  on_unit_scale(S, Lambda, X, function(S, Lambda, X) {
    polish_support(S, Lambda, X, target = tol, budget = max_iter)
  })
}

# `steps` (a function of S, Lambda and X giving a list with X and W, or
# NULL) run on the scale where S + Lambda has a unit diagonal (S_ij and
# Lambda_ij divided by d_i d_j, X_ij multiplied, d_i = sqrt(S_ii +
# Lambda_ii), as the routine is given a block), and its X and W brought
# back. The optimum and the violations relative to sqrt(S_ii S_jj) are
# the same; the Newton systems' entries, products of W's, stay in range
# whatever the units (variances of 1e300 would overflow them), and the
# estimate's diagonal is near one, so that a penalty far above a
# variance does not leave X so badly conditioned that rounding decides
# the violation.
on_unit_scale <- function(S, Lambda, X, steps) {
  # Checked here as well as before the fit: the steps' storage must not
  # run out inside the sparse products, which do not fail cleanly.
  ensure_memory(
    polish_storage_bytes(nrow(S)),
    what = sprintf("Newton steps on a block of %d variables", nrow(S)),
    call = NULL,
    advice = "A larger `lambda` gives smaller blocks."
  )
  d <- sqrt(diag(S) + diag(Lambda))
  d[!(d > 0 & is.finite(d))] <- 1
  scaling <- outer(d, d)
  result <- steps(S / scaling, Lambda / scaling, X * scaling)
  if (!is.null(result)) {
    result$X <- result$X / scaling
    result$W <- result$W * scaling
  }
  result
}

# The maximum-likelihood estimate of a block restricted to a graph, the
# entries where Lambda is zero (the graph's edges and the diagonal; every
# other entry held at zero): Newton steps on the graph from the diagonal
# estimate diag(1 / S_ii), with no penalty and no sign held, until
# |S_ij - W_ij| <= tol sqrt(S_ii S_jj) on the graph, at most `max_iter` of
# them. The objective is smooth and strictly convex there, so the steps
# converge whenever the estimate exists; when it does not, the iterates
# grow until they can no longer be factorised. Returns X, W, `kkt` (the
# largest relative |S_ij - W_ij| on the graph), `reached` and `reason`
# as polish_support() does. Solved on unit scale (on_unit_scale()).
restricted_estimate <- function(S, Lambda, tol, max_iter) {
  on_unit_scale(S, Lambda, diag(nrow(S)), function(S, Lambda, X) {
    restricted_steps(S, Lambda, tol, max_iter)
  })
}

# restricted_estimate() on the given scale.
restricted_steps <- function(S, Lambda, tol, max_iter) {
  k <- nrow(S)
  free <- Lambda == 0
  diag(free) <- TRUE
  s <- diag(S)
  X <- diag(1 / s, k)
  W <- diag(s, k)
  scale <- violation_scale(S)
  newton <- polish_newton(S, 0, X, W, free * 1, max_iter, tol, scale,
                          signed = FALSE)
  gradient <- abs(S - newton$W) / scale
  kkt <- max(gradient[free])
  reached <- !(kkt > tol)
  list(X = newton$X, W = newton$W, kkt = kkt, reached = reached,
       reason = if (!reached) newton$reason %||% "budget")
}
