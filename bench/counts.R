# Where the routine's time goes on the problems of the comparison with the
# peers, counted without touching the solver:
#
#   Rscript bench/counts.R [--problems=random-1000,...] [--tols=1e-4,1e-6]
#
# For k = 1, 2, ... the routine is replayed from the same seed with
# max_iter = k, which returns the iterate after k Newton iterations. From
# that iterate the free set of the next direction follows (entries that are
# non-zero or whose gradient exceeds the penalty, the routine's own rule);
# each sweep of coordinate descent shuffles the free set of n pairs with
# n - 1 draws from R's generator, so the draws between replays k and k + 1
# give the sweeps that direction took. A library preloaded in front of
# LAPACK (see use_lapack_counter() in bench/lib.R) counts the line-search
# trials (one Cholesky factorisation each) and times the factorisations and
# inverses. The replays stop at the iteration where the tightest of --tols
# stops the routine; each tolerance's own stop comes from one plain fit.
#
# Two calls of the routine are replayed per problem: on S as given (the
# "routine" rows) and the one sorn() makes for its largest block, on that
# block's unit-diagonal scale (the "sorn" rows), taken from a traced
# sorn() fit. Problems: the names of peer_problems, and "stockdata-K" for
# the K-th penalty of the stockdata path of bench/path.R.
#
# Rows, one per iteration, go to bench/results/counts-<blas>-<threads>t.csv;
# a summary per problem, call and tolerance is printed: iterations, trials,
# sweeps, coordinate updates (sweeps x free-set size), the largest free set
# against the non-zeros of the estimate, seconds in LAPACK and the rest per
# update (coordinate descent and the dense passes of each iteration).
source("bench/lib.R")

opts <- parse_options(commandArgs(trailingOnly = TRUE), list(
  problems = names(peer_problems), tols = c(1e-4, 1e-6), max_iter = 200,
  out = "bench/results"))
use_lapack_counter()

# The problem by name: p, S and the penalty matrix.
counted_problem <- function(name) {
  k <- regmatches(name, regexec("^stockdata-([0-9]+)$", name))[[1]]
  if (length(k) == 2) {
    S <- stats::cor(stock_returns())
    lambda <- stock_grid(S)[as.integer(k[2])]
  } else {
    prob <- peer_problem(name)
    S <- prob$S
    lambda <- prob$lambda
  }
  list(S = S, lambda = lambda)
}

# The arguments of the largest call of the routine that sorn() makes, at
# its default tolerance.
sorn_call <- function(S, lambda) {
  seen <- new.env()
  trace("native_routine", where = asNamespace("sorn"), print = FALSE,
        tracer = substitute({
          if (is.null(E$largest) || p > E$largest$p) {
            assign("largest", list(p = p, S = S, Lambda = Lambda), envir = E)
          }
        }, list(E = seen)))
  on.exit(untrace("native_routine", where = asNamespace("sorn")))
  set.seed(42)
  suppressWarnings(sorn::sorn(S = S, lambda = lambda))
  seen$largest
}

# One call of the routine from the seed the benchmarks use: the result, the
# seconds, whether it stopped at max_iter, the generator's state after it
# and the LAPACK counts.
replay <- function(call, tol, max_iter) {
  lapack_counts()
  hit <- FALSE
  set.seed(42)
  t0 <- proc.time()[["elapsed"]]
  res <- withCallingHandlers(
    sorn:::native_routine(call$p, call$S, call$Lambda, tol, as.integer(max_iter)),
    warning = function(w) {
      if (grepl("hit max newton Iter", conditionMessage(w))) {
        hit <<- TRUE
        invokeRestart("muffleWarning")
      }
    })
  seconds <- proc.time()[["elapsed"]] - t0
  list(X = res[, , 1], W = res[, , 2], seconds = seconds, hit = hit,
       seed = .Random.seed, lapack = solver_lapack(lapack_counts()))
}

# Size of the free set built from an iterate: lower-triangle pairs (i, j),
# diagonal included, with X_ij != 0 or |S_ij - W_ij| > Lambda_ij.
free_set_size <- function(call, X, W) {
  low <- lower.tri(X, diag = TRUE)
  sum(low & (X != 0 | abs(call$S - W) > call$Lambda))
}

