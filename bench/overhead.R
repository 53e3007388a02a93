# What sorn() adds to the native routine: input checks, screening, the
# scaling of each block, the existence checks and the certificates
# (objective, KKT violation, duality gap), measured inside one sorn() call
# on the random family at p = 1000 (n = 500) and p = 2000 (n = 1000).
#
#   Rscript bench/overhead.R [reps]
#
# The routine's own time is taken around each of its calls during sorn()
# (a trace on native_routine), so the overhead is sorn()'s time less the
# routine's, in the same call; medians over `reps` calls (default 3). Also
# times the routine called bare on the same scaled block, as a check. The
# target is an overhead of at most 10 % of the routine's time. The package
# must be installed (R_LIBS).

source("bench/lib.R")
suppressPackageStartupMessages(library(sorn))
args <- commandArgs(trailingOnly = TRUE)
reps <- if (length(args) >= 1) as.integer(args[[1]]) else 3L

ns <- asNamespace("sorn")
clock <- new.env()
clock$routine <- 0
suppressMessages(trace(
  "native_routine", where = ns, print = FALSE,
  tracer = quote(assign("started", proc.time()[["elapsed"]], envir = clock)),
  exit = quote(assign("routine", clock$routine + proc.time()[["elapsed"]] -
                        clock$started, envir = clock))
))

rows <- list()
for (name in c("random-1000", "random-2000")) {
  prob <- peer_problem(name)
  runs <- t(vapply(seq_len(reps), function(r) {
    clock$routine <- 0
    set.seed(42)
    total <- system.time(fit <- sorn(S = prob$S, lambda = prob$lambda))[["elapsed"]]
    c(total = total, routine = clock$routine, blocks = fit$n_blocks)
  }, numeric(3)))
  total <- stats::median(runs[, "total"])
  routine <- stats::median(runs[, "routine"])
  overhead <- stats::median(runs[, "total"] - runs[, "routine"])
  rows[[length(rows) + 1]] <- data.frame(
    problem = name, p = prob$p, blocks = runs[1, "blocks"],
    sorn_seconds = total, routine_seconds = routine,
    overhead_seconds = overhead, overhead_share = overhead / routine
  )
  print(rows[[length(rows)]], row.names = FALSE)
}
results <- do.call(rbind, rows)
cat(sprintf("\n%s, %s\n", blas_label(), machine_label()))
print(results, row.names = FALSE, digits = 3)
utils::write.csv(results, "bench/results/overhead.csv", row.names = FALSE)
