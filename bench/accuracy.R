# Default paths on ordinary data: how many fits end above the accurate
# level (KKT violation or relative duality gap above 1e-4), with the
# refinement of such blocks by Newton steps on the support and without it
# (the routine's estimate as its stopping rule leaves it).
#
#   Rscript bench/accuracy.R
#
# Data: p in 10, 20, 50, 100, 200; n = p / 2 and 200; independent columns
# and a chain (x_k = 0.6 x_{k-1} + 0.8 z_k); sorn_path() at its defaults,
# 20 penalties each. Prints one row per data set and the totals.
suppressPackageStartupMessages(library(sorn))

above <- function(path) {
  sum(vapply(path$fits, function(fit) {
    isTRUE(fit$kkt_violation > 1e-4) || isTRUE(fit$duality_gap > 1e-4)
  }, logical(1)))
}

count_above <- function(refine) {
  ns <- asNamespace("sorn")
  original <- get("refine_inaccurate", envir = ns)
  if (!refine) {
    unlockBinding("refine_inaccurate", ns)
    assign("refine_inaccurate", function(...) NULL, envir = ns)
    on.exit({
      assign("refine_inaccurate", original, envir = ns)
      lockBinding("refine_inaccurate", ns)
    })
  }
  set.seed(2)
  rows <- list()
  for (p in c(10, 20, 50, 100, 200)) {
    for (n in c(p %/% 2, 200)) {
      for (chain in c(FALSE, TRUE)) {
        x <- matrix(rnorm(n * p), n)
        if (chain) for (k in 2:p) x[, k] <- 0.6 * x[, k - 1] + 0.8 * x[, k]
        t <- system.time(path <- suppressWarnings(
          sorn_path(x, progress = FALSE)))[["elapsed"]]
        rows[[length(rows) + 1]] <- data.frame(
          p = p, n = n, data = if (chain) "chain" else "independent",
          fits = length(path$fits), above = above(path), seconds = t)
      }
    }
  }
  do.call(rbind, rows)
}

without <- count_above(refine = FALSE)
with <- count_above(refine = TRUE)
table <- cbind(without[, c("p", "n", "data", "fits")],
               above_unrefined = without$above, above_refined = with$above,
               seconds_unrefined = without$seconds,
               seconds_refined = with$seconds)
print(table, digits = 3, row.names = FALSE)
cat(sprintf("above the level: %d of %d fits unrefined, %d refined; %.1f s against %.1f s\n",
            sum(table$above_unrefined), sum(table$fits),
            sum(table$above_refined), sum(table$seconds_unrefined),
            sum(table$seconds_refined)))
