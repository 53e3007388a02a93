# What sorn() costs beyond its routine, and how it stands against the
# peers: sorn(S = S, lambda = lambda) on the random and hub families at
# p = 1000 (n = 500) and p = 2000 (n = 1000), against the routine called
# alone on the same S and penalty (tol 1e-6 and 1000 iterations, sorn()'s
# defaults) on 1, 2, 4 and 8 BLAS threads, huge's glasso core and
# scikit-learn's graphical_lasso() (tol 1e-4, its default; timed inside
# Python), all in one run.
#
#   Rscript bench/overhead.R [--reps=5] [--threads=1,2,4,8]
#     [--problems=random-1000,hub-1000,random-2000,hub-2000]
#     [--peers=huge,sklearn] [--shrink=1]
#
# --shrink=10 divides p and n by 10, for trying the script out.
#
# The routine's own time inside sorn() is taken around each of its calls
# (a trace on native_routine), so that sorn()'s time splits into the
# routine's and the rest (input checks, screening, scaling, existence
# checks, certificates); R's garbage collector's time during sorn() is read
# from gc.time(). Each timed call starts after a full collection (outside
# its time), so that it pays for its own garbage and not for what the
# calls before it left. The calls take turns within each repetition, half a
# second apart, so that a slow spell of the shared machine slows them
# alike; the figures are medians over the repetitions, with the machine's
# load average beside them. The target: sorn() within 1.15 times the
# routine alone on its fastest thread count (`ratio_best`, the median of
# the per-repetition ratios to that count). Rows go to
# bench/results/overhead.csv, rewritten after each problem. The package
# must be installed (R_LIBS); scikit-learn runs in python3 (python3-sklearn).
source("bench/lib.R")
suppressPackageStartupMessages(library(sorn))
opts <- parse_options(commandArgs(trailingOnly = TRUE), list(
  reps = 5, threads = c(1, 2, 4, 8),
  problems = c("random-1000", "hub-1000", "random-2000", "hub-2000"),
  peers = c("huge", "sklearn"), shrink = 1, out = "bench/results"))

ns <- asNamespace("sorn")
clock <- new.env()
clock$routine <- 0
suppressMessages(trace(
  "native_routine", where = ns, print = FALSE,
  tracer = quote(assign("started", proc.time()[["elapsed"]], envir = clock)),
  exit = quote(assign("routine", clock$routine + proc.time()[["elapsed"]] -
                        clock$started, envir = clock))
))

# The machine's load over the last minute (Linux), to read the figures by.
load_average <- function() {
  line <- tryCatch(readLines("/proc/loadavg", warn = FALSE),
                   error = function(e) NA_character_)
  as.numeric(strsplit(line, " ")[[1]][1])
}

elapsed <- function(expr) system.time(expr)[["elapsed"]]

# OpenBLAS's threads spin for a while after their last call before they
# sleep; a pause between the timed calls keeps one call's spinning threads
# out of the next call's time.
rest_a_moment <- function() {
  gc(verbose = FALSE)
  Sys.sleep(0.5)
}
all_threads <- ns$blas_threads()
threads <- opts$threads[opts$threads <= all_threads]
peers <- Filter(solver_available, opts$peers)

routine_alone <- function(prob, n_threads) {
  p <- prob$p
  lam <- matrix(prob$lambda, p, p)
  ns$with_blas_threads(n_threads, {
    set.seed(42)
    elapsed(suppressWarnings(ns$native_routine(p, prob$S, lam, 1e-6, 1000L)))
  })
}

# huge's core in this process; scikit-learn's own time from Python.
peer_time <- function(prob, peer) {
  if (peer == "sklearn") {
    return(attr(solver_fns$sklearn(prob, 1e-4), "seconds"))
  }
  elapsed(solver_fns[[peer]](prob, NA))
}

one_repetition <- function(prob) {
  rest_a_moment()
  alone <- vapply(threads, function(t) {
    time <- routine_alone(prob, t)
    rest_a_moment()
    time
  }, numeric(1))
  names(alone) <- paste0("alone_", threads, "t")
  clock$routine <- 0
  set.seed(42)
  collected <- gc.time()[[3]]
  total <- elapsed(fit <- suppressWarnings(
    sorn(S = prob$S, lambda = prob$lambda)
  ))
  collected <- gc.time()[[3]] - collected
  rest_a_moment()
  peer <- vapply(peers, function(peer) {
    time <- peer_time(prob, peer)
    rest_a_moment()
    time
  }, numeric(1))
  c(alone, sorn = total, inside = clock$routine, gc = collected,
    blocks = fit$n_blocks, gap = fit$duality_gap, kkt = fit$kkt_violation,
    peer, load = load_average())
}

dir.create(opts$out, showWarnings = FALSE, recursive = TRUE)
rows <- list()
for (name in opts$problems) {
  prob <- peer_problem(name, shrink = opts$shrink)
  runs <- do.call(rbind, lapply(seq_len(opts$reps), function(r) {
    one_repetition(prob)
  }))
  med <- apply(runs, 2, stats::median)
  alone <- med[paste0("alone_", threads, "t")]
  best <- threads[[which.min(alone)]]
  best_column <- paste0("alone_", best, "t")
  row <- data.frame(
    problem = name, p = prob$p, blocks = runs[1, "blocks"],
    reps = opts$reps, rule_threads = ns$block_blas_threads(prob$p),
    best_threads = best, t(alone), sorn_s = med[["sorn"]],
    routine_inside_s = med[["inside"]],
    rest_s = stats::median(runs[, "sorn"] - runs[, "inside"]),
    gc_s = med[["gc"]],
    ratio_best = stats::median(runs[, "sorn"] / runs[, best_column]),
    t(med[peers]),
    ratio_fastest_peer = if (length(peers) > 0) {
      stats::median(runs[, "sorn"] / apply(runs[, peers, drop = FALSE], 1,
                                           min))
    } else {
      NA_real_
    },
    duality_gap = med[["gap"]], kkt_violation = med[["kkt"]],
    load = med[["load"]], load_min = min(runs[, "load"]),
    load_max = max(runs[, "load"]),
    build_columns(), check.names = FALSE
  )
  names(row)[names(row) %in% peers] <- paste0(peers, "_s")
  rows[[length(rows) + 1]] <- row
  print(row[setdiff(names(row), names(build_columns()))], row.names = FALSE,
        digits = 3)
  # Written after every problem, so that a run stopped early keeps what it
  # measured.
  utils::write.csv(do.call(rbind, rows), file.path(opts$out, "overhead.csv"),
                   row.names = FALSE)
}
results <- do.call(rbind, rows)
cat(sprintf("\n%s, %s\n", blas_label(), machine_label()))
cat("ratio_best: sorn() / the routine alone on its fastest thread count;",
    "ratio_fastest_peer: sorn() / the faster of the peers (medians of",
    "per-repetition ratios)\n")
print(results[setdiff(names(results), names(build_columns()))],
      row.names = FALSE, digits = 3)
