# A user interrupt (Ctrl-C) during a fit, sent as SIGINT to a child R
# process: the fit stops within seconds, releases its storage, stores R's
# random-number state and leaves the session usable.

# The child's code, run with Rscript: `body` follows a shared preamble that
# defines the problem and the fit. Returns the files the child writes to.
start_child <- function(body) {
  dir <- tempfile("interrupt-")
  dir.create(dir)
  preamble <- c(
    "invisible(loadNamespace('sorn'))",
    "args <- commandArgs(trailingOnly = TRUE)",
    "out <- function(name) file.path(args[1], name)",
    "writeLines(as.character(Sys.getpid()), out('pid.tmp'))",
    "file.rename(out('pid.tmp'), out('pid'))",
    # Long enough (several seconds) that a signal sent after the start
    # lands inside the native call; the problem has no minimiser, so every
    # iteration runs until the limit.
    "problem <- function() {",
    "  set.seed(1)",
    "  p <- 200L",
    "  x <- matrix(stats::rnorm(30 * p), 30, p)",
    "  list(p = p, S = crossprod(x) / 30, Lambda = matrix(0.05, p, p))",
    "}",
    "fit <- function(prob, max_iter) {",
    "  force(prob)",
    "  set.seed(2)",
    "  suppressWarnings(.Call('_sorn_my_quic_cpp', prob$p, prob$S,",
    "    prob$Lambda, 1e-12, max_iter, PACKAGE = 'sorn'))",
    "}",
    "save <- function(value, name) {",
    "  saveRDS(value, out(paste0(name, '.tmp')))",
    "  file.rename(out(paste0(name, '.tmp')), out(name))",
    "}")
  script <- file.path(dir, "child.R")
  writeLines(c(preamble, body), script)
  # One BLAS thread, so that every child computes the same bits.
  env <- c("OPENBLAS_NUM_THREADS=1",
           paste0("R_LIBS=", paste(.libPaths(), collapse = ":")))
  system2(file.path(R.home("bin"), "Rscript"), c(shQuote(script), shQuote(dir)),
          wait = FALSE, stdout = file.path(dir, "log"),
          stderr = file.path(dir, "log"), env = env)
  dir
}

# Waits for a file the child writes; fails with the child's log on timeout.
wait_for <- function(dir, name, seconds) {
  path <- file.path(dir, name)
  deadline <- Sys.time() + seconds
  while (!file.exists(path)) {
    if (Sys.time() > deadline) {
      log <- tryCatch(readLines(file.path(dir, "log")),
                      error = function(e) "")
      stop("no ", name, " from the child after ", seconds, " s; its log:\n",
           paste(log, collapse = "\n"))
    }
    Sys.sleep(0.02)
  }
  path
}

child_pid <- function(dir) as.integer(readLines(wait_for(dir, "pid", 60)))

# Number of draws of the Mersenne-Twister that lead from set.seed(seed) to
# the state `target`, or NA beyond `limit` draws. The state array changes
# once every 624 draws; the position within it is its second element.
draws_to <- function(seed, target, limit = 1e8) {
  force(target)
  set.seed(seed)
  if (identical(.Random.seed, target)) return(0)
  for (block in seq_len(ceiling(limit / 624))) {
    stats::runif(624)
    if (identical(.Random.seed[-2], target[-2])) {
      return((block - 1) * 624 + target[2])
    }
  }
  NA
}

