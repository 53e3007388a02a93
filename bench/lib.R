# Shared pieces of the benchmarks: problem families, solver wrappers, the
# measurements taken from every fit and where their rows go. Every script in
# bench/ starts with source("bench/lib.R") and runs from the root of the
# repository; those that fit need the package installed (R_LIBS).
source("tools/common.R")

# ---- problems --------------------------------------------------------------

bench_families <- c("chain", "random", "hub", "band")

# True precision matrix of each family, positive definite by construction.
make_precision <- function(family, p, rho = 0.5) {
  theta <- matrix(0, p, p)
  if (family == "chain") {
    # AR(1): covariance rho^|i - j|, tridiagonal precision.
    diag(theta) <- c(1, rep(1 + rho^2, p - 2), 1)
    off <- cbind(2:p, 1:(p - 1))
    theta[off] <- -rho
    theta[off[, 2:1]] <- -rho
    return(theta / (1 - rho^2))
  }
  if (family == "random") {
    # Erdos-Renyi graph with about three neighbours per variable.
    edges <- which(upper.tri(theta) & matrix(stats::runif(p * p), p) < 3 / p)
    theta[edges] <- 0.3 * sample(c(-1, 1), length(edges), replace = TRUE)
  } else if (family == "hub") {
    # Groups of 20 variables, each joined to its first one.
    for (start in seq(1, p, by = 20)) {
      members <- start:min(p, start + 19)
      theta[start, members[-1]] <- 0.25
    }
  } else if (family == "band") {
    for (k in 1:3) {
      theta[cbind(1:(p - k), (k + 1):p)] <- c(0.5, 0.25, 0.1)[k]
    }
  } else {
    stop("unknown family ", family)
  }
  theta <- theta + t(theta)
  # Diagonal dominance keeps the matrix well conditioned.
  diag(theta) <- rowSums(abs(theta)) + 0.5
  theta
}

# Sample covariance of n draws from N(0, solve(theta)), and a scalar penalty:
# `lambda` when given, else the one at which about `density` of the
# off-diagonal entries of S exceed it.
make_problem <- function(family, p, n = p, seed = 1, density = 0.03,
                         rho = 0.5, lambda = NULL) {
  set.seed(seed)
  theta <- make_precision(family, p, rho = rho)
  r <- chol(theta)
  z <- matrix(stats::rnorm(n * p), p, n)
  x <- t(backsolve(r, z))
  S <- stats::cov(x)
  if (is.null(lambda)) {
    lambda <- unname(stats::quantile(abs(S[upper.tri(S)]), 1 - density))
  }
  list(family = family, p = p, n = n, seed = seed, S = S, lambda = lambda)
}

# n rows of p variables in groups of `size`: a common factor plus noise
# (within-group correlation 0.8), the last group cut short. The data of
# fits without a dense S (bench/shipped.R, bench/path-size.R; bench/scale.R,
# which does not read this file, keeps its own copy).
grouped_data <- function(n, p, size, seed = 1) {
  set.seed(seed)
  factor <- matrix(stats::rnorm(n * ceiling(p / size)), n)
  x <- factor[, rep(seq_len(ncol(factor)), each = size)[seq_len(p)]]
  x + 0.5 * matrix(stats::rnorm(n * p), n)
}

# Problems are cached on disk so that every BLAS build solves the very same
# S (generating them goes through BLAS, whose last bits differ by build).
cache_dir <- function() {
  Sys.getenv("SORN_BENCH_CACHE", file.path(dirname(tempdir()), "sorn-bench"))
}

cached_problem <- function(family, p, n = p, seed = 1, density = 0.03,
                           rho = 0.5, lambda = NULL) {
  dir.create(cache_dir(), showWarnings = FALSE, recursive = TRUE)
  key <- sprintf("%s-p%d-n%d-s%d-d%g-r%g%s.rds", family, p, n, seed, density,
                 rho, if (is.null(lambda)) "" else sprintf("-l%.6g", lambda))
  path <- file.path(cache_dir(), key)
  if (file.exists(path)) return(readRDS(path))
  prob <- make_problem(family, p, n = n, seed = seed, density = density,
                       rho = rho, lambda = lambda)
  saveRDS(prob, path)
  prob
}