# Sweeps run on a free set of n pairs: the number s of shuffles of n - 1
# draws each that takes the generator from state `from` to state `to`.
sweeps_between <- function(from, to, n, limit) {
  if (n < 2) return(NA_integer_)
  assign(".Random.seed", from, envir = globalenv())
  for (s in seq_len(limit)) {
    stats::runif(n - 1)
    if (identical(get(".Random.seed", envir = globalenv()), to)) return(s)
  }
  NA_integer_
}

sweep_limit <- function(k) if (k == 1) 1L else (k + 1L) %/% 3L

count_call <- function(name, which, call, tols) {
  # Where each tolerance stops, from one fit each (the replays below stop
  # at the tightest).
  stops <- lapply(tols, function(tol) {
    r <- replay(call, tol, opts$max_iter)
    data.frame(tol = tol, iterations = r$lapack$iterations,
               trials = r$lapack$trials, seconds = r$seconds,
               lapack_seconds = r$lapack$seconds, hit_max_iter = r$hit,
               nonzero = sum(r$X[lower.tri(r$X)] != 0))
  })
  stops <- do.call(rbind, stops)
  last <- max(stops$iterations)
  rows <- list()
  prev <- NULL
  for (k in seq_len(last)) {
    r <- replay(call, min(tols), k)
    n_free <- free_set_size(call, r$X, r$W)
    rows[[k]] <- data.frame(
      problem = name, call = which, p = call$p, iteration = k,
      trials = r$lapack$trials - if (is.null(prev)) 0 else prev$lapack$trials,
      free_set = n_free, sweeps = NA_integer_, sweep_limit = sweep_limit(k),
      nonzero = sum(r$X[lower.tri(r$X)] != 0))
    # The direction built after iteration k - 1 took the draws between the
    # replays k - 1 and k.
    if (!is.null(prev) && k > 1) {
      rows[[k - 1]]$sweeps <- sweeps_between(
        prev$seed, r$seed, rows[[k - 1]]$free_set, sweep_limit(k - 1))
    }
    prev <- r
  }
  it <- do.call(rbind, rows)
  for (i in seq_len(nrow(stops))) {
    n_it <- stops$iterations[i]
    # Directions built: after iterations 1 .. n_it - 1.
    built <- it[it$iteration < n_it, ]
    updates <- sum(built$sweeps * built$free_set)
    line <- paste(
      "%-14s %-7s p=%-5d tol=%-6g %3d iterations %3d trials %4d sweeps",
      "%9.3g updates; free set at most %7d (%5.2f %% of the lower triangle;",
      "estimate %d non-zeros); %6.2f s: LAPACK %5.2f s, the rest %5.1f ns",
      "per update\n")
    cat(sprintf(line, name, which, call$p, stops$tol[i], n_it,
                stops$trials[i], sum(built$sweeps), updates,
                max(built$free_set, 0L),
                100 * max(built$free_set, 0L) / (call$p * (call$p + 1) / 2),
                stops$nonzero[i], stops$seconds[i], stops$lapack_seconds[i],
                1e9 * (stops$seconds[i] - stops$lapack_seconds[i]) / updates))
  }
  list(iterations = it,
       stops = cbind(problem = name, call = which, p = call$p, stops,
                     sweeps = vapply(stops$iterations, function(n) {
                       sum(it$sweeps[it$iteration < n])
                     }, numeric(1)),
                     updates = vapply(stops$iterations, function(n) {
                       d <- it[it$iteration < n, ]
                       sum(d$sweeps * d$free_set)
                     }, numeric(1)),
                     max_free_set = max(it$free_set[it$iteration < last], 0L)))
}

counted <- list()
for (name in opts$problems) {
  prob <- counted_problem(name)
  p <- nrow(prob$S)
  bare <- list(p = p, S = prob$S, Lambda = matrix(prob$lambda, p, p))
  counted[[length(counted) + 1]] <- count_call(name, "routine", bare,
                                               opts$tols)
  block <- sorn_call(prob$S, prob$lambda)
  if (!is.null(block)) {
    counted[[length(counted) + 1]] <- count_call(name, "sorn", block, 1e-6)
  }
  # Written after every problem, so that a long run keeps what it has.
  write_results(lapply(counted, function(x) cbind(x$stops, build_columns())),
                "counts", opts$out)
  write_results(lapply(counted, function(x) {
    cbind(x$iterations, build_columns())
  }), "iterations", opts$out)
}
