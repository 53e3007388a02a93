# Large p: time and peak resident memory of sorn() against huge() (glasso
# with its own screening) and scikit-learn's graphical_lasso, on
#   (a) block-diagonal problems, blocks of 5 to 50 variables, at
#       p = 5000, 10 000 and 20 000 (lambda = 0.2);
#   (b) one connected block, an AR(1) chain with a little noise, at
#       p = 2000, 4000 and 8000 (lambda = 0.1);
#   (c) blocks of 200 to 400 variables (the blocked family's chains, longer)
#       at p = 4000 (lambda = 0.2), where blocks are worth sending to
#       workers;
# sorn() in turn and with plan(multisession, workers = 4); and
#   (d) fits from data, without a dense S: n = 200 rows, groups of 20
#       variables (a common factor plus noise) that screening separates at
#       lambda = 0.6 on the correlation scale, the groups' columns spread
#       in random order and each column on a random scale, at p = 50 000
#       and 100 000 (--data), and groups of 200 (--data-wide, none by
#       default); in turn, on 4 multisession workers, on a PSOCK cluster
#       of 4 (and, asked for in --data-modes, on 4 multisession workers
#       one of which is killed mid-fit). The modes take turns, round after
#       round (--reps), so that a busy spell of the shared machine slows
#       them alike; each fit's row carries the 1-minute load average when
#       it started and ended. Each child runs under `ulimit -v` 12 GiB
#       (--limit-gib). Time, the peak resident size of the main process
#       and the largest of the workers'. Rows go to
#       bench/results/scale-data.csv, medians and the plans' ratios to the
#       time in turn are printed; and
#   (e) the 20-penalty path of huge's stockdata (p = 452, the correlation
#       matrix of its log-returns, sorn_path()'s own grid) in the same
#       three modes, --stockdata rounds (0 skips it); rows to
#       bench/results/scale-path.csv.
#
#   Rscript bench/scale.R [--timeout SECONDS] [--blocked P,P,...]
#                         [--chain P,P,...] [--mid P,P,...]
#                         [--solvers a,b,...] [--data P,P,...]
#                         [--data-wide P,P,...] [--data-modes a,b,...]
#                         [--limit-gib G] [--reps R] [--stockdata R]
#
# A list given as "none" skips that family. Rows already in
# bench/results/scale.csv for other (family, p, solver) are kept.
#
# Every fit runs in its own process under /usr/bin/timeout (default 600 s),
# so that its peak resident size (VmHWM, or ru_maxrss for Python) is its
# own; a fit that runs out of time or memory is reported as such. The
# covariance is made once per problem and handed to every solver through a
# file. The peak includes S itself; "dense" is the peak in units of one
# p x p double matrix. With 4 workers the peak is the main process's (the
# workers hold one batch of small blocks each). Writes
# bench/results/scale.csv and bench/results/scale.png. The package must be
# installed (R_LIBS); huge and python3-sklearn for the peers.

args <- commandArgs(trailingOnly = TRUE)
option <- function(name, default) {
  at <- match(paste0("--", name), args)
  if (is.na(at)) default else args[[at + 1]]
}
numbers <- function(text) {
  if (identical(text, "none")) numeric(0) else as.numeric(strsplit(text, ",")[[1]])
}

status_kib <- function(key) {
  line <- grep(paste0("^", key, ":"), readLines("/proc/self/status"),
               value = TRUE)
  as.numeric(gsub("[^0-9]", "", line))
}

read_matrix <- function(file, p) {
  matrix(readBin(file, "double", p * p, endian = "little"), p, p)
}

# ---- one fit, in a child process ---------------------------------------------

