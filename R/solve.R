# Exact screening. Two variables are linked when |S_ij| > Lambda_ij; the
# optimum is block diagonal over the connected components of that graph,
# so each component is an independent, smaller problem and an isolated
# variable has the closed form X_ii = 1 / (S_ii + Lambda_ii).

# Connected components of {|S_ij| > Lambda_ij, i != j} as a list of
# integer index vectors, ordered by their smallest index. Breadth-first
# search over whole frontiers: O(p^2) work in total and no recursion.
screen_components <- function(S, Lambda) {
  p <- nrow(S)
  linked <- abs(S) > Lambda
  diag(linked) <- FALSE
  has_edge <- rowSums(linked) > 0
  membership <- integer(p)
  n_components <- 0L
  for (i in seq_len(p)) {
    if (membership[[i]] != 0L) {
      next
    }
    n_components <- n_components + 1L
    membership[[i]] <- n_components
    frontier <- if (has_edge[[i]]) i else integer(0)
    while (length(frontier) > 0) {
      reached <- colSums(linked[frontier, , drop = FALSE]) > 0
      frontier <- which(reached & membership == 0L)
      membership[frontier] <- n_components
    }
  }
  unname(split(seq_len(p), membership))
}

# Minimises the objective for one penalty matrix, block by block when
# `screen` is TRUE and on the whole matrix otherwise. Returns the precision
# X, its inverse W, whether any block hit the iteration limit and the
# blocks (index sets) over which X and W are block diagonal.
solve_penalty <- function(S, Lambda, tol, max_iter, screen,
                          call = sys.call(-1)) {
  p <- nrow(S)
  components <- if (screen) screen_components(S, Lambda) else list(seq_len(p))
  X <- matrix(0, nrow = p, ncol = p)
  W <- matrix(0, nrow = p, ncol = p)
  hit_max_iter <- FALSE
  minimiser <- TRUE
  for (block in components) {
    if (screen && length(block) == 1L) {
      W[block, block] <- S[block, block] + Lambda[block, block]
      X[block, block] <- 1 / W[block, block]
      next
    }
    S_block <- S[block, block, drop = FALSE]
    Lambda_block <- Lambda[block, block, drop = FALSE]
    # TRUE, NA (not decided yet) or a "sorn_unbounded" error.
    exists <- check_minimiser(S_block, Lambda_block, index = block,
                              call = call)
    solved <- solve_block(S_block, Lambda_block, tol = tol,
                          max_iter = max_iter, call = call)
    if (is.na(exists)) {
      exists <- check_minimiser(S_block, Lambda_block, X = solved$X,
                                W = solved$W, index = block, call = call)
    }
    minimiser <- minimiser && exists
    X[block, block] <- solved$X
    W[block, block] <- solved$W
    hit_max_iter <- hit_max_iter || solved$hit_max_iter
  }
  # inv() leaves W symmetric only up to rounding.
  W <- (W + t(W)) / 2
  dimnames(X) <- dimnames(S)
  dimnames(W) <- dimnames(S)
  list(X = X, W = W, hit_max_iter = hit_max_iter, minimiser = minimiser,
       blocks = components)
}

# Calls the routine on one block. Its iteration-limit warning is caught
# and recorded rather than shown here: the caller re-signals one classed
# warning for the whole fit. Solver failures become "sorn_error"s.
#
# The block is solved on the scale where S_ii + Lambda_ii = 1: with
# D = diag(sqrt(S_ii + Lambda_ii)), minimising for D^-1 S D^-1 and penalty
# Lambda_ij / (d_i d_j) gives Y = D X D exactly. Variances that differ by
# orders of magnitude otherwise leave the solver far from the optimum at
# its iteration limit. Including the penalty gives the identity start the
# diagonal that W has at the optimum (S_ii + Lambda_ii), so the first
# Newton step moves only the off-diagonal; on the scale S_ii = 1 two
# perfectly collinear variables made that step exactly singular,
# (1 - lambda) [[1, -1], [-1, 1]], which either stopped the solver
# ("matrix is singular") or left it crawling from a near-singular iterate.
solve_block <- function(S, Lambda, tol, max_iter, call) {
  d <- sqrt(diag(S) + diag(Lambda))
  d[!(d > 0)] <- 1
  scaling <- outer(d, d)
  hit_max_iter <- FALSE
  result <- tryCatch(
    withCallingHandlers(
      quic_routine(nrow(S), S / scaling, Lambda / scaling, tol, max_iter),
      warning = function(w) {
        if (grepl("hit max newton Iter", conditionMessage(w), fixed = TRUE)) {
          hit_max_iter <<- TRUE
          invokeRestart("muffleWarning")
        }
      }
    ),
    `C++Error` = function(e) {
      abort_sorn(
        sprintf(
          "The solver failed: %s. The penalty may be too small for this `S`.",
          conditionMessage(e)
        ),
        call = call
      )
    }
  )
  list(
    X = result[, , 1] / scaling, W = result[, , 2] * scaling,
    hit_max_iter = hit_max_iter
  )
}

# Calls the native solver with its five arguments, unchanged and in order.
# Everything user-facing validates its input before it gets here.
quic_routine <- function(p, S, Lambda, tol, max_iter) {
  .Call(`_sorn_my_quic_cpp`, p, S, Lambda, tol, max_iter)
}
