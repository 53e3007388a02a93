# The block loop: each screening block (R/screen.R) solved by the routine,
# in turn or on future workers, isolated variables in closed form, and the
# blocks placed into the dense or sparse result.
#
# Memory: besides S, the R layer holds the estimate and its inverse (two
# p x p matrices, or sparse ones), and the matrices of the block being
# solved. Nothing here forms another p x p matrix: screening reads S a few
# columns at a time and every block is extracted, solved and certified on
# its own.

# Minimises the objective for one penalty, block by block when `screen` is
# TRUE and on the whole matrix otherwise. Returns the precision X and its
# inverse W (dense, or "dsCMatrix" when `sparse`), the certificates summed
# or maximised over the blocks, whether any block hit the iteration limit
# and the blocks (index sets) over which X and W are block diagonal.
#
# Seeds: every block that goes to the routine gets its own seed, drawn
# from R's stream in block order before any block is solved. The result
# therefore does not depend on the order in which the blocks are solved,
# nor on whether they run in this process or on future workers.
solve_penalty <- function(S, penalty, tol, max_iter, screen, sparse = FALSE,
                          call = sys.call(-1)) {
  p <- nrow(S)
  penalty <- as_penalty(penalty)
  blocks <- if (screen) screen_components(S, penalty) else list(seq_len(p))
  sizes <- lengths(blocks)
  closed <- screen & sizes == 1L
  solved_blocks <- which(!closed)
  parallel <- length(solved_blocks) > 1L && use_future_plan() &&
    worth_dispatching(sizes[solved_blocks])
  check_memory(
    fit_storage_bytes(p, sizes[solved_blocks], sparse = sparse,
                      workers = if (parallel) local_workers() else 1L),
    what = "This fit", call = call
  )
  seeds <- sample.int(.Machine$integer.max, length(solved_blocks))

  whole <- length(blocks) == 1L && !any(closed)
  # The checks and screening leave chunk-sized garbage, which R frees only
  # at its next collection; at large p, collect it before the results are
  # allocated so that it does not add to the fit's peak.
  if (p >= 2000L) {
    gc(verbose = FALSE, full = FALSE)
  }
  if (sparse) {
    parts <- vector("list", length(blocks))
  } else if (!whole) {
    X <- matrix(0, p, p, dimnames = dimnames(S))
    W <- matrix(0, p, p, dimnames = dimnames(S))
  }
  certificates <- vector("list", length(blocks))
  hit_max_iter <- FALSE
  minimiser <- TRUE
  collinear <- vector("list", length(solved_blocks))

  if (any(closed)) {
    isolated <- unlist(blocks[closed])
    solved <- solve_isolated(diag(S)[isolated],
                             penalty_diagonal(penalty)[isolated])
    if (sparse) {
      parts[[which(closed)[[1]]]] <- list(i = isolated, j = isolated,
                                          x = solved$X, w = solved$W)
    } else {
      X[cbind(isolated, isolated)] <- solved$X
      W[cbind(isolated, isolated)] <- solved$W
    }
    certificates[[which(closed)[[1]]]] <- solved$certificates
  }

  # Solving a block leaves temporaries of about 100 times its size; at
  # large p a minor collection whenever they add up to a quarter of a
  # p x p matrix keeps them from piling up on top of X and W.
  garbage <- 0
  from_workers <- if (parallel) {
    solve_blocks_parallel(S, penalty, blocks[solved_blocks], seeds, tol,
                          max_iter, call, screened = screen)
  }
  for (k in seq_along(solved_blocks)) {
    block <- blocks[[solved_blocks[[k]]]]
    if (parallel) {
      solved <- from_workers[[k]]
      from_workers[k] <- list(NULL)
    } else {
      solved <- with_blas_threads(
        block_blas_threads(length(block)),
        solve_block(block_of(S, block), penalty_block(penalty, block), tol,
                    max_iter, seeds[[k]], call, index = block,
                    screened = screen)
      )
    }
    if (sparse) {
      parts[[solved_blocks[[k]]]] <- block_triplets(block, solved$X, solved$W)
    } else if (whole) {
      X <- solved$X
      W <- solved$W
      # Dropped from `solved` first, so that naming them is not a copy.
      solved$X <- solved$W <- NULL
      if (!is.null(dimnames(S))) {
        dimnames(X) <- dimnames(S)
        dimnames(W) <- dimnames(S)
      }
    } else {
      X[block, block] <- solved$X
      W[block, block] <- solved$W
    }
    certificates[[solved_blocks[[k]]]] <- solved$certificates
    hit_max_iter <- hit_max_iter || solved$hit_max_iter
    minimiser <- minimiser && solved$minimiser
    collinear[k] <- list(solved$collinear)
    rm(solved)
    garbage <- garbage + 800 * length(block)^2
    if (p >= 2000L && garbage > 2 * p^2) {
      gc(verbose = FALSE, full = FALSE)
      garbage <- 0
    }
  }

  if (sparse) {
    X <- triplets_to_sparse(parts, "x", p, rownames(S))
    W <- triplets_to_sparse(parts, "w", p, rownames(S))
  }
  certificates <- do.call(rbind, certificates)
  list(X = X, W = W, hit_max_iter = hit_max_iter, minimiser = minimiser,
       blocks = blocks,
       collinear = collinear_record(collinear, blocks[solved_blocks]),
       objective = sum(certificates[, "objective"]),
       kkt_violation = max(certificates[, "kkt_violation"], 0),
       kkt_violation_raw = max(certificates[, "kkt_violation_raw"], 0),
       duality_gap = sum(certificates[, "duality_gap"]),
       n_edges = as.integer(sum(certificates[, "n_edges"])))
}

