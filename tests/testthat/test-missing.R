# Data with missing values: EM (its objective, its answer in a case worked
# by hand, its agreement with the complete-data fit), the pairwise
# covariance, the observed-data likelihood of scores, selection on
# incomplete data, and the refusals.

# Chain data with about `rate` of the entries removed: completely at
# random, or ("mar") in each even column where the odd column before it
# is large.
holed_data <- function(n = 120, p = 6, rate = 0.2, mechanism = "mcar",
                       seed = 1) {
  x <- chain_data(p = p, n = n, seed = seed)
  colnames(x) <- paste0("v", seq_len(p))
  set.seed(seed + 100)
  if (mechanism == "mcar") {
    x[matrix(stats::runif(n * p) < rate, n, p)] <- NA
  } else {
    for (j in seq(2, p, by = 2)) {
      x[stats::runif(n) < 2 * rate * stats::plogis(2 * x[, j - 1]), j] <- NA
    }
  }
  x
}

test_that("EM's observed-data objective never rises and settles to em_tol", {
  cases <- list(
    list(rate = 0.2, mechanism = "mcar", lambda = 0.1, scale = "correlation"),
    list(rate = 0.4, mechanism = "mcar", lambda = 0.05, scale = "correlation"),
    list(rate = 0.3, mechanism = "mar", lambda = 0.1, scale = "covariance"),
    list(rate = 0.3, mechanism = "mar", lambda = c(0.05, 0.1, 0.2, 0.05, 0.1, 0.2),
         scale = "correlation")
  )
  for (case in cases) {
    x <- holed_data(rate = case$rate, mechanism = case$mechanism)
    set.seed(1)
    fit <- sorn(x, lambda = case$lambda, scale = case$scale, missing = "em",
                em_tol = 1e-8, em_max_iter = 500L)
    trace <- fit$missing$trace
    expect_gt(length(trace), 4L)
    # An M-step solved to within its duality gap lowers the E-step's
    # surrogate to within that gap, and F with it: F never rises by more.
    rise <- diff(trace) - fit$missing$gaps
    expect_true(all(rise <= 1e-12 * abs(trace[-1])),
                label = paste(case$mechanism, case$rate))
    # Most of the way down it falls by far more than any gap.
    expect_gt(trace[[1]] - trace[[length(trace)]], 1e3 * max(fit$missing$gaps))
    expect_true(fit$missing$converged)
    expect_identical(fit$missing$iterations, length(trace) - 1L)
    n <- length(trace)
    expect_lte(abs(trace[[n]] - trace[[n - 1]]), 1e-8 * abs(trace[[n]]))
    expect_equal(as.numeric(logLik(fit)), fit$missing$loglik)
  }
})

test_that("EM reaches the closed-form maximum likelihood of a monotone 2 x 2 pattern", {
  # x1 always observed, x2 on the first m rows: the likelihood factors into
  # the margin of x1 (all rows) and the regression of x2 on x1 (complete
  # rows), each maximised in closed form (Anderson, 1957).
  set.seed(3)
  n <- 40
  m <- 25
  x1 <- rnorm(n, 1, 2)
  x2 <- 0.5 * x1 + rnorm(n, -1, 1)
  x <- cbind(a = x1, b = x2)
  x[(m + 1):n, 2] <- NA
  mu1 <- mean(x1)
  s11 <- mean((x1 - mu1)^2)
  cc <- 1:m
  beta <- sum((x1[cc] - mean(x1[cc])) * (x2[cc] - mean(x2[cc]))) /
    sum((x1[cc] - mean(x1[cc]))^2)
  alpha <- mean(x2[cc]) - beta * mean(x1[cc])
  residual <- mean((x2[cc] - alpha - beta * x1[cc])^2)
  sigma <- matrix(c(s11, beta * s11, beta * s11, residual + beta^2 * s11), 2)
  mu <- c(mu1, alpha + beta * mu1)

  fit <- sorn(x, lambda = 0, scale = "covariance", missing = "em",
              em_tol = 1e-9, em_max_iter = 500L)
  # The objective's covariance has denominator n - 1, as for complete data;
  # the estimate is as accurate as the M-steps' fits.
  expect_equal(unname(as.matrix(fit$covariance)), sigma * n / (n - 1),
               tolerance = 1e-4)
  expect_equal(unname(fit$training$center + fit$missing$mean), mu,
               tolerance = 1e-4)
  # The observed-data log-likelihood there, computed directly.
  W <- sigma * n / (n - 1)
  direct <- sum(dnorm(x1[-cc], mu[1], sqrt(W[1, 1]), log = TRUE)) +
    sum(vapply(cc, function(i) {
      r <- c(x1[i], x2[i]) - mu
      -0.5 * (n / (n - 1) * sum(r * solve(W, r)) +
                log(det(W)) + 2 * log(2 * pi))
    }, numeric(1))) -
    0.5 * (n / (n - 1) - 1) * sum((x1[-cc] - mu[1])^2 / W[1, 1])
  expect_equal(fit$missing$loglik, direct, tolerance = 1e-7)
})

