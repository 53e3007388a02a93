# The stockdata path penalty by penalty, each fitted on its own from
# scratch: sorn() against huge's glasso core called cold on the same S and
# penalty (no warm start from the penalty before), so that the part of
# bench/path.R's difference that warm starts explain can be told from the
# part that each fit costs.
#
#   Rscript bench/per-penalty.R [--reps=3]
#
# Each penalty: medians of --reps runs, the two solvers in turn. Prints one
# row per penalty and the sums; writes nothing.
source("bench/lib.R")
opts <- parse_options(commandArgs(trailingOnly = TRUE), list(reps = 3))

S <- stats::cor(stock_returns())
grid <- stock_grid(S, 20)
invisible(huge_core(S, grid[1]))  # loads huge before the timing
elapsed <- function(expr) system.time(expr)[["elapsed"]]
rows <- lapply(seq_along(grid), function(k) {
  lambda <- grid[k]
  times <- replicate(opts$reps, c(
    sorn = elapsed({
      set.seed(42)
      fit <- suppressWarnings(sorn::sorn(S = S, lambda = lambda))
    }),
    huge = elapsed(huge_core(S, lambda))
  ))
  data.frame(k = k, lambda = lambda, sorn_s = stats::median(times["sorn", ]),
             huge_cold_s = stats::median(times["huge", ]))
})
rows <- do.call(rbind, rows)
print(rows, digits = 3, row.names = FALSE)
cat(sprintf("sums: sorn() %.2f s, huge cold %.2f s (ratio %.2f)\n",
            sum(rows$sorn_s), sum(rows$huge_cold_s),
            sum(rows$sorn_s) / sum(rows$huge_cold_s)))
