# sorn(): fits against an independent solver and closed forms, the scale
# the problem is solved on, the iteration limit, and what a fit carries,
# certifies and prints.

test_that("fits are optimal, certified, and agree with glasso", {
  skip_if_not_installed("glasso")
  x <- chain_data(p = 10, n = 120, seed = 4)
  S <- stats::cov(x)
  for (diag_penalty in c(TRUE, FALSE)) {
    for (lambda in c(0.05, 0.2)) {
      set.seed(5)
      fit <- sorn(x, lambda = lambda, penalize_diagonal = diag_penalty,
                  scale = "covariance")
      reference <- glasso::glasso(
        S, rho = lambda, penalize.diagonal = diag_penalty, thr = 1e-10,
        maxit = 1e4
      )
      Lambda <- matrix(lambda, 10, 10)
      if (!diag_penalty) diag(Lambda) <- 0
      ref_objective <- reference_objective(reference$wi, S, Lambda)
      expect_equal(fit$objective, reference_objective(fit$precision, S, Lambda),
                   tolerance = 1e-10)
      expect_lt(abs(fit$objective - ref_objective), 1e-6)
      expect_lt(max(abs(fit$precision - reference$wi)), 1e-3)
      # Raw figures in the units of S; the scale-free KKT violation is the
      # raw one of the problem rescaled to unit variances.
      L <- as.matrix(fit$lambda)
      dd <- sqrt(outer(diag(S), diag(S)))
      expect_equal(fit$kkt_violation_raw,
                   reference_kkt(fit$precision, fit$S, L), tolerance = 1e-6)
      expect_equal(fit$kkt_violation,
                   reference_kkt(fit$precision * dd, fit$S / dd, L / dd),
                   tolerance = 1e-6)
      expect_lt(fit$kkt_violation, 1e-3)
      gap <- reference_gap(fit$precision, fit$S, L)
      expect_lt(abs(fit$duality_gap_raw - gap), 1e-9)
      expect_equal(fit$duality_gap,
                   fit$duality_gap_raw / max(1, abs(fit$objective)))
      expect_gte(fit$duality_gap, -1e-10)
      expect_lt(fit$duality_gap, 1e-3)
      expect_false(fit$hit_max_iter)
    }
  }
})

test_that("variances of very different sizes are fitted to the optimum", {
  skip_if_not_installed("glasso")
  x <- chain_data(p = 6, n = 100, seed = 17) %*% diag(10^(0:5 - 2))
  S <- stats::cov(x)
  set.seed(18)
  fit <- sorn(S = S, lambda = 0.5)
  reference <- glasso::glasso(S, rho = 0.5, thr = 1e-12, maxit = 1e5)
  expect_false(fit$hit_max_iter)
  expect_lt(abs(fit$objective - reference_objective(reference$wi, S, as.matrix(fit$lambda))), 1e-6)
  expect_equal(fit$precision, reference$wi, tolerance = 1e-3, ignore_attr = TRUE)
})

test_that("a zero penalty with n > p gives the inverse sample covariance", {
  x <- chain_data(p = 5, n = 300, seed = 6)
  set.seed(7)
  fit <- sorn(x, lambda = 0, scale = "covariance")
  expect_equal(unname(fit$precision), unname(solve(stats::cov(x))),
               tolerance = 1e-3)
  expect_equal(fit$n_edges, 10L)
})

test_that("the correlation scale is the covariance scale rescaled", {
  x <- chain_data(p = 5, n = 100, seed = 8) %*% diag(c(1, 3, 0.5, 10, 2))
  S <- stats::cov(x)
  R <- stats::cov2cor(S)
  set.seed(9)
  from_x <- sorn(x, lambda = 0.1, scale = "correlation")
  set.seed(9)
  from_S <- sorn(S = S, lambda = 0.1, scale = "correlation")
  set.seed(9)
  from_R <- sorn(S = R, lambda = 0.1)
  expect_equal(from_x$S, from_R$S, tolerance = 1e-14)
  expect_equal(from_x$precision, from_R$precision, tolerance = 1e-10)
  expect_equal(from_S$precision, from_R$precision, tolerance = 1e-10)
  expect_equal(from_x$n, 100L)
  expect_null(from_S$n)

  # Penalising S with lambda * d_i d_j is the same problem as penalising R
  # with lambda, for X = D^-1 Y D^-1 with D the standard deviations.
  d <- sqrt(diag(S))
  set.seed(9)
  covariance_fit <- sorn(S = S, lambda = 0.1 * d^2)
  rescaled <- diag(1 / d) %*% from_R$precision %*% diag(1 / d)
  expect_equal(covariance_fit$precision, rescaled, tolerance = 1e-3)
  expect_identical(covariance_fit$n_edges, from_R$n_edges)
})

