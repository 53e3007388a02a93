# What the futures of a fit and of a path carry, and what that costs:
# each future's globals serialised as they travel (closures with their
# environments, which future's own size estimate leaves out), counted at
# future::future(), and the time in turn and on 4 multisession workers.
# Problems: n = 400 rows in groups of `--group` variables (a common
# factor plus noise) at p = `--p`; a fit at lambda 0.6 and a 4-penalty
# path (0.9 to 0.6) on the correlation scale, from the dense S (dense and
# sparse results) and from the data with `sparse = TRUE`. Medians of
# `--reps` runs.
#
#   Rscript bench/shipped.R [--p=8000] [--group=100] [--reps=3]
#
# Rows go to bench/results/shipped.csv. The package must be installed
# (R_LIBS).
source("bench/lib.R")
suppressPackageStartupMessages(library(sorn))
opts <- parse_options(commandArgs(trailingOnly = TRUE),
                      list(p = 8000, group = 100, reps = 3,
                           out = "bench/results"))

shipped <- new.env()
shipped$sizes <- numeric(0)
suppressMessages(trace(
  "future", where = asNamespace("future"), print = FALSE,
  tracer = bquote(assign("sizes", c(get("sizes", .(shipped)),
                                    length(serialize(globals, NULL))),
                         envir = .(shipped)))
))

p <- as.integer(opts$p)
x <- grouped_data(400, p, as.integer(opts$group))
S <- stats::cor(x)
lambda <- c(0.9, 0.8, 0.7, 0.6)
calls <- list(
  "sorn(S)" = function() sorn(S = S, lambda = 0.6),
  "sorn(x, sparse)" = function() sorn(x, lambda = 0.6, sparse = TRUE),
  "sorn_path(S)" = function() sorn_path(S = S, lambda = lambda),
  "sorn_path(S, sparse)" = function() sorn_path(S = S, lambda = lambda,
                                                sparse = TRUE),
  "sorn_path(x, sparse)" = function() sorn_path(x, lambda = lambda, sparse = TRUE)
)

# Every call goes to the plan however short. In turn first, then on 4
# workers started (with the package loaded) before any clock runs.
options(sorn.parallel_min_seconds = 0)
rows <- list()
for (mode in c("in turn", "4 workers")) {
  if (mode == "4 workers") {
    future::plan(future::multisession, workers = 4)
    invisible(future.apply::future_lapply(
      1:4, function(i) loadNamespace("sorn"), future.chunk.size = 1L
    ))
  }
  for (rep in seq_len(opts$reps)) {
    for (name in names(calls)) {
      shipped$sizes <- numeric(0)
      set.seed(1)
      seconds <- system.time(fit <- calls[[name]]())[["elapsed"]]
      rows[[length(rows) + 1L]] <- data.frame(
        call = name, mode = mode, rep = rep, seconds = seconds,
        futures = length(shipped$sizes),
        shipped_mb = sum(shipped$sizes) / 1e6,
        largest_mb = max(c(0, shipped$sizes)) / 1e6
      )
    }
  }
}
all <- do.call(rbind, rows)
result <- stats::aggregate(cbind(seconds, futures, shipped_mb, largest_mb) ~
                             call + mode, data = all, FUN = stats::median)
result <- result[order(match(result$call, names(calls)),
                        match(result$mode, c("in turn", "4 workers"))), ]
result$p <- p
result$dense_S_mb <- 8 * p^2 / 1e6
result$x_mb <- 8 * length(x) / 1e6
print(result, row.names = FALSE, digits = 4)
dir.create(opts$out, showWarnings = FALSE, recursive = TRUE)
utils::write.csv(result, file.path(opts$out, "shipped.csv"), row.names = FALSE)
cat("\nWrote", file.path(opts$out, "shipped.csv"), "\n")
