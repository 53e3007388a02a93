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
# sets) over which X and W are block diagonal and, with `certify`, the
# certificates summed or maximised over the blocks (sum_certificates()).
# Without `certify` (refits that only read the estimate) no certificate is
# computed; existence is still decided, by the same dual point.
#
# The solved blocks are placed into X and W in this one frame, so that
# each assignment changes the matrices in place rather than copying them.
#
# Seeds: every block that goes to the routine gets its own seed, drawn
# from R's stream in block order before any block is solved. The result
# therefore does not depend on the order in which the blocks are solved,
# nor on whether they run in this process or on future workers.
solve_penalty <- function(problem, penalty, certify = TRUE,
                          call = sys.call(-1)) {
  S <- problem$S
  p <- nrow(S)
  sparse <- problem$sparse
  penalty <- as_penalty(penalty)
  plan <- plan_blocks(S, penalty, problem$screen, sparse, call)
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
  # Solving a block leaves temporaries of about 100 times its size.
  made <- temporaries_counter(p)
  settings <- block_settings(problem, certify, call)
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
    rm(solved)
    made(800 * length(block)^2)
  }
  if (sparse) {
    X <- triplets_to_sparse(parts, "x", p, rownames(S))
    W <- triplets_to_sparse(parts, "w", p, rownames(S))
  }
  c(list(X = X, W = W, hit_max_iter = hit_max_iter, minimiser = minimiser,
         blocks = blocks,
         collinear = collinear_record(collinear, blocks[plan$solved])),
    if (certify) sum_certificates(certificates))
}

# The plan of one solve: the blocks (screening components, or the whole
# problem), which are `closed` (isolated variables, in closed form) and
# which are `solved` by the routine, whether on the future plan
# (`parallel`), and one seed per solved block. Refuses a solve that cannot
# fit in memory before anything large is allocated.
plan_blocks <- function(S, penalty, screen, sparse, call) {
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
  check_memory(
    need, call = call,
    what = if (denser) {
      "This fit in sparse storage (its blocks are so large that dense storage, `sparse = FALSE`, needs less)"
    } else {
      "This fit"
    }
  )
  seeds <- sample.int(.Machine$integer.max, length(solved))
  list(blocks = blocks, closed = closed, solved = solved,
       parallel = parallel, seeds = seeds)
}

# What solving a block needs besides the block: the problem's settings,
# whether to certify, the call for messages.
block_settings <- function(problem, certify, call) {
  list(tol = problem$tol, max_iter = problem$max_iter, call = call,
       screened = problem$screen, certify = certify)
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
                screened = settings$screened, certify = settings$certify)
  )
}

# S[block, block], without a copy when the block is the whole matrix.
block_of <- function(S, block) {
  if (methods::is(S, "sparseMatrix")) {
    return(sparse_block(S, block))
  }
  if (length(block) == nrow(S)) {
    dimnames(S) <- NULL
    return(S)
  }
  S[block, block, drop = FALSE]
}

# Calls the routine on one block under its own seed and, with `certify`,
# certifies the result. The routine's iteration-limit warning is caught and
# recorded rather than shown here: the caller re-signals one classed
# warning for the whole fit. Solver failures become "sorn_error"s. Whether
# the block has a minimiser is checked before solving and, when still
# undecided, after (check_minimiser(); `index` gives the block's variables
# in the whole problem, for its message).
#
# The block is solved on the scale where S_ii + Lambda_ii = 1: with
# D = diag(sqrt(S_ii + Lambda_ii)), minimising for D^-1 S D^-1 and penalty
# Lambda_ij / (d_i d_j) gives Y = D X D exactly. Variances that differ by
# orders of magnitude otherwise leave the solver far from the optimum at
# its iteration limit. Including the penalty gives the identity start the
# diagonal that W has at the optimum (S_ii + Lambda_ii), so the first
# Newton step moves only the off-diagonal; with the penalty left out, two
# perfectly collinear variables would make that step exactly singular,
# (1 - lambda) [[1, -1], [-1, 1]].
solve_block <- function(S, Lambda, tol, max_iter, seed, call,
                        index = seq_len(nrow(S)), screened = FALSE,
                        certify = TRUE) {
  # The block as given (no copies), for the certificates and
  # check_minimiser()'s messages.
  S_given <- S
  Lambda_given <- Lambda
  d <- sqrt(diag(S) + diag(Lambda))
  d[!(d > 0)] <- 1
  # d_i d_j as a plain vector: arithmetic with a block's temporary then
  # writes into the temporary (R reuses an unreferenced operand when the
  # other has no attributes), one block-sized allocation less each time.
  scaling <- if (all(d == 1)) NULL else scaling_products(d)
  if (!is.null(scaling)) {
    S <- S / scaling
    Lambda <- Lambda / scaling
  }
  # TRUE, NA (not decided yet) or a "sorn_unbounded" error. The cheap
  # certificates first, on the scale at hand (box_point_certifies());
  # otherwise check_minimiser() decides, in the units of the given block.
  # The first point, S with its diagonal raised, is formed in S itself and
  # set back: no block-sized copy, as S is this frame's own once scaled
  # (factored here, not in cholesky_factor(), whose frame would keep S
  # referenced and make the setting back a copy).
  diagonal <- diag(S)
  S[diagonal_positions(nrow(S))] <- raised_diagonal(S, Lambda)
  factor <- if (all_finite(S)) tryCatch(chol(S), error = not_factored)
  S[diagonal_positions(nrow(S))] <- diagonal
  certified <- if (is.null(factor)) {
    box_point_certifies(S, Lambda, first = FALSE)
  } else {
    structure(TRUE, factor = factor)
  }
  rm(factor)
  # Nearly collinear variables: another diagonal change of variables (see
  # R/collinear.R); every other block goes on as it is.
  collinear <- collinear_groups(collinear_factor(S, Lambda, certified))
  if (!is.null(collinear)) {
    d <- d * collinear_start(collinear$vif)
    scaling <- scaling_products(d)
    S <- S_given / scaling
    Lambda <- Lambda_given / scaling
  }
  exists <- isTRUE(certified) ||
    check_minimiser(S_given, Lambda_given, index = index, call = call,
                    split = !screened, box_checked = TRUE)
  rm(certified)
  estimate <- routine_estimate(S, Lambda, scaling, tol, max_iter, seed,
                               call, polish = !is.null(collinear))
  rm(S, Lambda, scaling)
  X <- estimate$X
  W <- estimate$W
  hit_max_iter <- estimate$hit_max_iter
  rm(estimate)
  certificates <- NULL
  if (certify) {
    certificates <- certify_block(S_given, Lambda_given, X, W)
    if (is.null(collinear) && !hit_max_iter &&
          block_is_inaccurate(certificates)) {
      refined <- refine_inaccurate(S_given, Lambda_given, X)
      if (!is.null(refined)) {
        X <- refined$X
        W <- refined$W
        certificates <- certify_block(S_given, Lambda_given, X, W)
      }
    }
  }
  if (is.na(exists)) {
    exists <- dual_point_certifies(S_given, Lambda_given, X, W, certificates,
                                   index = index, call = call,
                                   split = !screened)
  }
  list(X = X, W = W, hit_max_iter = hit_max_iter, minimiser = exists,
       certificates = certificates, collinear = collinear)
}