if (identical(args[1], "--one")) {
  solver <- args[[2]]
  file <- args[[3]]
  p <- as.integer(args[[4]])
  lambda <- as.numeric(args[[5]])
  S <- read_matrix(file, p)
  invisible(gc())
  # The peak from here on: S and the fit, not the reading of the file.
  if (file.exists("/proc/self/clear_refs")) {
    writeLines("5", "/proc/self/clear_refs")
  }
  base <- status_kib("VmRSS")
  outcome <- tryCatch({
    if (solver == "huge") {
      suppressPackageStartupMessages(loadNamespace("huge"))
      seconds <- system.time(
        out <- huge::huge(S, lambda = lambda, method = "glasso",
                          verbose = FALSE)
      )[["elapsed"]]
      X <- out$icov[[1]]
      # Sparse Cholesky: the estimates here are sparse.
      log_det <- as.numeric(Matrix::determinant(
        Matrix::Matrix(X, sparse = TRUE), logarithm = TRUE)$modulus)
      objective <- sum(S * X) + lambda * sum(abs(X)) - log_det
      c(seconds, objective)
    } else {
      suppressPackageStartupMessages(library(sorn))
      if (solver == "sorn4") {
        future::plan(future::multisession, workers = 4)
        # Workers started, with the package loaded, before the clock starts.
        invisible(future.apply::future_lapply(
          1:4, function(i) loadNamespace("sorn"), future.chunk.size = 1L
        ))
      }
      set.seed(1)
      seconds <- system.time(
        fit <- sorn(S = S, lambda = lambda)
      )[["elapsed"]]
      c(seconds, fit$objective)
    }
  }, error = function(e) {
    message("failed: ", conditionMessage(e))
    c(NA, NA)
  })
  cat(sprintf("%.17g", c(outcome, status_kib("VmHWM"), base)), "\n")
  quit(status = 0)
}

# ---- one fit from data, in a child process -----------------------------------

# n rows of p variables in groups of `size`: a common factor plus noise
# (within-group correlation 0.8), the last group cut short; the columns in
# random order, so that every pair of tiles holds some linked pairs, and
# each on a scale of its own.
grouped_data <- function(n, p, size, seed = 1) {
  set.seed(seed)
  factor <- matrix(stats::rnorm(n * ceiling(p / size)), n)
  x <- factor[, rep(seq_len(ncol(factor)), each = size)[seq_len(p)]]
  rm(factor)
  x <- x + 0.5 * matrix(stats::rnorm(n * p), n)
  x[, sample.int(p)] * rep(exp(stats::rnorm(p)), each = n)
}

load_now <- function() {
  as.numeric(strsplit(readLines("/proc/loadavg"), " ")[[1]][[1]])
}

# Starts the plan of `mode` (4 workers) and returns the workers' process
# ids; the workers are running, sorn not yet loaded on them.
start_plan <- function(mode) {
  if (mode == "cluster") {
    cluster <- parallelly::makeClusterPSOCK(4, rscript_libs = .libPaths())
    future::plan(future::cluster, workers = cluster)
  } else {
    future::plan(future::multisession, workers = 4)
  }
  as.integer(names(worker_peaks()))
}

# Peak resident size (KiB) of each worker of the plan, by process.
worker_peaks <- function() {
  peaks <- future.apply::future_lapply(
    seq_len(2 * future::nbrOfWorkers()), function(i) {
      line <- grep("^VmHWM:", readLines("/proc/self/status"), value = TRUE)
      c(Sys.getpid(), as.numeric(gsub("[^0-9]", "", line)))
    }, future.chunk.size = 1L
  )
  peaks <- do.call(rbind, peaks)
  tapply(peaks[, 2], peaks[, 1], max)
}

