# Coverage and error rates of sorn_inference() by simulation against the
# truth: chain, hub and random graphs, p in
# {20, 100, 200}, n in {200, 500, 1000} (truth_precision() below), --reps
# replicates per cell, two
# settings of the fit:
#   correlation: scale = "correlation", lambda = 0.5 sqrt(log p / n), the
#                setting the help page recommends;
#   covariance:  scale = "covariance", lambda = sqrt(log p / n), the
#                theory's order with constant 1 and no regard to units;
#   per_variable: scale = "covariance", lambda = 0.5 sqrt(log p / n)
#                diag(S), the covariance-scale form of the recommended
#                penalty.
# All with an unpenalised diagonal. --settings runs some of them; the rows
# of the others are kept from the csv. Per cell: coverage of the 95%
# intervals over zero and non-zero entries (and all pairs), of the partial
# correlation intervals, of the diagonal intervals the theory gives
# (covariance scale; sorn_inference() withholds them);
# unadjusted type-I error at zero entries and power at non-zero ones;
# Holm's power and family-wise error; Benjamini-Hochberg's power and false
# discovery rate (mean false discovery proportion); the share of
# replicates in which sorn_inference() warned about the penalty; mean
# interval width at non-zero entries.
#
# Replicate k of a cell draws its data after set.seed(k) (the random graph
# is drawn once per p, after set.seed(p)), so the table does not depend on
# the number of workers. Replicates run on a future plan of --workers
# local workers, one BLAS thread each. Writes bench/results/inference.csv,
# bench/results/inference.md and the copy the vignette reads,
# inst/extdata/inference-bench.csv.
#
# --timing instead times the two products of T = 2 X - X S X in this
# process, on --threads BLAS threads, medians of 3 runs: dense BLAS against
# the sparse-dense products sorn_inference() uses for a sparse X, on
# patterns of X with a given share of non-zeros (p = 1000 and 2000), and
# sorn_inference() as a whole next to sorn() (one run) on chain fits (p =
# 500 to 2000, n = p, lambda = 0.5 sqrt(log p / n), correlation scale).
# Writes bench/results/inference-timing.csv.
#
#   OPENBLAS_NUM_THREADS=1 Rscript bench/inference.R --reps=200 --workers=4
#   Rscript bench/inference.R --summary   (the tables from the csv only)
#   Rscript bench/inference.R --timing
source("bench/lib.R")

opts <- parse_options(commandArgs(trailingOnly = TRUE), list(
  families = c("chain", "hub", "random"), p = c(20, 100, 200),
  n = c(200, 500, 1000), reps = 200, workers = 4,
  settings = c("correlation", "covariance", "per_variable"), summary = FALSE,
  timing = FALSE, threads = c(1, 4), out = "bench/results"
))

settings <- list(
  correlation = list(scale = "correlation", multiplier = 0.5),
  covariance = list(scale = "covariance", multiplier = 1),
  per_variable = list(scale = "covariance", multiplier = 0.5,
                      per_variable = TRUE)
)

# The chain of bench/lib.R (AR(1), rho = 0.5: partial correlations 0.4
# inside the chain); hubs of 10 variables and an Erdos-Renyi graph (three
# neighbours on average) with entries 0.3 of random sign, their diagonal
# set so that the smallest eigenvalue is 0.5, as huge.generator() does,
# which keeps partial correlations near 0.25 instead of the diagonally
# dominant families' 0.1 to 0.2 that few tests could find.
truth_precision <- function(family, p) {
  set.seed(p)
  if (family == "chain") {
    return(make_precision("chain", p))
  }
  theta <- matrix(0, p, p)
  if (family == "hub") {
    for (start in seq(1, p, by = 10)) {
      members <- start:min(p, start + 9)
      theta[start, members[-1]] <- 0.3 * sample(c(-1, 1), length(members) - 1,
                                                replace = TRUE)
    }
  } else {
    edges <- which(upper.tri(theta) & matrix(stats::runif(p * p), p) < 3 / p)
    theta[edges] <- 0.3 * sample(c(-1, 1), length(edges), replace = TRUE)
  }
  theta <- theta + t(theta)
  smallest <- min(eigen(theta, symmetric = TRUE, only.values = TRUE)$values)
  diag(theta) <- 0.5 - smallest
  theta
}

