# Large inputs: time and peak memory of one fit at p of several thousand,
# the largest p that fits in this machine's memory with an estimate of the
# time one fit takes there, and the refusal of a p whose storage cannot fit.
#
#   Rscript tools/large-p.R [p ...]        (default: 1000 2000 4000)
#
# Each fit runs in its own R process so that its peak resident size (VmHWM)
# is its own. The problem is sparse-ish: the covariance of a chain graph
# (tridiagonal precision) with a little symmetric noise, penalised by 0.1.
# Linux only (reads /proc). Runs from the root of the repository with the
# package installed (R_LIBS), as `make large-p` does.
source("tools/common.R")

# Bytes of one fit at p: the routine's own storage and, held besides,
# `extra` more p x p double matrices.
fit_bytes <- function(p, extra) sorn:::native_storage_bytes(p) + extra * 8 * p^2

# The largest p whose fit fits in `bytes`.
largest_p <- function(bytes, extra) {
  floor(stats::uniroot(function(p) fit_bytes(p, extra) - bytes, c(0, 1e7))$root)
}

problem <- function(p) {
  theta <- diag(1, p)
  idx <- cbind(2:p, 1:(p - 1))
  theta[idx] <- -0.45
  theta[idx[, 2:1]] <- -0.45
  sigma <- solve(theta)
  set.seed(1)
  noise <- matrix(stats::rnorm(p * p, sd = 0.01), p)
  sigma + (noise + t(noise)) / 2
}

one_fit <- function(p) {
  suppressPackageStartupMessages(library(sorn))
  S <- problem(p)
  Lambda <- matrix(0.1, p, p)
  gc()
  before <- process_kib("VmRSS")
  warned <- FALSE
  set.seed(2)
  elapsed <- system.time(
    fit <- withCallingHandlers(
      sorn:::native_routine(p, S, Lambda, 1e-6, 100L),
      warning = function(w) {
        warned <<- TRUE
        invokeRestart("muffleWarning")
      }
    )
  )[["elapsed"]]
  X <- fit[, , 1]
  edges <- (sum(X != 0) - p) / 2
  cat(sprintf("%d %.2f %.0f %.0f %d %d\n", p, elapsed, before,
              process_kib("VmHWM"), edges, warned))
}

argv <- commandArgs(trailingOnly = TRUE)
if (length(argv) == 2 && argv[[1]] == "--one") {
  one_fit(as.integer(argv[[2]]))
  quit(status = 0)
}

ps <- if (length(argv) > 0) as.integer(argv) else c(1000L, 2000L, 4000L)
free <- sorn:::memory_available()
cat(sprintf("large-p: %.1f GiB of memory and swap free\n", free / 2^30))
cat("     p   seconds  edges  limit  peak RSS of the fit (GiB)  model (GiB)\n")
rows <- list()
for (p in ps) {
  out <- system2(rscript(), c(shQuote(script_file()), "--one", p), stdout = TRUE)
  v <- as.numeric(strsplit(utils::tail(out, 1), " ")[[1]])
  # Model of the fit's own peak: the routine's storage and S and Lambda
  # copied out of R (2 p^2 doubles).
  model <- fit_bytes(p, extra = 2) / 2^30
  cat(sprintf("%6d %9.1f %6d %6s %26.2f %12.2f\n", p, v[2], v[5],
              if (v[6] == 1) "hit" else "no", (v[4] - v[3]) / 2^20, model))
  rows[[length(rows) + 1]] <- c(p = p, seconds = v[2])
}
timing <- as.data.frame(do.call(rbind, rows))

# A fit holds S and Lambda in R (2 p^2 doubles) as well as the fit's own
# peak; the routine alone, with a tiny S and max_iter = 0, checks only its
# own storage.
p_max <- largest_p(free, extra = 4)
p_check <- largest_p(free, extra = 0)
cat(sprintf("largest p whose fit fits (S and Lambda in R included): about %d\n",
            p_max))
cat(sprintf("largest p the routine admits with a tiny S (max_iter = 0): about %d\n",
            p_check))
if (nrow(timing) >= 2) {
  model <- stats::lm(log(seconds) ~ log(p), data = timing)
  b <- stats::coef(model)[[2]]
  at_max <- exp(stats::predict(model, data.frame(p = p_max)))
  cat(sprintf(paste0("time grows like p^%.2f; one fit at p = %d: about %.0f ",
                     "minutes (extrapolated from p = %s)\n"),
              b, p_max, at_max / 60, paste(timing$p, collapse = ", ")))
}

# Storage that cannot fit: refused before any of it is touched.
suppressPackageStartupMessages(library(sorn))
third <- min(floor(sqrt(free / 3 / 8)), 65535L)
for (p in unique(c(third, 40000L, 65535L))) {
  elapsed <- system.time(
    err <- tryCatch(sorn:::native_routine(as.integer(p), diag(1), diag(1), 1e-6, 0L),
                    error = identity)
  )[["elapsed"]]
  cat(sprintf("p = %5d, tiny S, max_iter = 0: %s \"%s\" after %.3f s\n", p,
              class(err)[1], conditionMessage(err), elapsed))
}
