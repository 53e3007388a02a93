# The block loop: each screening block (R/screen.R) solved by the routine,
# in turn or on future workers, isolated variables in closed form, and the
# blocks placed into the dense or sparse result.
#
# Memory: besides S, the R layer holds the estimate and its inverse (two
# p x p matrices, or sparse ones), and the matrices of the block being
# solved. Nothing here forms another p x p matrix: screening reads S a few
# columns at a time and every block is extracted, solved and certified on
# its own.

# Minimises the objective of a prepared problem (new_problem()) for one
# penalty, block by block when `problem$screen` is TRUE and on the whole
# matrix otherwise. Returns the precision X and its inverse W (dense, or
# "dsCMatrix" when `problem$sparse`), whether any block hit the iteration
# limit, whether a minimiser is certified (`minimiser`), the blocks (index
# sets) over which X and W are block diagonal, the `shortfall` of the
# block furthest above `tol` (NULL when every block reached it) and, with
# `certify`, the certificates summed or maximised over the blocks
# (sum_certificates()). With `restricted`, each block is the
# maximum-likelihood refit on the graph where the penalty is zero
# (restricted_block()) rather than the routine's solve.
# Without `certify` (refits that only read the estimate) the certificates
# are not returned, but the estimate is refined to `tol` all the same;
# existence is still decided, by the same dual point.
#
# The solved blocks are placed into X and W in this one frame, so that
# each assignment changes the matrices in place rather than copying them.
#
# Seeds: every block that goes to the routine gets its own seed, drawn
# from R's stream in block order before any block is solved. The result
# therefore does not depend on the order in which the blocks are solved,
# nor on whether they run in this process or on future workers.
solve_penalty <- function(problem, penalty, certify = TRUE,
                          call = sys.call(-1), restricted = FALSE) {
  S <- problem$S
  p <- nrow(S)
  sparse <- problem$sparse
  penalty <- as_penalty(penalty)
  plan <- plan_blocks(
    S, penalty, problem$screen, sparse, call,
    advice = fit_memory_advice(
      sparse, data = !is.null(problem$x) || !is.null(problem$source),
      larger = problem$larger_penalty, screen = problem$screen
    )
  )
  blocks <- plan$blocks
  whole <- length(blocks) == 1L && !any(plan$closed)
  # The checks and screening leave chunk-sized garbage: collected before
  # the results are allocated, so that it does not add to the fit's peak.
  collect_temporaries(p)
  parts <- vector("list", length(blocks))
  if (!sparse && !whole) {
    X <- matrix(0, p, p, dimnames = square_dimnames(S))
    W <- matrix(0, p, p, dimnames = square_dimnames(S))
  }
  certificates <- vector("list", length(blocks))
  hit_max_iter <- FALSE
  minimiser <- TRUE
  collinear <- vector("list", length(plan$solved))
  shortfall <- NULL
  if (any(plan$closed)) {
    solved <- solve_isolated(S, penalty, unlist(blocks[plan$closed]),
                             certify)
    if (sparse) {
      parts[[which(plan$closed)[[1]]]] <- solved$triplets
    } else {
      X[solved$triplets$positions] <- solved$triplets$x
      W[solved$triplets$positions] <- solved$triplets$w
    }
    certificates[which(plan$closed)[[1]]] <- list(solved$certificates)
  }
  # Solving a block leaves temporaries of about 100 times its size, and
  # the Newton steps that finish it as many again.
  made <- temporaries_counter(p)
  settings <- block_settings(problem, certify, call, restricted)
  from_workers <- if (plan$parallel) {
    solve_blocks_parallel(S, penalty, blocks[plan$solved], plan$seeds,
                          settings)
  }
  for (k in seq_along(plan$solved)) {
    position <- plan$solved[[k]]
    block <- blocks[[position]]
    if (plan$parallel) {
      solved <- from_workers[[k]]
      from_workers[k] <- list(NULL)
    } else {
      solved <- solve_block_item(block_item(S, penalty, block,
                                            plan$seeds[[k]]), settings)
    }
    if (sparse) {
      parts[[position]] <- block_triplets(block, solved$X, solved$W)
    } else if (whole) {
      X <- solved$X
      W <- solved$W
      # Dropped from `solved` first, so that naming them is not a copy.
      solved$X <- solved$W <- NULL
      if (!is.null(square_dimnames(S))) {
        dimnames(X) <- square_dimnames(S)
        dimnames(W) <- square_dimnames(S)
      }
    } else {
      X[block, block] <- solved$X
      W[block, block] <- solved$W
    }
    certificates[position] <- list(solved$certificates)
    hit_max_iter <- hit_max_iter || solved$hit_max_iter
    minimiser <- minimiser && solved$minimiser
    collinear[k] <- list(solved$collinear)
    shortfall <- larger_shortfall(shortfall, solved$shortfall)
    rm(solved)
    made(1600 * length(block)^2)
  }
  if (sparse) {
    X <- triplets_to_sparse(parts, "x", p, rownames(S))
    W <- triplets_to_sparse(parts, "w", p, rownames(S))
  }
  new_solution(
    c(list(X = X, W = W, hit_max_iter = hit_max_iter, minimiser = minimiser,
           blocks = blocks,
           collinear = collinear_record(collinear, blocks[plan$solved]),
           shortfall = shortfall),
      if (certify) sum_certificates(certificates))
  )
}

