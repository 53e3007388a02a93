# logLik(), AIC(), BIC() and the score of new data, against direct
# computation; new data matched to the variables by name.

test_that("logLik, AIC and BIC agree with a direct computation", {
  x <- chain_data(p = 6, n = 120, seed = 2)
  cases <- list(
    list(fit = sorn(x, lambda = 0.1)),
    list(fit = sorn(x, lambda = 0.2, scale = "correlation", refit = TRUE)),
    list(fit = sorn(S = stats::cov(x), n = 120, lambda = 0.05))
  )
  for (case in cases) {
    fit <- case$fit
    X <- fit$precision
    p <- nrow(X)
    direct <- 120 / 2 * (as.numeric(determinant(X)$modulus) -
                           sum(diag(fit$S %*% X)) - p * log(2 * pi))
    df <- sum(X[upper.tri(X)] != 0) + p
    ll <- logLik(fit)
    expect_equal(as.numeric(ll), direct)
    expect_equal(attr(ll, "df"), df)
    expect_identical(attr(ll, "nobs"), 120L)
    expect_equal(AIC(fit), -2 * direct + 2 * df)
    expect_equal(BIC(fit), -2 * direct + log(120) * df)
  }
  no_n <- sorn(S = stats::cov(x), lambda = 0.1)
  expect_error(logLik(no_n), class = "sorn_error",
               regexp = "needs the number of observations")
})

test_that("the score of new data is the mean Gaussian log-likelihood per row", {
  x <- chain_data(p = 5, n = 200, seed = 5)
  train <- x[1:150, ]
  test <- x[151:200, ]
  for (scale in c("covariance", "correlation")) {
    fit <- sorn(train, lambda = 0.05, scale = scale)
    X <- fit$precision
    z <- sweep(test, 2, colMeans(train))
    if (scale == "correlation") z <- sweep(z, 2, apply(train, 2, sd), `/`)
    rows <- vapply(seq_len(nrow(z)), function(i) {
      -0.5 * (5 * log(2 * pi) - as.numeric(determinant(X)$modulus) +
                sum(z[i, ] * (X %*% z[i, ])))
    }, numeric(1))
    expect_equal(sorn_score(fit, test), mean(rows))
  }
  # A better model scores held-out data higher than the empty one.
  empty <- sorn(train, lambda = 10)
  expect_gt(sorn_score(fit, test), sorn_score(empty, test))

  # Through a transform, the training rows score with their training scores.
  npn_fit <- sorn(train, lambda = 0.05, transform = "npn")
  z <- npn(train)
  z <- sweep(z, 2, colMeans(z))
  S_z <- crossprod(z) / nrow(z)
  X <- npn_fit$precision
  expect_equal(sorn_score(npn_fit, train),
               (as.numeric(determinant(X)$modulus) - sum(S_z * X) -
                  5 * log(2 * pi)) / 2)
  expect_true(is.finite(sorn_score(npn_fit, exp(test) - 1e6)))

  from_s <- sorn(S = stats::cov(train), lambda = 0.05)
  expect_error(sorn_score(from_s, test), class = "sorn_error",
               regexp = "needs the training means")
})

test_that("sorn_score() matches columns by name, unnamed ones by position", {
  x <- lettered_data(n = 80)
  fit <- sorn(x[1:60, ], lambda = 0.1)
  new <- x[61:80, ]
  expect_identical(sorn_score(fit, new[, 5:1]), sorn_score(fit, new))
  # Unnamed columns go by position.
  expect_identical(sorn_score(fit, unname(new)), sorn_score(fit, new))
  expect_true(is.finite(sorn_score(fit, new[1, , drop = FALSE])))
})
