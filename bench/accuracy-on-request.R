# Accuracy on request: what `tol` costs and what it buys.
#
#   Rscript bench/accuracy-on-request.R [--quick] [--p2000]
#
# First, per family (bench/lib.R's random, hub and chain at p = 1000,
# n = 500 and the usual penalty; the AR(1) chain with rho = 0.95 at
# lambda = sqrt(log p / n); huge's stockdata log-returns at the inference
# penalty 0.5 sqrt(log p / n), diagonal unpenalised; with --p2000 also
# random at p = 2000): sorn() at the default `tol` (1e-6) and at 1e-8,
# under seeds 1 and 2, and the solver's own estimate (the Newton steps on
# the support switched off) for the cost of finishing it. Columns: the
# certified KKT violation and relative duality gap (largest of the two
# seeds), the largest |X_ij| difference between the two seeds' estimates
# relative to sqrt(X_ii X_jj), the median time, the warnings, the load.
# --quick divides p and n by 4, to try the script out.
#
# Second, matched accuracy (random and AR(1) 0.95 at p = 1000): for each
# solver and each of its settings from loose to tight, the time and the
# relative KKT violation of its estimate, computed here from the estimate
# alone; the time to a violation of 1e-6 and of 1e-8 is that of the
# loosest setting that reaches it ("-" when none does; a solver's tighter
# settings are skipped once one takes more than four minutes).
#
# Rows go to bench/results/accuracy-on-request-<build>.csv and
# bench/results/accuracy-matched-<build>.csv.
source("bench/lib.R")
suppressPackageStartupMessages(library(sorn))
args <- commandArgs(trailingOnly = TRUE)
quick <- "--quick" %in% args
shrink <- if (quick) 4 else 1

load_now <- function() {
  as.numeric(strsplit(readLines("/proc/loadavg"), " ")[[1]][1])
}

# Largest violation of the optimality conditions relative to
# sqrt(S_ii S_jj), from X alone (W = X^-1): what sorn certifies.
relative_kkt <- function(X, S, Lambda) {
  R <- tryCatch(chol(X), error = function(e) NULL)
  if (is.null(R)) return(NA_real_)
  G <- S - chol2inv(R)
  nz <- X != 0
  v <- ifelse(nz, abs(G + Lambda * sign(X)), pmax(abs(G) - Lambda, 0))
  s <- sqrt(diag(S))
  max(v / outer(s, s))
}

without_refinement <- function(code) {
  ns <- asNamespace("sorn")
  original <- get("refine_inaccurate", envir = ns)
  unlockBinding("refine_inaccurate", ns)
  assign("refine_inaccurate", function(...) NULL, envir = ns)
  on.exit({
    assign("refine_inaccurate", original, envir = ns)
    lockBinding("refine_inaccurate", ns)
  })
  code
}

families <- function() {
  out <- list()
  for (name in c("random-1000", "hub-1000")) {
    out[[name]] <- peer_problem(name, shrink = shrink)
    out[[name]]$penalize_diagonal <- TRUE
  }
  chain <- cached_problem("chain", round(1000 / shrink), round(500 / shrink))
  chain$penalize_diagonal <- TRUE
  out[["chain-1000"]] <- chain
  out[["chain95-1000"]] <- peer_problem("chain95-1000", shrink = shrink)
  out[["chain95-1000"]]$penalize_diagonal <- TRUE
  x <- stock_returns()
  S <- stats::cor(x)
  out[["stockdata"]] <- list(S = S, p = ncol(S), n = nrow(x),
                             lambda = 0.5 * sqrt(log(ncol(S)) / nrow(x)),
                             penalize_diagonal = FALSE)
  if ("--p2000" %in% args) {
    out[["random-2000"]] <- peer_problem("random-2000", shrink = shrink)
    out[["random-2000"]]$penalize_diagonal <- TRUE
  }
  out
}

fit_once <- function(prob, tol, seed, refine = TRUE) {
  set.seed(seed)
  warnings <- character()
  run <- function() withCallingHandlers(
    sorn(S = prob$S, lambda = prob$lambda, tol = tol,
         penalize_diagonal = prob$penalize_diagonal),
    warning = function(w) {
      warnings <<- c(warnings, class(w)[[1]])
      invokeRestart("muffleWarning")
    })
  t <- system.time(fit <- if (refine) run() else without_refinement(run()))
  list(fit = fit, time = t[["elapsed"]], warnings = warnings)
}

