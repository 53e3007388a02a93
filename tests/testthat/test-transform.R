# Nonparanormal transforms: invariance, agreement with huge, and the
# transform learnt inside each subsample and fold.

heavy_data <- function(n = 80, p = 6, seed = 1) {
  x <- chain_data(p = p, n = n, seed = seed)
  x
}

test_that("npn and rank correlations are invariant to monotone column maps", {
  x <- heavy_data()
  warped <- x
  warped[, 1] <- exp(x[, 1])
  warped[, 2] <- x[, 2]^3
  warped[, 3] <- 5 * x[, 3] + 2
  warped[, 4] <- atan(x[, 4])
  expect_identical(npn(warped), npn(x))
  for (method in c("spearman", "kendall")) {
    expect_equal(rank_correlation(warped, method), rank_correlation(x, method))
  }
  for (transform in c("npn", "rank")) {
    set.seed(1)
    a <- sorn(x, lambda = 0.1, transform = transform)
    set.seed(1)
    b <- sorn(warped, lambda = 0.1, transform = transform)
    expect_identical(a$precision, b$precision)
    expect_identical(a$transform, transform)
  }
  path <- sorn_path(warped, n_lambda = 5L, transform = "npn", progress = FALSE)
  expect_identical(path$transform, "npn")
})

test_that("npn matches huge's shrunken ECDF and ties share their average rank", {
  x <- heavy_data()
  z <- npn(x)
  expect_equal(apply(z, 2, sd), rep(1, ncol(x)), ignore_attr = TRUE)
  tied <- x
  tied[1:10, 2] <- 0
  zt <- npn(tied)
  expect_length(unique(zt[1:10, 2]), 1L)
  skip_if_not_installed("huge")
  expect_equal(z, huge::huge.npn(x, npn.func = "shrinkage", verbose = FALSE))
})

test_that("rank correlations are projected to positive semi-definite when needed", {
  # An indefinite "correlation" matrix.
  R <- matrix(c(1, 0.9, 0.9, 0.9, 1, -0.9, 0.9, -0.9, 1), 3)
  fixed <- sorn:::nearest_correlation(R)
  expect_gte(min(eigen(fixed, only.values = TRUE)$values), -1e-12)
  expect_equal(diag(fixed), rep(1, 3))
  good <- stats::cor(heavy_data())
  expect_identical(sorn:::nearest_correlation(good), good)
  expect_error(rank_correlation(cbind(1:5, 1)), class = "sorn_error",
               regexp = "`x` has a constant column")
})

test_that("subsample and fold refits learn the transform from their own rows", {
  x <- heavy_data(n = 60)
  x[, 1] <- exp(3 * x[, 1])
  rows <- 1:30
  for (transform in c("npn", "rank")) {
    path <- sorn_path(x, n_lambda = 4L, transform = transform,
                      scale = "correlation", progress = FALSE)
    part <- sorn:::part_problem(x[rows, ], path)
    own <- if (transform == "npn") {
      stats::cor(npn(x[rows, ]))
    } else {
      rank_correlation(x[rows, ])
    }
    expect_equal(part$problem$S, unname(own))
    # The whole data's transform restricted to the rows is another matrix.
    whole <- stats::cor(npn(x)[rows, ])
    expect_gt(max(abs(part$problem$S - unname(whole))), 1e-3)
  }
  set.seed(1)
  sel <- sorn_select(path, criterion = "cv", n_folds = 3L, progress = FALSE)
  expect_true(all(is.finite(sel$scores)))
})