if (identical(args[1], "--one-data")) {
  mode <- args[[2]]
  p <- as.integer(args[[3]])
  size <- as.integer(args[[4]])
  suppressPackageStartupMessages(library(sorn))
  x <- grouped_data(200, p, size)
  if (mode != "sorn") {
    pids <- start_plan(mode)
  }
  invisible(gc())
  if (file.exists("/proc/self/clear_refs")) {
    writeLines("5", "/proc/self/clear_refs")
  }
  if (mode == "kill") {
    # One worker killed a third of the way into the in-turn time.
    system(sprintf("sleep %s; kill %d", args[[5]], pids[[1]]), wait = FALSE)
  }
  lost <- 0L
  set.seed(1)
  outcome <- tryCatch({
    seconds <- system.time(withCallingHandlers(
      fit <- sorn(x, lambda = 0.6, scale = "correlation", sparse = TRUE),
      sorn_worker_lost = function(w) {
        lost <<- lost + 1L
        invokeRestart("muffleWarning")
      }
    ))[["elapsed"]]
    c(seconds, fit$objective, fit$n_edges)
  }, error = function(e) {
    message("failed: ", class(e)[[1]], ": ", conditionMessage(e))
    c(NA, NA, NA)
  })
  # After a kill the plan may still hold the dead worker (sorn replaces it
  # when its own work meets it): then no worker figure.
  worker <- if (mode == "sorn") NA else {
    tryCatch(max(worker_peaks()), error = function(e) NA)
  }
  cat(sprintf("%.17g", c(outcome, status_kib("VmHWM"), worker, lost)), "\n")
  quit(status = 0)
}

# ---- the stockdata path, in a child process ----------------------------------

if (identical(args[1], "--one-path")) {
  mode <- args[[2]]
  source("bench/lib.R")
  suppressPackageStartupMessages(library(sorn))
  S <- stats::cor(stock_returns())
  grid <- stock_grid(S, 20)
  if (mode != "sorn") {
    start_plan(mode)
  }
  invisible(gc())
  if (file.exists("/proc/self/clear_refs")) {
    writeLines("5", "/proc/self/clear_refs")
  }
  set.seed(42)
  seconds <- system.time(
    path <- suppressWarnings(sorn_path(S = S, lambda = grid,
                                       progress = FALSE))
  )[["elapsed"]]
  objective <- sum(vapply(path$fits, function(fit) fit$objective, numeric(1)))
  worker <- if (mode == "sorn") NA else max(worker_peaks())
  cat(sprintf("%.17g", c(seconds, objective, sum(path$n_edges),
                         status_kib("VmHWM"), worker, 0)), "\n")
  quit(status = 0)
}

# ---- problems ----------------------------------------------------------------

# Blocks of 5 to 50 variables, each the sample covariance of 100 draws of
# an AR(1) chain (rho 0.6, random variances); zero between blocks.
blocked_problem <- function(p, seed = 1, sizes = 5:50) {
  set.seed(seed)
  S <- matrix(0, p, p)
  start <- 0
  while (start < p) {
    size <- min(p - start, sample(sizes, 1))
    z <- matrix(stats::rnorm(100 * size), 100)
    for (j in seq_len(size)[-1]) z[, j] <- 0.6 * z[, j - 1] + z[, j]
    members <- start + seq_len(size)
    S[members, members] <- stats::cov(z %*% diag(sqrt(stats::runif(size, 0.5, 2)), size))
    start <- start + size
  }
  S
}

# One connected block: the AR(1) covariance 0.6^|i - j| with symmetric
# noise of size 0.01.
chain_problem <- function(p, seed = 1) {
  set.seed(seed)
  S <- 0.6^abs(outer(seq_len(p), seq_len(p), "-"))
  noise <- matrix(stats::rnorm(p * p, sd = 0.01), p)
  S + (noise + t(noise)) / 2
}

# ---- driver ------------------------------------------------------------------

timeout <- as.numeric(option("timeout", "600"))
blocked_sizes <- numbers(option("blocked", "5000,10000,20000"))
chain_sizes <- numbers(option("chain", "2000,4000,8000"))
mid_sizes <- numbers(option("mid", "4000"))
solvers <- strsplit(option("solvers", "sorn,sorn4,huge,sklearn"), ",")[[1]]
data_sizes <- numbers(option("data", "50000,100000"))
data_wide_sizes <- numbers(option("data-wide", "none"))
data_modes <- strsplit(option("data-modes", "sorn,multisession,cluster"),
                       ",")[[1]]
reps <- as.integer(option("reps", "1"))
stock_reps <- as.integer(option("stockdata", "3"))
limit_kib <- as.numeric(option("limit-gib", "12")) * 2^20
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                   value = TRUE))
rscript <- file.path(R.home("bin"), "Rscript")
python <- Sys.getenv("SORN_BENCH_PYTHON", "/usr/bin/python3")
dir <- tempfile("sorn-scale")
dir.create(dir)
on.exit(unlink(dir, recursive = TRUE))