# S[block, block], without a copy when the block is the whole matrix.
block_of <- function(S, block) {
  if (length(block) == nrow(S)) {
    dimnames(S) <- NULL
    return(S)
  }
  S[block, block, drop = FALSE]
}

# Blocks under this many variables run on one BLAS thread: the routine's
# factorisations are too small to gain from more, and measured faster on
# one (see bench/scale.R).
small_block <- 200L

block_blas_threads <- function(size) {
  if (size < small_block) 1L else current_blas_threads()
}

# Solves the blocks on the future plan: the largest first, small ones
# batched so that each future carries a fair share of the work. Returns
# the solved blocks in the order of `blocks`.
solve_blocks_parallel <- function(S, penalty, blocks, seeds, tol, max_iter,
                                  call, screened) {
  batches <- batch_blocks(lengths(blocks), future::nbrOfWorkers())
  items <- lapply(batches, function(batch) {
    lapply(batch, function(k) {
      list(S = block_of(S, blocks[[k]]),
           Lambda = penalty_block(penalty, blocks[[k]]), seed = seeds[[k]],
           index = blocks[[k]])
    })
  })
  # The call goes inside a list: future.apply hands its extra arguments on
  # through do.call(), which would evaluate a bare call.
  results <- future_map(items, solve_batch,
                        settings = list(tol = tol, max_iter = max_iter,
                                        call = call, screened = screened))
  solved <- vector("list", length(blocks))
  for (b in seq_along(batches)) {
    solved[batches[[b]]] <- results[[b]]
    results[b] <- list(NULL)
  }
  solved
}

# Work on one future: the blocks of a batch, in turn.
solve_batch <- function(batch, settings) {
  lapply(batch, function(item) {
    with_blas_threads(
      block_blas_threads(nrow(item$S)),
      solve_block(item$S, item$Lambda, settings$tol, settings$max_iter,
                  item$seed, settings$call, index = item$index,
                  screened = settings$screened)
    )
  })
}

# Rough seconds the routine and the R code around it take for blocks of
# these sizes, on one core.
block_seconds <- function(sizes) {
  2e-3 + 4e-8 * sizes^3
}

# Futures cost tens to hundreds of milliseconds each to send and collect:
# blocks go to workers only when there are at least ten seconds of work to
# share (the option "sorn.parallel_min_seconds" changes that). 740 blocks
# of 5 to 50 variables, about two seconds of work, were slower on four
# workers than in turn.
worth_dispatching <- function(sizes) {
  sum(block_seconds(sizes)) >= getOption("sorn.parallel_min_seconds", 10)
}

# Groups of block positions, one future each. Blocks go in decreasing
# size; one whose cost reaches a quarter of a worker's share goes alone,
# smaller ones are packed until their costs add up to that.
batch_blocks <- function(sizes, n_workers) {
  cost <- block_seconds(sizes)
  # At least a quarter of a second of work per future.
  share <- max(sum(cost) / (4 * n_workers), 0.25)
  batches <- list()
  current <- integer(0)
  current_cost <- 0
  for (k in order(sizes, decreasing = TRUE)) {
    current <- c(current, k)
    current_cost <- current_cost + cost[[k]]
    if (current_cost >= share) {
      batches[[length(batches) + 1L]] <- current
      current <- integer(0)
      current_cost <- 0
    }
  }
  if (length(current) > 0L) {
    batches[[length(batches) + 1L]] <- current
  }
  batches
}

