# The eigenvalues of bench/scale.R's one-block problem: its S is the AR(1)
# covariance 0.6^|i - j| with symmetric noise of size 0.01, which makes it
# indefinite. With an indefinite S a small penalty can leave the objective
# without a minimiser, so whether a solver reports or returns is part of
# what the large-p table compares.
#
#   Rscript bench/chain-eigenvalues.R [--p=2000]
#
# Writes bench/results/chain-eigenvalues.csv: p, the number of negative
# eigenvalues and the smallest eigenvalue of S, and of S + lambda I, the
# matrix scikit-learn is given (lambda = 0.1).
source("bench/lib.R")
opts <- parse_options(commandArgs(trailingOnly = TRUE), list(p = "2000"))

# As bench/scale.R builds it.
chain_problem <- function(p, seed = 1) {
  set.seed(seed)
  S <- 0.6^abs(outer(seq_len(p), seq_len(p), "-"))
  noise <- matrix(stats::rnorm(p * p, sd = 0.01), p)
  S + (noise + t(noise)) / 2
}

rows <- lapply(as.numeric(strsplit(opts$p, ",")[[1]]), function(p) {
  values <- eigen(chain_problem(p), symmetric = TRUE, only.values = TRUE)$values
  lambda <- 0.1
  data.frame(p = p, negative = sum(values < 0), smallest = min(values),
             lambda = lambda, negative_shifted = sum(values + lambda < 0),
             smallest_shifted = min(values) + lambda)
})
out <- do.call(rbind, rows)
print(out, row.names = FALSE)
utils::write.csv(out, "bench/results/chain-eigenvalues.csv", row.names = FALSE)
