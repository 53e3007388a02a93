# A 20-penalty path: sorn_path() with and without screening, sorn_path()
# on a plan of 4 multisession workers (sorn_plan4; the workers are started
# and warmed up before the timing), the bare routine called once per
# penalty (tol 1e-4, no screening, no warm start), and huge's glasso core
# on the same grid (warm-started along it).
#
#   Rscript bench/path.R [--p=1000] [--families=random,chain,stockdata]
#
# For random and chain (n = p) the grid is log-spaced from the largest
# off-diagonal |S_ij| (empty graph) down to the penalty that 5 % of them
# exceed. stockdata is real data: the log-returns of huge's stockdata
# (p = 452, n = 1257) on the correlation scale, with sorn_path()'s own grid
# (the largest |S_ij| down to a tenth of it). The solvers take turns, round
# after round (--reps rounds; a solver whose runs pass --slow seconds
# stops), and each one's median is kept.
# The objective of every fit is compared with the best any solver reached
# at that penalty: `gap` is the largest relative excess along the path.
# Rows go to bench/results/path-<blas>-<threads>t.csv, replacing earlier
# rows of the same family and solver.
source("bench/lib.R")

opts <- parse_options(commandArgs(trailingOnly = TRUE), list(
  p = 1000, families = c("random", "chain", "stockdata"), n_lambda = 20,
  solvers = c("sorn_screen", "sorn_no_screen", "sorn_plan4", "routine",
              "huge"),
  reps = 3, slow = 60, out = "bench/results"))
if (!exists("sorn_path", envir = asNamespace("sorn"), inherits = FALSE)) {
  stop("this build of sorn has no sorn_path()")
}

rows <- list()
for (family in opts$families) {
  if (family == "stockdata") {
    S <- stats::cor(stock_returns())
    grid <- stock_grid(S, opts$n_lambda)
  } else {
    S <- cached_problem(family, opts$p)$S
    lambda_max <- max(abs(S[upper.tri(S)]))
    lambda_min <- unname(stats::quantile(abs(S[upper.tri(S)]), 0.95))
    grid <- exp(seq(log(lambda_max), log(lambda_min),
                    length.out = opts$n_lambda))
  }
  p <- nrow(S)
  sorn_run <- function(screen) {
    function() {
      set.seed(42)
      path <- suppressWarnings(sorn::sorn_path(
        S = S, lambda = grid, screen = screen, progress = FALSE))
      lapply(path$fits, function(fit) unname(fit$precision))
    }
  }
  runs <- list(
    sorn_screen = sorn_run(TRUE),
    sorn_plan4 = sorn_run(TRUE),
    sorn_no_screen = sorn_run(FALSE),
    routine = function() {
      set.seed(42)
      lapply(grid, function(lambda) {
        res <- suppressWarnings(sorn:::native_routine(
          p, S, matrix(lambda, p, p), 1e-4, 1000L))
        res[, , 1]
      })
    },
    huge = function() huge_core(S, grid))
  # The solvers in turn within each round, so that a slow spell of the
  # shared machine slows them alike; the plan's run goes on its own, after
  # them (its workers are started and warmed up first). A solver whose
  # runs pass --slow seconds runs no more rounds.
  wanted <- intersect(opts$solvers, names(runs))
  in_turn <- setdiff(wanted, "sorn_plan4")
  times <- lapply(stats::setNames(nm = wanted), function(name) numeric())
  last <- list()
  timed_run <- function(name) {
    gc(verbose = FALSE)
    times[[name]] <<- c(times[[name]],
                        system.time(last[[name]] <<- runs[[name]]())[["elapsed"]])
  }
  for (round in seq_len(opts$reps)) {
    for (name in in_turn) {
      if (round == 1 || sum(times[[name]]) <= opts$slow) timed_run(name)
    }
  }
  if ("sorn_plan4" %in% wanted) {
    future::plan(future::multisession, workers = 4)
    invisible(runs$sorn_plan4())
    for (round in seq_len(opts$reps)) {
      if (round == 1 || sum(times$sorn_plan4) <= opts$slow) timed_run("sorn_plan4")
    }
    future::plan(future::sequential)
  }
  found <- list()
  for (name in wanted) {
    X <- last[[name]]
    objective <- mapply(function(x, lambda) {
      objective_value((x + t(x)) / 2, S, lambda)
    }, X, grid)
    edges <- vapply(X, function(x) sum(x[upper.tri(x)] != 0), numeric(1))
    found[[name]] <- list(time = stats::median(times[[name]]),
                          reps = length(times[[name]]),
                          objective = objective, edges = edges)
    cat(sprintf("%-9s %-15s %8.2fs  edges %d .. %d\n", family, name,
                found[[name]]$time, edges[1], edges[length(edges)]))
  }
  best <- do.call(pmin, c(lapply(found, `[[`, "objective"), na.rm = TRUE))
  for (name in names(found)) {
    r <- found[[name]]
    rows[[length(rows) + 1]] <- data.frame(
      family = family, p = p, n_lambda = length(grid), solver = name,
      time = r$time, reps = r$reps,
      gap = max((r$objective - best) / abs(best)),
      edges_first = r$edges[1], edges_last = r$edges[length(r$edges)],
      build_columns())
  }
}
# Rows of other families and solvers stay.
out_file <- results_file("path", opts$out)
merge_results(do.call(rbind, rows), out_file, c("family", "p", "solver"))
cat("written", out_file, "\n")
