# Time from a user interrupt (SIGINT) to R regaining control during
# sorn() on one large block, and the step each interrupt lands in. A child
# R fits the chain block of bench/scale.R (the AR(1) covariance
# 0.6^|i - j| plus symmetric noise of size 0.01: one connected block at
# lambda = 0.1, unit variances, so on the correlation scale) and is sent
# SIGINT at each delay after sorn() starts, one child per delay; the
# figure is the time from the signal to the child's interrupt handler.
# The child logs when the steps of the fit start and end (trace() on the
# R functions between routine calls); where gdb is installed, the child's
# stack is read just before the signal, which names the step inside the
# routine (a Cholesky factorisation of the line search, the inverse, the
# coordinate descent). A last child times one Cholesky factorisation and
# one inverse at the same p, the longest steps that no interrupt can
# split. Prints the machine's load (uptime) with the figures.
#
#   sh tools/with-package.sh Rscript bench/interrupt.R [--p=8000] [--delays=5,10,20,40]
#   sh tools/with-package.sh Rscript bench/interrupt.R --quick   # p = 4000, delays 5, 10, 20
source("bench/lib.R")

opts <- parse_options(commandArgs(trailingOnly = TRUE), list(
  p = 8000, delays = c(5, 10, 20, 40), quick = FALSE, stack = TRUE))
if (opts$quick) {
  opts$p <- 4000
  opts$delays <- c(5, 10, 20)
}
gdb <- Sys.which("gdb")
use_gdb <- opts$stack && nzchar(gdb)

# The R steps between routine calls whose start and end the child logs.
logged_steps <- c(
  "ensure_solvable", "plan_blocks", "solve_block", "box_point_certifies",
  "collinear_factor", "decide_minimiser", "native_routine", "block_estimate",
  "certify_block", "refine_inaccurate", "polish_support",
  "dual_point_certifies", "ensure_finite_fit"
)

child_code <- function(p, log, done) {
  c(
    "suppressPackageStartupMessages(library(sorn))",
    sprintf("log <- file(%s, 'w')", deparse(log)),
    "mark <- function(what) {",
    "  cat(sprintf('%.3f %s\\n', as.numeric(Sys.time()), what), file = log)",
    "  flush(log)",
    "}",
    "ns <- asNamespace('sorn')",
    sprintf("for (f in %s) {", paste(deparse(logged_steps), collapse = "")),
    "  suppressMessages(trace(f, where = ns, print = FALSE,",
    "    tracer = bquote(mark(.(paste('+', f)))),",
    "    exit = bquote(mark(.(paste('-', f))))))",
    "}",
    sprintf("p <- %d", p),
    "set.seed(1)",
    "S <- 0.6^abs(outer(seq_len(p), seq_len(p), '-'))",
    "noise <- matrix(stats::rnorm(p * p, sd = 0.01), p)",
    "S <- S + (noise + t(noise)) / 2",
    "rm(noise)",
    "invisible(gc())",
    "mark(paste('pid', Sys.getpid()))",
    "mark('+ sorn')",
    "status <- tryCatch({suppressWarnings(sorn(S = S, lambda = 0.1)); 'finished'},",
    "  interrupt = function(e) 'interrupted')",
    sprintf("writeLines(c(status, format(as.numeric(Sys.time()), digits = 15)), %s)",
            deparse(done))
  )
}

# One Cholesky factorisation and one inverse (from that factor, as the
# routine's inverse of a symmetric positive definite iterate goes) of a
# p x p positive definite matrix, in seconds, on the BLAS threads a block
# of p variables gets (block_blas_threads()).
ops_code <- function(p) {
  c(
    sprintf("p <- %d", p),
    "S <- 0.6^abs(outer(seq_len(p), seq_len(p), '-'))",
    "threads <- sorn:::block_blas_threads(p, sorn:::current_blas_threads())",
    "sorn:::with_blas_threads(threads, {",
    "  t_chol <- system.time(R <- chol(S))[['elapsed']]",
    "  t_inv <- system.time(chol2inv(R))[['elapsed']]",
    "})",
    "cat(t_chol, t_inv, threads, '\\n')"
  )
}

wait_for <- function(test, seconds) {
  deadline <- Sys.time() + seconds
  while (!test()) {
    if (Sys.time() > deadline) return(FALSE)
    Sys.sleep(0.01)
  }
  TRUE
}

read_log <- function(path) {
  lines <- readLines(path, warn = FALSE)
  parts <- regmatches(lines, regexec("^([0-9.]+) (.*)$", lines))
  parts <- parts[lengths(parts) == 3]
  data.frame(time = as.numeric(vapply(parts, `[[`, "", 2)),
             what = vapply(parts, `[[`, "", 3), stringsAsFactors = FALSE)
}

