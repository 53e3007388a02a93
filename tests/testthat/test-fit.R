x_small <- chain_data(p = 4, n = 20)
S_small <- stats::cov(x_small)

# Runs `code` with the native routine replaced by one that fails loudly
# (with a class other than "sorn_error"), so that argument errors seen
# inside show that the checks came first.
with_guarded_routine <- function(code) {
  with_traced_routine(code, tracer = quote(stop("the routine was reached")))
}

test_that("bad arguments are refused before the routine, naming the argument", {
  asym_S <- S_small
  asym_S[1, 2] <- asym_S[1, 2] + 1e-6
  na_S <- S_small
  na_S[1, 1] <- NA
  inf_S <- S_small
  inf_S[2, 3] <- inf_S[3, 2] <- Inf
  neg_S <- S_small
  neg_S[2, 2] <- -1
  asym_L <- matrix(0.1, 4, 4)
  asym_L[1, 2] <- 0.2
  na_x <- x_small
  na_x[3, 2] <- NA
  df_x <- data.frame(a = 1:3, g = factor(c("u", "v", "u")))
  const_x <- cbind(x_small, k = 1)

  cases <- list(
    list(quote(sorn(x_small, S = S_small, lambda = 0.1)),
         "Exactly one of `x` and `S` must be given; got both."),
    list(quote(sorn(lambda = 0.1)),
         "Exactly one of `x` and `S` must be given; got neither."),
    list(quote(sorn(x_small)),
         "must be given: a scalar, a vector or a matrix. To choose it from the data: `sorn_select(sorn_path(x))`."),
    list(quote(sorn(x_small, lambda = -0.1)),
         "`lambda` must be non-negative; got -0.1."),
    list(quote(sorn(x_small, lambda = "a")),
         "`lambda` must be numeric; got \"a\"."),
    list(quote(sorn(x_small, lambda = NA_real_)),
         "`lambda` must not contain missing or non-finite values; found 1."),
    list(quote(sorn(x_small, lambda = Inf)),
         "`lambda` must be finite; it has an infinite entry. To force X_ij = 0, give a large finite entry instead: any value at or above |S_ij| + sqrt((S_ii + lambda_ii) (S_jj + lambda_jj)) keeps the edge out of the graph."),
    list(quote(sorn(x_small, lambda = c(0.1, 0.2))),
         "`lambda` must be a scalar, a vector of length 4 or a 4 x 4 matrix; got a vector of length 2."),
    list(quote(sorn(x_small, lambda = matrix(0.1, 3, 3))),
         "`lambda` must be a scalar, a vector of length 4 or a 4 x 4 matrix; got a 3 x 3 matrix."),
    list(quote(sorn(x_small, lambda = asym_L)),
         "`lambda` must be symmetric; lambda[2, 1] and lambda[1, 2] differ by 0.1."),
    list(quote(sorn(S = matrix(1, 2, 3), lambda = 0.1)),
         "`S` must be square; got 2 x 3."),
    list(quote(sorn(S = asym_S, lambda = 0.1)),
         "`S` must be symmetric; S[2, 1] and S[1, 2] differ by 1e-06."),
    list(quote(sorn(S = na_S, lambda = 0.1)),
         "`S` must not contain missing or non-finite values; found 1."),
    list(quote(sorn(S = inf_S, lambda = 0.1)),
         "`S` must not contain missing or non-finite values; found 2."),
    list(quote(sorn(S = neg_S, lambda = 0.1)),
         "`S` must have a non-negative diagonal; S[2, 2] = -1."),
    list(quote(sorn(S = as.data.frame(S_small), lambda = 0.1)),
         "`S` must be a numeric matrix; got a data frame."),
    list(quote(sorn(S = matrix(numeric(0), 0, 0), lambda = 0.1)),
         "`S` must have at least one row and column."),
    list(quote(sorn(x = df_x, lambda = 0.1)),
         "`x` must have numeric columns only; column `g` is of class factor."),
    list(quote(sorn(x = matrix("a", 2, 2), lambda = 0.1)),
         "`x` must be a numeric matrix or a data frame of numeric columns; got a 2 x 2 character matrix."),
    list(quote(sorn(x = x_small[1, , drop = FALSE], lambda = 0.1)),
         "`x` must have at least 2 rows (observations); got 1."),
    list(quote(sorn(x = na_x, lambda = 0.1)),
         "`x` must not contain missing or non-finite values; found 1."),
    list(quote(sorn(x = const_x, lambda = 0.1, scale = "correlation")),
         "`x` has a constant column (column `k`); its correlation is undefined."),
    list(quote(sorn(x_small, lambda = 0.1, n = 20)),
         "`n` is the number of rows of `x`; give `n` only with `S`."),
    list(quote(sorn(S = S_small, lambda = 0.1, n = 1)),
         "`n` must be a single whole number of at least 2; got 1."),
    list(quote(sorn(S = S_small, lambda = 0.1, n = 10.5)),
         "`n` must be a single whole number of at least 2; got 10.5."),
    list(quote(sorn(x_small, lambda = 0.1, scale = "cov2")),
         "`scale` must be one of \"covariance\" or \"correlation\"; got \"cov2\"."),
    list(quote(sorn(x_small, lambda = 0.1, penalize_diagonal = "yes")),
         "`penalize_diagonal` must be TRUE or FALSE; got \"yes\"."),
    list(quote(sorn(x_small, lambda = 0.1, screen = NA)),
         "`screen` must be TRUE or FALSE; got NA."),
    list(quote(sorn(x_small, lambda = 0.1, tol = 0)),
         "`tol` must be a single number in (0, 1); got 0."),
    list(quote(sorn(x_small, lambda = 0.1, tol = c(1e-4, 1e-6))),
         "`tol` must be a single number in (0, 1); got a numeric vector of length 2."),
    list(quote(sorn(x_small, lambda = 0.1, max_iter = 0)),
         "`max_iter` must be a single whole number of at least 1; got 0."),
    list(quote(sorn(x_small, lambda = 0.1, max_iter = 2.5)),
         "`max_iter` must be a single whole number of at least 1; got 2.5.")
  )
  with_guarded_routine(
    for (case in cases) {
      expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, class = "sorn_error")
    }
  )
  expect_error(
    with_guarded_routine(sorn(x_small, lambda = 0.1)), "the routine was reached"
  )
  # The error is reported against the user's call, not an internal helper.
  err <- tryCatch(sorn(x_small, lambda = -1), sorn_error = identity)
  expect_identical(err$call[[1]], as.name("sorn"))
})

