# Why the de-biased intervals under-cover on some graphs, and which route
# covers: on huge.generator()'s graphs (hub, band with g = 2, random,
# scale-free), each replicate fits once per penalty level and scores, on
# the same data, several ways to build the intervals of the precision
# entries (correlation scale, unpenalised diagonal):
#   debiased_<m>:  T = 2 X - X S X of the fit at lambda = m sqrt(log p / n),
#                  variance (X_ii X_jj + X_ij^2 (2 + S_ij^2)) / n, as
#                  sorn_inference() builds it for a fit;
#   varT_0.5:      the same T at m = 0.5 with T in place of X in the
#                  variance (the shrunken X_ii understate it);
#   newton2_0.5:   a second Newton step of the likelihood from T,
#                  2 T - T S T (a one-step correction of T's remainder);
#   exact:         the unpenalised inverse, scaled to be unbiased under the
#                  Wishart law, (n - p - 2) / (n - 1) S^-1, with its
#                  finite-sample variance, and the exact t test of the
#                  partial correlation on n - p degrees of freedom (n > p + 3).
# Per cell and route: coverage of the 95% intervals at non-zero and zero
# entries, the mean standardised error (estimate - truth) / SE at non-zero
# entries (the bias that costs coverage), type-I error, Holm power and
# family-wise error. Replicate k draws its data after set.seed(k); the
# graph is drawn once per family and p after set.seed(p).
#
#   OPENBLAS_NUM_THREADS=1 Rscript bench/inference-routes.R --reps=40 --workers=4
# Writes bench/results/inference-routes.csv.
source("bench/lib.R")

opts <- parse_options(commandArgs(trailingOnly = TRUE), list(
  families = c("hub", "band", "random", "scale-free"), p = c(50, 150),
  n = c(100, 300, 1000), reps = 40, workers = 4, out = "bench/results"
))

# The machine's load over the last minute, beside each cell's figures.
load_average <- function() {
  line <- tryCatch(readLines("/proc/loadavg", warn = FALSE),
                   error = function(e) NA_character_)
  as.numeric(strsplit(line, " ")[[1]][1])
}

huge_truth <- function(family, p) {
  set.seed(p)
  g <- if (family == "band") 2 else NULL
  generated <- huge::huge.generator(n = 2, d = p, graph = family, g = g,
                                    verbose = FALSE)
  sigma <- generated$sigma
  theta <- solve(sigma)
  theta[abs(theta) < 1e-10] <- 0
  list(theta = (theta + t(theta)) / 2, sigma = sigma)
}

route_counts <- function(estimate, se, truth, zero, p_value) {
  covered <- abs(estimate - truth) <= stats::qnorm(0.975) * se
  holm <- stats::p.adjust(p_value, "holm") < 0.05
  c(
    covered_nonzero = sum(covered[!zero]), covered_zero = sum(covered[zero]),
    bias_nonzero = sum(((estimate - truth) / se)[!zero]),
    rejected_zero = sum(p_value[zero] < 0.05),
    holm_nonzero = sum(holm[!zero]), holm_any_zero = any(holm[zero])
  )
}