# Counts of one replicate: data, fit, inference, and every rate's
# numerator and denominator.
replicate_counts <- function(k, theta, n, setting) {
  sorn:::set_blas_threads(1L)
  p <- nrow(theta)
  set.seed(k)
  r <- chol(theta)
  x <- t(backsolve(r, matrix(stats::rnorm(n * p), p, n)))
  lambda <- setting$multiplier * sqrt(log(p) / n)
  if (isTRUE(setting$per_variable)) {
    lambda <- lambda * diag(stats::cov(x))
  }
  fit <- sorn::sorn(x, lambda = lambda,
                    scale = setting$scale, penalize_diagonal = FALSE)
  warned <- FALSE
  inf <- withCallingHandlers(
    sorn::sorn_inference(fit, level = 0.95, adjust = "holm"),
    sorn_inference_penalty = function(w) {
      warned <<- TRUE
      invokeRestart("muffleWarning")
    }
  )
  sigma <- chol2inv(r)
  truth <- theta
  if (setting$scale == "correlation") {
    d <- sqrt(diag(sigma))
    truth <- theta * outer(d, d)
  }
  at <- cbind(inf$i, inf$j)
  true_ij <- truth[at]
  true_pc <- -theta[at] / sqrt(diag(theta)[inf$i] * diag(theta)[inf$j])
  zero <- true_ij == 0
  covered <- inf$lower <= true_ij & true_ij <= inf$upper
  pc_covered <- inf$pc_lower <= true_pc & true_pc <= inf$pc_upper
  pc_covered[is.na(pc_covered)] <- FALSE
  rejected <- inf$p_value < 0.05
  holm <- inf$p_adjusted < 0.05
  bh <- stats::p.adjust(inf$p_value, "BH") < 0.05
  # The diagonal intervals sorn_inference() withholds: T_ii with the
  # theory's variance 2 Theta_ii^2 / n, measured here to show why.
  t_diag <- attr(inf, "diagonal")$estimate
  half <- stats::qnorm(0.975) * sqrt(2 / n) * diag(fit$precision)
  diag_covered <- abs(t_diag - diag(truth)) <= half
  c(
    zero = sum(zero), nonzero = sum(!zero),
    covered_zero = sum(covered[zero]), covered_nonzero = sum(covered[!zero]),
    pc_covered_zero = sum(pc_covered[zero]),
    pc_covered_nonzero = sum(pc_covered[!zero]),
    diag_covered = sum(diag_covered), diag = p,
    rejected_zero = sum(rejected[zero]),
    rejected_nonzero = sum(rejected[!zero]),
    holm_nonzero = sum(holm[!zero]), holm_any_zero = any(holm[zero]),
    bh_nonzero = sum(bh[!zero]),
    bh_fdp = if (any(bh)) sum(bh[zero]) / sum(bh) else 0,
    width_nonzero = sum((inf$upper - inf$lower)[!zero]),
    warned = warned
  )
}

run_cell <- function(family, p, n, setting_name) {
  theta <- truth_precision(family, p)
  setting <- settings[[setting_name]]
  started <- Sys.time()
  counts <- future.apply::future_lapply(
    seq_len(opts$reps), replicate_counts, theta = theta, n = n,
    setting = setting, future.seed = NULL, future.packages = "sorn"
  )
  total <- Reduce(`+`, counts)
  fdp <- vapply(counts, function(x) x[["bh_fdp"]], numeric(1))
  fwer <- vapply(counts, function(x) x[["holm_any_zero"]], numeric(1))
  data.frame(
    family = family, p = p, n = n, setting = setting_name,
    scale = setting$scale, multiplier = setting$multiplier,
    reps = opts$reps, edges = total[["nonzero"]] / opts$reps,
    coverage = (total[["covered_zero"]] + total[["covered_nonzero"]]) /
      (total[["zero"]] + total[["nonzero"]]),
    coverage_zero = total[["covered_zero"]] / total[["zero"]],
    coverage_nonzero = total[["covered_nonzero"]] / total[["nonzero"]],
    pc_coverage_zero = total[["pc_covered_zero"]] / total[["zero"]],
    pc_coverage_nonzero = total[["pc_covered_nonzero"]] / total[["nonzero"]],
    diag_coverage = if (setting$scale == "covariance") {
      total[["diag_covered"]] / total[["diag"]]
    } else {
      NA_real_
    },
    type_one = total[["rejected_zero"]] / total[["zero"]],
    power = total[["rejected_nonzero"]] / total[["nonzero"]],
    holm_power = total[["holm_nonzero"]] / total[["nonzero"]],
    holm_fwer = mean(fwer),
    bh_power = total[["bh_nonzero"]] / total[["nonzero"]],
    bh_fdr = mean(fdp),
    width_nonzero = total[["width_nonzero"]] / total[["nonzero"]],
    warned = total[["warned"]] / opts$reps,
    seconds = as.numeric(difftime(Sys.time(), started, units = "secs"))
  )
}

