# Peak memory of sorn_inference() against its budget: at most three dense
# p x p matrices besides the fit for the de-biased estimate T (dense
# route: X S, X S X and T; sparse route: T alone), and the table of pairs
# on top (p (p - 1) / 2 rows of 14 columns).
#
# Each figure comes from a fresh child R process (so that no earlier
# allocation is reused): a covariance of blocks of 5 to 50 variables plus
# 0.01 everywhere (so that S is dense and T is non-zero between blocks),
# its fit (lambda = 0.2, n = 500, unpenalised diagonal) and a warm-up on a
# small problem, then the peak resident size (VmHWM) during one call over
# the size just before it, in units of one p x p matrix of doubles (8 p^2
# bytes). The peak includes temporaries that R has not yet collected, so it
# is an upper bound on the matrices held at once.
#
#   Rscript bench/inference-memory.R [--p=2000,4000]
# Writes bench/results/inference-memory.csv.
source("bench/lib.R")

opts <- parse_options(commandArgs(trailingOnly = TRUE), list(
  p = c(2000, 4000), child = "", what = "", out = "bench/results"
))

cases <- c(
  dense = "the dense route: two BLAS products",
  sparse = "the sparse route on the fit's dense X",
  sparse_fit = "the sparse route on a sparse = TRUE fit",
  inference = "sorn_inference() as a whole, table included"
)

blocked_S <- function(p) {
  set.seed(1)
  S <- matrix(0.01, p, p)
  start <- 0
  while (start < p) {
    size <- min(p - start, sample(5:50, 1))
    m <- start + seq_len(size)
    S[m, m] <- 0.01 + 0.6^abs(outer(seq_len(size), seq_len(size), "-"))
    start <- start + size
  }
  S
}

measure <- function(p, what) {
  S <- blocked_S(p)
  fit <- sorn::sorn(S = S, lambda = 0.2, n = 500, penalize_diagonal = FALSE,
                    sparse = what == "sparse_fit")
  small <- sorn::sorn(S = S[1:200, 1:200], lambda = 0.2, n = 500,
                      penalize_diagonal = FALSE)
  invisible(sorn:::debiased_precision(small$precision, small$S,
                                      product = "sparse"))
  invisible(suppressWarnings(sorn::sorn_inference(small)))
  X <- fit$precision
  invisible(gc())
  reset_peak_memory()
  before <- process_kib("VmRSS")
  result <- switch(what,
    dense = sorn:::debiased_precision(X, S, product = "dense"),
    sparse = sorn:::debiased_precision(X, S, product = "sparse"),
    sparse_fit = sorn:::debiased_precision(X, S),
    inference = suppressWarnings(sorn::sorn_inference(fit))
  )
  peak <- (process_kib("VmHWM") - before) * 1024 / (8 * p^2)
  data.frame(p = p, what = what, peak_matrices = peak,
             result_matrices = as.numeric(utils::object.size(result)) /
               (8 * p^2),
             blocks = fit$n_blocks, edges = fit$n_edges)
}

if (nzchar(opts$child)) {
  utils::write.csv(measure(opts$p, opts$what), opts$child, row.names = FALSE)
  quit(save = "no")
}

rows <- list()
for (p in opts$p) {
  for (what in names(cases)) {
    out <- tempfile(fileext = ".csv")
    status <- system2(rscript(), c(script_file(), paste0("--p=", p),
                                   paste0("--what=", what),
                                   paste0("--child=", out)))
    if (status != 0) stop("the child R process failed for ", what)
    row <- utils::read.csv(out)
    print(row, digits = 3, row.names = FALSE)
    rows[[length(rows) + 1L]] <- row
  }
}
results <- do.call(rbind, rows)
results$description <- cases[results$what]
results$blas <- sorn:::blas_description()
dir.create(opts$out, showWarnings = FALSE, recursive = TRUE)
utils::write.csv(results, file.path(opts$out, "inference-memory.csv"),
                 row.names = FALSE)
print(results[, c("p", "what", "peak_matrices", "result_matrices")],
      digits = 3, row.names = FALSE)
