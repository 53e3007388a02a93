# What `tol` = 1e-8 costs beside the default `tol` (1e-6): sorn() on the
# random family at p = 1000 (n = 500, the peers' penalty), the two
# settings interleaved, `reps` times each under the same seeds; medians of
# elapsed and of CPU seconds (user + system), and their ratios, in one run.
#
#   Rscript bench/accuracy-cost.R [reps] [problem]
suppressPackageStartupMessages(library(sorn))
source("bench/lib.R")
args <- commandArgs(trailingOnly = TRUE)
reps <- if (length(args) >= 1L) as.integer(args[[1]]) else 5L
prob <- peer_problem(if (length(args) >= 2L) args[[2]] else "random-1000")
times <- list()
for (r in seq_len(reps)) {
  for (tol in c(1e-6, 1e-8)) {
    set.seed(r)
    t <- system.time(fit <- sorn(S = prob$S, lambda = prob$lambda, tol = tol))
    times[[length(times) + 1]] <- data.frame(
      tol = tol, rep = r, elapsed = t[["elapsed"]],
      cpu = t[["user.self"]] + t[["sys.self"]], kkt = fit$kkt_violation,
      load = strsplit(readLines("/proc/loadavg"), " ")[[1]][1])
  }
}
times <- do.call(rbind, times)
print(times, digits = 3, row.names = FALSE)
med <- aggregate(cbind(elapsed, cpu, kkt) ~ tol, times, stats::median)
print(med, digits = 3, row.names = FALSE)
cat(sprintf("%s: tol = 1e-8 / default, medians: elapsed %.2f x, CPU %.2f x\n",
            prob$name, med$elapsed[med$tol == 1e-8] / med$elapsed[med$tol == 1e-6],
            med$cpu[med$tol == 1e-8] / med$cpu[med$tol == 1e-6]))