# The innermost logged step open at `time`: "name (started s ago)".
open_step <- function(log, time) {
  before <- log[log$time <= time & grepl("^[+-] ", log$what), ]
  stack <- character()
  for (k in seq_len(nrow(before))) {
    name <- sub("^[+-] ", "", before$what[[k]])
    if (startsWith(before$what[[k]], "+")) {
      stack <- c(stack, name)
    } else {
      stack <- stack[-max(which(stack == name))]
    }
  }
  if (length(stack) <= 1L) return("sorn(), outside the logged steps")
  started <- max(before$time[before$what == paste("+", stack[[length(stack)]])])
  sprintf("%s (for %.1f s)", paste(stack[-1], collapse = " > "),
          time - started)
}

# The main thread's stack, read by gdb, as the chain of its innermost
# frames up to the routine's entry or R itself: the function where gdb
# knows it, else the library ("libopenblasp-r0.3.21.so", "libR.so").
stack_of <- function(pid) {
  out <- suppressWarnings(system2(gdb, c("-p", pid, "-batch", "-ex",
                                         shQuote("bt 40")),
                                  stdout = TRUE, stderr = FALSE))
  frames <- gsub("(anonymous namespace)::", "",
                 grep("^#[0-9]+ ", out, value = TRUE), fixed = TRUE)
  names <- sub("^#[0-9]+ +(0x[0-9a-f]+ in )?([^ (]+).*$", "\\2", frames)
  names <- sub("<.*$", "", names)
  from <- grepl(" from [^ ]+$", frames)
  names[names == "??" & from] <- basename(sub("^.* from ", "",
                                              frames[names == "??" & from]))
  keep <- character()
  for (name in names) {
    if (name %in% c("??", "syscall") || grepl("^_|futex|pthread", name)) next
    if (!identical(utils::tail(keep, 1), name)) keep <- c(keep, name)
    if (name %in% c("my_quic_cpp", "libR.so")) break
  }
  if (length(keep) > 6L) {
    keep <- c(utils::head(keep, 4), "...", utils::tail(keep, 1))
  }
  if (length(keep) == 0L) "?" else paste(keep, collapse = " < ")
}

cat(sprintf("%s; BLAS %s, %d threads\n", machine_label(), blas_label(),
            sorn:::blas_threads()))
cat(sprintf("load at start: %s\n", trimws(system("uptime", intern = TRUE))))
cat(sprintf("sorn(S = S, lambda = 0.1): one block of p = %d on the correlation scale\n",
            opts$p))
for (delay in opts$delays) {
  log <- tempfile(fileext = ".log")
  done <- tempfile()
  script <- tempfile(fileext = ".R")
  writeLines(child_code(opts$p, log, done), script)
  system2(rscript(), script, wait = FALSE, stdout = FALSE, stderr = FALSE)
  if (!wait_for(function() {
    file.exists(log) && any(read_log(log)$what == "+ sorn")
  }, 600)) stop("the child did not start")
  start <- read_log(log)
  pid <- sub("^pid ", "", start$what[grepl("^pid ", start$what)])
  t0 <- start$time[start$what == "+ sorn"]
  Sys.sleep(max(0, t0 + delay - as.numeric(Sys.time())))
  stack <- if (use_gdb) stack_of(pid) else "(no gdb)"
  sent <- as.numeric(Sys.time())
  tools::pskill(as.integer(pid), tools::SIGINT)
  if (!wait_for(function() file.exists(done) && length(readLines(done)) == 2,
                1800)) {
    stop("no answer from the child")
  }
  out <- readLines(done)
  steps <- read_log(log)
  cat(sprintf(
    "signal %5.1f s into sorn(): %s, %.2f s after the signal; R step: %s; native stack: %s\n",
    sent - t0, out[[1]], as.numeric(out[[2]]) - sent,
    open_step(steps, sent), stack
  ))
  unlink(c(log, done, script))
}
script <- tempfile(fileext = ".R")
writeLines(ops_code(opts$p), script)
ops <- as.numeric(strsplit(trimws(system2(rscript(), script, stdout = TRUE)),
                           " +")[[1]])
cat(sprintf("at p = %d on %d BLAS threads: one Cholesky factorisation %.2f s, one inverse from it %.2f s\n",
            opts$p, ops[[3]], ops[[1]], ops[[2]]))
cat(sprintf("load at end: %s\n", trimws(system("uptime", intern = TRUE))))
