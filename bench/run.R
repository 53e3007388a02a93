# Single fits of this package and its peers on the same S and penalty.
#
#   Rscript bench/run.R --quick                 # p = 100, 200: a minute or two
#   Rscript bench/run.R                         # p = 100 ... 2000
#   Rscript bench/run.R --sizes=1000 --solvers=sorn,huge --families=chain
#   Rscript bench/run.R --set=peers             # peer_problems (bench/lib.R)
#   Rscript bench/run.R --set=peers --problems=dense-500,chain95-1000
#   Rscript bench/run.R --set=peers --quick     # the same at p / 5: minutes
#
# The default set is the package's own families at n = p; --set=peers
# takes the problems of peer_problems instead (random and hub at n = p / 2,
# the small-penalty dense case, the strongly correlated chain) and adds
# scikit-learn to the solvers.
#
# Every solver walks its settings from loose to tight and stops at the first
# whose objective is within --match (relative) of the best one seen for the
# problem (or once it has spent --budget seconds); this package first runs
# at its tightest setting, once, to set that best. Each fit is repeated
# --reps times (fewer once its repeats pass --slow seconds, by default 10,
# 60 for --set=peers) and its median kept. Rows go to bench/results/fits-<blas>-<threads>t.csv (peers-... for
# --set=peers), replacing earlier rows of the same solver, setting and
# problem. Run under other BLAS builds with
#   R_LD_LIBRARY_PATH=/usr/lib/x86_64-linux-gnu/blas:/usr/lib/x86_64-linux-gnu/lapack:/usr/lib/R/lib:/usr/lib/x86_64-linux-gnu
#   OPENBLAS_NUM_THREADS=2
# and summarise with bench/report.R.
source("bench/lib.R")

opts <- parse_options(commandArgs(trailingOnly = TRUE), list(
  quick = FALSE, set = c("own", "peers"),
  sizes = c(100, 200, 500, 1000, 2000), families = bench_families,
  problems = names(peer_problems),
  solvers = c("sorn", "sorn_fit", "glasso", "huge", "sklearn"),
  reps = 3, slow = NA_real_, match = 1e-6, budget = 400, out = "bench/results"))
opts$set <- opts$set[1]
# scikit-learn joins the package's own set only when asked for.
if (opts$set == "own" && !any(grepl("^--solvers", commandArgs(TRUE)))) {
  opts$solvers <- setdiff(opts$solvers, "sklearn")
}
if (is.na(opts$slow)) opts$slow <- if (opts$set == "peers") 60 else 10
if (isTRUE(opts$quick)) opts$sizes <- c(100, 200)
opts$solvers <- Filter(solver_available, opts$solvers)

# The problems to fit, each with the name its rows carry.
problems <- if (opts$set == "peers") {
  # --quick: the same kinds of problem at a fifth of p and n.
  lapply(opts$problems, peer_problem, shrink = if (opts$quick) 5 else 1)
} else {
  grid <- expand.grid(family = opts$families, p = opts$sizes,
                      stringsAsFactors = FALSE)
  lapply(seq_len(nrow(grid)), function(k) {
    prob <- cached_problem(grid$family[k], grid$p[k])
    prob$name <- paste(grid$family[k], grid$p[k])
    prob
  })
}

out_file <- results_file(if (opts$set == "peers") "peers" else "fits",
                         opts$out)
cat(sprintf("BLAS %s (%s), %d threads; %s\n", blas_label(), La_library(),
            sorn:::blas_threads(), machine_label()))

keys <- c("family", "p", "n", "solver", "setting")
save_rows <- function(new) {
  # Rows of earlier versions: n = p and no problem name.
  if (file.exists(out_file)) {
    old <- utils::read.csv(out_file, stringsAsFactors = FALSE)
    if (!"n" %in% names(old)) old$n <- old$p
    if (!"problem" %in% names(old)) old$problem <- paste(old$family, old$p)
    utils::write.csv(old, out_file, row.names = FALSE)
  }
  merge_results(new, out_file, keys)
}

for (prob in problems) {
  best <- Inf
  rows <- list()
  fit <- function(solver, setting, reps = opts$reps) {
    r <- run_fit(prob, solver, setting, reps = reps, slow = opts$slow)
    r <- cbind(problem = prob$name, family = prob$family, p = prob$p,
               n = prob$n, lambda = prob$lambda, r, build_columns(),
               machine = machine_label())
    if (is.finite(r$objective)) best <<- min(best, r$objective)
    cat(sprintf("%-12s %-8s %-8s %8.3fs  f=%.10g  kkt=%.1e  nz=%.3f  %.0fMB\n",
                prob$name, solver, format(setting), r$time, r$objective,
                r$kkt, r$nonzero, r$peak_mb))
    rows[[length(rows) + 1]] <<- r
    r
  }
  if ("sorn" %in% opts$solvers) {
    fit("sorn", utils::tail(solver_settings$sorn, 1), reps = 1)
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
cat("written", out_file, "\n")
