# The penalty in each form the user may give it: a scalar, a weight per
# variable, a matrix, with or without names.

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

test_that("a penalty with names is matched to the variables by its names", {
  x <- lettered_data()
  seeded <- function(code) {
    set.seed(11)
    code
  }
  lambda <- c(a = 0.05, b = 0.05, c = 0.5, d = 0.5, e = 0.5)
  in_order <- seeded(sorn(x, lambda = lambda))
  L <- as.matrix(in_order$lambda)
  permuted <- c(5, 3, 1, 4, 2)
  expect_identical(seeded(sorn(x, lambda = rev(lambda)))$precision,
                   in_order$precision)
  expect_identical(seeded(sorn(x, lambda = L[permuted, permuted]))$precision,
                   in_order$precision)
  # Rows and columns are matched each by its own names.
  expect_identical(seeded(sorn(x, lambda = L[permuted, ]))$precision,
                   in_order$precision)
})
