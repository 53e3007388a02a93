# Refits on part of the data (a subsample or a training fold): the part is
# prepared once as a problem record with the path's settings, then solved
# at each penalty through solve_penalty(), the solve of every fit, with
# the certificates not kept (the estimate is still refined to `tol`).

# The problem of one subsample or training fold `x` of the path's data,
# prepared once for every penalty: `problem`, a problem record with the
# covariance of the part's non-constant columns (`keep`; a constant column
# is left out, so it has no edges in this refit) and the path's settings;
# and for each kept variable its largest absolute covariance with another
# (`reach`): at any penalty at or above it the variable is isolated and
# skips the solver.
part_problem <- function(x, path) {
  transform <- path$transform %||% "none"
  keep <- which(!constant_columns(x))
  S <- if (length(keep) > 0L) {
    transformed_covariance(x[, keep, drop = FALSE], path$scale, transform)
  } else {
    matrix(0, 0, 0)
  }
  S <- (S + t(S)) / 2
  dimnames(S) <- NULL
  off <- abs(S)
  diag(off) <- 0
  reach <- if (length(keep) > 1L) apply(off, 1L, max) else rep(0, length(keep))
  problem <- new_problem(
    S = S, n = nrow(x), scale = path$scale,
    penalize_diagonal = path$penalize_diagonal, screen = path$screen,
    tol = path$tol, max_iter = path$max_iter, transform = transform
  )
  list(problem = validate_problem(problem), keep = keep, reach = reach)
}

# Solves a prepared part at one scalar penalty: only the variables linked
# to another (`active`) go to the solver, with screening as the path did.
# No certificates kept: selection uses the estimate alone. Returns a part's
# solution (new_part_solution()).
part_solve <- function(part, lambda, call) {
  problem <- part$problem
  active <- if (problem$screen) {
    which(part$reach > lambda)
  } else {
    seq_along(part$keep)
  }
  if (length(active) == 0L) {
    return(new_part_solution(active))
  }
  problem$S <- problem$S[active, active, drop = FALSE]
  penalty <- new_penalty(lambda, length(active), problem$penalize_diagonal)
  # A part can lack a minimiser where the whole data has one (a singular
  # covariance of fewer rows): the caller treats that penalty as unusable.
  solved <- tryCatch(
    solve_penalty(problem, penalty, certify = FALSE, call = call),
    sorn_unbounded = function(e) NULL
  )
  if (is.null(solved)) {
    return(new_part_solution(active, unbounded = TRUE))
  }
  new_part_solution(active, X = solved$X, blocks = solved$blocks,
                    hit_max_iter = solved$hit_max_iter)
}
