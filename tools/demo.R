# Estimates a sparse precision matrix for a small simulated chain model.
library(sorn)
set.seed(1)
p <- 8
n <- 400
omega <- diag(p)
for (i in seq_len(p - 1)) omega[i, i + 1] <- omega[i + 1, i] <- 0.4
z <- matrix(rnorm(n * p), n) %*% chol(solve(omega))
S <- cov(z)
fit <- sorn:::quic_routine(p, S, matrix(0.1, p, p), 1e-6, 100L)
cat("Estimated precision matrix (true model: a chain):\n")
print(round(fit[, , 1], 2))
