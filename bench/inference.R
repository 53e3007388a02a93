# Coverage and error rates of sorn_inference() by simulation against the
# truth, on huge.generator()'s graphs: hub, band (g = 2), random and
# scale-free, p in {50, 150}, n in {100, 300, 1000}, --reps replicates per
# cell (200 by default), two routes on the same data:
#   default:  sorn_inference(x), the documented route from data: the exact
#             route (unpenalised inverse with its finite-sample variance,
#             t tests of the partial correlations) when n >= 2 p, else the
#             de-biased estimate of a fit made at 0.25 sqrt(log p / n) on
#             the correlation scale with an unpenalised diagonal;
#   fit_0.5:  sorn_inference(fit, method = "debiased") of
#             sorn(x, lambda = 0.5 sqrt(log p / n), scale = "correlation",
#             penalize_diagonal = FALSE), the de-biased route at the
#             penalty the help used to recommend.
# --settings runs some of them; the rows of the others are kept from the
# csv. Per cell: coverage of the 95% intervals over zero and non-zero
# entries, of the partial correlation intervals; unadjusted type-I error at
# zero entries and power at non-zero ones; Holm's power and family-wise
# error; Benjamini-Hochberg's power and false discovery rate (mean false
# discovery proportion); the share of replicates in which the route warned
# (class "sorn_inference_penalty"); mean interval width at non-zero
# entries; the route taken; the 1-minute load average at the cell's end.
#
# Replicate k of a cell draws its data after set.seed(k) (the graph is
# drawn once per family and p, after set.seed(p)), so the table does not
# depend on the number of workers. Replicates run on a future plan of
# --workers local workers, one BLAS thread each. Writes
# bench/results/inference.csv, bench/results/inference.md and the copy the
# vignette reads, inst/extdata/inference-bench.csv.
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
  families = c("hub", "band", "random", "scale-free"), p = c(50, 150),
  n = c(100, 300, 1000), reps = 200, workers = 4,
  settings = c("default", "fit_0.5"), summary = FALSE,
  timing = FALSE, threads = c(1, 4), out = "bench/results"
))

# The machine's load over the last minute, beside each cell's figures.
load_average <- function() {
  line <- tryCatch(readLines("/proc/loadavg", warn = FALSE),
                   error = function(e) NA_character_)
  as.numeric(strsplit(line, " ")[[1]][1])
}

# huge.generator()'s precision matrix for a graph (band with g = 2); its
# covariance is a correlation matrix, so the correlation-scale target is
# the precision matrix itself.
truth_precision <- function(family, p) {
  set.seed(p)
  g <- if (family == "band") 2 else NULL
  generated <- huge::huge.generator(n = 2, d = p, graph = family, g = g,
                                    verbose = FALSE)
  theta <- solve(generated$sigma)
  theta[abs(theta) < 1e-10] <- 0
  (theta + t(theta)) / 2
}

# The route of a setting on data `x`, with its warnings of the penalty
# class counted and muffled.
run_route <- function(setting, x) {
  warned <- FALSE
  muffle <- function(w) {
    warned <<- TRUE
    invokeRestart("muffleWarning")
  }
  inf <- withCallingHandlers(
    if (setting == "default") {
      sorn::sorn_inference(x)
    } else {
      p <- ncol(x)
      fit <- sorn::sorn(x, lambda = 0.5 * sqrt(log(p) / nrow(x)),
                        scale = "correlation", penalize_diagonal = FALSE)
      sorn::sorn_inference(fit, method = "debiased")
    },
    sorn_inference_penalty = muffle
  )
  list(inf = inf, warned = warned)
}

# Counts of one replicate: data, route, and every rate's numerator and
# denominator.
replicate_counts <- function(k, theta, n, setting) {
  sorn:::set_blas_threads(1L)
  p <- nrow(theta)
  set.seed(k)
  r <- chol(theta)
  x <- t(backsolve(r, matrix(stats::rnorm(n * p), p, n)))
  run <- run_route(setting, x)
  inf <- run$inf
  at <- cbind(inf$i, inf$j)
  true_ij <- theta[at]
  true_pc <- -theta[at] / sqrt(diag(theta)[inf$i] * diag(theta)[inf$j])
  zero <- true_ij == 0
  covered <- inf$lower <= true_ij & true_ij <= inf$upper
  pc_covered <- inf$pc_lower <= true_pc & true_pc <= inf$pc_upper
  pc_covered[is.na(pc_covered)] <- FALSE
  rejected <- inf$p_value < 0.05
  holm <- inf$p_adjusted < 0.05
  bh <- stats::p.adjust(inf$p_value, "BH") < 0.05
  c(
    zero = sum(zero), nonzero = sum(!zero),
    covered_zero = sum(covered[zero]), covered_nonzero = sum(covered[!zero]),
    pc_covered_zero = sum(pc_covered[zero]),
    pc_covered_nonzero = sum(pc_covered[!zero]),
    rejected_zero = sum(rejected[zero]),
    rejected_nonzero = sum(rejected[!zero]),
    holm_nonzero = sum(holm[!zero]), holm_any_zero = any(holm[zero]),
    bh_nonzero = sum(bh[!zero]),
    bh_fdp = if (any(bh)) sum(bh[zero]) / sum(bh) else 0,
    width_nonzero = sum((inf$upper - inf$lower)[!zero]),
    warned = run$warned, exact = attr(inf, "method") == "exact"
  )
}