# The problems on which this package is compared with its peers
# (bench/run.R --set=peers): the random and hub families with n = p / 2 and
# the usual penalty; a small penalty (half of the |S_ij| exceed it) with
# few samples, whose solution is about 27 % non-zero; and the strongly
# correlated chain at the rate-optimal lambda = sqrt(log p / n), where many
# more |S_ij| exceed the penalty than the true graph has edges.
peer_problems <- list(
  "random-1000" = list(family = "random", p = 1000, n = 500),
  "random-2000" = list(family = "random", p = 2000, n = 1000),
  "hub-1000" = list(family = "hub", p = 1000, n = 500),
  "hub-2000" = list(family = "hub", p = 2000, n = 1000),
  "dense-500" = list(family = "random", p = 500, n = 100, density = 0.5),
  "chain95-1000" = list(family = "chain", p = 1000, n = 500, rho = 0.95,
                        lambda = "rate")
)

# One problem of peer_problems, by its name; with `shrink` > 1 a smaller
# one of the same kind (p and n divided by it), for trying scripts out.
# lambda = "rate" stands for sqrt(log p / n).
peer_problem <- function(name, shrink = 1) {
  args <- peer_problems[[name]]
  if (is.null(args)) stop("unknown problem ", name)
  args$p <- round(args$p / shrink)
  args$n <- round(args$n / shrink)
  if (identical(args$lambda, "rate")) args$lambda <- sqrt(log(args$p) / args$n)
  prob <- do.call(cached_problem, args)
  prob$name <- if (shrink == 1) name else sprintf("%s/%g", name, shrink)
  prob
}

# Daily log-returns of the 452 stocks of huge's stockdata (1258 closing
# prices each), on the correlation scale: p = 452, n = 1257.
stock_returns <- function() {
  env <- new.env()
  utils::data("stockdata", package = "huge", envir = env)
  diff(log(env$stockdata$data))
}

# The 20-penalty grid of sorn_path() for a matrix S (the largest |S_ij|
# off the diagonal down to a tenth of it, log-spaced), which huge is given
# too.
stock_grid <- function(S, n_lambda = 20) {
  sorn:::lambda_grid(sorn:::largest_off_diagonal(S), n_lambda, 0.1)
}

# ---- solvers -----------------------------------------------------------------

# Each wrapper fits one problem at one setting and returns the precision
# estimate. The penalty is the same scalar on every entry, diagonal included.
solver_fns <- list(
  sorn = function(prob, setting) {
    p <- prob$p
    lam <- matrix(prob$lambda, p, p)
    set.seed(42)
    res <- suppressWarnings(
      sorn:::native_routine(p, prob$S, lam, setting, 1000L))
    res[, , 1]
  },
  sorn_fit = function(prob, setting) {
    set.seed(42)
    fit <- suppressWarnings(sorn::sorn(S = prob$S, lambda = prob$lambda,
                                       tol = setting, max_iter = 1000L))
    unname(fit$precision)
  },
  glasso = function(prob, setting) {
    glasso::glasso(prob$S, rho = prob$lambda, thr = setting, maxit = 1e4)$wi
  },
  huge = function(prob, setting) {
    huge_core(prob$S, prob$lambda)[[1]]
  },
  # scikit-learn leaves the diagonal unpenalised: a penalty lambda on X_ii
  # (> 0) adds lambda tr(X), so S + lambda I poses the same problem. Its time
  # is the one Python measures around the fit (an attribute of the result).
  sklearn = function(prob, setting) {
    p <- prob$p
    files <- tempfile(c("S", "X"), fileext = ".bin")
    on.exit(unlink(files))
    writeBin(as.vector(prob$S + diag(prob$lambda, p)), files[1],
             endian = "little")
    max_iter <- if (setting < 1e-4) 1000L else 100L
    out <- system2(sklearn_python(),
                   c("bench/sklearn-glasso.py", files[1], p,
                     format(prob$lambda, digits = 17), setting, max_iter,
                     files[2]), stdout = TRUE)
    X <- matrix(readBin(files[2], "double", p * p, endian = "little"), p, p)
    attr(X, "seconds") <- as.numeric(strsplit(utils::tail(out, 1), " ")[[1]][1])
    X
  }
)