# Of two blocks' shortfalls (shortfall_record(), or NULL), the one with
# the larger KKT violation: the fit's violation is the largest of its
# blocks', and so is the reason it reports.
larger_shortfall <- function(a, b) {
  if (is.null(a) || (!is.null(b) && b$kkt_violation > a$kkt_violation)) {
    b
  } else {
    a
  }
}

# The plan of one solve: the blocks (screening components, or the whole
# problem), which are `closed` (isolated variables, in closed form) and
# which are `solved` by the routine, whether on the future plan
# (`parallel`), and one seed per solved block. Refuses a solve that cannot
# fit in memory before anything large is allocated, with `advice` on what
# would need less.
plan_blocks <- function(S, penalty, screen, sparse, call, advice) {
  p <- nrow(S)
  blocks <- if (screen) screen_components(S, penalty) else list(seq_len(p))
  sizes <- lengths(blocks)
  closed <- screen & sizes == 1L
  solved <- which(!closed)
  parallel <- length(solved) > 1L && use_future_plan() &&
    worth_dispatching(sizes[solved])
  workers <- if (parallel) local_workers() else 1L
  need <- fit_storage_bytes(p, sizes[solved], sparse = sparse,
                            workers = workers)
  # A block's inverse is dense: sparse storage of large blocks costs more
  # than dense storage, and the message says so.
  denser <- sparse &&
    need > fit_storage_bytes(p, sizes[solved], sparse = FALSE,
                             workers = workers)
  ensure_memory(
    need, call = call,
    what = if (denser) {
      "This fit in sparse storage (its blocks are so large that dense storage, `sparse = FALSE`, needs less)"
    } else {
      "This fit"
    },
    advice = advice
  )
  seeds <- draw_seeds(length(solved))
  list(blocks = blocks, closed = closed, solved = solved,
       parallel = parallel, seeds = seeds)
}

# What solving a block needs besides the block: the problem's settings,
# whether to certify, the call for messages, and whether the block is a
# maximum-likelihood refit on the graph where its penalty is zero
# (`restricted`, restricted_estimate()).
block_settings <- function(problem, certify, call, restricted = FALSE) {
  list(tol = problem$tol, max_iter = problem$max_iter, call = call,
       screened = problem$screen, certify = certify,
       restricted = restricted)
}

# One block as a task: its S and penalty, its seed, its variables.
block_item <- function(S, penalty, block, seed) {
  list(S = block_of(S, block), Lambda = penalty_block(penalty, block),
       seed = seed, index = block)
}

