# The certificates of a block against the definitions computed
# independently (helper-optimality.R: log determinants from determinant(),
# the dual point from pmin()/pmax()), for estimates whose inverse lies
# inside or outside the dual box, near the optimum and far from it.

# The factorisations cholesky_factor() makes while `code` runs.
count_factorisations <- function(code) {
  ns <- asNamespace("sorn")
  counter <- new.env()
  counter$n <- 0L
  suppressMessages(trace("cholesky_factor", where = ns, print = FALSE,
                         tracer = bquote(assign("n", .(counter)$n + 1L,
                                                envir = .(counter)))))
  on.exit(suppressMessages(untrace("cholesky_factor", where = ns)))
  force(code)
  counter$n
}

certificate_cases <- function() {
  set.seed(41)
  S <- simulate_cov(40, 60, "random")
  Lambda <- matrix(0.12, 40, 40)
  Lambda <- Lambda * (1 + (row(Lambda) + col(Lambda)) %% 3 / 4)
  estimate <- function(tol, max_iter) {
    set.seed(42)
    suppressWarnings(routine(40L, S, Lambda, tol, max_iter))
  }
  close <- estimate(1e-8, 100L)
  early <- estimate(1e-8, 2L)
  X <- close[, , 1]
  # A point of the dual box, S with the penalty added on the diagonal, and
  # the same point moved out of the box by 1e-9 at a few pairs.
  inside <- S + diag(diag(Lambda))
  outside <- inside
  pairs <- rbind(c(1, 2), c(2, 1), c(5, 9), c(9, 5))
  outside[pairs] <- S[pairs] + sign(S[pairs]) * (Lambda[pairs] + 1e-9)
  list(
    # The routine's estimate and inverse, outside the box by about the KKT
    # violation: one factorisation of each.
    near_optimum = list(S = S, Lambda = Lambda, X = X, W = close[, , 2],
                        factorisations = 2L),
    # W inside the box: its factorisation alone.
    inside_box = list(S = S, Lambda = Lambda, X = solve(inside), W = inside,
                      factorisations = 1L),
    # Just outside: the same, the clipping's second-order term bounded.
    just_outside = list(S = S, Lambda = Lambda, X = solve(outside),
                        W = outside, factorisations = 1L),
    # Two iterations in: the dual point is far outside the box.
    far_from_optimum = list(S = S, Lambda = Lambda, X = early[, , 1],
                            W = early[, , 2], factorisations = 2L),
    # A W that is not the inverse of X: log det X from X itself.
    not_inverse = list(S = S, Lambda = Lambda, X = X,
                       W = close[, , 2] * 1.01, factorisations = 2L)
  )
}

test_that("certificates from one factorisation agree with the definitions and bound the gap", {
  for (name in names(certificate_cases())) {
    case <- certificate_cases()[[name]]
    W <- (case$W + t(case$W)) / 2
    made <- count_factorisations(
      got <- sorn:::block_certificates(case$S, case$Lambda, case$X, W,
                                       scale = NULL)
    )
    expect_identical(made, case$factorisations, label = name)
    objective <- reference_objective(case$X, case$S, case$Lambda)
    gap <- reference_gap(case$X, case$S, case$Lambda, W = W)
    size <- max(abs(objective), 1)
    expect_lt(abs(got[["objective"]] - objective), 1e-10 * size)
    # An upper bound on the gap at the dual point, within 1e-10 of it.
    expect_gte(got[["duality_gap"]], gap - 1e-12 * size)
    expect_lt(got[["duality_gap"]] - gap, 1e-10 * size)
    expect_equal(got[["kkt_violation_raw"]],
                 reference_kkt(case$X, case$S, case$Lambda, W = W),
                 tolerance = 1e-12)
    expect_identical(got[["n_edges"]], (sum(case$X != 0) - 40) / 2)
  }
})

test_that("a dual point that is not positive definite gives an infinite gap and the exact objective", {
  case <- certificate_cases()$near_optimum
  # W = -X^-1: inside the box nowhere near, its clipped point indefinite.
  W <- -solve(case$X)
  W <- (W + t(W)) / 2
  got <- sorn:::block_certificates(case$S, case$Lambda, case$X, W,
                                   scale = NULL)
  expect_identical(got[["duality_gap"]], Inf)
  expect_equal(got[["objective"]],
               reference_objective(case$X, case$S, case$Lambda),
               tolerance = 1e-12)
})

test_that("a fit's certificates hold against the definitions on the scale of its data", {
  set.seed(43)
  x <- matrix(stats::rnorm(80 * 30), 80) %*% diag(10^seq(-3, 3, length.out = 30))
  set.seed(44)
  fit <- sorn(x, lambda = 0.1, scale = "covariance")
  L <- as.matrix(fit$lambda)
  objective <- reference_objective(fit$precision, fit$S, L)
  gap <- reference_gap(fit$precision, fit$S, L, W = fit$covariance)
  size <- max(abs(objective), 1)
  expect_lt(abs(fit$objective - objective), 1e-10 * size)
  expect_gte(fit$duality_gap_raw, gap - 1e-12 * size)
  expect_lt(fit$duality_gap_raw - gap, 1e-10 * size)
})