# outer(d, d) as a plain vector (no dim): the same products d_i d_j,
# formed a few columns at a time, so that at a large block each step is
# short and an interrupt is taken between them (outer() makes them in one
# BLAS call of several seconds at k = 8000).
scaling_products <- function(d) {
  k <- length(d)
  products <- numeric(as.numeric(k) * k)
  for (J in column_chunks(k, rows = k)) {
    products[(J[[1]] - 1) * k + seq_len(k * length(J))] <-
      d * rep(d[J], each = k)
  }
  products
}

# The routine on one prepared block under its seed: its result, and
# whether it stopped at `max_iter` (its warning is muffled and recorded).
# Every call of the routine comes through here. Storage it cannot get
# (std::bad_alloc, or R's refusal of the result) becomes a "sorn_memory"
# error with the routine's need (with_allocation_check()), any other
# "C++Error" a "sorn_error", and a time limit an error (see
# time_limit_reached()).
run_routine <- function(S, Lambda, tol, max_iter, seed, call) {
  hit_max_iter <- FALSE
  last_error <- geterrmessage()
  shown <- getOption("show.error.messages")
  result <- tryCatch(
    with_allocation_check(
      what = sprintf("Solving a block of %d variables", nrow(S)),
      need = routine_storage_bytes(nrow(S)), call = call,
      withCallingHandlers(
        with_seed(seed, without_error_print(
          native_routine(nrow(S), S, Lambda, tol, max_iter)
        )),
        warning = function(w) {
          if (grepl("hit max newton Iter", conditionMessage(w),
                    fixed = TRUE)) {
            hit_max_iter <<- TRUE
            invokeRestart("muffleWarning")
          }
        },
        interrupt = function(i) {
          limit <- time_limit_reached(last_error)
          if (!is.null(limit)) {
            # Printed as usual if nothing catches it.
            options(show.error.messages = shown)
            abort_sorn(
              sprintf("%s (set by `setTimeLimit()`) while the solver ran.",
                      limit),
              call = call, class = "sorn_time_limit"
            )
          }
        }
      )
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
  list(result = result, hit_max_iter = hit_max_iter)
}

# Evaluates `code` with R's printing of error messages off. A time limit
# expires inside the routine's look for interrupts, which R runs as a
# top-level call of its own: R prints the limit's message there as if
# nothing caught it, before the routine stops with an interrupt that
# run_routine() turns into a catchable error. An error that leaves `code`
# turns printing back on first, so that the error the callers' handlers
# make of it is printed if nothing catches it.
without_error_print <- function(code) {
  old <- options(show.error.messages = FALSE)
  on.exit(options(old))
  withCallingHandlers(code, error = function(e) options(old))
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

# The routine looks for a user interrupt now and then; a time limit set by
# setTimeLimit() expires at such a look, and reaches R as an interrupt
# although in R code it is an error. R records the limit's message as the
# last error: when that has changed from `before` to one of R's time-limit
# messages, the limit's text is returned, else NULL (a user interrupt,
# which stays an interrupt).
time_limit_reached <- function(before) {
  now <- geterrmessage()
  if (identical(now, before)) {
    return(NULL)
  }
  limits <- vapply(
    c("reached session elapsed time limit", "reached session CPU time limit",
      "reached elapsed time limit", "reached CPU time limit"),
    gettext, character(1), domain = "R"
  )
  found <- limits[vapply(limits, grepl, logical(1), x = now, fixed = TRUE)]
  if (length(found) == 0L) NULL else found[[1]]
}
