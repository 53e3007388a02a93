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

# Sample covariance of n draws from N(0, solve(theta)), and a scalar penalty
# at which about `density` of the off-diagonal entries of S exceed it.
make_problem <- function(family, p, n = p, seed = 1, density = 0.03,
                         rho = 0.5) {
  set.seed(seed)
  theta <- make_precision(family, p, rho = rho)
  r <- chol(theta)
  z <- matrix(stats::rnorm(n * p), p, n)
  x <- t(backsolve(r, z))
  S <- stats::cov(x)
  lambda <- unname(stats::quantile(abs(S[upper.tri(S)]), 1 - density))
  list(family = family, p = p, n = n, seed = seed, S = S, lambda = lambda)
}

# Problems are cached on disk so that every BLAS build solves the very same
# S (generating them goes through BLAS, whose last bits differ by build).
cache_dir <- function() {
  Sys.getenv("SORN_BENCH_CACHE", file.path(dirname(tempdir()), "sorn-bench"))
}

cached_problem <- function(family, p, n = p, seed = 1, density = 0.03,
                           rho = 0.5) {
  dir.create(cache_dir(), showWarnings = FALSE, recursive = TRUE)
  key <- sprintf("%s-p%d-n%d-s%d-d%g-r%g.rds", family, p, n, seed, density, rho)
  path <- file.path(cache_dir(), key)
  if (file.exists(path)) return(readRDS(path))
  prob <- make_problem(family, p, n = n, seed = seed, density = density,
                       rho = rho)
  saveRDS(prob, path)
  prob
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
      sorn:::quic_routine(p, prob$S, lam, setting, 1000L))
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
    fit <- huge::huge(prob$S, lambda = prob$lambda, method = "glasso",
                      verbose = FALSE)
    as.matrix(fit$icov[[1]])
  }
)

# Settings from loose to tight. The first is the default of glasso (thr) and
# of sorn() (tol); the routine has no default of its own.
solver_settings <- list(
  sorn = c(1e-4, 1e-6, 1e-8, 1e-10),
  sorn_fit = c(1e-6, 1e-8, 1e-10),
  glasso = c(1e-4, 1e-5, 1e-6, 1e-7, 1e-8),
  huge = NA
)

solver_available <- function(solver) {
  switch(solver,
    sorn = requireNamespace("sorn", quietly = TRUE),
    sorn_fit = requireNamespace("sorn", quietly = TRUE) &&
      exists("sorn", envir = asNamespace("sorn"), inherits = FALSE),
    glasso = requireNamespace("glasso", quietly = TRUE),
    huge = requireNamespace("huge", quietly = TRUE),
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
    times <- c(times, proc.time()[["elapsed"]] - t0)
    peak <- max(peak, (process_kib("VmHWM") - base) / 1024, na.rm = TRUE)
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

write_results <- function(rows, kind, out) {
  file <- results_file(kind, out)
  utils::write.csv(do.call(rbind, rows), file, row.names = FALSE)
  cat("written", file, "\n")
}
