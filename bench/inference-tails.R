# sorn_inference() on data that are not Gaussian, whose fourth moments the
# variance (Theta_ii Theta_jj + Theta_ij^2) / n does not hold: how far the
# intervals and tests drift, and whether an empirical ("sandwich") variance
# would bring them back.
#
# Data x = z R' with chol(Sigma) = R and z of independent unit-variance
# columns, so that the precision matrix is Theta whatever z is:
#   gaussian     z standard normal (the reference);
#   t5           z Student t with 5 degrees of freedom, scaled to variance 1;
#   exponential  z exponential minus 1 (skewed);
#   mvt8         z = g / sqrt(w / 8) * sqrt(6 / 8), g normal and w chi-square
#                with 8 degrees of freedom, one w per observation
#                (multivariate t: elliptical, all variables share the tails).
# The de-biased T_ij - Theta_ij is to first order minus the mean over
# observations of u_i u_j - Theta_ij, u = Theta x (on the correlation
# scale, of u_i u_j - Theta_ij (z_i^2 + z_j^2) / 2 for standardised z). The
# "empirical" variance is the sample variance of that term with X in place
# of Theta; the "gaussian" one is the package's.
#
# Chain (partial correlations 0.4, unit diagonal) at p = 30, n = 600 and
# p = 100, n = 500; two settings of the fit as in bench/inference.R
# (covariance: lambda = sqrt(log p / n); correlation: 0.5 sqrt(log p / n)),
# unpenalised diagonal. Replicate k draws after set.seed(k); replicates run
# on a future plan of --workers workers, one BLAS thread each. Writes
# bench/results/inference-tails.csv and .md.
#
#   Rscript bench/inference-tails.R --reps=200 --workers=4
#   Rscript bench/inference-tails.R --summary   (the table from the csv only)
source("bench/lib.R")

opts <- parse_options(commandArgs(trailingOnly = TRUE), list(
  data = c("gaussian", "t5", "exponential", "mvt8"), reps = 200,
  workers = 4, settings = c("covariance", "correlation"), summary = FALSE,
  out = "bench/results"
))

settings <- list(
  covariance = list(scale = "covariance", multiplier = 1),
  correlation = list(scale = "correlation", multiplier = 0.5)
)
sizes <- list(c(p = 30, n = 600), c(p = 100, n = 500))

chain_theta <- function(p, rho = 0.4) {
  theta <- diag(p)
  theta[cbind(1:(p - 1), 2:p)] <- -rho
  theta[cbind(2:p, 1:(p - 1))] <- -rho
  theta
}

draw_columns <- function(kind, n, p) {
  switch(kind,
    gaussian = matrix(stats::rnorm(n * p), n),
    t5 = matrix(stats::rt(n * p, 5) / sqrt(5 / 3), n),
    exponential = matrix(stats::rexp(n * p) - 1, n),
    mvt8 = matrix(stats::rnorm(n * p), n) / sqrt(stats::rchisq(n, 8) / 8) *
      sqrt(6 / 8)
  )
}

# The sample variance, over observations, of each pair's first-order term.
empirical_variance <- function(x, X, i, j, scale) {
  z <- if (scale == "correlation") base::scale(x) else
    base::scale(x, scale = FALSE)
  u <- z %*% X
  term <- u[, i, drop = FALSE] * u[, j, drop = FALSE]
  if (scale == "correlation") {
    squares <- z^2
    term <- term - sweep(squares[, i, drop = FALSE] + squares[, j, drop = FALSE],
                         2, X[cbind(i, j)] / 2, `*`)
  }
  apply(term, 2, stats::var)
}

replicate_rates <- function(k, kind, p, n, setting) {
  sorn:::set_blas_threads(1L)
  theta <- chain_theta(p)
  sigma <- solve(theta)
  set.seed(k)
  x <- draw_columns(kind, n, p) %*% chol(sigma)
  fit <- sorn::sorn(x, lambda = setting$multiplier * sqrt(log(p) / n),
                    scale = setting$scale, penalize_diagonal = FALSE)
  inf <- suppressWarnings(sorn::sorn_inference(fit), classes = "sorn_warning")
  truth <- theta
  if (setting$scale == "correlation") {
    truth <- theta * tcrossprod(sqrt(diag(sigma)))
  }
  true_ij <- truth[cbind(inf$i, inf$j)]
  zero <- true_ij == 0
  empirical <- sqrt(empirical_variance(x, as.matrix(fit$precision), inf$i,
                                       inf$j, setting$scale) / n)
  z <- stats::qnorm(0.975)
  rates <- function(std_error) {
    covered <- abs(inf$estimate - true_ij) <= z * std_error
    p_value <- 2 * stats::pnorm(-abs(inf$estimate / std_error))
    holm <- stats::p.adjust(p_value, "holm") < 0.05
    c(coverage_zero = mean(covered[zero]),
      coverage_nonzero = mean(covered[!zero]),
      type_one = mean(p_value[zero] < 0.05),
      holm_power = mean(holm[!zero]), holm_fwer = any(holm[zero]))
  }
  c(gaussian = rates(inf$std_error), empirical = rates(empirical))
}

