# The estimator: first direction, line search, coordinate descent, the
# iteration limit, reproducibility under R's seed and optimality.

limit_warning <- "hit max newton Iter within QUIC"

# Newton iterations a call needs: the smallest max_iter that ends without the
# iteration-limit warning.
iterations_needed <- function(p, S, L, tol, seed, upto = 50L) {
  for (m in seq_len(upto)) {
    set.seed(seed)
    if (length(signalled(routine(p, S, L, tol, m))$conditions) == 0) return(m)
  }
  NA_integer_
}

test_that("one iteration steps along the closed-form diagonal-start direction", {
  # Closed-form direction of the 2 x 2 example: the full step leaves the
  # positive definite cone, so the line search halves it once.
  S <- matrix(c(1.5, 0.25, 0.25, 2.5), 2)
  L <- matrix(0.125, 2, 2)
  D <- matrix(c(-0.625, -0.125, -0.125, -1.375), 2)
  out <- signalled(routine(2L, S, L, 1e-6, 1L))
  X <- out$value[, , 1]
  W <- out$value[, , 2]
  expect_identical(X, diag(2) + 0.5 * D)
  expect_equal(W, solve(X), tolerance = 1e-14)
  expect_identical(out$messages, limit_warning)

  # p = 1: D follows the diagonal rule; the step is 1 unless it reaches 0.
  cases <- data.frame(
    S = c(2.25, 1.5, 2, 0.5, 0.75),
    lambda = c(0.5, 0.75, 0, 0.1, 0.25),
    D = c(-1, -1, -1, 0.4, 0),
    alpha = c(0.5, 0.5, 0.5, 1, 1)
  )
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    out <- signalled(routine(1L, matrix(cs$S), matrix(cs$lambda), 1e-6, 1L))
    expect_identical(out$value[1, 1, 1], 1 + cs$alpha * cs$D,
                     label = paste("case", k))
    expect_identical(out$value[1, 1, 2], 1 / out$value[1, 1, 1])
    # A zero direction changes nothing and ends the loop without a warning.
    expect_identical(length(out$conditions) == 0, cs$D == 0)
  }
})

test_that("the iteration limit warns only when the loop would go on", {
  set.seed(21)
  S <- simulate_cov(10, 40)
  L <- matrix(0.1, 10, 10)
  needed <- iterations_needed(10L, S, L, 1e-6, seed = 1)
  expect_gt(needed, 2)
  for (m in c(1L, needed - 1L)) {
    set.seed(1)
    expect_warning(routine(10L, S, L, 1e-6, m), limit_warning, fixed = TRUE)
  }
  set.seed(1)
  at_limit <- signalled(routine(10L, S, L, 1e-6, needed))
  set.seed(1)
  beyond <- signalled(routine(10L, S, L, 1e-6, needed + 10L))
  expect_length(at_limit$conditions, 0)
  expect_identical(at_limit$value, beyond$value)
  # p = 0 runs one empty iteration and stops (0/0 relative change).
  expect_length(signalled(routine(0L, diag(0), diag(0), 1e-6, 5L))$conditions, 0)
})

test_that("the same seed gives bit-identical results and draws", {
  set.seed(31)
  S <- simulate_cov(30, 60, "random")
  L <- matrix(0.05, 30, 30)
  set.seed(99)
  a <- routine(30L, S, L)
  seed_a <- .Random.seed
  set.seed(99)
  b <- routine(30L, S, L)
  expect_identical(a, b)
  expect_identical(.Random.seed, seed_a)
})

test_that("draws follow the free-set sizes: n - 1 per sweep", {
  # A diagonal S keeps every off-diagonal entry out of the free set: with p
  # variables the free set has p pairs, and each of the first four
  # directions runs one sweep, so a call draws (p - 1) * (iterations - 1)
  # numbers. Diagonals near 1 - lambda converge within five iterations.
  for (p in c(1L, 2L, 4L)) {
    S <- diag(seq(0.8, by = 0.05, length.out = p), p)
    L <- matrix(0.1, p, p)
    needed <- iterations_needed(p, S, L, 1e-12, seed = 7)
    expect_lte(needed, 5L)  # sweep limit 1 throughout
    set.seed(7)
    routine(p, S, L, 1e-12, 100L)
    after <- .Random.seed
    set.seed(7)
    stats::runif((p - 1L) * (needed - 1L))
    expect_identical(after, .Random.seed, label = paste("p =", p))
  }
  # One correlated pair adds its off-diagonal entry: 3 pairs, 2 draws.
  S <- matrix(c(0.9, 0.2, 0.2, 0.9), 2)
  L <- matrix(0.1, 2, 2)
  needed <- iterations_needed(2L, S, L, 1e-12, seed = 8)
  expect_lte(needed, 5L)
  set.seed(8)
  fit <- routine(2L, S, L, 1e-12, 100L)
  expect_true(fit[2, 1, 1] != 0)
  after <- .Random.seed
  set.seed(8)
  stats::runif(2L * (needed - 1L))
  expect_identical(after, .Random.seed)
})