run_child <- function(command, arguments) {
  started <- Sys.time()
  errors <- file.path(dir, "stderr.txt")
  out <- suppressWarnings(system2(
    "/usr/bin/timeout", c(timeout, command, arguments),
    stdout = TRUE, stderr = errors
  ))
  status <- attr(out, "status")
  said <- grep("failed|Error|cannot", readLines(errors, warn = FALSE),
               value = TRUE)
  list(out = out, status = if (is.null(status)) 0L else status,
       wall = as.numeric(difftime(Sys.time(), started, units = "secs")),
       said = if (length(said) > 0) utils::tail(said, 1) else "")
}

one_fit <- function(solver, file, p, lambda) {
  if (solver == "sklearn") {
    result <- run_child(python, c("bench/scale-sklearn.py", file, p, lambda))
  } else {
    result <- run_child(rscript, c(shQuote(script), "--one", solver, file, p,
                                   lambda))
  }
  if (result$status == 124L) {
    return(list(seconds = NA, objective = NA, peak_gib = NA,
                outcome = sprintf("stopped at the %g s limit", timeout)))
  }
  figures <- suppressWarnings(as.numeric(strsplit(trimws(
    utils::tail(c("", result$out), 1)), " +")[[1]]))
  if (result$status != 0L || length(figures) < 3 || is.na(figures[[1]])) {
    return(list(seconds = NA, objective = NA, peak_gib = NA,
                outcome = sprintf("failed after %.0f s: %s", result$wall,
                                  substr(result$said, 1, 120))))
  }
  # scikit-learn's line is: seconds, iterations, objective, peak KiB; the
  # iterations are -1 when graphical_lasso() raised (its error's name is
  # the last line on standard error).
  if (solver == "sklearn") {
    if (figures[[2]] < 0) {
      return(list(seconds = figures[[1]], objective = NA,
                  peak_gib = figures[[4]] / 2^20,
                  outcome = sprintf("raised %s after %.1f s",
                                    sub("^failed: ", "", result$said),
                                    figures[[1]])))
    }
    figures <- figures[-2]
  }
  list(seconds = figures[[1]], objective = figures[[2]],
       peak_gib = figures[[3]] / 2^20,
       outcome = if (is.na(figures[[2]])) "done, estimate not positive definite" else "done")
}

# ---- fits from data ------------------------------------------------------------

data_fit <- function(mode, p, size, delay = 0, kind = "--one-data") {
  command <- sprintf(
    "ulimit -v %.0f; exec /usr/bin/timeout %g %s %s %s %s %d %d %g",
    limit_kib, timeout, rscript, shQuote(script), kind, mode, p, size, delay
  )
  load_start <- load_now()
  started <- Sys.time()
  errors <- file.path(dir, "stderr.txt")
  out <- suppressWarnings(system2("sh", c("-c", shQuote(command)),
                                  stdout = TRUE, stderr = errors))
  wall <- as.numeric(difftime(Sys.time(), started, units = "secs"))
  said <- grep("failed|Error|cannot", readLines(errors, warn = FALSE),
               value = TRUE)
  figures <- suppressWarnings(as.numeric(strsplit(trimws(
    utils::tail(c("", out), 1)), " +")[[1]]))
  load_end <- load_now()
  if (length(figures) < 6 || is.na(figures[[1]])) {
    return(data.frame(seconds = NA, load_start = load_start,
                      load_end = load_end, objective = NA, n_edges = NA,
                      main_peak_gib = NA, worker_peak_gib = NA, lost = NA,
                      outcome = sprintf("failed after %.0f s: %s", wall,
                                        substr(utils::tail(c("", said), 1), 1, 160))))
  }
  data.frame(seconds = figures[[1]], load_start = load_start,
             load_end = load_end, objective = figures[[2]],
             n_edges = figures[[3]], main_peak_gib = figures[[4]] / 2^20,
             worker_peak_gib = figures[[5]] / 2^20, lost = figures[[6]],
             outcome = "done")
}

