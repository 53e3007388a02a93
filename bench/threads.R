# BLAS threads against block size: the routine's time on one block of m
# variables at 1, 2, 4, ... threads, from which the package's rule
# (block_blas_threads(), R/platform.R) is read.
#
#   Rscript bench/threads.R [--sizes=100,200,...] [--threads=1,2,4,8]
#                           [--families=random,dense] [--rounds=3]
#
# Only the routine's factorisations and inverses run on the BLAS threads;
# its coordinate descent runs on R's thread, which OpenBLAS's threads
# compete with while they wait for work. Each problem is solved at every
# thread count in turn, round after round, in one process (the count is
# changed through OpenBLAS's setter), so that a slow spell of the shared
# machine slows every count alike; the figures are medians over the
# rounds. Problems: the random family with n = m / 2 at the usual penalty
# ("random", a few per cent of |S_ij| above it) and at a small one
# ("dense", 15 %), tol 1e-6 as sorn() uses. Also timed: one Cholesky
# factorisation and one inverse of an m x m matrix, the work the threads
# share.
#
# Rows go to bench/results/threads-<blas>.csv (one per family, size and
# thread count, with the machine's load, `best`: the fewest threads within
# 5 % of the fastest median for that family and size, and `rule`: the
# package's count), rewritten after every size.
source("bench/lib.R")
suppressPackageStartupMessages(library(sorn))

opts <- parse_options(commandArgs(trailingOnly = TRUE), list(
  sizes = c(100, 200, 300, 450, 600, 800, 1000, 1500, 2000),
  threads = c(1, 2, 4, 8), families = c("random", "dense"), rounds = 3,
  out = "bench/results"))

ns <- asNamespace("sorn")
cores <- ns$blas_threads()
threads <- opts$threads[opts$threads <= cores]
densities <- c(random = 0.03, dense = 0.15)
cat(machine_label(), "\n")
cat(sprintf("BLAS threads available: %d; timing %s\n", cores,
            paste(threads, collapse = ", ")))

timed_routine <- function(prob, n_threads) {
  p <- prob$p
  lam <- matrix(prob$lambda, p, p)
  ns$with_blas_threads(n_threads, {
    set.seed(42)
    system.time(suppressWarnings(
      ns$native_routine(p, prob$S, lam, 1e-6, 1000L)))[["elapsed"]]
  })
}

timed_factorisations <- function(m, n_threads) {
  set.seed(1)
  a <- crossprod(matrix(stats::rnorm(2 * m * m), 2 * m, m)) / m
  ns$with_blas_threads(n_threads, {
    system.time({
      chol(a)
      chol2inv(chol(a))
    })[["elapsed"]]
  })
}

# Medians per family, size and thread count; `best` marks the fewest
# threads within 5 % of the fastest median (fewer threads leave cores to
# the rest of the machine for the same time); `rule` is the package's
# count for that size.
summarise <- function(runs) {
  keys <- unique(runs[c("family", "p", "threads")])
  res <- do.call(rbind, lapply(seq_len(nrow(keys)), function(k) {
    r <- merge(keys[k, ], runs)
    cbind(keys[k, ], routine_s = stats::median(r$routine_s),
          routine_min_s = min(r$routine_s),
          chol_inv_s = stats::median(r$chol_inv_s), rounds = nrow(r),
          load = stats::median(r$load))
  }))
  res$best <- FALSE
  for (g in split(seq_len(nrow(res)), paste(res$family, res$p))) {
    fastest <- min(res$routine_s[g])
    ok <- g[res$routine_s[g] <= 1.05 * fastest]
    res$best[ok[which.min(res$threads[ok])]] <- TRUE
  }
  res$blas <- blas_label()
  res$cores <- cores
  rule <- ns$block_blas_threads
  res$rule <- if (length(formals(rule)) >= 2) {
    vapply(res$p, function(m) as.integer(rule(m, cores)), integer(1))
  } else {
    NA_integer_
  }
  res[order(res$family, res$p, res$threads), ]
}

# The machine's load over the last minute (Linux).
load_average <- function() {
  line <- tryCatch(readLines("/proc/loadavg", warn = FALSE),
                   error = function(e) NA_character_)
  as.numeric(strsplit(line, " ")[[1]][1])
}

dir.create(opts$out, showWarnings = FALSE, recursive = TRUE)
file <- file.path(opts$out, sprintf("threads-%s.csv", blas_label()))
runs <- list()
for (family in opts$families) {
  for (m in opts$sizes) {
    prob <- cached_problem("random", m, n = m %/% 2,
                           density = densities[[family]])
    for (round in seq_len(opts$rounds)) {
      for (t in threads) {
        runs[[length(runs) + 1]] <- data.frame(
          family = family, p = m, threads = t, round = round,
          routine_s = timed_routine(prob, t),
          chol_inv_s = timed_factorisations(m, t), load = load_average())
      }
    }
    res <- summarise(do.call(rbind, runs))
    mine <- res[res$family == family & res$p == m, ]
    cat(sprintf("%-7s p = %4d (load %.0f): %s\n", family, m,
                stats::median(mine$load),
                paste(sprintf("%dt %.3fs", mine$threads, mine$routine_s),
                      collapse = "  ")))
    # Written after every size, so that a long run stopped early keeps
    # what it measured.
    utils::write.csv(res, file, row.names = FALSE)
  }
}
cat("\nbest (fewest threads within 5 % of the fastest median) and the rule:\n")
print(res[res$best, c("family", "p", "threads", "routine_s", "rule")],
      row.names = FALSE)
cat("written", file, "\n")
