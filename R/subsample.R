# Refits on part of the data (a subsample or a training fold): the part is
# prepared once, then solved at each penalty.

# Fitting settings of a path, shared by every refit.
refit_settings <- function(path) {
  list(
    scale = path$scale, transform = path$transform %||% "none",
    penalize_diagonal = path$penalize_diagonal, screen = path$screen,
    tol = path$tol, max_iter = path$max_iter
  )
}

# The problem of one subsample or training fold, prepared once for every
# penalty: the covariance of its non-constant columns (`keep`; a constant
# column is left out, so it has no edges in this refit), and for each kept
# variable its largest absolute covariance with another (`reach`): at any
# penalty at or above it the variable is isolated and skips the solver.
part_problem <- function(x, settings) {
  keep <- which(!constant_columns(x))
  S <- if (length(keep) > 0L) {
    transformed_covariance(x[, keep, drop = FALSE], settings$scale,
                           settings$transform)
  } else {
    matrix(0, 0, 0)
  }
  S <- (S + t(S)) / 2
  dimnames(S) <- NULL
  off <- abs(S)
  diag(off) <- 0
  reach <- if (length(keep) > 1L) apply(off, 1L, max) else rep(0, length(keep))
  list(S = S, keep = keep, reach = reach)
}

# Solves a prepared part at one scalar penalty: only the variables linked
# to another (`active`) go to the solver, with screening as the path did.
# No certificates: selection uses the estimate alone.
part_solve <- function(part, lambda, settings, call) {
  active <- if (settings$screen) {
    which(part$reach > lambda)
  } else {
    seq_along(part$keep)
  }
  if (length(active) == 0L) {
    return(list(active = active, X = NULL, blocks = list(),
                hit_max_iter = FALSE))
  }
  m <- length(active)
  Lambda <- matrix(lambda, m, m)
  if (!settings$penalize_diagonal) {
    diag(Lambda) <- 0
  }
  # A part can lack a minimiser where the whole data has one (a singular
  # covariance of fewer rows): the caller treats that penalty as unusable.
  solved <- tryCatch(
    solve_penalty(part$S[active, active, drop = FALSE], Lambda,
                  tol = settings$tol, max_iter = settings$max_iter,
                  screen = settings$screen, call = call),
    sorn_unbounded = function(e) NULL
  )
  if (is.null(solved)) {
    return(list(active = active, X = NULL, blocks = list(),
                hit_max_iter = FALSE, unbounded = TRUE))
  }
  list(active = active, X = solved$X, blocks = solved$blocks,
       hit_max_iter = solved$hit_max_iter)
}
