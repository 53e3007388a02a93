# The readers of a fit: its partial correlations and graph, and every
# method that takes a fit, on a sparse fit as on the dense one.

test_that("accessors give partial correlations and the sparse graph", {
  x <- chain_data(p = 7, n = 150, seed = 13)
  set.seed(14)
  fit <- sorn(x, lambda = 0.15)
  X <- fit$precision

  pcor <- partial_correlations(fit)
  expect_true(isSymmetric(pcor, tol = 0))
  expect_equal(unname(diag(pcor)), rep(1, 7))
  expect_equal(pcor[2, 3], -X[2, 3] / sqrt(X[2, 2] * X[3, 3]))
  expect_identical(pcor[row(X) != col(X)] == 0, X[row(X) != col(X)] == 0)
  expect_true(all(abs(pcor) <= 1))
  expect_identical(dimnames(pcor), list(colnames(x), colnames(x)))

  adjacency <- graph_adjacency(fit)
  expect_s4_class(adjacency, "dgCMatrix")
  dense <- as.matrix(adjacency)
  expect_true(isSymmetric(dense))
  expect_true(all(diag(dense) == 0))
  expect_identical(dense == 1 & row(X) != col(X), X != 0 & row(X) != col(X))
  expect_identical(sum(dense) / 2, as.numeric(fit$n_edges))
  expect_identical(dimnames(dense), list(colnames(x), colnames(x)))

  # On a chain the neighbours are the strongest edges.
  top <- summary(fit, n_top = 3)$top_edges
  expect_true(all(abs(match(top$from, colnames(x)) - match(top$to, colnames(x))) == 1))
})

test_that("every method that takes a fit works on a sparse fit", {
  x <- lettered_data()
  set.seed(8)
  dense <- sorn(x, lambda = 0.2)
  set.seed(8)
  sparse <- sorn(x, lambda = 0.2, sparse = TRUE)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  calls <- list(
    quote(print(fit)), quote(print(summary(fit))), quote(plot(fit)),
    quote(plot(fit, engine = "base")), quote(plot(fit, type = "heatmap")),
    quote(partial_correlations(fit)), quote(graph_adjacency(fit)),
    quote(logLik(fit)), quote(AIC(fit)), quote(BIC(fit)), quote(nobs(fit)),
    quote(sorn_score(fit, x))
  )
  if (requireNamespace("generics", quietly = TRUE)) {
    calls <- c(calls, quote(generics::tidy(fit)),
               quote(generics::glance(fit)))
  }
  for (call in calls) {
    values <- lapply(list(dense, sparse), function(fit) {
      suppressWarnings(capture.output(value <- eval(call)))
      value
    })
    if (!inherits(values[[1]], "sorn_fit")) {
      values <- lapply(values, function(v) {
        if (inherits(v, "Matrix")) as.matrix(v) else v
      })
      expect_equal(values[[2]], values[[1]], label = deparse(call))
    }
  }
  # Inference needs S between the blocks, which a sparse fit from data
  # does not keep: refused with the reason; from a given S, the same
  # intervals as the dense fit.
  expect_error(confint(sparse), "`sparse = FALSE` for inference",
               fixed = TRUE, class = "sorn_inference_sparse")
  S <- stats::cor(x)
  given <- lapply(c(FALSE, TRUE), function(sparse) {
    set.seed(8)
    fit <- sorn(S = S, n = nrow(x), lambda = 0.2, penalize_diagonal = FALSE,
                sparse = sparse)
    suppressWarnings(confint(fit))
  })
  expect_equal(given[[2]], given[[1]])
  set.seed(9)
  refit_dense <- sorn_refit(dense)
  set.seed(9)
  refit_sparse <- sorn_refit(sparse)
  expect_s4_class(refit_sparse$precision, "dsCMatrix")
  expect_equal(as.matrix(refit_sparse$precision), refit_dense$precision)
  set.seed(8)
  refit_option <- sorn(x, lambda = 0.2, sparse = TRUE, refit = TRUE)
  expect_s3_class(refit_option, "sorn_refit")
  # Paths of sparse fits, their selections with refits, and their plots:
  # the same as from dense fits.
  selections <- lapply(c(FALSE, TRUE), function(sparse) {
    set.seed(8)
    path <- sorn_path(x, n_lambda = 4, sparse = sparse, progress = FALSE)
    sel <- sorn_select(path, "ebic", refit = TRUE)
    plot(path)
    plot(sel)
    plot(sel, type = "criterion")
    plot(sel$fit)
    capture.output(print(sel), print(summary(path)))
    sel
  })
  expect_equal(selections[[2]]$scores, selections[[1]]$scores)
  expect_equal(as.matrix(selections[[2]]$fit$precision),
               selections[[1]]$fit$precision)
  expect_equal(logLik(selections[[2]]$fit), logLik(selections[[1]]$fit))
})