test_that("without missing entries, missing = \"em\" or \"pairwise\" is the complete-data fit", {
  x <- chain_data(p = 5, n = 60)
  drop_call <- function(fit) fit[setdiff(names(fit), "call")]
  set.seed(2)
  plain <- sorn(x, lambda = 0.1)
  for (method in c("em", "pairwise")) {
    set.seed(2)
    expect_identical(drop_call(sorn(x, lambda = 0.1, missing = method)),
                     drop_call(plain))
  }
})

test_that("sparse = TRUE, screen = FALSE, transforms and paths agree with the dense EM fit", {
  x <- holed_data(rate = 0.25)
  set.seed(1)
  dense <- sorn(x, lambda = 0.15, missing = "em", em_tol = 1e-8)
  set.seed(1)
  sparse <- sorn(x, lambda = 0.15, missing = "em", em_tol = 1e-8,
                 sparse = TRUE)
  expect_s4_class(sparse$precision, "dsCMatrix")
  expect_equal(as.matrix(sparse$precision), dense$precision,
               tolerance = 1e-5, ignore_attr = TRUE)
  unscreened <- sorn(x, lambda = 0.15, missing = "em", em_tol = 1e-8,
                     screen = FALSE)
  expect_equal(unscreened$precision, dense$precision, tolerance = 1e-4)
  # The path's warm-started fits reach the cold fits' estimates.
  path <- sorn_path(x, n_lambda = 4, missing = "em", em_tol = 1e-8,
                    em_max_iter = 500L, progress = FALSE)
  expect_identical(path$missing$method, "em")
  for (k in c(2L, 4L)) {
    cold <- sorn(x, lambda = path$lambda[[k]], missing = "em",
                 em_tol = 1e-8, em_max_iter = 500L)
    expect_equal(path$fits[[k]]$precision, cold$precision, tolerance = 1e-3)
    expect_equal(path$fits[[k]]$missing$loglik, cold$missing$loglik,
                 tolerance = 1e-5)
  }
  # The top of the grid keeps EM at the empty graph.
  expect_identical(path$n_edges[[1]], 0L)
  # npn scores of the observed values: a monotone map of a column changes
  # nothing.
  warped <- x
  warped[, 2] <- exp(x[, 2])
  set.seed(1)
  a <- sorn(x, lambda = 0.15, missing = "em", transform = "npn")
  set.seed(1)
  b <- sorn(warped, lambda = 0.15, missing = "em", transform = "npn")
  expect_identical(a$precision, b$precision)
  scores <- npn(x)
  expect_identical(is.na(scores), is.na(x))
  expect_equal(scores[!is.na(x[, 3]), 3], npn(x[!is.na(x[, 3]), 3, drop = FALSE])[, 1])
})

test_that("the pairwise covariance is fitted as given", {
  x <- holed_data(rate = 0.2)
  fit <- sorn(x, lambda = 0.1, missing = "pairwise")
  expected <- cor(x, use = "pairwise.complete.obs")
  expect_equal(fit$S, (expected + t(expected)) / 2)
  expect_equal(fit$precision, sorn(S = fit$S, lambda = 0.1)$precision,
               tolerance = 1e-4)
  expect_identical(fit$missing$method, "pairwise")
  path <- sorn_path(x, n_lambda = 4, missing = "pairwise", progress = FALSE)
  expect_equal(path$fits[[3]]$precision,
               sorn(x, lambda = path$lambda[[3]], missing = "pairwise")$precision,
               tolerance = 1e-4)
  refit <- sorn(x, lambda = 0.1, missing = "pairwise", refit = TRUE)
  expect_s3_class(refit, "sorn_refit")
  expect_identical(refit$missing$method, "pairwise")
})

