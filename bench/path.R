# A 20-penalty path at p = 1000: sorn_path() with and without screening, and
# huge's glasso on the same grid, log-spaced from the largest off-diagonal
# |S_ij| (empty graph) down to the penalty that 5 % of them exceed (a graph
# of a few per cent of the edges). Rows go to
# bench/results/path-<blas>-<threads>t.csv.
#
#   Rscript bench/path.R [--p=1000] [--families=random,chain]
source("bench/lib.R")

opts <- parse_options(commandArgs(trailingOnly = TRUE), list(
  p = 1000, families = c("random", "chain"), n_lambda = 20,
  solvers = c("sorn_screen", "sorn_no_screen", "huge"),
  out = "bench/results"))
if (!exists("sorn_path", envir = asNamespace("sorn"), inherits = FALSE)) {
  stop("this build of sorn has no sorn_path()")
}

rows <- list()
for (family in opts$families) {
  prob <- cached_problem(family, opts$p)
  S <- prob$S
  lambda_max <- max(abs(S[upper.tri(S)]))
  lambda_min <- unname(stats::quantile(abs(S[upper.tri(S)]), 0.95))
  grid <- exp(seq(log(lambda_max), log(lambda_min), length.out = opts$n_lambda))
  sorn_run <- function(screen) {
    function() {
      set.seed(42)
      suppressWarnings(sorn::sorn_path(S = S, lambda = grid, screen = screen,
                                       progress = FALSE))$n_edges
    }
  }
  runs <- list(
    sorn_screen = sorn_run(TRUE),
    sorn_no_screen = sorn_run(FALSE),
    huge = function() {
      fit <- huge::huge(S, lambda = grid, method = "glasso", verbose = FALSE)
      vapply(fit$icov, function(x) sum(x[upper.tri(x)] != 0), numeric(1))
    })
  for (name in intersect(opts$solvers, names(runs))) {
    gc(verbose = FALSE)
    t <- system.time(edges <- runs[[name]]())[["elapsed"]]
    rows[[length(rows) + 1]] <- data.frame(
      family = family, p = opts$p, n_lambda = length(grid), solver = name,
      time = t, edges_first = edges[1], edges_last = edges[length(edges)],
      build_columns())
    cat(sprintf("%-6s %-15s %8.2fs  edges %d .. %d\n", family, name, t,
                edges[1], edges[length(edges)]))
  }
}
write_results(rows, "path", opts$out)