# huge's glasso core: the native call that huge::huge(S, lambda, method =
# "glasso") makes, without the three full garbage collections of its R
# wrappers (about 0.4 s a call, whatever the size). Returns the list of
# precision estimates, one per penalty.
huge_core <- function(S, lambda) {
  loadNamespace("huge")
  .Call("_huge_hugeglasso", S, lambda, FALSE, FALSE, FALSE,
        PACKAGE = "huge")$icov
}

# Debian's Python, which has python3-sklearn; `SORN_BENCH_PYTHON` overrides.
sklearn_python <- function() {
  Sys.getenv("SORN_BENCH_PYTHON", "/usr/bin/python3")
}

# Settings from loose to tight. The first is the default of glasso (thr) and
# of sorn() (tol); the routine has no default of its own.
solver_settings <- list(
  sorn = c(1e-4, 1e-6, 1e-8, 1e-10),
  sorn_fit = c(1e-6, 1e-8, 1e-10),
  glasso = c(1e-4, 1e-5, 1e-6, 1e-7, 1e-8),
  huge = NA,
  # tol and enet_tol (their default 1e-4); 1000 iterations below the default.
  sklearn = c(1e-4, 1e-5, 1e-6, 1e-7, 1e-8)
)

solver_available <- function(solver) {
  switch(solver,
    sorn = requireNamespace("sorn", quietly = TRUE),
    sorn_fit = requireNamespace("sorn", quietly = TRUE) &&
      exists("sorn", envir = asNamespace("sorn"), inherits = FALSE),
    glasso = requireNamespace("glasso", quietly = TRUE),
    huge = requireNamespace("huge", quietly = TRUE),
    sklearn = system2(sklearn_python(), c("-c", shQuote("import sklearn")),
                      stdout = FALSE, stderr = FALSE) == 0,
    FALSE)
}

# ---- measurements --------------------------------------------------------------

objective_value <- function(X, S, lambda) {
  r <- tryCatch(chol(X), error = function(e) NULL)
  if (is.null(r)) return(NA_real_)
  sum(S * X) + lambda * sum(abs(X)) - 2 * sum(log(diag(r)))
}

# Largest violation of the optimality conditions W - S = lambda sign(X) on
# the non-zeros and |W - S| <= lambda on the zeros, with W = X^-1.
kkt_violation <- function(X, S, lambda) {
  r <- tryCatch(chol(X), error = function(e) NULL)
  if (is.null(r)) return(NA_real_)
  G <- chol2inv(r) - S
  nz <- X != 0
  max(abs(G[nz] - lambda * sign(X[nz])), pmax(abs(G[!nz]) - lambda, 0), 0)
}

# Fits once per repetition, keeps the median wall time and measures the last
# fit. Fewer repetitions when one fit is slow, to keep runs bounded.
run_fit <- function(prob, solver, setting, reps = 3, slow = 10) {
  times <- numeric()
  peak <- NA_real_
  X <- NULL
  repeat {
    gc(verbose = FALSE)
    base <- process_kib("VmRSS")
    reset_peak_memory()
    t0 <- proc.time()[["elapsed"]]
    X <- solver_fns[[solver]](prob, setting)
    elapsed <- attr(X, "seconds")
    if (is.null(elapsed)) elapsed <- proc.time()[["elapsed"]] - t0
    times <- c(times, elapsed)
    # A solver in a child process (scikit-learn) has no peak here.
    if (is.null(attr(X, "seconds"))) {
      peak <- max(peak, (process_kib("VmHWM") - base) / 1024, na.rm = TRUE)
    }
    if (length(times) >= reps || sum(times) > slow) break
  }
  X <- (X + t(X)) / 2
  off <- X[upper.tri(X)]
  data.frame(
    solver = solver, setting = setting, reps = length(times),
    time = stats::median(times), time_min = min(times),
    objective = objective_value(X, prob$S, prob$lambda),
    kkt = kkt_violation(X, prob$S, prob$lambda),
    nonzero = mean(off != 0), peak_mb = peak,
    stringsAsFactors = FALSE)
}

