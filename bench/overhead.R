# What sorn() costs beyond its routine: sorn(S = S, lambda = lambda) on the
# random family at p = 1000 (n = 500) and p = 2000 (n = 1000), against the
# routine called alone on the same S and penalty (tol 1e-6 and 1000
# iterations, sorn()'s defaults).
#
#   Rscript bench/overhead.R [--reps=5] [--problems=random-1000,random-2000]
#
# The routine alone runs twice per repetition: on the BLAS threads that
# sorn() gives a block of that size (block_blas_threads()), and on all the
# threads of the process, as a bare call runs. The routine's own time
# inside sorn() is taken around each of its calls (a trace on
# native_routine), so that sorn()'s time splits into the routine's and the
# rest (input checks, screening, scaling, existence checks, certificates).
# The calls take turns within each repetition, half a second apart, so
# that a slow spell of the shared machine slows them alike; the figures are medians over the
# repetitions. The target: sorn() within 1.15 times the routine alone.
# Rows go to bench/results/overhead.csv. The package must be installed
# (R_LIBS).
source("bench/lib.R")
suppressPackageStartupMessages(library(sorn))
opts <- parse_options(commandArgs(trailingOnly = TRUE), list(
  reps = 5, problems = c("random-1000", "random-2000"),
  out = "bench/results"))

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
rest_a_moment <- function() Sys.sleep(0.5)
all_threads <- ns$blas_threads()

routine_alone <- function(prob, threads) {
  p <- prob$p
  lam <- matrix(prob$lambda, p, p)
  ns$with_blas_threads(threads, {
    set.seed(42)
    elapsed(suppressWarnings(ns$native_routine(p, prob$S, lam, 1e-6, 1000L)))
  })
}

rows <- list()
for (name in opts$problems) {
  prob <- peer_problem(name)
  rule_threads <- ns$block_blas_threads(prob$p)
  runs <- t(vapply(seq_len(opts$reps), function(r) {
    alone_all <- routine_alone(prob, all_threads)
    rest_a_moment()
    alone_rule <- routine_alone(prob, rule_threads)
    rest_a_moment()
    clock$routine <- 0
    set.seed(42)
    total <- elapsed(fit <- sorn(S = prob$S, lambda = prob$lambda))
    rest_a_moment()
    c(sorn = total, inside = clock$routine, alone_rule = alone_rule,
      alone_all = alone_all, blocks = fit$n_blocks)
  }, numeric(5)))
  med <- apply(runs, 2, stats::median)
  rows[[length(rows) + 1]] <- data.frame(
    problem = name, p = prob$p, blocks = runs[1, "blocks"],
    reps = opts$reps, rule_threads = rule_threads,
    all_threads = all_threads, sorn_s = med[["sorn"]],
    routine_inside_s = med[["inside"]],
    rest_s = stats::median(runs[, "sorn"] - runs[, "inside"]),
    alone_rule_s = med[["alone_rule"]], alone_all_s = med[["alone_all"]],
    ratio_rule = stats::median(runs[, "sorn"] / runs[, "alone_rule"]),
    ratio_all = stats::median(runs[, "sorn"] / runs[, "alone_all"]),
    load = load_average(),
    build_columns()
  )
  print(rows[[length(rows)]], row.names = FALSE, digits = 3)
}
results <- do.call(rbind, rows)
cat(sprintf("\n%s, %s\n", blas_label(), machine_label()))
cat("ratio_rule: sorn() / the routine alone on the rule's threads;",
    "ratio_all: on all the process's threads (medians of per-repetition",
    "ratios)\n")
print(results, row.names = FALSE, digits = 3)
dir.create(opts$out, showWarnings = FALSE, recursive = TRUE)
utils::write.csv(results, file.path(opts$out, "overhead.csv"),
                 row.names = FALSE)
