# The routine of several builds timed in one R process, taking turns in a
# fresh random order each round, for changes too small to see across
# separate processes on a shared machine. Each build is a compiled
# library of the package (its libs/sorn.so, copied under another name);
# its registered routine is called by name.
#
#   Rscript bench/ab-builds.R --libs=/tmp/so/sorn_a.so,/tmp/so/sorn_b.so \
#     [--problem=stockdata-20] [--reps=7]
#
# --problem: "stockdata-K" (the K-th penalty of the stockdata path of
# bench/path.R) or a name of peer_problems in bench/lib.R. Prints the
# median CPU seconds of each build, the median ratio to the first build,
# and whether every build returned identical results (both slices).
source("bench/lib.R")
opts <- parse_options(commandArgs(trailingOnly = TRUE), list(
  libs = c("", ""), problem = "stockdata-20", reps = 7))
suppressPackageStartupMessages(library(Rcpp))

k <- regmatches(opts$problem, regexec("^stockdata-([0-9]+)$", opts$problem))[[1]]
if (length(k) == 2) {
  S <- stats::cor(stock_returns())
  lambda <- stock_grid(S, 20)[as.integer(k[2])]
} else {
  prob <- peer_problem(opts$problem)
  S <- prob$S
  lambda <- prob$lambda
}
p <- nrow(S)
Lambda <- matrix(lambda, p, p)
builds <- opts$libs[nzchar(opts$libs)]
routines <- lapply(builds, function(lib) {
  getNativeSymbolInfo("_sorn_my_quic_cpp", dyn.load(lib))
})
names(routines) <- basename(builds)
times <- matrix(NA_real_, opts$reps, length(builds),
                dimnames = list(NULL, names(routines)))
results <- list()
for (r in seq_len(opts$reps)) {
  for (b in sample(names(routines))) {
    set.seed(42)
    t <- system.time(results[[b]] <- suppressWarnings(
      .Call(routines[[b]], p, S, Lambda, 1e-6, 1000L)))
    times[r, b] <- t[["user.self"]] + t[["sys.self"]]
  }
}
cat(opts$problem, "\n")
print(data.frame(build = names(routines),
                 cpu_s = apply(times, 2, stats::median),
                 ratio = apply(times / times[, 1], 2, stats::median)),
      digits = 4, row.names = FALSE)
cat("identical results:", all(vapply(results, identical, TRUE, results[[1]])),
    "\n")
