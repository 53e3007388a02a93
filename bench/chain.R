# The strongly correlated chain: AR(1) with rho = 0.95, p = 1000, n = 500.
# Each solver walks its settings from loose to tight until the largest
# violation of the optimality conditions is below --target (or its time
# budget is spent); the time of the first setting that gets there is the
# figure. Rows go to bench/results/chain-<blas>-<threads>t.csv.
#
#   Rscript bench/chain.R [--p=1000] [--n=500] [--budget=600]
source("bench/lib.R")

opts <- parse_options(commandArgs(trailingOnly = TRUE), list(
  p = 1000, n = 500, rho = 0.95, target = 1e-6, budget = 600,
  solvers = c("sorn", "glasso", "huge"),
  out = "bench/results"))

settings <- list(sorn = c(1e-6, 1e-8, 1e-10, 1e-12),
                 glasso = c(1e-4, 1e-5, 1e-6, 1e-7, 1e-8),
                 huge = NA)
prob <- cached_problem("chain", opts$p, n = opts$n, rho = opts$rho)
rows <- list()
for (solver in opts$solvers) {
  spent <- 0
  for (setting in settings[[solver]]) {
    r <- run_fit(prob, solver, setting, reps = 1)
    rows[[length(rows) + 1]] <- cbind(family = "chain-0.95", p = opts$p,
                                      n = opts$n, r, build_columns())
    cat(sprintf("%-7s %-7s %8.2fs  f=%.12g  kkt=%.2e\n", solver,
                format(setting), r$time, r$objective, r$kkt))
    spent <- spent + r$time
    if (is.finite(r$kkt) && r$kkt < opts$target) break
    if (spent > opts$budget) break
  }
}
write_results(rows, "chain", opts$out)
