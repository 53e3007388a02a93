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

shim <- file.path(cache_dir(), "lapack-count.so")
if (!grepl("lapack-count", Sys.getenv("LD_PRELOAD"))) {
  dir.create(cache_dir(), showWarnings = FALSE, recursive = TRUE)
  src <- file.path(cache_dir(), "lapack-count.c")
  file.copy("bench/lapack-count.c", src, overwrite = TRUE)
  status <- system2(file.path(R.home("bin"), "R"),
                    c("CMD", "SHLIB", "-o", shQuote(shim), shQuote(src)),
                    stdout = FALSE)
  if (status != 0) stop("could not compile lapack-count.c")
  status <- system2(rscript(),
                    c(shQuote(script_file()), commandArgs(trailingOnly = TRUE)),
                    env = paste0("LD_PRELOAD=", shim))
  quit(status = status)
}
dyn.load(shim)
routines <- c("potrf", "potri", "getrf", "getri", "pbtrf", "sytrf", "sytri",
              "trtri")
lapack_counts <- function() {
  z <- .C("lapack_counts", counts = integer(8), seconds = double(8),
          reset = 1L)
  list(counts = stats::setNames(z$counts, routines),
       seconds = stats::setNames(z$seconds, routines))
}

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
    n <- la$counts
    # Inverses: dpotri after dpotrf (symmetric positive definite), dgetri
    # after dgetrf (general) or dsytri after dsytrf (symmetric indefinite).
    iterations <- n[["potri"]] + n[["getri"]] + n[["sytri"]]
    trials <- n[["potrf"]] - n[["potri"]] + n[["pbtrf"]]
    reps <- if (p >= 2000) 3 else 7
    t_chol <- median_time(function() chol(X), reps)
    t_inv <- median_time(function() chol2inv(chol(X)), reps)
    floor_time <- iterations * t_inv + trials * t_chol
    in_lapack <- sum(la$seconds[c("potrf", "potri", "getrf", "getri",
                                  "pbtrf", "sytrf", "sytri")])
    rows[[length(rows) + 1]] <- data.frame(
      family = family, p = p, tol = opts$tol, time = solve_time,
      iterations = iterations, trials = trials,
      banded_trials = n[["pbtrf"]], t_chol = t_chol, t_inv = t_inv,
      floor = floor_time, ratio = solve_time / floor_time,
      lapack_time = in_lapack, build_columns())
    cat(sprintf(
      "%-6s p=%-5d %6.2fs  %2d iterations %2d trials  floor %6.2fs (x%.2f)  in LAPACK %6.2fs\n",
      family, p, solve_time, iterations, trials, floor_time,
      solve_time / floor_time, in_lapack))
  }
}
write_results(rows, "floor", opts$out)