run_cell <- function(family, p, n, setting) {
  theta <- truth_precision(family, p)
  started <- Sys.time()
  counts <- future.apply::future_lapply(
    seq_len(opts$reps), replicate_counts, theta = theta, n = n,
    setting = setting, future.seed = NULL, future.packages = "sorn"
  )
  total <- Reduce(`+`, counts)
  fdp <- vapply(counts, function(x) x[["bh_fdp"]], numeric(1))
  fwer <- vapply(counts, function(x) x[["holm_any_zero"]], numeric(1))
  data.frame(
    family = family, p = p, n = n, setting = setting,
    route = if (total[["exact"]] == opts$reps) "exact" else "debiased",
    reps = opts$reps, edges = total[["nonzero"]] / opts$reps,
    coverage = (total[["covered_zero"]] + total[["covered_nonzero"]]) /
      (total[["zero"]] + total[["nonzero"]]),
    coverage_zero = total[["covered_zero"]] / total[["zero"]],
    coverage_nonzero = total[["covered_nonzero"]] / total[["nonzero"]],
    pc_coverage_zero = total[["pc_covered_zero"]] / total[["zero"]],
    pc_coverage_nonzero = total[["pc_covered_nonzero"]] / total[["nonzero"]],
    type_one = total[["rejected_zero"]] / total[["zero"]],
    power = total[["rejected_nonzero"]] / total[["nonzero"]],
    holm_power = total[["holm_nonzero"]] / total[["nonzero"]],
    holm_fwer = mean(fwer),
    bh_power = total[["bh_nonzero"]] / total[["nonzero"]],
    bh_fdr = mean(fdp),
    width_nonzero = total[["width_nonzero"]] / total[["nonzero"]],
    warned = total[["warned"]] / opts$reps,
    seconds = as.numeric(difftime(Sys.time(), started, units = "secs")),
    load = load_average()
  )
}

