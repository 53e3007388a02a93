# From the user's data or covariance to the problem the solver sees:
# magnitudes at the edges of double precision, a covariance passed as
# data, and Matrix data.

test_that("x, x * 1e200 and x * 1e-170 give the same graph", {
  x5 <- chain_data(p = 5, n = 40, seed = 21)
  graphs <- function(path) lapply(path$fits, function(fit) fit$precision != 0)
  set.seed(25)
  reference <- sorn_path(x5, n_lambda = 6, scale = "correlation")
  for (multiplier in c(1e200, 1e-170)) {
    set.seed(25)
    scaled <- sorn_path(x5 * multiplier, n_lambda = 6, scale = "correlation")
    expect_equal(scaled$S, reference$S, tolerance = 1e-14)
    expect_identical(graphs(scaled), graphs(reference))
    set.seed(25)
    one <- sorn(x5 * multiplier, lambda = reference$lambda[[4]],
                scale = "correlation")
    expect_identical(one$precision != 0, graphs(reference)[[4]])
  }
  # Selection sees the same numbers too.
  for (criterion in c("ebic", "stars", "cv")) {
    chosen <- vapply(c(1, 1e200, 1e-170), function(multiplier) {
      set.seed(25)
      path <- sorn_path(x5 * multiplier, n_lambda = 6, scale = "correlation")
      set.seed(26)
      sorn_select(path, criterion, n_subsamples = 5, n_folds = 4)$index
    }, integer(1))
    expect_identical(chosen, rep(chosen[[1]], 3), label = criterion)
  }
  # On the covariance scale the grid follows S, so the graphs match over
  # the range that the covariance itself can represent.
  set.seed(25)
  reference <- sorn_path(x5, n_lambda = 6, scale = "covariance")
  for (multiplier in c(1e150, 1e-150)) {
    set.seed(25)
    scaled <- sorn_path(x5 * multiplier, n_lambda = 6, scale = "covariance")
    expect_identical(graphs(scaled), graphs(reference))
    expect_equal(scaled$lambda / multiplier^2, reference$lambda,
                 tolerance = 1e-12)
  }
  # Covariances of data scaled by powers of two are computed exactly.
  expect_identical(sorn:::scaled_covariance(x5 * 3, "covariance"),
                   stats::cov(x5 * 3))
  expect_identical(sorn:::scaled_covariance(x5 * 3, "correlation"),
                   stats::cor(x5 * 3))
})

test_that("misuse is pointed out: a covariance passed as data, a penalty with an empty graph", {
  x5 <- chain_data(p = 5, n = 40, seed = 21)
  set.seed(23)
  path5 <- sorn_path(x5, n_lambda = 4)
  fit5 <- path5$fits[[3]]
  S <- stats::cov(x5)
  expect_warning(fit <- sorn(S, lambda = 0.1), class = "sorn_covariance_as_data")
  expect_identical(fit$n, 5L)
  expect_warning(sorn_path(stats::cor(x5), n_lambda = 2),
                 "sorn(S = x, lambda = ...)", fixed = TRUE)
  # Square data that is not symmetric is data.
  expect_no_warning(sorn(x5[1:5, ], lambda = 0.1))

  set.seed(26)
  empty <- sorn(x5, lambda = path5$lambda[[1]])
  expect_identical(empty$n_edges, 0L)
  expect_output(print(empty), "empty graph: the penalty is at or above |S_ij| for every pair",
                fixed = TRUE)
  expect_output(print(summary(empty)), "empty graph", fixed = TRUE)
  expect_no_match(capture.output(print(fit5)), "empty graph", fixed = TRUE)
  expect_output(print(sorn(S = diag(3), lambda = 0.1)),
                "`S` has no non-zero entry off the diagonal", fixed = TRUE)
})

test_that("Matrix data give the fit of the same dense matrix", {
  x <- lettered_data()
  seeded <- function(code) {
    set.seed(11)
    code
  }
  expect_identical(seeded(sorn(Matrix::Matrix(x), lambda = 0.2))$precision,
                   seeded(sorn(x, lambda = 0.2))$precision)
})