# Solves one block (block_item()) on the BLAS threads that suit its size
# (block_blas_threads()) among those this process has.
solve_block_item <- function(item, settings) {
  with_blas_threads(
    block_blas_threads(nrow(item$S), current_blas_threads()),
    solve_block(item$S, item$Lambda, settings$tol, settings$max_iter,
                item$seed, settings$call, index = item$index,
                screened = settings$screened, certify = settings$certify,
                restricted = isTRUE(settings$restricted))
  )
}

# Solves one block: on unit scale, checked for a minimiser and for nearly
# collinear variables, by the routine under its own seed, then certified
# (and, short of `tol`, refined) in the units of the given block.
# The routine's iteration-limit warning is caught and recorded rather than
# shown here: the caller re-signals one classed warning for the whole fit.
# Solver failures become "sorn_error"s. Whether the block has a minimiser
# is checked before solving and, when still undecided, after, by the dual
# point (`index` gives the block's variables in the whole problem, for the
# messages). Returns X, W, `hit_max_iter`, `minimiser`, `certificates`
# (with `certify`) and `collinear`.
#
# Memory: S and Lambda, the block as given, are never changed; each step
# returns what it makes. The first box point's factor is dropped before
# the routine runs, and the scaled block once it has run, before the
# certificates make their temporaries.
solve_block <- function(S, Lambda, tol, max_iter, seed, call,
                        index = seq_len(nrow(S)), screened = FALSE,
                        certify = TRUE, restricted = FALSE) {
  unit <- unit_scale(S, Lambda)
  exists <- minimiser_before_solving(S, Lambda, unit$certified, index, call,
                                     screened)
  if (restricted) {
    rm(unit)
    solved <- restricted_block(S, Lambda, tol, max_iter, certify)
    collinear <- NULL
  } else {
    block <- collinear_scale(S, Lambda, unit)
    rm(unit)
    solved <- routine_estimate(block$S, block$Lambda, block$scaling,
                               routine_tolerance(tol), max_iter, seed, call,
                               polish = !is.null(block$collinear))
    collinear <- block$collinear
    rm(block)
    # Certified in any case: the certificates decide whether the estimate
    # is refined to `tol`, for the fits of a selection's parts as for any.
    solved <- certified_estimate(S, Lambda, solved, tol, max_iter)
    if (!certify) {
      solved$certificates <- NULL
    }
  }
  if (is.na(exists)) {
    exists <- dual_point_certifies(S, Lambda, solved$X, solved$W,
                                   solved$certificates, index = index,
                                   call = call, split = !screened)
  }
  list(X = solved$X, W = solved$W, hit_max_iter = solved$hit_max_iter,
       minimiser = exists, certificates = solved$certificates,
       collinear = collinear, shortfall = solved$shortfall)
}

# The tolerance the routine is given for a fit asked to reach `tol`: `tol`
# itself down to the default, 1e-6, and no tighter. Below it the routine
# mostly stops by its relative change of the objective all the same, and
# the Newton steps gain several digits per step from where it stops: a
# fit at `tol` = 1e-8 is the default fit's run of the routine and a step
# or two more (bench/README.md, "Accuracy on request"). A looser start
# costs the steps more than it saves the routine.
routine_tolerance <- function(tol) {
  max(tol, 1e-6)
}

# The maximum-likelihood refit of a block on the graph where Lambda is
# zero (restricted_estimate()), as solve_block() returns a block: X, W,
# `hit_max_iter` when the Newton steps did not reach `tol` (the estimate
# may not exist; the caller decides), and with `certify` the certificates
# of the restricted problem, those of the penalised problem with Lambda
# (zero on the graph and too large elsewhere for any condition there to
# bind): its KKT violation is the largest relative |S_ij - W_ij| on the
# graph, its duality gap that of the restricted problem.
restricted_block <- function(S, Lambda, tol, max_iter, certify) {
  refit <- restricted_estimate(S, Lambda, tol, max_iter)
  list(X = refit$X, W = refit$W, hit_max_iter = !refit$reached,
       certificates = if (certify) {
         certify_block(S, Lambda, refit$X, refit$W)
       })
}

