# Shared pieces of the benchmarks: problem families, solver wrappers and the
# measurements taken from every fit. Sourced by the scripts in bench/.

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

# Settings from loose to tight; the first is the solver's default.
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

# Peak resident memory of this process since the last reset, in MB (Linux).
reset_peak_memory <- function() {
  try(writeLines("5", "/proc/self/clear_refs"), silent = TRUE)
  invisible(NULL)
}

memory_status <- function(field) {
  status <- tryCatch(readLines("/proc/self/status"), error = function(e) "")
  line <- grep(paste0("^", field, ":"), status, value = TRUE)
  if (length(line) == 0) return(NA_real_)
  as.numeric(gsub("[^0-9]", "", line)) / 1024
}

# Fits once per repetition, keeps the median wall time and measures the last
# fit. Fewer repetitions when one fit is slow, to keep runs bounded.
run_fit <- function(prob, solver, setting, reps = 3, slow = 10) {
  times <- numeric()
  peak <- NA_real_
  X <- NULL
  repeat {
    gc(verbose = FALSE)
    base <- memory_status("VmRSS")
    reset_peak_memory()
    t0 <- proc.time()[["elapsed"]]
    X <- solver_fns[[solver]](prob, setting)
    times <- c(times, proc.time()[["elapsed"]] - t0)
    peak <- max(peak, memory_status("VmHWM") - base, na.rm = TRUE)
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

# ---- environment -----------------------------------------------------------

blas_label <- function() {
  la <- La_library()
  if (grepl("openblas", la)) return("openblas")
  if (grepl("/lapack/liblapack", la)) return("reference")
  basename(la)
}

machine_label <- function() {
  info <- tryCatch(readLines("/proc/cpuinfo"), error = function(e) "")
  model <- sub("^[^:]*:\\s*", "", grep("^model name", info, value = TRUE)[1])
  sprintf("%s, %d cores, %s", model, parallel::detectCores(),
          R.version$version.string)
}

# Command-line options of the form --name=value or --flag.
parse_args <- function(args, defaults) {
  for (a in args) {
    kv <- regmatches(a, regexec("^--([a-z_]+)(=(.*))?$", a))[[1]]
    if (length(kv) == 0) stop("cannot read argument ", a)
    name <- kv[2]
    if (!name %in% names(defaults)) stop("unknown option --", name)
    value <- if (kv[3] == "") TRUE else kv[4]
    if (is.numeric(defaults[[name]])) {
      value <- as.numeric(strsplit(value, ",")[[1]])
    } else if (is.character(defaults[[name]]) && length(defaults[[name]]) > 1) {
      value <- strsplit(value, ",")[[1]]
    }
    defaults[[name]] <- value
  }
  defaults
}

bench_dir <- function() {
  args <- commandArgs(trailingOnly = FALSE)
  file <- sub("^--file=", "", grep("^--file=", args, value = TRUE))
  if (length(file) == 1) dirname(normalizePath(file)) else "bench"
}

# Threads of the BLAS, as the golden tests count them.
source(file.path(bench_dir(), "..", "tests", "testthat", "helper-golden.R"))
