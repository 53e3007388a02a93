# One fit of this package, for a profiler:
#   perf record -e cpu-clock -g Rscript bench/profile.R random 2000
#   valgrind --tool=callgrind Rscript bench/profile.R random 500
source("bench/lib.R")
args <- commandArgs(trailingOnly = TRUE)
family <- if (length(args) >= 1) args[1] else "random"
p <- if (length(args) >= 2) as.integer(args[2]) else 500L
tol <- if (length(args) >= 3) as.numeric(args[3]) else 1e-6
prob <- cached_problem(family, p)
t <- system.time(X <- solver_fns$sorn(prob, tol))[["elapsed"]]
cat(sprintf("%s p=%d: %.3f s, objective %.10g\n", family, p, t,
            objective_value(X, prob$S, prob$lambda)))