# Medians by problem and mode, each plan's median as a ratio to the
# median in turn, and the loads the rows ran at.
summarise_modes <- function(rows, by) {
  key <- do.call(paste, rows[by])
  parts <- split(rows, factor(key, levels = unique(key)))
  out <- do.call(rbind, lapply(parts, function(part) {
    cbind(part[1, by, drop = FALSE],
          data.frame(runs = sum(!is.na(part$seconds)),
                     median_seconds = stats::median(part$seconds, na.rm = TRUE),
                     load = sprintf("%.1f-%.1f",
                                    min(c(part$load_start, part$load_end)),
                                    max(c(part$load_start, part$load_end))),
                     main_peak_gib = max(part$main_peak_gib, na.rm = TRUE),
                     worker_peak_gib = if (all(is.na(part$worker_peak_gib))) {
                       NA
                     } else {
                       max(part$worker_peak_gib, na.rm = TRUE)
                     },
                     same_result = length(unique(part$objective)) == 1L))
  }))
  problem <- do.call(paste, out[setdiff(by, "mode")])
  in_turn <- out$median_seconds[out$mode == "sorn"][
    match(problem, problem[out$mode == "sorn"])]
  out$ratio <- out$median_seconds / in_turn
  rownames(out) <- NULL
  out
}

data_problems <- c(
  lapply(data_sizes, function(p) list(p = p, size = 20L)),
  lapply(data_wide_sizes, function(p) list(p = p, size = 200L))
)
data_rows <- list()
in_turn <- list()
for (round in seq_len(reps)) {
  for (problem in data_problems) {
    for (mode in data_modes) {
      if (mode == "kill" && problem$size == 20L) {
        next
      }
      key <- paste(problem$p, problem$size)
      delay <- if (mode == "kill") max(1, in_turn[[key]] / 3, na.rm = TRUE) else 0
      row <- cbind(data.frame(p = as.integer(problem$p), group = problem$size,
                              mode = mode, round = round,
                              limit_gib = limit_kib / 2^20),
                   data_fit(mode, problem$p, problem$size, delay))
      if (mode == "sorn") in_turn[[key]] <- row$seconds
      print(row, row.names = FALSE)
      data_rows[[length(data_rows) + 1L]] <- row
    }
  }
}
if (length(data_rows) > 0L) {
  data_results <- do.call(rbind, data_rows)
  file <- "bench/results/scale-data.csv"
  utils::write.csv(data_results, file, row.names = FALSE)
  cat("\nWrote", file, "\n\n")
  print(summarise_modes(data_results, c("p", "group", "mode")),
        row.names = FALSE)
}

path_rows <- list()
for (round in seq_len(stock_reps)) {
  for (mode in setdiff(data_modes, "kill")) {
    row <- cbind(data.frame(problem = "stockdata path", mode = mode,
                            round = round),
                 data_fit(mode, 452, 0, kind = "--one-path"))
    print(row, row.names = FALSE)
    path_rows[[length(path_rows) + 1L]] <- row
  }
}
if (length(path_rows) > 0L) {
  path_results <- do.call(rbind, path_rows)
  utils::write.csv(path_results, "bench/results/scale-path.csv",
                   row.names = FALSE)
  cat("\nWrote bench/results/scale-path.csv\n\n")
  print(summarise_modes(path_results, c("problem", "mode")),
        row.names = FALSE)
}