run_cell <- function(kind, size, setting_name) {
  counts <- future.apply::future_lapply(
    seq_len(opts$reps), replicate_rates, kind = kind, p = size[["p"]],
    n = size[["n"]], setting = settings[[setting_name]], future.seed = NULL,
    future.packages = "sorn"
  )
  means <- Reduce(`+`, counts) / opts$reps
  rows <- lapply(c("gaussian", "empirical"), function(variance) {
    pick <- means[startsWith(names(means), paste0(variance, "."))]
    names(pick) <- sub("^[a-z]+\\.", "", names(pick))
    data.frame(data = kind, p = size[["p"]], n = size[["n"]],
               setting = setting_name, variance = variance, t(pick))
  })
  do.call(rbind, rows)
}

format_table <- function(results) {
  columns <- c("data", "p", "n", "setting", "variance", "coverage_zero",
               "coverage_nonzero", "type_one", "holm_power", "holm_fwer")
  shown <- results[, columns]
  for (column in columns[-(1:5)]) {
    shown[[column]] <- sprintf("%.3f", shown[[column]])
  }
  for (column in c("coverage_zero", "coverage_nonzero")) {
    value <- results[[column]]
    outside <- value < 0.93 | value > 0.97
    shown[[column]][outside] <- sprintf("**%s**", shown[[column]][outside])
  }
  c(paste0("| ", paste(columns, collapse = " | "), " |"),
    paste0("|", paste(rep("---", length(columns)), collapse = "|"), "|"),
    apply(shown, 1, function(row) paste0("| ", paste(row, collapse = " | "), " |")))
}

# What the table shows, from its own figures.
reading <- function(results) {
  range_of <- function(column, rows) {
    sprintf("%.3f to %.3f", min(results[rows, column]),
            max(results[rows, column]))
  }
  own <- results$variance == "gaussian"
  empirical <- results$variance == "empirical"
  normal <- results$data == "gaussian"
  independent <- results$data %in% c("t5", "exponential")
  elliptical <- results$data == "mvt8"
  c(
    "## Reading",
    "",
    sprintf("* **Independent heavy tails or skew** (`t5`, `exponential`): the tests of \"no edge\" keep their level (type-I error %s, Holm's FWER %s), but the intervals at non-zero entries are too narrow (coverage %s): there the variance of the de-biased entry exceeds the normal one.",
            range_of("type_one", own & independent),
            range_of("holm_fwer", own & independent),
            range_of("coverage_nonzero", own & independent)),
    sprintf("* **Shared heavy tails** (`mvt8`, elliptical): the variance at zero entries is larger than the normal one too, and the tests are liberal: type-I error %s, Holm's FWER %s, coverage at non-zero entries %s.",
            range_of("type_one", own & elliptical),
            range_of("holm_fwer", own & elliptical),
            range_of("coverage_nonzero", own & elliptical)),
    sprintf("* **The empirical (sandwich) variance** is not a remedy: on Gaussian data it lowers coverage at non-zero entries to %s and raises Holm's FWER to %s (against %s with the package's variance), since fourth moments estimated from n observations are noisy and the test divides by them; on the other data its coverage at non-zero entries stays at %s and its type-I error at %s. The package keeps the Gaussian variance and states the assumption.",
            range_of("coverage_nonzero", empirical & normal),
            range_of("holm_fwer", empirical & normal),
            range_of("holm_fwer", own & normal),
            range_of("coverage_nonzero", empirical & !normal),
            range_of("type_one", empirical & !normal))
  )
}

write_tables <- function(results) {
  lines <- c(
    sprintf("# sorn_inference() on data that are not Gaussian: %d replicates per cell, 95%% intervals",
            opts$reps),
    "",
    sprintf("Machine: %s; sorn %s; %s.", sorn:::blas_description(),
            as.character(utils::packageVersion("sorn")), format(Sys.Date())),
    "Chain with partial correlations 0.4; `covariance` is `lambda = sqrt(log p / n)`, `correlation` is `scale = \"correlation\"`, `lambda = 0.5 sqrt(log p / n)`; unpenalised diagonal. `gaussian` rows are sorn_inference()'s intervals; `empirical` rows replace its variance by the sample variance of each pair's first-order term (a sandwich variance), with the same estimate. Coverage outside [0.93, 0.97] in bold.",
    "",
    format_table(results),
    "",
    reading(results)
  )
  writeLines(lines, file.path(opts$out, "inference-tails.md"))
  cat(lines, sep = "\n")
}

csv <- file.path(opts$out, "inference-tails.csv")
if (opts$summary) {
  write_tables(utils::read.csv(csv))
} else {
  future::plan(future::multisession, workers = opts$workers,
               rscript_envs = c(OPENBLAS_NUM_THREADS = "1"))
  rows <- list()
  for (setting in opts$settings) {
    for (size in sizes) {
      for (kind in opts$data) {
        cell <- run_cell(kind, size, setting)
        print(cell, digits = 3, row.names = FALSE)
        rows[[length(rows) + 1L]] <- cell
      }
    }
  }
  future::plan(future::sequential)
  results <- do.call(rbind, rows)
  dir.create(opts$out, showWarnings = FALSE, recursive = TRUE)
  utils::write.csv(results, csv, row.names = FALSE)
  write_tables(results)
}