seed_difference <- function(a, b) {
  d <- sqrt(diag(a))
  max(abs(a - b) / outer(d, d))
}

problems <- families()
rows <- list()
for (name in names(problems)) {
  prob <- problems[[name]]
  for (setting in list(list("solver only", 1e-6, FALSE),
                       list("default (1e-6)", 1e-6, TRUE),
                       list("tol = 1e-8", 1e-8, TRUE))) {
    runs <- lapply(1:2, function(seed) fit_once(prob, setting[[2]], seed,
                                                setting[[3]]))
    fits <- lapply(runs, `[[`, "fit")
    rows[[length(rows) + 1]] <- data.frame(
      family = name, p = prob$p, fit = setting[[1]],
      kkt = max(vapply(fits, `[[`, numeric(1), "kkt_violation")),
      gap = max(vapply(fits, `[[`, numeric(1), "duality_gap")),
      seeds_differ = seed_difference(as.matrix(fits[[1]]$precision),
                                     as.matrix(fits[[2]]$precision)),
      seconds = stats::median(vapply(runs, `[[`, numeric(1), "time")),
      warnings = length(unlist(lapply(runs, `[[`, "warnings"))),
      load = load_now(), stringsAsFactors = FALSE)
    print(rows[[length(rows)]], digits = 3, row.names = FALSE)
  }
}
table1 <- do.call(rbind, rows)
cat("\nPer family: certified KKT, relative gap, seeds' difference, median seconds\n")
print(table1, digits = 3, row.names = FALSE)
random <- table1[table1$family == "random-1000", ]
cat(sprintf("\nrandom p = 1000: tol = 1e-8 costs %.2f x the default fit (medians, this run)\n",
            random$seconds[random$fit == "tol = 1e-8"] /
              random$seconds[random$fit == "default (1e-6)"]))
write_results(list(cbind(table1, build_columns())), "accuracy-on-request",
              "bench/results")

# ---- matched accuracy ----------------------------------------------------------
settings <- list(
  sorn = c(1e-4, 1e-6, 1e-8),
  glasso = c(1e-4, 1e-5, 1e-6, 1e-7, 1e-8, 1e-9),
  huge = NA,
  sklearn = c(1e-4, 1e-5, 1e-6, 1e-7, 1e-8)
)
run_peer <- function(prob, solver, setting) {
  t0 <- proc.time()[["elapsed"]]
  X <- if (solver == "sorn") {
    set.seed(1)
    unname(as.matrix(suppressWarnings(
      sorn(S = prob$S, lambda = prob$lambda, tol = setting))$precision))
  } else {
    solver_fns[[solver]](prob, setting)
  }
  elapsed <- attr(X, "seconds")
  if (is.null(elapsed)) elapsed <- proc.time()[["elapsed"]] - t0
  X <- (X + t(X)) / 2
  Lambda <- matrix(prob$lambda, prob$p, prob$p)
  data.frame(solver = solver, setting = setting, seconds = elapsed,
             kkt = relative_kkt(X, prob$S, Lambda), load = load_now())
}
rows <- list()
for (name in c("random-1000", "chain95-1000")) {
  prob <- peer_problem(name, shrink = shrink)
  for (solver in names(settings)) {
    if (!solver_available(solver)) next
    for (setting in settings[[solver]]) {
      row <- cbind(problem = name, run_peer(prob, solver, setting))
      print(row, digits = 3, row.names = FALSE)
      rows[[length(rows) + 1]] <- row
      # Tighter settings only cost more: stop at the target, or once one
      # setting takes four minutes.
      if (isTRUE(row$kkt <= 1e-8) || row$seconds > 240) break
    }
  }
}
table2 <- do.call(rbind, rows)
write_results(list(cbind(table2, build_columns())), "accuracy-matched",
              "bench/results")
reach <- function(rows, target) {
  ok <- which(rows$kkt <= target)
  if (length(ok) == 0L) "-" else sprintf("%.1f s (%s)", rows$seconds[ok[1]],
                                         format(rows$setting[ok[1]]))
}
summary <- do.call(rbind, lapply(
  split(table2, list(table2$problem, table2$solver), drop = TRUE),
  function(r) data.frame(problem = r$problem[1], solver = r$solver[1],
                         to_1e6 = reach(r, 1e-6), to_1e8 = reach(r, 1e-8),
                         tightest_kkt = min(r$kkt, na.rm = TRUE))
))
cat("\nTime to a relative KKT violation of 1e-6 and 1e-8 (setting used)\n")
print(summary, row.names = FALSE, digits = 3)