rows <- list()
problems <- c(
  lapply(blocked_sizes, function(p) list(family = "blocked", p = p, lambda = 0.2)),
  lapply(chain_sizes, function(p) list(family = "chain", p = p, lambda = 0.1)),
  lapply(mid_sizes, function(p) list(family = "mid", p = p, lambda = 0.2))
)
if (length(problems) == 0L) {
  quit(status = 0)
}
for (problem in problems) {
  p <- problem$p
  S <- switch(problem$family,
    blocked = blocked_problem(p),
    chain = chain_problem(p),
    mid = blocked_problem(p, sizes = 200:400)
  )
  file <- file.path(dir, "S.bin")
  writeBin(as.vector(S), file, endian = "little")
  # scikit-learn leaves the diagonal unpenalised: S + lambda I poses it
  # the same problem.
  file_sk <- file.path(dir, "S-sklearn.bin")
  if ("sklearn" %in% solvers) {
    diag(S) <- diag(S) + problem$lambda
    writeBin(as.vector(S), file_sk, endian = "little")
  }
  rm(S)
  invisible(gc())
  for (solver in solvers) {
    # A solver that ran out of time on a smaller p of this family is not
    # run again on a larger one.
    if (any(vapply(rows, function(r) {
      r$family == problem$family && r$solver == solver &&
        grepl("limit", r$outcome)
    }, logical(1)))) {
      fit <- list(seconds = NA, objective = NA, peak_gib = NA,
                  outcome = "not run: over the time limit at a smaller p")
    } else {
      fit <- one_fit(solver, if (solver == "sklearn") file_sk else file, p,
                     problem$lambda)
    }
    row <- data.frame(
      family = problem$family, p = p, lambda = problem$lambda,
      solver = solver, seconds = fit$seconds, peak_gib = fit$peak_gib,
      peak_dense = fit$peak_gib * 2^30 / (8 * p^2),
      objective = fit$objective, outcome = fit$outcome
    )
    print(row, row.names = FALSE)
    rows[[length(rows) + 1]] <- row
  }
  unlink(c(file, file_sk))
}
results <- do.call(rbind, rows)
if (file.exists("bench/results/scale.csv")) {
  before <- utils::read.csv("bench/results/scale.csv",
                            stringsAsFactors = FALSE)
  key <- function(d) paste(d$family, d$p, d$solver)
  before <- before[!key(before) %in% key(results), names(results)]
  results <- rbind(before, results)
  results <- results[order(results$family, results$p,
                           match(results$solver, c("sorn", "sorn4", "huge", "sklearn"))), ]
}
# Objective relative to the best reached on the same problem.
best <- stats::ave(results$objective, results$family, results$p,
                   FUN = function(v) if (all(is.na(v))) NA else min(v, na.rm = TRUE))
results$objective_above <- (results$objective - best) / abs(best)

dir.create("bench/results", showWarnings = FALSE)
utils::write.csv(results, "bench/results/scale.csv", row.names = FALSE)

grDevices::png("bench/results/scale.png", width = 1100, height = 1100)
graphics::par(mar = c(4.5, 4.5, 3, 1))
colours <- c(sorn = "black", sorn4 = "darkgreen", huge = "firebrick",
             sklearn = "royalblue")
graphics::par(mfrow = c(length(unique(results$family)), 2))
for (family in unique(results$family)) {
  for (measure in c("seconds", "peak_gib")) {
    part <- results[results$family == family, ]
    values <- part[[measure]]
    range <- if (all(is.na(values))) c(0.1, 1) else range(values, na.rm = TRUE)
    if (range[[1]] == range[[2]]) range <- range * c(0.8, 1.25)
    xlim <- range(part$p)
    if (xlim[[1]] == xlim[[2]]) xlim <- xlim * c(0.8, 1.25)
    graphics::plot(NA, xlim = xlim, ylim = range, log = "xy",
                   xlab = "p", ylab = if (measure == "seconds") "seconds" else "peak resident GiB",
                   main = sprintf("%s: %s", family,
                                  if (measure == "seconds") "time" else "peak memory"))
    for (solver in unique(part$solver)) {
      mine <- part[part$solver == solver, ]
      graphics::lines(mine$p, mine[[measure]], type = "b", pch = 19,
                      col = colours[[solver]])
    }
    graphics::legend("topleft", legend = names(colours), col = colours,
                     lty = 1, pch = 19, bty = "n")
  }
}
invisible(grDevices::dev.off())
cat("\nWrote bench/results/scale.csv and bench/results/scale.png\n")
print(results, row.names = FALSE)