replicate_routes <- function(k, truth, n) {
  sorn:::set_blas_threads(1L)
  theta <- truth$theta
  p <- nrow(theta)
  set.seed(k)
  x <- t(backsolve(chol(theta), matrix(stats::rnorm(n * p), p, n)))
  upper <- which(upper.tri(theta))
  # Truth on the correlation scale: D Theta D, D the standard deviations.
  d <- sqrt(diag(truth$sigma))
  target <- (theta * outer(d, d))[upper]
  zero <- target == 0
  rate <- sqrt(log(p) / n)
  out <- list()
  debiased <- function(fit) {
    X <- fit$precision
    S <- fit$S
    list(T = 2 * X - X %*% S %*% X, X = X, S = S)
  }
  variance_of <- function(A, S) {
    (outer(diag(A), diag(A)) + A^2 * (2 + S^2)) / n
  }
  z_p <- function(estimate, se) 2 * stats::pnorm(-abs(estimate / se))
  for (m in c(0.25, 0.5, 1)) {
    fit <- sorn::sorn(x, lambda = m * rate, scale = "correlation",
                      penalize_diagonal = FALSE)
    parts <- debiased(fit)
    se <- sqrt(variance_of(parts$X, parts$S))[upper]
    estimate <- parts$T[upper]
    out[[sprintf("debiased_%s", m)]] <- route_counts(
      estimate, se, target, zero, z_p(estimate, se))
    if (m == 0.5) {
      se_t <- sqrt(variance_of(parts$T, parts$S))[upper]
      out$varT_0.5 <- route_counts(estimate, se_t, target, zero,
                                   z_p(estimate, se_t))
      T <- parts$T
      T2 <- 2 * T - T %*% parts$S %*% T
      out$newton2_0.5 <- route_counts(T2[upper], se, target, zero,
                                      z_p(T2[upper], se))
    }
  }
  if (n > p + 3) {
    R <- stats::cor(x)
    m <- n - 1
    inverse <- solve(R)
    estimate_m <- (m - p - 1) / m * inverse
    variance <- ((m - p + 1) * estimate_m^2 +
                   (m - p - 1) * outer(diag(estimate_m), diag(estimate_m))) /
      ((m - p) * (m - p - 3)) +
      estimate_m^2 * (1 + R^2) / (m - p)
    se <- sqrt(variance)[upper]
    estimate <- estimate_m[upper]
    pc <- -stats::cov2cor(inverse)[upper]
    df <- n - p
    t_stat <- pc * sqrt(df / (1 - pc^2))
    out$exact <- route_counts(estimate, se, target, zero,
                              2 * stats::pt(-abs(t_stat), df))
  }
  out
}

run_cell <- function(family, p, n) {
  truth <- huge_truth(family, p)
  started <- Sys.time()
  counts <- future.apply::future_lapply(
    seq_len(opts$reps), replicate_routes, truth = truth, n = n,
    future.seed = NULL, future.packages = "sorn"
  )
  nonzero <- sum(truth$theta[upper.tri(truth$theta)] != 0)
  zero <- p * (p - 1) / 2 - nonzero
  rows <- lapply(names(counts[[1]]), function(route) {
    each <- lapply(counts, `[[`, route)
    total <- Reduce(`+`, each)
    data.frame(
      family = family, p = p, n = n, route = route, reps = opts$reps,
      edges = nonzero,
      coverage_nonzero = total[["covered_nonzero"]] / (nonzero * opts$reps),
      coverage_zero = total[["covered_zero"]] / (zero * opts$reps),
      bias_nonzero = total[["bias_nonzero"]] / (nonzero * opts$reps),
      type_one = total[["rejected_zero"]] / (zero * opts$reps),
      holm_power = total[["holm_nonzero"]] / (nonzero * opts$reps),
      holm_fwer = mean(vapply(each, function(x) x[["holm_any_zero"]], 0)),
      seconds = as.numeric(difftime(Sys.time(), started, units = "secs")),
      load = load_average()
    )
  })
  do.call(rbind, rows)
}

future::plan(future::multisession, workers = opts$workers,
             rscript_envs = c(OPENBLAS_NUM_THREADS = "1"))
rows <- list()
for (family in opts$families) {
  for (p in opts$p) {
    for (n in opts$n) {
      cell <- run_cell(family, p, n)
      print(cell[, c("family", "p", "n", "route", "coverage_nonzero",
                     "coverage_zero", "bias_nonzero", "type_one",
                     "holm_power", "holm_fwer")], digits = 3, row.names = FALSE)
      rows[[length(rows) + 1L]] <- cell
    }
  }
}
future::plan(future::sequential)
dir.create(opts$out, showWarnings = FALSE, recursive = TRUE)
utils::write.csv(do.call(rbind, rows),
                 file.path(opts$out, "inference-routes.csv"), row.names = FALSE)