test_that("asymmetry at rounding level and partial scale names are accepted", {
  S <- S_small
  S[1, 2] <- S[1, 2] * (1 + 4 * .Machine$double.eps)
  set.seed(3)
  fit <- sorn(S = S, lambda = 0.1, scale = "corr")
  expect_s3_class(fit, "sorn_fit")
  expect_identical(fit$scale, "correlation")
  expect_true(isSymmetric(fit$S, tol = 0))
})

test_that("every penalty form gives the fit of the equivalent full matrix", {
  x <- chain_data(p = 6, n = 150)
  p <- ncol(x)
  rho <- c(0.05, 0.1, 0.15, 0.2, 0.1, 0.3)
  vector_matrix <- matrix(0, p, p)
  for (i in seq_len(p)) {
    for (j in seq_len(p)) vector_matrix[i, j] <- sqrt(rho[i] * rho[j])
  }
  band <- 0.1 + 0.05 * abs(outer(seq_len(p), seq_len(p), "-"))
  no_diag <- function(m) {
    diag(m) <- 0
    m
  }
  cases <- list(
    list(lambda = 0.12, diag = TRUE, full = matrix(0.12, p, p)),
    list(lambda = 0.12, diag = FALSE, full = no_diag(matrix(0.12, p, p))),
    list(lambda = rho, diag = TRUE, full = vector_matrix),
    list(lambda = rho, diag = FALSE, full = no_diag(vector_matrix)),
    list(lambda = band, diag = FALSE, full = no_diag(band))
  )
  for (case in cases) {
    set.seed(11)
    short <- sorn(x, lambda = case$lambda, penalize_diagonal = case$diag)
    set.seed(11)
    full <- sorn(x, lambda = case$full)
    expect_equal(unname(as.matrix(short$lambda)), case$full, tolerance = 1e-15)
    expect_equal(short$precision, full$precision, tolerance = 1e-12)
    expect_equal(short$objective, full$objective, tolerance = 1e-12)
  }
})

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