# The block on the scale where S_ii + Lambda_ii = 1 (scaled_block() by
# d_i = sqrt(S_ii + Lambda_ii)), and the first of the cheap certificates
# of a minimiser tried there: `certified` is TRUE with the upper Cholesky
# factor of the first box point as attribute "factor" (collinear_factor()
# reads it), or else box_point_certifies() of the second point.
#
# With D = diag(d), minimising for D^-1 S D^-1 and penalty
# Lambda_ij / (d_i d_j) gives Y = D X D exactly. Variances that differ by
# orders of magnitude otherwise leave the solver far from the optimum at
# its iteration limit. Including the penalty gives the identity start the
# diagonal that W has at the optimum (S_ii + Lambda_ii), so the first
# Newton step moves only the off-diagonal; with the penalty left out, two
# perfectly collinear variables would make that step exactly singular,
# (1 - lambda) [[1, -1], [-1, 1]].
#
# Scaling and the first point in one function: the first point, S with its
# diagonal raised (raised_diagonal()), is formed in the scaled S itself and
# set back. That changes S in place only while one reference to it is
# held, here the list from scaled_block(); handed to another function, as
# box_point_certifies() with `first = TRUE`, it would be referenced twice
# and R would copy it, a block-sized copy. (A block that needs no scaling
# is the given one: the first change copies it, once.)
unit_scale <- function(S, Lambda) {
  d <- sqrt(diag(S) + diag(Lambda))
  d[!(d > 0)] <- 1
  unit <- scaled_block(S, Lambda, d)
  on_diagonal <- diagonal_positions(nrow(S))
  diagonal <- diag(unit$S)
  unit$S[on_diagonal] <- raised_diagonal(unit$S, unit$Lambda)
  factor <- cholesky_factor(unit$S)
  unit$S[on_diagonal] <- diagonal
  unit$certified <- if (is.null(factor)) {
    box_point_certifies(unit$S, unit$Lambda, first = FALSE)
  } else {
    structure(TRUE, factor = factor)
  }
  unit
}

# S and Lambda divided by d_i d_j, with `d` and `scaling`, the d_i d_j (NULL
# when every d_i is 1: the block is then the given one, not a copy).
scaled_block <- function(S, Lambda, d) {
  scaling <- NULL
  if (!all(d == 1)) {
    # d_i d_j as a plain vector: arithmetic with a block's temporary then
    # writes into the temporary (R reuses an unreferenced operand when the
    # other has no attributes), one block-sized allocation less each time.
    scaling <- scaling_products(d)
    S <- S / scaling
    Lambda <- Lambda / scaling
  }
  list(S = S, Lambda = Lambda, d = d, scaling = scaling)
}

# outer(d, d) as a plain vector (no dim): the same products d_i d_j,
# formed a few columns at a time, so that at a large block each step is
# short and an interrupt is taken between them (outer() makes them in one
# BLAS call of several seconds at k = 8000).
scaling_products <- function(d) {
  k <- length(d)
  chunks <- column_chunks(k, rows = k)
  if (length(chunks) == 1L) {
    # One chunk: the products in one pass, without writing them by index.
    return(d * rep(d, each = k))
  }
  products <- numeric(as.numeric(k) * k)
  for (J in chunks) {
    products[(J[[1]] - 1) * k + seq_len(k * length(J))] <-
      d * rep(d[J], each = k)
  }
  products
}

# Whether the block has a minimiser, before solving: TRUE when a box point
# certified one (`certified`, unit_scale()), else decide_minimiser() in the
# units of the given block: TRUE, NA (not decided yet) or a
# "sorn_unbounded" error.
minimiser_before_solving <- function(S, Lambda, certified, index, call,
                                     screened) {
  isTRUE(certified) ||
    decide_minimiser(S, Lambda, index = index, call = call,
                    split = !screened, box_checked = TRUE)
}

