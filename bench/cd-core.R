# Time per coordinate-descent update of the native routine, before and after
# a change: whole fits of the random family at p = 1000 and 2000, and of the
# small-penalty dense problem of the peer comparison (dense-500), timed in
# child R processes for each library given (--libs, a comma-separated list of
# libraries each holding a build of sorn; default: the installed one) and
# each BLAS thread count (--threads), divided by the number of updates.
#
# The machine is shared and its load drifts: the builds take turns, one child
# each per round (--rounds), so that a slow spell slows every build alike;
# the figures are medians over the rounds.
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
#                           [--peers=dense-500] [--threads=2,8] [--rounds=3]
#                           [--out=bench/results]
#
# Rows go to <out>/cd-core-<blas>.csv, one per build, problem and thread
# count.
source("bench/lib.R")

opts <- parse_options(commandArgs(trailingOnly = TRUE), list(
  libs = c("", ""), p = c(1000, 2000), peers = c("dense-500", ""),
  threads = c(2, 8), rounds = 3, child = "", out = "bench/results"))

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

# The problems timed: the random family at each --p, then the named peer
# problems.
bench_problems <- function() {
  random <- lapply(opts$p, function(p) {
    prob <- cached_problem("random", p)
    prob$name <- sprintf("random-%d", p)
    prob
  })
  peers <- lapply(opts$peers[nzchar(opts$peers)], peer_problem)
  c(random, peers)
}

# Processor seconds of R's own thread so far (Linux): unlike the elapsed
# time, it leaves out the spells in which other processes hold the core, and
# the BLAS threads' time. NA elsewhere.
main_thread_seconds <- function() {
  stat <- sprintf("/proc/%d/task/%d/stat", Sys.getpid(), Sys.getpid())
  if (!file.exists(stat)) return(NA_real_)
  line <- readLines(stat, warn = FALSE)
  # Fields after the command name, which is in parentheses; utime and
  # stime are the 14th and 15th fields of the line.
  fields <- strsplit(sub("^.*\\) ", "", line), " ")[[1]]
  sum(as.numeric(fields[12:13])) / clock_ticks
}
clock_ticks <- suppressWarnings(
  as.numeric(system2("getconf", "CLK_TCK", stdout = TRUE, stderr = FALSE)))
if (length(clock_ticks) != 1 || is.na(clock_ticks)) clock_ticks <- 100

# In a child (--child=FILE for its rows): one fit of each problem with the
# sorn on the library path, and one Cholesky factorisation and one inverse
# of the estimate.
if (nzchar(opts$child)) {
  # The routine by its registered name: any build of the package has it.
  invisible(loadNamespace("sorn"))
  rows <- list()
  for (prob in bench_problems()) {
    p <- prob$p
    lam <- matrix(prob$lambda, p, p)
    set.seed(42)
    cpu <- main_thread_seconds()
    t <- system.time(res <- suppressWarnings(.Call(
      "_sorn_my_quic_cpp", p, prob$S, lam, 1e-6, 1000L,
      PACKAGE = "sorn")))[["elapsed"]]
    cpu <- main_thread_seconds() - cpu
    draws <- draws_to(42, .Random.seed)
    X <- res[, , 1]
    la <- system.time({
      chol(X)
      solve(X)
    })[["elapsed"]]
    rows[[length(rows) + 1]] <- data.frame(
      problem = prob$name, p = p,
      threads = as.integer(Sys.getenv("OPENBLAS_NUM_THREADS")),
      fit_s = t, main_cpu_s = cpu, chol_inv_s = la, updates = draws)
  }
  utils::write.csv(do.call(rbind, rows), opts$child, row.names = FALSE)
  quit(status = 0)
}

libs <- opts$libs[nzchar(opts$libs)]
if (length(libs) == 0) libs <- .libPaths()[1]
cat(machine_label(), "\n")
runs <- list()
for (threads in opts$threads) {
  for (round in seq_len(opts$rounds)) {
    for (lib in libs) {
      out <- tempfile(fileext = ".csv")
      env <- c(paste0("OPENBLAS_NUM_THREADS=", threads),
               paste0("R_LIBS=", paste(c(lib, .libPaths()), collapse = ":")))
      status <- system2(rscript(), c(
        script_file(), paste0("--child=", out),
        paste0("--p=", paste(opts$p, collapse = ",")),
        paste0("--peers=", paste(opts$peers, collapse = ","))), env = env)
      if (status != 0) stop("the child R process failed for ", lib)
      runs[[length(runs) + 1]] <- cbind(build = basename(lib),
                                        utils::read.csv(out))
    }
  }
}
runs <- do.call(rbind, runs)
groups <- unique(runs[c("build", "problem", "p", "threads")])
res <- do.call(rbind, lapply(seq_len(nrow(groups)), function(k) {
  g <- groups[k, ]
  r <- runs[runs$build == g$build & runs$problem == g$problem &
              runs$threads == g$threads, ]
  if (length(unique(r$updates)) != 1) {
    stop("the update count of ", g$problem, " varies between runs")
  }
  cbind(g, fit_s = stats::median(r$fit_s), fit_min_s = min(r$fit_s),
        main_cpu_s = stats::median(r$main_cpu_s),
        chol_inv_s = stats::median(r$chol_inv_s), updates = r$updates[1],
        ns_per_update = stats::median(r$fit_s) / r$updates[1] * 1e9,
        ns_min = min(r$fit_s) / r$updates[1] * 1e9, rounds = nrow(r),
        blas = blas_label())
}))
res <- res[order(res$threads, res$problem, match(res$build, basename(libs))), ]
cat(sprintf("%-12s %-12s %7s %8s %8s %8s %9s %11s %9s %9s\n", "build",
            "problem", "threads", "fit s", "min s", "main cpu", "chol+inv",
            "updates", "ns/update", "ns (min)"))
cat(sprintf("%-12s %-12s %7d %8.2f %8.2f %8.2f %9.2f %11.0f %9.0f %9.0f\n",
            res$build, res$problem, res$threads, res$fit_s, res$fit_min_s,
            res$main_cpu_s, res$chol_inv_s, res$updates, res$ns_per_update,
            res$ns_min), sep = "")
dir.create(opts$out, showWarnings = FALSE, recursive = TRUE)
file <- file.path(opts$out, sprintf("cd-core-%s.csv", blas_label()))
utils::write.csv(res, file, row.names = FALSE)
cat("written", file, "\n")
