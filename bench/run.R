# Single fits of this package and its peers on the same S and penalty.
#
#   Rscript bench/run.R --quick                 # p = 100, 200: a minute or two
#   Rscript bench/run.R                         # p = 100 ... 2000
#   Rscript bench/run.R --sizes=1000 --solvers=sorn,huge --families=chain
#
# Every solver walks its settings from loose to tight and stops at the first
# whose objective is within --match (relative) of the best one seen for the
# problem; this package first runs at its tightest setting to set that best.
# Rows go to bench/results/fits-<blas>-<threads>t.csv, replacing earlier rows
# of the same solver, setting and problem. Run under other BLAS builds with
#   R_LD_LIBRARY_PATH=/usr/lib/x86_64-linux-gnu/blas:/usr/lib/x86_64-linux-gnu/lapack:/usr/lib/R/lib:/usr/lib/x86_64-linux-gnu
#   OPENBLAS_NUM_THREADS=2
# and summarise with bench/report.R.
source("bench/lib.R")

opts <- parse_options(commandArgs(trailingOnly = TRUE), list(
  quick = FALSE, sizes = c(100, 200, 500, 1000, 2000),
  families = bench_families, solvers = c("sorn", "sorn_fit", "glasso", "huge"),
  reps = 3, match = 1e-6, budget = 400, out = "bench/results"))
if (isTRUE(opts$quick)) opts$sizes <- c(100, 200)
opts$solvers <- Filter(solver_available, opts$solvers)

out_file <- results_file("fits", opts$out)
cat(sprintf("BLAS %s (%s), %d threads; %s\n", blas_label(), La_library(),
            sorn:::blas_threads(), machine_label()))

keys <- c("family", "p", "solver", "setting")
save_rows <- function(new) {
  old <- if (file.exists(out_file)) utils::read.csv(out_file) else new[0, ]
  same <- do.call(paste, old[keys]) %in% do.call(paste, new[keys])
  utils::write.csv(rbind(old[!same, ], new), out_file, row.names = FALSE)
}

for (p in opts$sizes) {
  for (family in opts$families) {
    prob <- cached_problem(family, p)
    best <- Inf
    rows <- list()
    fit <- function(solver, setting) {
      r <- run_fit(prob, solver, setting, reps = if (p >= 2000) 1 else opts$reps)
      r <- cbind(family = family, p = p, n = prob$n, lambda = prob$lambda, r,
                 build_columns(), machine = machine_label())
      if (is.finite(r$objective)) best <<- min(best, r$objective)
      cat(sprintf("%-6s p=%-5d %-8s %-8s %8.3fs  f=%.10g  kkt=%.1e  nz=%.3f  %.0fMB\n",
                  family, p, solver, format(setting), r$time, r$objective,
                  r$kkt, r$nonzero, r$peak_mb))
      rows[[length(rows) + 1]] <<- r
      r
    }
    if ("sorn" %in% opts$solvers) {
      fit("sorn", utils::tail(solver_settings$sorn, 1))
    }
    for (solver in opts$solvers) {
      spent <- 0
      for (setting in solver_settings[[solver]]) {
        done <- Filter(function(r) r$solver == solver &&
                         identical(r$setting, setting), rows)
        r <- if (length(done) > 0) done[[1]] else fit(solver, setting)
        spent <- spent + r$time * r$reps
        gap <- (r$objective - best) / abs(best)
        if (is.finite(gap) && gap <= opts$match) break
        if (spent > opts$budget) break
      }
    }
    save_rows(do.call(rbind, rows))
  }
}
cat("written", out_file, "\n")