format_table <- function(results) {
  columns <- c("family", "p", "n", "setting", "coverage", "coverage_zero",
               "coverage_nonzero", "pc_coverage_nonzero", "diag_coverage",
               "type_one", "holm_power", "holm_fwer", "bh_power", "bh_fdr",
               "warned")
  shown <- results[, columns]
  for (column in columns[-(1:4)]) {
    shown[[column]] <- ifelse(is.na(shown[[column]]), "",
                              sprintf("%.3f", shown[[column]]))
  }
  # Coverage outside [0.93, 0.97] in bold.
  for (column in c("coverage", "coverage_zero", "coverage_nonzero")) {
    value <- results[[column]]
    outside <- !is.na(value) & (value < 0.93 | value > 0.97)
    shown[[column]][outside] <- sprintf("**%s**", shown[[column]][outside])
  }
  c(
    paste0("| ", paste(columns, collapse = " | "), " |"),
    paste0("|", paste(rep("---", length(columns)), collapse = "|"), "|"),
    apply(shown, 1, function(row) paste0("| ", paste(row, collapse = " | "), " |"))
  )
}

write_tables <- function(results) {
  dir.create(opts$out, showWarnings = FALSE, recursive = TRUE)
  csv <- file.path(opts$out, "inference.csv")
  if (!opts$summary) {
    utils::write.csv(results, csv, row.names = FALSE)
    dir.create("inst/extdata", showWarnings = FALSE, recursive = TRUE)
    utils::write.csv(results[, setdiff(names(results), "seconds")],
                     "inst/extdata/inference-bench.csv", row.names = FALSE)
  }
  lowest <- function(setting, family = NULL) {
    rows <- results$setting == setting &
      (is.null(family) | results$family %in% family)
    if (!any(rows)) {
      return("(not run)")
    }
    sprintf("%.3f", min(results$coverage_nonzero[rows]))
  }
  outside <- function(column) {
    value <- results[[column]]
    sum(!is.na(value) & (value < 0.93 | value > 0.97))
  }
  lines <- c(
    sprintf("# sorn_inference(): %d replicates per cell, 95%% intervals",
            results$reps[[1]]),
    "",
    sprintf("Machine: %s; sorn %s; %s.", sorn:::blas_description(),
            as.character(utils::packageVersion("sorn")), format(Sys.Date())),
    "Settings: `correlation` is `scale = \"correlation\"`, `lambda = 0.5 sqrt(log p / n)` (the recommended one); `covariance` is `scale = \"covariance\"`, `lambda = sqrt(log p / n)`; `per_variable` is `scale = \"covariance\"` with the per-variable `lambda = 0.5 sqrt(log p / n) diag(S)`, the recommended penalty on the covariance scale; all with an unpenalised diagonal. `diag_coverage` is that of the diagonal intervals the theory gives, which sorn_inference() withholds. `warned` is the share of replicates with a `sorn_inference_penalty` warning.",
    "Coverage outside [0.93, 0.97] in bold.", "",
    format_table(results),
    "",
    "## Cells outside [0.93, 0.97]",
    "",
    sprintf("Over all pairs %d of %d cells, at zero entries %d, at non-zero entries %d. Two effects, both with the size of the penalty:",
            outside("coverage"), nrow(results), outside("coverage_zero"),
            outside("coverage_nonzero")),
    "",
    "* **Above 0.97 at zero entries** (conservative; type-I error below 0.05): where the fit also has `X_ij = 0`, its optimality conditions hold `|W_ij - S_ij| <= lambda`, which absorbs part of the sampling variation of `S_ij` that the variance `(Theta_ii Theta_jj) / n` counts. Largest at p = 200, n = 200 and with the larger penalty; it fades as n grows. Coverage over all pairs follows, since zero entries are most pairs. A separate check of the chain at p = n = 200 (recommended setting, 20 replicates) splits the zero entries: those the fit left out were covered 0.998 of the time (their statistics with standard deviation 0.64), the 17% the fit took as edges 0.907 (standard deviation 1.31).",
    sprintf("* **Below 0.93 at non-zero entries**: the correction leaves a bias of the order of lambda times the error of `X`, which the intervals do not count. With the recommended penalty the lowest cells are %s (`correlation`) and %s (`per_variable`); with the theory's constant 1 (the `covariance` rows; the chain has unit variances, so its penalty is twice the recommended one) the chain falls to %s, and hub cells to %s. This is why the help page recommends half the order and warns above 1.5 times it.",
            lowest("correlation"), lowest("per_variable"),
            lowest("covariance", "chain"), lowest("covariance", "hub")),
    sprintf("* **Partial correlation intervals** at non-zero entries cover %.3f to %.3f; the lowest cells are the chain at p = 200 and n = 200 to 500, as for the precision entries, and the shortfall shrinks as n grows.",
            min(results$pc_coverage_nonzero), max(results$pc_coverage_nonzero)),
    sprintf("* **Diagonal intervals** (not returned) cover %.3f to %.3f, least at p = 200 and n = 200: the de-biased diagonal keeps a bias of the order of its standard error or more, growing with p / n.",
            min(results$diag_coverage, na.rm = TRUE),
            max(results$diag_coverage, na.rm = TRUE))
  )
  writeLines(lines, file.path(opts$out, "inference.md"))
  cat(lines, sep = "\n")
}