# The block as the routine gets it (S, Lambda, `scaling`) and its nearly
# collinear variables (`collinear`, collinear_groups(), NULL when none):
# the unit-scaled block `unit` (unit_scale()) or, with collinear variables,
# the given block (S, Lambda) under another diagonal change of variables
# (collinear_start(), R/collinear.R). The first box point's factor is left
# behind, so that it is not held while the routine runs.
collinear_scale <- function(S, Lambda, unit) {
  collinear <- collinear_groups(
    collinear_factor(unit$S, unit$Lambda, unit$certified)
  )
  block <- if (is.null(collinear)) {
    unit[c("S", "Lambda", "scaling")]
  } else {
    scaled_block(S, Lambda, unit$d * collinear_start(collinear$vif))
  }
  block$collinear <- collinear
  block
}

# The routine's `estimate` (routine_estimate()) with its certificates in
# the units of the given block (S, Lambda; certify_block()). When its KKT
# violation is above `tol` although the routine stopped by its own rule
# (or, with nearly collinear variables, the Newton steps already taken
# stopped short of a `tol` below theirs), the estimate is refined by at
# most `max_iter` Newton steps on
# its support (refine_inaccurate()) and certified again; the refined
# estimate is kept when its certified violation is the lower. A block
# still above `tol` then carries its `shortfall` (shortfall_record()).
certified_estimate <- function(S, Lambda, estimate, tol, max_iter) {
  estimate$certificates <- certify_block(S, Lambda, estimate$X, estimate$W)
  estimate$shortfall <- NULL
  if (estimate$hit_max_iter ||
        !(estimate$certificates[["kkt_violation"]] > tol)) {
    return(estimate)
  }
  refined <- refine_inaccurate(S, Lambda, estimate$X, tol, max_iter)
  reason <- "singular"
  if (!is.null(refined)) {
    reason <- refined$reason
    certificates <- certify_block(S, Lambda, refined$X, refined$W)
    if (certificates[["kkt_violation"]] <
          estimate$certificates[["kkt_violation"]]) {
      estimate$X <- refined$X
      estimate$W <- refined$W
      estimate$certificates <- certificates
    }
  }
  kkt <- estimate$certificates[["kkt_violation"]]
  if (kkt > tol) {
    estimate$shortfall <- shortfall_record(reason %||% "rounding", kkt, tol,
                                           max_iter)
  }
  estimate
}

# Why a block is left above `tol`: `reason` ("rounding", "budget" or
# "singular", see polish_support()), its certified KKT violation `kkt`,
# the `tol` asked for and the `max_iter` that bounded the Newton steps.
shortfall_record <- function(reason, kkt, tol, max_iter) {
  list(reason = reason, kkt_violation = kkt, tol = tol, max_iter = max_iter)
}

# The `isolated` variables in closed form, X_ii = 1 / (S_ii + Lambda_ii):
# their entries as triplets (block_triplets()) with their `positions` in
# a p x p matrix, and their certificates when asked
# (isolated_certificates()).
solve_isolated <- function(S, penalty, isolated, certify = TRUE) {
  s <- covariance_diagonal(S)[isolated]
  lambda <- penalty_diagonal(penalty)[isolated]
  w <- s + lambda
  x <- 1 / w
  list(
    triplets = list(i = isolated, j = isolated, x = x, w = w,
                    positions = cbind(isolated, isolated)),
    certificates = if (certify) isolated_certificates(s, lambda, x, w)
  )
}

# Upper-triangle entries of a solved block in global indices: every entry
# of W (the inverse of a block is dense) and, flagged by `nonzero`, the
# non-zeros of X.
block_triplets <- function(block, X, W) {
  upper <- which(upper.tri(X, diag = TRUE))
  k <- length(block)
  list(i = block[(upper - 1L) %% k + 1L], j = block[(upper - 1L) %/% k + 1L],
       x = X[upper], w = W[upper], nonzero = X[upper] != 0)
}
