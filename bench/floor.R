# How close the solver runs to its linear algebra.
#
#   Rscript bench/floor.R [--sizes=500,1000,2000] [--families=...] [--tol=1e-6]
#
# Every Newton iteration pays one inverse and every line-search trial one
# Cholesky factorisation. A small library loaded in front of LAPACK
# (lapack-count.c, compiled here and preloaded by re-running this script)
# counts those calls during one fit and times them. The floor is
#   iterations x (time of one inverse) + trials x (time of one Cholesky),
# with both times measured on their own on the fitted p x p estimate, as
# Armadillo's inv() of a symmetric positive definite matrix does it (dpotrf
# then dpotri) and as its chol() does (dpotrf). Rows go to
# bench/results/floor-<blas>-<threads>t.csv.
source("bench/lib.R")

opts <- parse_options(commandArgs(trailingOnly = TRUE), list(
  quick = FALSE, sizes = c(500, 1000, 2000), families = bench_families,
  tol = 1e-6, out = "bench/results"))
if (isTRUE(opts$quick)) opts$sizes <- c(100, 200)

use_lapack_counter()

median_time <- function(f, reps = 5) {
  stats::median(vapply(seq_len(reps), function(i) {
    system.time(f())[["elapsed"]]
  }, numeric(1)))
}

rows <- list()
for (p in opts$sizes) {
  for (family in opts$families) {
    prob <- cached_problem(family, p)
    lapack_counts()
    t0 <- proc.time()[["elapsed"]]
    X <- solver_fns$sorn(prob, opts$tol)
    solve_time <- proc.time()[["elapsed"]] - t0
    la <- lapack_counts()
    counted <- solver_lapack(la)
    iterations <- counted$iterations
    trials <- counted$trials
    reps <- if (p >= 2000) 3 else 7
    t_chol <- median_time(function() chol(X), reps)
    t_inv <- median_time(function() chol2inv(chol(X)), reps)
    floor_time <- iterations * t_inv + trials * t_chol
    in_lapack <- counted$seconds
    rows[[length(rows) + 1]] <- data.frame(
      family = family, p = p, tol = opts$tol, time = solve_time,
      iterations = iterations, trials = trials,
      banded_trials = la$counts[["pbtrf"]], t_chol = t_chol, t_inv = t_inv,
      floor = floor_time, ratio = solve_time / floor_time,
      lapack_time = in_lapack, build_columns())
    cat(sprintf(
      "%-6s p=%-5d %6.2fs  %2d iterations %2d trials  floor %6.2fs (x%.2f)  in LAPACK %6.2fs\n",
      family, p, solve_time, iterations, trials, floor_time,
      solve_time / floor_time, in_lapack))
  }
}
write_results(rows, "floor", opts$out)