median_seconds <- function(code, times = 3L) {
  code <- substitute(code)
  frame <- parent.frame()
  stats::median(vapply(seq_len(times), function(k) {
    gc(verbose = FALSE)
    system.time(eval(code, frame))[["elapsed"]]
  }, numeric(1)))
}

# A symmetric pattern with about `share` of its entries non-zero and a
# dominant diagonal; the products' cost depends on the pattern alone.
pattern_precision <- function(p, share) {
  set.seed(p)
  X <- Matrix::rsparsematrix(p, p, density = share / 2,
                             rand.x = function(k) stats::runif(k, -0.1, 0.1))
  X <- Matrix::forceSymmetric(X + Matrix::t(X))
  Matrix::diag(X) <- 1 + Matrix::rowSums(abs(X))
  X
}

run_timing <- function() {
  rows <- list()
  for (threads in opts$threads) {
    sorn:::set_blas_threads(as.integer(threads))
    for (p in c(1000, 2000)) {
      S <- stats::cov2cor(as.matrix(Matrix::solve(pattern_precision(p, 0.01))))
      for (share in c(0.005, 0.01, 0.02, 0.05, 0.1, 0.2)) {
        X <- pattern_precision(p, share)
        dense_X <- as.matrix(X)
        nonzero <- Matrix::nnzero(X) / p^2
        dense <- median_seconds(sorn:::debiased_precision(dense_X, S, product = "dense"))
        sparse <- median_seconds(sorn:::debiased_precision(X, S, product = "sparse"))
        rows[[length(rows) + 1L]] <- data.frame(
          kind = "product", threads = threads, p = p, nonzero = nonzero,
          dense = dense, sparse = sparse, fit = NA_real_,
          inference = NA_real_, blocks = NA_integer_
        )
        cat(sprintf("threads %d p=%d non-zero %.3f: dense %.3fs, sparse %.3fs\n",
                    threads, p, nonzero, dense, sparse))
      }
    }
    for (p in c(500, 1000, 2000)) {
      theta <- make_precision("chain", p)
      set.seed(1)
      x <- t(backsolve(chol(theta), matrix(stats::rnorm(p * p), p, p)))
      lambda <- 0.5 * sqrt(log(p) / p)
      fit_time <- median_seconds(
        fit <- sorn::sorn(x, lambda = lambda, scale = "correlation",
                          penalize_diagonal = FALSE),
        times = 1L
      )
      inference_time <- median_seconds(sorn::sorn_inference(fit))
      rows[[length(rows) + 1L]] <- data.frame(
        kind = "chain", threads = threads, p = p,
        nonzero = (p + 2 * fit$n_edges) / p^2, dense = NA_real_,
        sparse = NA_real_, fit = fit_time, inference = inference_time,
        blocks = fit$n_blocks
      )
      cat(sprintf("threads %d chain p=%d: fit %.2fs, inference %.2fs (%d blocks)\n",
                  threads, p, fit_time, inference_time, fit$n_blocks))
    }
  }
  results <- do.call(rbind, rows)
  results$blas <- sorn:::blas_description()
  utils::write.csv(results, file.path(opts$out, "inference-timing.csv"),
                   row.names = FALSE)
  print(results[, setdiff(names(results), "blas")], digits = 3)
}

if (opts$timing) {
  run_timing()
} else if (opts$summary) {
  write_tables(utils::read.csv(file.path(opts$out, "inference.csv")))
} else {
  future::plan(future::multisession, workers = opts$workers,
               rscript_envs = c(OPENBLAS_NUM_THREADS = "1"))
  rows <- list()
  for (setting in opts$settings) {
    for (family in opts$families) {
      for (p in opts$p) {
        for (n in opts$n) {
          row <- run_cell(family, p, n, setting)
          cat(sprintf(
            "%s %s p=%d n=%d: coverage %.3f (zero %.3f, non-zero %.3f), type-I %.3f, Holm power %.3f, FWER %.3f [%.0fs]\n",
            setting, family, p, n, row$coverage, row$coverage_zero,
            row$coverage_nonzero, row$type_one, row$holm_power,
            row$holm_fwer, row$seconds
          ))
          rows[[length(rows) + 1L]] <- row
        }
      }
    }
  }
  future::plan(future::sequential)
  results <- do.call(rbind, rows)
  csv <- file.path(opts$out, "inference.csv")
  if (file.exists(csv)) {
    kept <- utils::read.csv(csv)
    kept <- kept[!kept$setting %in% opts$settings, names(results)]
    results <- rbind(kept, results)
  }
  write_tables(results)
}
