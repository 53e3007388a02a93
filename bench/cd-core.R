# Time per coordinate-descent update of the native routine, before and after
# a change: whole fits of the random family at p = 1000 and 2000, timed in
# child R processes for each library given (--libs, a comma-separated list of
# libraries each holding a build of sorn; default: the installed one) and
# each BLAS thread count (--threads), divided by the number of updates.
#
# The count needs no instrumentation: the only random numbers the routine
# draws are the shuffles of the free set, n - 1 per sweep over n pairs, so
# the draws a fit makes, found by replaying R's generator from the seed set
# before it, are the updates less the sweeps (a few dozen against millions;
# the figure counts draws). A fit's time also holds its Cholesky
# factorisations and inverses: the script times one of each at the same p
# and thread count, so that the coordinate-descent part can be told apart.
#
#   Rscript bench/cd-core.R --libs=/tmp/before,/tmp/after [--p=1000,2000]
#                           [--threads=2,8] [--reps=3] [--out=bench/results]
#
# Rows go to <out>/cd-core-<blas>.csv, one per build, p and thread count.
source("bench/lib.R")

opts <- parse_options(commandArgs(trailingOnly = TRUE), list(
  libs = c("", ""), p = c(1000, 2000), threads = c(2, 8), reps = 3,
  child = "", out = "bench/results"))

# Draws of the Mersenne-Twister from set.seed(seed) to the state `target`;
# its state array changes once every 624 draws, and the second element is
# the position within it.
draws_to <- function(seed, target, limit = 1e9) {
  force(target)
  set.seed(seed)
  if (identical(.Random.seed, target)) return(0)
  for (block in seq_len(ceiling(limit / 624))) {
    stats::runif(624)
    if (identical(.Random.seed[-2], target[-2])) {
      return((block - 1) * 624 + target[2])
    }
  }
  NA
}

# In a child (--child=FILE for its rows): time the fits with the sorn on the
# library path, and one Cholesky factorisation and one inverse at the same p.
if (nzchar(opts$child)) {
  # The routine by its registered name: any build of the package has it.
  invisible(loadNamespace("sorn"))
  rows <- list()
  for (p in opts$p) {
    prob <- cached_problem("random", p)
    lam <- matrix(prob$lambda, p, p)
    times <- numeric()
    for (r in seq_len(opts$reps)) {
      set.seed(42)
      t <- system.time(res <- suppressWarnings(.Call(
        "_sorn_my_quic_cpp", p, prob$S, lam, 1e-6, 1000L,
        PACKAGE = "sorn")))[["elapsed"]]
      times <- c(times, t)
    }
    draws <- draws_to(42, .Random.seed)
    X <- res[, , 1]
    la <- stats::median(replicate(opts$reps, system.time({
      chol(X)
      solve(X)
    })[["elapsed"]]))
    rows[[length(rows) + 1]] <- data.frame(
      p = p, threads = as.integer(Sys.getenv("OPENBLAS_NUM_THREADS")),
      fit_s = stats::median(times), fit_min_s = min(times),
      chol_inv_s = la, updates = draws,
      ns_per_update = stats::median(times) / draws * 1e9,
      ns_min = min(times) / draws * 1e9)
  }
  utils::write.csv(do.call(rbind, rows), opts$child, row.names = FALSE)
  quit(status = 0)
}

libs <- opts$libs[nzchar(opts$libs)]
if (length(libs) == 0) libs <- .libPaths()[1]
cat(machine_label(), "\n")
all <- list()
for (threads in opts$threads) {
  for (lib in libs) {
    out <- tempfile(fileext = ".csv")
    env <- c(paste0("OPENBLAS_NUM_THREADS=", threads),
             paste0("R_LIBS=", paste(c(lib, .libPaths()), collapse = ":")))
    status <- system2(rscript(), c(script_file(), paste0("--child=", out),
                                   paste0("--p=", paste(opts$p, collapse = ",")),
                                   paste0("--reps=", opts$reps)), env = env)
    if (status != 0) stop("the child R process failed for ", lib)
    all[[length(all) + 1]] <- cbind(build = basename(lib),
                                    utils::read.csv(out), blas = blas_label())
  }
}
res <- do.call(rbind, all)
cat(sprintf("%-12s %5s %7s %8s %8s %9s %11s %9s %9s\n", "build", "p",
            "threads", "fit s", "min s", "chol+inv", "updates", "ns/update",
            "ns (min)"))
cat(sprintf("%-12s %5d %7d %8.2f %8.2f %9.2f %11.0f %9.0f %9.0f\n",
            res$build, res$p, res$threads, res$fit_s, res$fit_min_s,
            res$chol_inv_s, res$updates, res$ns_per_update, res$ns_min),
    sep = "")
dir.create(opts$out, showWarnings = FALSE, recursive = TRUE)
file <- file.path(opts$out, sprintf("cd-core-%s.csv", blas_label()))
utils::write.csv(res, file, row.names = FALSE)
cat("written", file, "\n")