# Calls the routine on one block under its own seed and certifies the
# result. The routine's iteration-limit warning is caught and recorded
# rather than shown here: the caller re-signals one classed warning for the
# whole fit. Solver failures become "sorn_error"s. Whether the block has a
# minimiser is checked before solving and, when still undecided, after
# (check_minimiser(); `index` gives the block's variables in the whole
# problem, for its message).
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
solve_block <- function(S, Lambda, tol, max_iter, seed, call,
                        index = seq_len(nrow(S)), screened = FALSE) {
  # The block as given (no copies), for the certificates and
  # check_minimiser()'s messages.
  S_given <- S
  Lambda_given <- Lambda
  d <- sqrt(diag(S) + diag(Lambda))
  d[!(d > 0)] <- 1
  # sqrt(S_ii S_jj), the scale of the KKT violation users read.
  s <- sqrt(diag(S))
  s[!(s > 0)] <- 1
  scaling <- if (all(d == 1)) NULL else outer(d, d)
  if (!is.null(scaling)) {
    S <- S / scaling
    Lambda <- Lambda / scaling
  }
  # TRUE, NA (not decided yet) or a "sorn_unbounded" error. The cheap
  # certificates first, on the scale at hand (box_point_certifies());
  # otherwise check_minimiser() decides, in the units of the given block.
  certified <- box_point_certifies(S, Lambda)
  # Nearly collinear variables: another diagonal change of variables (see
  # R/collinear.R); every other block goes on as it is.
  collinear <- collinear_groups(attr(certified, "factor"))
  if (!is.null(collinear)) {
    d <- d * collinear_start(collinear$vif)
    scaling <- outer(d, d)
    S <- S_given / scaling
    Lambda <- Lambda_given / scaling
  }
  exists <- isTRUE(certified) ||
    check_minimiser(S_given, Lambda_given, index = index, call = call,
                    split = !screened)
  rm(certified)
  hit_max_iter <- FALSE
  result <- tryCatch(
    withCallingHandlers(
      with_seed(seed, native_routine(nrow(S), S, Lambda, tol, max_iter)),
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
  rm(S, Lambda)
  # Back in the given units.
  if (is.null(scaling)) {
    X <- result[, , 1]
    W <- result[, , 2]
  } else {
    X <- result[, , 1] / scaling
    W <- result[, , 2] * scaling
  }
  rm(result, scaling)
  # The inverse may be symmetric only up to rounding; usually it is exactly
  # symmetric (and stays so scaled by d_i d_j), and then the check costs
  # less than the average.
  if (!identical(W, t(W))) {
    W <- (W + t(W)) / 2
  }
  certificates <- block_certificates(
    S_given, Lambda_given, X, W, relative = if (any(s != 1)) outer(s, s)
  )
  # The dual point of the duality gap, S + U with U the nearest point to
  # W - S in the box |U| <= Lambda, is the positive definite W that
  # certifies a minimiser when its factorisation succeeded (a finite gap).
  if (is.na(exists) && is.finite(certificates[["duality_gap"]])) {
    exists <- TRUE
  }
  if (is.na(exists)) {
    exists <- check_minimiser(S_given, Lambda_given, X = X, W = W,
                              index = index, call = call, split = !screened)
  }
  list(X = X, W = W, hit_max_iter = hit_max_iter, minimiser = exists,
       certificates = certificates, collinear = collinear)
}

# Isolated variables in closed form, X_ii = 1 / (S_ii + Lambda_ii), with
# their certificates (isolated_certificates()).
solve_isolated <- function(s, lambda) {
  w <- s + lambda
  x <- 1 / w
  list(X = x, W = w, certificates = isolated_certificates(s, lambda, x, w))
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

# A "dsCMatrix" (upper triangle stored) from the blocks' triplets; `field`
# is "x" for the precision (its non-zeros) or "w" for the covariance.
triplets_to_sparse <- function(parts, field, p, names) {
  parts <- parts[!vapply(parts, is.null, logical(1))]
  pick <- function(part, name) {
    values <- part[[name]]
    if (field == "x" && !is.null(part$nonzero)) values[part$nonzero] else values
  }
  dimnames <- if (is.null(names)) NULL else list(names, names)
  Matrix::sparseMatrix(
    i = unlist(lapply(parts, pick, "i")), j = unlist(lapply(parts, pick, "j")),
    x = unlist(lapply(parts, pick, field)), dims = c(p, p),
    symmetric = TRUE, dimnames = dimnames
  )
}

# Calls the native solver with its five arguments, unchanged and in order.
# Everything user-facing validates its input before it gets here.
native_routine <- function(p, S, Lambda, tol, max_iter) {
  .Call(`_sorn_my_quic_cpp`, p, S, Lambda, tol, max_iter)
}