test_that("scores of rows with missing entries are their observed margins' likelihood", {
  x <- holed_data(rate = 0.3)
  complete <- chain_data(p = 6, n = 120)
  fit <- sorn(complete, lambda = 0.1, scale = "covariance")
  W <- solve(fit$precision)
  z <- sweep(x, 2, fit$training$center)
  direct <- mean(vapply(seq_len(nrow(z)), function(i) {
    o <- which(!is.na(z[i, ]))
    r <- z[i, o]
    V <- W[o, o, drop = FALSE]
    -0.5 * (sum(r * solve(V, r)) + determinant(V)$modulus + length(o) * log(2 * pi))
  }, numeric(1)))
  expect_equal(sorn_score(fit, x), direct)
  # Complete rows are scored as before.
  expect_equal(sorn_score(fit, complete[1:20, ]),
               {
                 z <- sweep(complete[1:20, ], 2, fit$training$center)
                 (log(det(fit$precision)) - sum(crossprod(z) / 20 * fit$precision) -
                    6 * log(2 * pi)) / 2
               })
  em <- sorn(x, lambda = 0.1, missing = "em")
  expect_true(is.finite(sorn_score(em, x[1:30, ])))
})

test_that("every criterion selects on incomplete data, reproducibly", {
  x <- holed_data(n = 100, rate = 0.2)
  for (method in c("em", "pairwise")) {
    path <- sorn_path(x, n_lambda = 5, missing = method, progress = FALSE)
    for (criterion in c("ebic", "stars", "cv", "ric")) {
      set.seed(4)
      a <- sorn_select(path, criterion, n_subsamples = 4, n_folds = 3,
                       progress = FALSE)
      set.seed(4)
      b <- sorn_select(path, criterion, n_subsamples = 4, n_folds = 3,
                       progress = FALSE)
      expect_identical(a$index, b$index)
      expect_true(is.finite(a$scores[[a$index]]),
                  label = paste(method, criterion))
    }
    refitted <- sorn_select(path, "ebic", refit = TRUE, progress = FALSE)
    expect_s3_class(refitted$fit, "sorn_refit")
    expect_identical(refitted$fit$missing$method, method)
    # The refit's observed-data likelihood is the best of its graph: above
    # the penalised fit's.
    expect_gte(refitted$fit$missing$loglik,
               path$fits[[refitted$index]]$missing$loglik - 1e-6)
  }
})

test_that("print, summary and glance say how much was missing and how it was filled", {
  x <- holed_data(rate = 0.2)
  fit <- sorn(x, lambda = 0.1, missing = "em")
  expect_output(print(fit), "missing: .*% of entries .* filled by EM \\([0-9]+ iterations")
  expect_output(print(summary(fit)), "missing: ")
  path <- sorn_path(x, n_lambda = 3, missing = "pairwise", progress = FALSE)
  expect_output(print(path), "pairwise-complete covariance")
  skip_if_not_installed("generics")
  row <- generics::glance(fit)
  expect_equal(row$missing_fraction, mean(is.na(x)))
  expect_identical(row$missing_method, "em")
  expect_equal(row$logLik, fit$missing$loglik)
})

test_that("pairs never observed together are refused where the fit needs them", {
  set.seed(5)
  x <- matrix(rnorm(60 * 3), 60, 3)
  x[, 2] <- x[, 2] + x[, 3]
  x[1:30, 1] <- NA
  x[31:60, 2] <- NA
  # EM settles the pair by its penalty ...
  fit <- sorn(x, lambda = 0.1, missing = "em")
  expect_equal(fit$precision[1, 2], 0)
  # ... but not without one, nor with a matrix penalty that frees the pair.
  expect_error(sorn(x, lambda = 0, missing = "em"), class = "sorn_missing",
               regexp = "column 1 and 2")
  free <- matrix(0.1, 3, 3)
  free[1, 2] <- free[2, 1] <- 0
  err <- expect_error(sorn(x, lambda = free, missing = "em"),
                      class = "sorn_missing")
  expect_identical(err$pairs, matrix(c(1L, 2L), 1))
  expect_error(sorn(x, lambda = 0.1, missing = "pairwise"),
               class = "sorn_missing", regexp = "never observed together")
  expect_error(sorn_path(x, missing = "pairwise", progress = FALSE),
               class = "sorn_missing")
})