format_table <- function(results) {
  columns <- c("family", "p", "n", "setting", "route", "coverage_nonzero",
               "coverage_zero", "pc_coverage_nonzero", "type_one", "power",
               "holm_power", "holm_fwer", "bh_power", "bh_fdr", "warned")
  shown <- results[, columns]
  for (column in columns[-(1:5)]) {
    shown[[column]] <- ifelse(is.na(shown[[column]]), "",
                              sprintf("%.3f", shown[[column]]))
  }
  # Coverage outside [0.93, 0.97] in bold.
  for (column in c("coverage_nonzero", "coverage_zero",
                   "pc_coverage_nonzero")) {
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

# Every cell of a setting whose non-zero coverage is below 0.93 must have
# warned in each replicate: the rule the package's warning follows.
unwarned_short <- function(results, setting) {
  rows <- results$setting == setting & results$coverage_nonzero < 0.93 &
    results$warned < 1
  results[rows, c("family", "p", "n")]
}

range_text <- function(values) {
  sprintf("%.3f to %.3f", min(values), max(values))
}

write_tables <- function(results) {
  dir.create(opts$out, showWarnings = FALSE, recursive = TRUE)
  csv <- file.path(opts$out, "inference.csv")
  if (!opts$summary) {
    utils::write.csv(results, csv, row.names = FALSE)
    dir.create("inst/extdata", showWarnings = FALSE, recursive = TRUE)
    utils::write.csv(results[, setdiff(names(results), c("seconds", "load"))],
                     "inst/extdata/inference-bench.csv", row.names = FALSE)
  }
  default <- results[results$setting == "default", ]
  exact <- default[default$route == "exact", ]
  debiased <- default[default$route == "debiased", ]
  old <- results[results$setting == "fit_0.5", ]
  check_line <- function(setting) {
    short <- unwarned_short(results, setting)
    if (nrow(short) == 0L) {
      sprintf("`%s`: every cell with non-zero coverage below 0.93 warned in every replicate.", setting)
    } else {
      sprintf("`%s`: cells below 0.93 without a warning in every replicate: %s.",
              setting, paste(sprintf("%s p=%d n=%d", short$family, short$p,
                                     short$n), collapse = "; "))
    }
  }
  lines <- c(
    sprintf("# sorn_inference(): %d replicates per cell, 95%% intervals",
            results$reps[[1]]),
    "",
    sprintf("Machine: %s; sorn %s; %s; 1-minute load %s to %s.",
            sorn:::blas_description(),
            as.character(utils::packageVersion("sorn")), format(Sys.Date()),
            format(min(results$load)), format(max(results$load))),
    "Graphs from `huge::huge.generator()` (band with g = 2). Settings: `default` is `sorn_inference(x)`, the documented route from data (`route` exact when n >= 2 p, else the de-biased estimate of a fit at 0.25 sqrt(log p / n) with an unpenalised diagonal); `fit_0.5` is the de-biased estimate of `sorn(x, lambda = 0.5 sqrt(log p / n), scale = \"correlation\", penalize_diagonal = FALSE)`. `warned` is the share of replicates with a `sorn_inference_penalty` warning.",
    "Coverage outside [0.93, 0.97] in bold.", "",
    format_table(results),
    "",
    "## Reading",
    "",
    if (nrow(exact) > 0L) sprintf(
      "* **Default route, n >= 2 p (exact)**: non-zero coverage %s, zero coverage %s, type-I error %s, Holm FWER at most %.3f, BH FDR at most %.3f; no warnings.",
      range_text(exact$coverage_nonzero), range_text(exact$coverage_zero),
      range_text(exact$type_one), max(exact$holm_fwer), max(exact$bh_fdr)),
    if (nrow(debiased) > 0L) sprintf(
      "* **Default route, n < 2 p (de-biased, warned)**: non-zero coverage %s, zero coverage %s, type-I error %s, Holm FWER at most %.3f.",
      range_text(debiased$coverage_nonzero), range_text(debiased$coverage_zero),
      range_text(debiased$type_one), max(debiased$holm_fwer)),
    if (nrow(old) > 0L) sprintf(
      "* **De-biased fit at 0.5 sqrt(log p / n)**: non-zero coverage %s (band %s), type-I error at most %.3f, Holm FWER at most %.3f; it warns in every cell.",
      range_text(old$coverage_nonzero),
      range_text(old$coverage_nonzero[old$family == "band"]),
      max(old$type_one), max(old$holm_fwer)),
    if (nrow(exact) > 0L && nrow(old) > 0L) {
      both <- merge(exact, old, by = c("family", "p", "n"))
      sprintf(
        "* **Power**: where both routes ran, Holm power %s on the exact route against %s de-biased at 0.5 (median ratio %.2f): the exact route pays for its coverage with power where p / n is not small.",
        range_text(both$holm_power.x), range_text(both$holm_power.y),
        stats::median(both$holm_power.x / both$holm_power.y))
    },
    "",
    "## Warnings against coverage",
    "",
    check_line("default"),
    if (nrow(old) > 0L) check_line("fit_0.5")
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
  csv <- file.path(opts$out, "inference.csv")
  for (setting in opts$settings) {
    for (family in opts$families) {
      for (p in opts$p) {
        for (n in opts$n) {
          row <- run_cell(family, p, n, setting)
          cat(sprintf(
            "%s %s p=%d n=%d (%s): coverage non-zero %.3f, zero %.3f, type-I %.3f, Holm power %.3f, FWER %.3f, warned %.2f [%.0fs, load %.1f]\n",
            setting, family, p, n, row$route, row$coverage_nonzero,
            row$coverage_zero, row$type_one, row$holm_power, row$holm_fwer,
            row$warned, row$seconds, row$load
          ))
          rows[[length(rows) + 1L]] <- row
          # Each cell as it ends, so that a cut-off run keeps its cells.
          utils::write.csv(do.call(rbind, rows),
                           paste0(csv, ".partial"), row.names = FALSE)
        }
      }
    }
  }
  future::plan(future::sequential)
  results <- do.call(rbind, rows)
  if (file.exists(csv)) {
    kept <- utils::read.csv(csv)
    if (all(names(results) %in% names(kept))) {
      kept <- kept[!kept$setting %in% opts$settings, names(results)]
      results <- rbind(kept, results)
    }
  }
  write_tables(results)
  unlink(paste0(csv, ".partial"))
}