test_that("data are fitted on the correlation scale by default, a given S on its own", {
  x <- chain_data(p = 5, n = 100, seed = 8) %*% diag(c(1, 3, 0.5, 10, 2))
  S <- stats::cov(x)
  cases <- list(
    data = list(default = quote(sorn(x, lambda = 0.1)),
                explicit = quote(sorn(x, lambda = 0.1, scale = "correlation")),
                scale = "correlation"),
    covariance = list(default = quote(sorn(S = S, lambda = 0.1)),
                      explicit = quote(sorn(S = S, lambda = 0.1,
                                            scale = "covariance")),
                      scale = "covariance"),
    data_path = list(default = quote(sorn_path(x, n_lambda = 3L)),
                     explicit = quote(sorn_path(x, n_lambda = 3L,
                                                scale = "correlation")),
                     scale = "correlation"),
    covariance_path = list(default = quote(sorn_path(S = S, n_lambda = 3L)),
                           explicit = quote(sorn_path(S = S, n_lambda = 3L,
                                                      scale = "covariance")),
                           scale = "covariance")
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    set.seed(9)
    default <- eval(case$default)
    set.seed(9)
    explicit <- eval(case$explicit)
    expect_identical(default$scale, case$scale, label = name)
    expect_identical(default$S, explicit$S, label = name)
    expect_output(print(default), paste(case$scale, "scale"), fixed = TRUE)
    expect_output(print(summary(default)), paste("scale:", case$scale),
                  fixed = TRUE)
  }
})

test_that("hitting max_iter is recorded and re-signalled once with a class", {
  x <- chain_data(p = 8, n = 100, seed = 10)
  set.seed(12)
  capped <- signalled(sorn(x, lambda = 0.01, max_iter = 1, screen = FALSE))
  fit <- capped$value
  warnings <- capped$conditions
  expect_length(warnings, 1)
  expect_identical(class(warnings[[1]]),
                   c("sorn_max_iter", "sorn_warning", "warning", "condition"))
  expect_match(conditionMessage(warnings[[1]]), "`max_iter` = 1 iteration before", fixed = TRUE)
  expect_true(fit$hit_max_iter)
  expect_gt(fit$kkt_violation, 1e-3)

  set.seed(12)
  expect_no_warning(converged <- sorn(x, lambda = 0.01))
  expect_false(converged$hit_max_iter)
})

test_that("names come from the data and the methods print what matters", {
  df <- as.data.frame(chain_data(p = 4, n = 60, seed = 15))
  set.seed(16)
  fit <- sorn(df, lambda = 0.1)
  expect_identical(rownames(fit$precision), names(df))
  expect_identical(colnames(fit$covariance), names(df))
  expect_identical(fit$call, quote(sorn(x = df, lambda = 0.1)))
  expect_output(print(fit), "4 variables, 5 edges (density 83.3%)", fixed = TRUE)
  expect_output(print(summary(fit)), "observations: 60")
  expect_output(print(summary(fit)), "v2 +v3")
  set.seed(16)
  unpenalised <- sorn(S = stats::cov(df), lambda = 0.1, penalize_diagonal = FALSE)
  expect_output(print(unpenalised), "diagonal unpenalised")
  expect_output(print(summary(unpenalised)), "observations: unknown")
})

test_that("certificates are scale-free, keep the raw figures and are printed with their meaning", {
  x <- chain_data(p = 5, n = 60, seed = 41)
  units <- c(1e4, 1, 1e-3, 1, 1e2)
  set.seed(42)
  plain <- sorn(x, lambda = 0.1, scale = "correlation")
  set.seed(42)
  scaled <- sorn(x %*% diag(units), lambda = 0.1, scale = "correlation")
  set.seed(42)
  raw <- sorn(S = stats::cov(x %*% diag(units)), lambda = 0.1)
  # The raw violation carries the units; the relative one does not.
  d <- sqrt(diag(raw$S))
  L <- as.matrix(raw$lambda)
  violation <- function(X, W) {
    G <- raw$S - W
    V <- ifelse(X != 0, abs(G + L * sign(X)), pmax(abs(G) - L, 0))
    V
  }
  V <- violation(raw$precision, raw$covariance)
  expect_equal(raw$kkt_violation_raw, max(V), tolerance = 1e-10)
  expect_equal(raw$kkt_violation, max(V / outer(d, d)), tolerance = 1e-10)
  expect_lt(raw$kkt_violation, 1e-3)
  expect_gt(raw$kkt_violation_raw / raw$kkt_violation, 10)
  expect_equal(raw$duality_gap, raw$duality_gap_raw / max(1, abs(raw$objective)))
  expect_equal(plain$kkt_violation, scaled$kkt_violation, tolerance = 1e-6)
  # A huge variance with a correct closed form is not reported as a
  # violation.
  huge_var <- sorn(S = diag(c(1e300, 1, 1)), lambda = 0.1)
  expect_lt(huge_var$kkt_violation, 1e-12)
  expect_identical(huge_var$kkt_violation_raw, 0.1)
  expect_output(print(raw), "KKT violation .* \\(relative to sqrt\\(S_ii S_jj\\); .* in the units of S\\)")
  expect_output(print(raw), "duality gap .* \\(relative to \\|objective\\|; .* as it is\\)")
  expect_output(print(summary(raw)), "relative to sqrt(S_ii S_jj)", fixed = TRUE)
})
