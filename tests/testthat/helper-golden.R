# Seeded problems whose results are pinned bit for bit. The digests depend on
# the BLAS/LAPACK build R uses (the last bits of a Cholesky factor or an
# inverse do), so they are kept per build. Optimised BLAS libraries choose
# their kernels by processor at run time, so for those the processor model is
# part of the build, and so is the number of threads (OpenBLAS splits its
# factorisations by thread count, which changes the last bits). The
# problems call the routine on the process's own thread count, the one the
# key names; sorn() runs each block on block_blas_threads() of that count.

# The build the digests are recorded under (see blas_description()).
golden_build_key <- function() sorn:::blas_description()

golden_problems <- function() {
  chain <- function(seed, p, n, lambda, tol, max_iter, diag_penalty = TRUE) {
    list(seed = seed, p = p, n = n, structure = "chain", lambda = lambda,
         tol = tol, max_iter = max_iter, diag_penalty = diag_penalty)
  }
  list(
    chain_20 = chain(11, 20, 100, 0.10, 1e-6, 100L),
    random_50 = list(seed = 12, p = 50, n = 80, structure = "random",
                     lambda = 0.15, tol = 1e-7, max_iter = 200L,
                     diag_penalty = FALSE),
    dense_30 = list(seed = 13, p = 30, n = 60, structure = "dense",
                    lambda = 0.02, tol = 1e-6, max_iter = 100L,
                    diag_penalty = TRUE),
    chain_60_limit = chain(14, 60, 40, 0.05, 1e-9, 4L),
    chain_40_loose = chain(15, 40, 200, 0.2, 1e-3, 50L),
    # Odd p: the dot products end with an unpaired term.
    random_121 = list(seed = 16, p = 121, n = 150, structure = "random",
                      lambda = 0.08, tol = 1e-8, max_iter = 100L,
                      diag_penalty = TRUE)
  )
}

# Runs one golden problem and returns the digests of both slices and of the
# random-number state after the call.
run_golden <- function(prob) {
  set.seed(prob$seed)
  S <- simulate_cov(prob$p, prob$n, prob$structure)
  Lambda <- matrix(prob$lambda, prob$p, prob$p)
  # A matrix penalty with varying entries exercises more branches.
  Lambda <- Lambda * (1 + (row(Lambda) + col(Lambda)) %% 3 / 4)
  if (!prob$diag_penalty) diag(Lambda) <- 0
  set.seed(prob$seed + 1000)
  res <- suppressWarnings(
    sorn:::native_routine(prob$p, S, Lambda, prob$tol, prob$max_iter))
  c(x = bits_digest(res[, , 1]), w = bits_digest(res[, , 2]),
    seed = bits_digest(.Random.seed))
}

golden_file <- function() test_path("golden", "digests.csv")