# ---- LAPACK calls ----------------------------------------------------------------

# Counts of the LAPACK factorisations and inversions of this process, through
# a small library loaded in front of LAPACK (bench/lapack-count.c). The first
# call compiles it and runs the calling script again, with the library
# preloaded, in a child R whose exit status ends this one; in that child it
# loads the library's counters and returns.
use_lapack_counter <- function() {
  shim <- file.path(cache_dir(), "lapack-count.so")
  if (!grepl("lapack-count", Sys.getenv("LD_PRELOAD"))) {
    dir.create(cache_dir(), showWarnings = FALSE, recursive = TRUE)
    src <- file.path(cache_dir(), "lapack-count.c")
    file.copy("bench/lapack-count.c", src, overwrite = TRUE)
    status <- system2(file.path(R.home("bin"), "R"),
                      c("CMD", "SHLIB", "-o", shQuote(shim), shQuote(src)),
                      stdout = FALSE)
    if (status != 0) stop("could not compile lapack-count.c")
    status <- system2(rscript(),
                      c(shQuote(script_file()), commandArgs(trailingOnly = TRUE)),
                      env = paste0("LD_PRELOAD=", shim))
    quit(status = status)
  }
  dyn.load(shim)
  invisible(NULL)
}

lapack_routines <- c("potrf", "potri", "getrf", "getri", "pbtrf", "sytrf",
                     "sytri", "trtri")

# Calls and seconds per routine since the last call, which sets them to 0.
lapack_counts <- function() {
  z <- .C("lapack_counts", counts = integer(8), seconds = double(8),
          reset = 1L)
  list(counts = stats::setNames(z$counts, lapack_routines),
       seconds = stats::setNames(z$seconds, lapack_routines))
}

# The routine's Newton iterations and line-search trials in counts of
# lapack_counts(): one inverse per iteration (dpotri after dpotrf for a
# symmetric positive definite matrix, dgetri after dgetrf for a general
# one, dsytri after dsytrf for a symmetric indefinite one) and one Cholesky
# factorisation per trial (dpotrf, or dpbtrf when banded), and the seconds
# they took.
solver_lapack <- function(la) {
  n <- la$counts
  list(iterations = n[["potri"]] + n[["getri"]] + n[["sytri"]],
       trials = n[["potrf"]] - n[["potri"]] + n[["pbtrf"]],
       seconds = sum(la$seconds[c("potrf", "potri", "getrf", "getri",
                                  "pbtrf", "sytrf", "sytri")]))
}

# ---- environment and results ---------------------------------------------------

# The BLAS build, short, for file names and result rows.
blas_label <- function() {
  la <- La_library()
  if (grepl("openblas", la)) return("openblas")
  if (sorn:::blas_is_reference()) return("reference")
  basename(la)
}

machine_label <- function() {
  sprintf("%s, %d cores, %s", sorn:::cpu_model(), parallel::detectCores(),
          R.version$version.string)
}

# Columns that say which build a row was measured under.
build_columns <- function() {
  data.frame(blas = blas_label(), threads = sorn:::blas_threads(),
             stringsAsFactors = FALSE)
}

# <out>/<kind>-<blas>-<threads>t.csv, the directory made if need be.
results_file <- function(kind, out) {
  dir.create(out, showWarnings = FALSE, recursive = TRUE)
  file.path(out, sprintf("%s-%s-%dt.csv", kind, blas_label(),
                         sorn:::blas_threads()))
}

# Merges new rows into a results file: earlier rows with the same values in
# `keys` are replaced, the others kept (columns they lack are NA).
merge_results <- function(new, file, keys) {
  if (file.exists(file)) {
    old <- utils::read.csv(file, stringsAsFactors = FALSE)
    for (col in setdiff(names(new), names(old))) old[[col]] <- NA
    same <- do.call(paste, old[keys]) %in% do.call(paste, new[keys])
    new <- rbind(old[!same, names(new)], new)
  }
  utils::write.csv(new, file, row.names = FALSE)
}

write_results <- function(rows, kind, out) {
  file <- results_file(kind, out)
  utils::write.csv(do.call(rbind, rows), file, row.names = FALSE)
  cat("written", file, "\n")
}
