# Resident memory across many calls of the native routine, half of them
# failing, measured in windows.
#
#   Rscript tools/memory.R [windows] [cycles_per_window] [limit_mib]
#
# Each cycle makes 16 calls: 8 that return a result and 8 that fail on every
# failure path of the routine (argument conversion after the matrices are
# copied, a shape refused, an index out of range after the working storage is
# taken, the size rule, failed allocation, a singular iterate, and the
# iteration-limit warning turned into an error by options(warn = 2) and left
# through tryCatch(warning = )). The process's resident size (VmRSS) is read
# after each window; a leak of the working matrices would add megabytes per
# cycle. Prints the series and the growth; exits non-zero when resident
# memory grows by more than limit_mib (default 2) over the second half of
# the windows (the allocator's own pools settle over the first ones). Linux
# only. Runs from the root of the repository with the package installed
# (R_LIBS), as `make memory` does.
source("tools/common.R")

args <- as.numeric(commandArgs(trailingOnly = TRUE))
windows <- if (length(args) >= 1) args[[1]] else 10
cycles <- if (length(args) >= 2) args[[2]] else 150
limit_mib <- if (length(args) >= 3) args[[3]] else 2

suppressPackageStartupMessages(library(sorn))
routine <- sorn:::native_routine

set.seed(1)
S5 <- spd_matrix(5)
S20 <- spd_matrix(20)
S50 <- spd_matrix(50)
S100 <- spd_matrix(100)
S200 <- spd_matrix(200)
L_singular <- matrix(Inf, 100, 100)
L_singular[2, 1] <- -1
L20 <- matrix(0.2, 20, 20)
diag(L20) <- 0

muffled <- function(expr) {
  withCallingHandlers(expr, warning = function(w) invokeRestart("muffleWarning"))
}

as_error_by_warn_option <- function() {
  old <- options(warn = 2)
  on.exit(options(old))
  routine(100L, S100, matrix(0.01, 100, 100), 1e-12, 1L)
}

succeeding <- list(
  fit_50 = function() routine(50L, S50, matrix(0.1, 50, 50), 1e-6, 100L),
  fit_5 = function() routine(5L, S5, matrix(0.05, 5, 5), 1e-6, 100L),
  fit_20_free_diagonal = function() routine(20L, S20, L20, 1e-6, 100L),
  limit_muffled = function() {
    muffled(routine(100L, S100, matrix(0.01, 100, 100), 1e-12, 1L))
  },
  limit_muffled_3 = function() {
    muffled(routine(100L, S100, matrix(0.05, 100, 100), 1e-12, 3L))
  },
  no_iterations = function() routine(200L, S200, S200, 1e-6, 0L),
  p_0 = function() routine(0L, matrix(0, 0, 0), matrix(0, 0, 0), 1e-6, 10L),
  p_1 = function() routine(1L, matrix(2), matrix(0.1), 1e-6, 10L)
)

failing <- list(
  # p is converted last: S and Lambda have been copied by then.
  bad_p_type = function() routine("x", S200, S200, 1e-6, 10L),
  not_a_matrix = function() routine(200L, as.data.frame(S200), S200, 1e-6, 10L),
  # The working matrices of p = 300 exist when the read of S fails.
  out_of_range = function() routine(300L, S200, matrix(0.1, 300, 300), 1e-6, 10L),
  size_rule = function() routine(70000L, S5, S5, 1e-6, 10L),
  storage = function() routine(65535L, S5, S5, 1e-6, 0L),
  singular = function() routine(100L, diag(100), L_singular, 1e-6, 2L),
  warn_option = as_error_by_warn_option,
  warning_handler = function() {
    tryCatch(routine(100L, S100, matrix(0.01, 100, 100), 1e-12, 1L),
             warning = identity)
  }
)

calls <- c(succeeding, failing)
outcome <- function(f) {
  value <- tryCatch(f(), error = identity)
  if (inherits(value, "condition")) {
    paste(class(value)[1], conditionMessage(value), sep = ": ")
  } else {
    "result"
  }
}

run_cycle <- function() vapply(calls, outcome, character(1))

# Warm-up: first-use caches, lazy loading and the allocator's own pools.
for (i in seq_len(cycles)) first <- run_cycle()
invisible(gc())
start <- process_kib("VmRSS")

rss <- numeric(windows)
elapsed <- numeric(windows)
for (w in seq_len(windows)) {
  t0 <- proc.time()[["elapsed"]]
  for (i in seq_len(cycles)) out <- run_cycle()
  stopifnot(identical(out, first))
  invisible(gc())
  rss[w] <- process_kib("VmRSS")
  elapsed[w] <- proc.time()[["elapsed"]] - t0
}

n_calls <- windows * cycles * length(calls)
cat(sprintf("memory: %d calls (%d windows x %d cycles x %d calls), %d failing\n",
            n_calls, windows, cycles, length(calls),
            windows * cycles * length(failing)))
cat("outcome of each call in a cycle:\n")
for (name in names(first)) cat(sprintf("  %-22s %s\n", name, first[[name]]))
cat(sprintf("VmRSS after warm-up: %.1f MiB\n", start / 1024))
cat("VmRSS after each window (MiB):\n")
cat(sprintf("  %s\n", paste(sprintf("%.1f", rss / 1024), collapse = " ")))
# The allocator's pools may still settle over the first windows; a leak
# grows on steadily, so the verdict is on the second half of the run.
half <- ceiling(windows / 2)
growth_kib <- rss[windows] - rss[1]
late_kib <- rss[windows] - rss[half]
late_calls <- (windows - half) * cycles * length(calls)
cat(sprintf("growth from first to last window: %.2f MiB\n", growth_kib / 1024))
cat(sprintf(paste0("growth over the last %d windows: %.2f MiB ",
                   "(%.0f bytes per call)\n"),
            windows - half, late_kib / 1024, late_kib * 1024 / max(late_calls, 1)))
cat(sprintf("seconds per window: %s\n",
            paste(sprintf("%.1f", elapsed), collapse = " ")))
flat <- late_kib <= limit_mib * 1024
cat(if (flat) "memory: flat\n" else sprintf("memory: GROWS beyond %g MiB\n", limit_mib))
if (!flat) quit(status = 1)