test_that("an interrupt stops a fit at once and leaves the session usable", {
  skip_on_cran()
  skip_if_not(Sys.info()[["sysname"]] == "Linux", "signals as on Linux")
  # draws_to() below moves this session's generator: put it back after.
  had_seed <- exists(".Random.seed", globalenv(), inherits = FALSE)
  old_seed <- if (had_seed) get(".Random.seed", globalenv())
  on.exit(if (had_seed) assign(".Random.seed", old_seed, globalenv()) else
    rm(".Random.seed", envir = globalenv()))

  interrupted <- start_child(c(
    "prob <- problem()",
    "writeLines('', out('started'))",
    "status <- tryCatch({fit(prob, 50L); 'finished'},",
    "                   interrupt = function(e) 'interrupted')",
    "save(status, 'status')",
    "seed_at_interrupt <- .Random.seed",
    "res <- fit(prob, 50L)",
    "save(list(res = res, seed = .Random.seed,",
    "          seed_at_interrupt = seed_at_interrupt), 'result')"))
  fresh <- start_child(c(
    "res <- fit(problem(), 50L)",
    "save(list(res = res, seed = .Random.seed), 'result')"))

  pid <- child_pid(interrupted)
  wait_for(interrupted, "started", 60)
  Sys.sleep(0.5)
  tools::pskill(pid, tools::SIGINT)
  sent <- Sys.time()
  status <- readRDS(wait_for(interrupted, "status", 30))
  latency <- as.numeric(difftime(Sys.time(), sent, units = "secs"))
  expect_identical(status, "interrupted")
  expect_lt(latency, 3)

  after <- readRDS(wait_for(interrupted, "result", 120))
  clean <- readRDS(wait_for(fresh, "result", 120))
  expect_identical(after$res, clean$res)
  expect_identical(after$seed, clean$seed)
  # The stored state is the generator advanced by the draws made before the
  # interrupt: some, but fewer than a whole fit makes.
  made <- draws_to(2, after$seed_at_interrupt)
  whole <- draws_to(2, clean$seed)
  expect_gt(made, 0)
  expect_lt(made, whole)
})

test_that("interrupted fits release their storage", {
  skip_on_cran()
  # The sanitizer's allocator keeps freed blocks in quarantine, so the
  # resident size grows without a leak.
  skip_if(under_sanitizer(), "resident size under a sanitizer")
  skip_if_not(Sys.info()[["sysname"]] == "Linux", "signals as on Linux")
  # Each fit holds about 2.5 MB of working storage (p = 200); fifty of them
  # left behind would grow the resident size by over 100 MB.
  dir <- start_child(c(
    "rss_mb <- function() {",
    "  gc()",
    "  line <- grep('^VmRSS:', readLines('/proc/self/status'), value = TRUE)",
    "  as.numeric(gsub('[^0-9]', '', line)) / 1024",
    "}",
    "prob <- problem()",
    "caught <- 0",
    "rss <- numeric()",
    "for (i in 1:50) {",
    "  system2('sh', c('-c', shQuote(sprintf('sleep 0.05; kill -INT %d',",
    "          Sys.getpid()))), wait = FALSE)",
    "  status <- tryCatch({fit(prob, 1000L); 'finished'},",
    "                     interrupt = function(e) 'interrupted')",
    "  caught <- caught + (status == 'interrupted')",
    "  rss[i] <- rss_mb()",
    "}",
    "save(list(caught = caught, rss = rss), 'result')"))
  res <- readRDS(wait_for(dir, "result", 180))
  expect_equal(res$caught, 50)
  expect_lt(res$rss[50] - res$rss[5], 20)
})

test_that("the steps of a large block split for interrupts give the bits of the whole", {
  ns <- asNamespace("sorn")
  # One piece as before the split: outer(), and the box point in one pass.
  box_whole <- function(S, Lambda) {
    W <- matrix(0, nrow(S), ncol(S))
    shrunk <- which(abs(S) > Lambda)
    W[shrunk] <- S[shrunk] - Lambda[shrunk] * sign(S[shrunk])
    on_diagonal <- seq.int(1, by = nrow(S) + 1, length.out = nrow(S))
    W[on_diagonal] <- S[on_diagonal] + Lambda[on_diagonal]
    W
  }
  set.seed(3)
  # 1500 columns come in three pieces, 699 of them at a time.
  for (k in c(1, 2, 7, 1500)) {
    d <- sqrt(stats::rexp(k) * 10^stats::runif(k, -5, 5))
    expect_identical(ns$scaling_products(d), as.vector(outer(d, d)))
    x <- matrix(stats::rnorm(20 * k), 20)
    S <- crossprod(x) / 20
    Lambda <- matrix(stats::runif(k * k, 0, 0.5), k)
    expect_identical(ns$box_point_nearest_diagonal(S, Lambda),
                     box_whole(S, Lambda))
  }
})