test_that("converged results are optimal and match an independent solver", {
  skip_if_not_installed("glasso")
  problems <- expand.grid(p = c(2L, 15L, 60L), structure = c("chain", "random", "dense"),
                          penalty = c("scalar", "matrix", "free_diagonal"),
                          stringsAsFactors = FALSE)
  problems <- rbind(problems, data.frame(p = 200L, structure = "random", penalty = "matrix"))
  for (k in seq_len(nrow(problems))) {
    pr <- problems[k, ]
    set.seed(100 + k)
    S <- simulate_cov(pr$p, 3L * pr$p + 10L, pr$structure)
    L <- matrix(0.1, pr$p, pr$p)
    if (pr$penalty != "scalar") {
      w <- stats::runif(pr$p, 0.5, 1.5)
      L <- 0.1 * sqrt(outer(w, w))
    }
    if (pr$penalty == "free_diagonal") diag(L) <- 0
    res <- routine(pr$p, S, L, 1e-8, 500L)
    X <- res[, , 1]
    label <- paste(pr$structure, pr$p, pr$penalty)
    expect_identical(X, t(X), label = label)
    expect_lt(reference_kkt(X, S, L, W = res[, , 2]), 1e-3, label = label)
    ref <- glasso::glasso(S, rho = L, thr = 1e-12, maxit = 1e5,
                          penalize.diagonal = TRUE)$wi
    ref <- (ref + t(ref)) / 2
    best <- reference_objective(ref, S, L)
    expect_lt(abs(reference_objective(X, S, L) - best) / abs(best), 1e-7,
              label = label)
  }
})

test_that("a loose tolerance stops earlier than a tight one", {
  set.seed(41)
  S <- simulate_cov(40, 80, "chain")
  L <- matrix(0.05, 40, 40)
  loose <- iterations_needed(40L, S, L, 1e-1, seed = 1)
  # The tight tolerance is still short of converging after as many
  # iterations (the limit warns only when the loop would go on).
  set.seed(1)
  expect_warning(routine(40L, S, L, 1e-10, loose), limit_warning, fixed = TRUE)
})

test_that("a penalty at or above every |S_ij| gives the diagonal closed form", {
  set.seed(51)
  S <- simulate_cov(8, 30)
  lam <- max(abs(S[upper.tri(S)])) * 1.01
  res <- routine(8L, S, matrix(lam, 8, 8), 1e-10, 200L)
  expect_equal(res[, , 1], diag(1 / (diag(S) + lam)), tolerance = 1e-6)
})

test_that("a singular iterate is a classed error", {
  # A NaN diagonal passes the diagonal Cholesky test and cannot be inverted.
  # Before that, one trial iterate holding NaN fails Armadillo's symmetry
  # test, which prints its warning once.
  S <- matrix(c(NaN, 5e-324, 5e-324, 1), 2)
  L <- matrix(Inf, 2, 2)
  out <- with_error_console(routine(2L, S, L, 1e-6, 3L))
  err <- out$value
  expect_identical(class(err), c("std::runtime_error", "C++Error", "error", "condition"))
  expect_identical(conditionMessage(err), "inv(): matrix is singular")
  expect_identical(out$console, c("", chol_warning))
})

test_that("non-finite S or Lambda never crash or hang", {
  bad <- c(NaN, NA, Inf, -Inf, 1e308, -1e308)
  set.seed(61)
  S0 <- simulate_cov(4, 20)
  for (v in bad) for (where in c("diag", "off")) for (target in c("S", "Lambda")) {
    S <- S0
    L <- matrix(0.1, 4, 4)
    if (target == "S") {
      if (where == "diag") S[2, 2] <- v else S[3, 1] <- S[1, 3] <- v
    } else {
      if (where == "diag") L[2, 2] <- v else L[3, 1] <- L[1, 3] <- v
    }
    out <- with_error_console(suppressWarnings(routine(4L, S, L, 1e-6, 50L)))
    res <- out$value
    label <- paste(target, where, v)
    if (inherits(res, "error")) {
      expect_s3_class(res, "C++Error")
    } else {
      expect_identical(attributes(res), list(dim = c(4L, 4L, 2L)), label = label)
    }
    # The only console text is Armadillo's warning for a trial iterate with
    # a non-finite entry off the diagonal, which the line search rejects;
    # an infinite penalty keeps its entry at zero.
    reaches_trial <- where == "off" && !is.finite(v) &&
      !(target == "Lambda" && identical(v, Inf))
    expect_identical(unique(out$console),
                     if (reaches_trial) c("", chol_warning) else character(),
                     label = label)
  }
})