test_that("an indefinite pairwise covariance is named when a penalty has no minimiser", {
  set.seed(6)
  block <- function(r) {
    z <- matrix(rnorm(40 * 2), 40)
    cbind(z[, 1], r * z[, 1] + sqrt(1 - r^2) * z[, 2])
  }
  x <- matrix(NA_real_, 120, 3)
  x[1:40, 1:2] <- block(0.95)
  x[41:80, 2:3] <- block(0.95)
  x[81:120, c(1, 3)] <- block(-0.95)
  expect_error(sorn(x, lambda = 0.01, missing = "pairwise"),
               class = "sorn_unbounded",
               regexp = "pairwise-complete covariance of `x` is not positive semi-definite")
  path <- suppressWarnings(sorn_path(x, lambda = c(0.9, 0.01),
                                     missing = "pairwise", progress = FALSE))
  expect_identical(path$unbounded, c(FALSE, TRUE))
  expect_match(path$fits[[2]]$unbounded_reason, "not positive semi-definite")
  # EM's estimate exists at the same penalty.
  expect_s3_class(suppressWarnings(
    sorn(x, lambda = 0.01, missing = "em", em_max_iter = 20L)
  ), "sorn_fit")
})

test_that("missing entries are refused with advice, and hopeless or unsound inputs too", {
  x <- holed_data(rate = 0.1)
  err <- expect_error(sorn(x, lambda = 0.1), class = "sorn_missing")
  expect_match(conditionMessage(err), "missing = \"em\"", fixed = TRUE)
  expect_match(conditionMessage(err), "missing = \"pairwise\"", fixed = TRUE)
  expect_error(sorn_path(x, progress = FALSE), class = "sorn_missing")
  never <- x
  never[, 4] <- NA
  expect_error(sorn(never, lambda = 0.1, missing = "em"),
               class = "sorn_missing", regexp = "Column `v4` is never observed")
  once <- x
  once[-1, 3] <- NA
  expect_error(sorn(once, lambda = 0.1, missing = "pairwise"),
               class = "sorn_missing", regexp = "observed once")
  flat <- x
  flat[!is.na(flat[, 2]), 2] <- 1
  expect_error(sorn(flat, lambda = 0.1, missing = "em"),
               class = "sorn_error", regexp = "constant where observed")
  expect_error(sorn(x, lambda = 0.1, missing = "em", transform = "rank"),
               class = "sorn_missing", regexp = "no likelihood")
  expect_error(sorn(S = diag(3), lambda = 0.1, missing = "em"),
               class = "sorn_missing")
  expect_error(sorn(x, lambda = 0.1, missing = "drop"), class = "sorn_error",
               regexp = "`missing` must be one of")
  fit <- sorn(x, lambda = 0.1, missing = "em")
  expect_error(sorn_inference(fit), class = "sorn_inference_missing")
  expect_error(sorn_inference(sorn(x, lambda = 0.1, missing = "pairwise")),
               class = "sorn_inference_unsupported")
  expect_error(sorn_refit(fit), class = "sorn_missing", regexp = "refit = TRUE")
  # Nor from a selection on incomplete data: its path's S is EM's estimate.
  path <- sorn_path(x, n_lambda = 4L, missing = "em", progress = FALSE)
  selection <- sorn_select(path, criterion = "ebic")
  expect_error(sorn_inference(selection), class = "sorn_inference_missing")
})

test_that("paths and selections on incomplete data are the same on a future plan", {
  skip_on_cran()
  skip_if_not_installed("future")
  skip_if_not_installed("future.apply")
  x <- holed_data(n = 80, rate = 0.2)
  run <- function() {
    set.seed(5)
    em <- sorn_path(x, n_lambda = 4, missing = "em", progress = FALSE)
    pairwise <- sorn_path(x, n_lambda = 4, missing = "pairwise",
                          progress = FALSE)
    set.seed(6)
    stars <- sorn_select(em, "stars", n_subsamples = 4, progress = FALSE)
    set.seed(6)
    cv <- sorn_select(pairwise, "cv", n_folds = 3, progress = FALSE)
    list(em = em$fits[[4]]$precision, pairwise = pairwise$fits[[4]]$precision,
         stars = stars$scores, cv = cv$scores)
  }
  in_turn <- run()
  old_plan <- future::plan()
  on.exit(future::plan(old_plan), add = TRUE)
  future::plan(future::multisession, workers = 2)
  expect_equal(run(), in_turn)
})
