# Hostile and awkward inputs through every user-facing function: each gives
# a classed condition with a clear message naming what to change, or a fit
# that is finite, symmetric and positive definite, with certificates that
# hold when checked here from their definitions.

# A fit checked on the scale where S_ii + Lambda_ii = 1, so that the same
# tolerances serve every magnitude: finite, exactly symmetric, positive
# definite, optimal (KKT) and with a positive definite point of the dual
# box, the certificate that the minimiser exists.
expect_certified_fit <- function(fit, label) {
  expect_s3_class(fit, "sorn_fit")
  X <- fit$precision
  expect_true(all(is.finite(X)) && all(is.finite(fit$covariance)),
              label = paste(label, "is finite"))
  expect_true(isSymmetric(unname(X), tol = 0), label = paste(label, "symmetric"))
  Lambda <- as.matrix(fit$lambda)
  d <- sqrt(diag(fit$S) + diag(Lambda))
  scaling <- outer(d, d)
  S <- fit$S / scaling
  Lambda <- Lambda / scaling
  X_unit <- X * scaling
  expect_false(is.null(tryCatch(chol(X_unit), error = function(e) NULL)),
               label = paste(label, "positive definite"))
  expect_lt(reference_kkt(X_unit, S, Lambda), 1e-3, label = paste(label, "KKT"))
  W <- fit$covariance / scaling
  box <- S + pmin(pmax(W - S, -Lambda), Lambda)
  expect_gt(min(eigen(box, symmetric = TRUE, only.values = TRUE)$values), 0,
            label = paste(label, "existence certificate"))
  expect_true(isTRUE(fit$minimiser), label = paste(label, "minimiser"))
}

test_that("hostile inputs give a classed condition with a clear message, or a certified fit", {
  x5 <- chain_data(p = 5, n = 40, seed = 21)
  x_wide <- wide_data()
  indefinite <- matrix(c(1, 2, 2, 1), 2)
  z <- chain_data(p = 1, n = 30, seed = 22)[, 1]
  collinear <- cbind(a = z, b = z)
  set.seed(23)
  path5 <- sorn_path(x5, n_lambda = 4)
  fit5 <- path5$fits[[3]]
  path_wide <- sorn_path(x_wide, lambda = c(0.5, 0.1, 0))
  selection <- sorn_select(path5, "ebic")
  damaged_fit <- fit5
  damaged_fit$precision <- NULL
  damaged_path <- path5
  damaged_path$fits <- NULL
  cases <- list(
    # No minimiser.
    list(quote(sorn(S = indefinite, lambda = 0.1, max_iter = 1e4)),
         "sorn_unbounded", "larger `lambda`"),
    list(quote(sorn(x_wide, lambda = 0)), "sorn_unbounded",
         "more observations than variables"),
    list(quote(sorn(S = matrix(1, 2, 2), lambda = 0)), "sorn_unbounded",
         "singular"),
    list(quote(sorn_select(sorn_path(S = indefinite, lambda = c(0.3, 0.1),
                                     n = 10))),
         "sorn_error", "No penalty of `path` has a minimiser"),
    # Magnitudes at the edge of double precision.
    list(quote(sorn(x5 * 1e200, lambda = 0.1, scale = "covariance")),
         "sorn_error",
         "Use `scale = \"correlation\"`"),
    list(quote(sorn_path(x5 * 1e200, scale = "covariance")), "sorn_error",
         "The covariance matrix of `x` cannot be represented"),
    list(quote(sorn(x5 * 1e-170, lambda = 0.1, scale = "covariance")),
         "sorn_error",
         "below the smallest normal double"),
    list(quote(sorn(S = diag(c(1e-310, 1, 1)), lambda = 1e-310,
                    screen = FALSE)),
         "sorn_error", "`S` is too small"),
    list(quote(sorn(x5, lambda = .Machine$double.xmax)), "sorn_error",
         "`lambda` is too large"),
    list(quote(sorn(S = diag(c(1e308, 1)), lambda = 0.1)), "sorn_error",
         "`S` is too large"),
    list(quote(sorn(x5, lambda = `[<-`(matrix(0.1, 5, 5), cbind(1:2, 2:1),
                                       1e308))),
         "sorn_error", "`lambda` is too large"),
    # Misuse.
    list(quote(sorn(stats::cov(x5), lambda = 0.1)), "sorn_covariance_as_data",
         "pass it as `S`"),
    # Accessors, print and summary.
    list(quote(partial_correlations(list())), "sorn_error",
         "`fit` must be a \"sorn_fit\""),
    list(quote(graph_adjacency(path5)), "sorn_error",
         "`fit` must be one fit, not a \"sorn_path\" of 4"),
    list(quote(partial_correlations(path5)), "sorn_error",
         "path$fits[[k]]"),
    list(quote(graph_adjacency("a")), "sorn_error", "got \"a\""),
    list(quote(partial_correlations(path_wide$fits[[3]])), "sorn_unbounded",
         "has no estimate"),
    list(quote(logLik(path_wide$fits[[3]])), "sorn_unbounded",
         "has no estimate"),
    list(quote(sorn_refit(path_wide$fits[[3]])), "sorn_unbounded",
         "has no estimate"),
    list(quote(sorn_score(path_wide$fits[[3]], x_wide)), "sorn_unbounded",
         "has no estimate"),
    list(quote(print(damaged_fit)), "sorn_error", "damaged \"sorn_fit\""),
    list(quote(summary(damaged_fit)), "sorn_error", "its `precision`"),
    list(quote(summary(fit5, n_top = -1)), "sorn_error", "`n_top`"),
    list(quote(print(damaged_path)), "sorn_error", "\"sorn_path\""),
    list(quote(sorn_select(list())), "sorn_error", "`path` must be"),
    # Plots.
    list(quote(plot(fit5, type = "pie")), "sorn_error", "`type` must be one of"),
    list(quote(plot(fit5, layout = "circle")), "sorn_error",
         "`layout` must be a finite numeric matrix"),
    list(quote(plot(fit5, layout = matrix(0, 3, 2))), "sorn_error",
         "one row per variable (5)"),
    list(quote(plot(fit5, engine = "base", layout = function(g) g)),
         "sorn_error", "needs `engine = \"igraph\"`"),
    list(quote(plot(fit5, main = list("a"))), "sorn_error", "`main` must be"),
    list(quote(plot(fit5, engine = "base", xlim = 1)), "sorn_error",
         "The plot could not be drawn"),
    list(quote(plot(path_wide$fits[[3]])), "sorn_unbounded", "no estimate"),
    list(quote(plot(path5, selected = 9)), "sorn_error", "`selected` must be"),
    list(quote(plot(damaged_path)), "sorn_error", "\"sorn_path\""),
    list(quote(plot(selection, type = "bars")), "sorn_error",
         "`type` must be one of")
  )
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  for (case in cases) {
    label <- deparse1(case[[1]])
    got <- tryCatch(eval(case[[1]]), condition = identity)
    expect_true(inherits(got, case[[2]]), label = paste(label, "class"))
    expect_true(inherits(got, c("sorn_error", "sorn_warning")),
                label = paste(label, "is the package's"))
    if (inherits(got, "condition")) {
      expect_match(conditionMessage(got), case[[3]], fixed = TRUE,
                   label = label)
      expect_no_match(conditionMessage(got), "increase `max_iter`",
                      fixed = TRUE)
    }
  }

  fits <- list(
    correlation_tiny = quote(sorn(x5 * 1e-170, lambda = 0.1,
                                  scale = "correlation")),
    correlation_huge = quote(sorn(x5 * 1e200, lambda = 0.1,
                                  scale = "correlation")),
    covariance_1e150 = quote(sorn(x5 * 1e150, lambda = 0.1 * 1e300,
                                  scale = "covariance")),
    covariance_1e_150 = quote(sorn(x5 * 1e-150, lambda = 0.1 * 1e-300,
                                   scale = "covariance")),
    huge_variance = quote(sorn(S = diag(c(1e300, 1, 1)) + 0.1, lambda = 0.05)),
    tiny_given_S = quote(sorn(S = stats::cov(x5) * 1e-300, lambda = 1e-301)),
    tiny_variance_correlation = quote(sorn(S = diag(c(1e-310, 1, 1)),
                                           lambda = 0.1,
                                           scale = "correlation")),
    extreme_weights = quote(sorn(x5, lambda = c(1e300, 1e-300, 1, 1, 1))),
    collinear = quote(sorn(collinear, lambda = 0.1, scale = "covariance")),
    collinear_unscreened = quote(sorn(collinear, lambda = 0.1, screen = FALSE,
                                      scale = "covariance")),
    collinear_correlation = quote(sorn(collinear, lambda = 0.1,
                                       scale = "correlation")),
    indefinite_large_penalty = quote(sorn(S = indefinite, lambda = 0.6))
  )
  for (name in names(fits)) {
    set.seed(24)
    fit <- expect_no_warning(eval(fits[[name]]))
    expect_certified_fit(fit, name)
  }
})

test_that("each condition class with fields carries them, from every place that builds it", {
  chain <- diag(300)
  chain[abs(row(chain) - col(chain)) == 1] <- 0.4
  set.seed(1)
  linked <- matrix(rnorm(10 * 1100), 10) + 3 * rnorm(10)
  z <- matrix(rnorm(60), 30)
  # A wide sample's complete graph: certified to have no refit.
  set.seed(9)
  complete <- sorn(matrix(rnorm(4 * 6), 4), lambda = 0.01)
  indefinite <- matrix(c(1, 2, 2, 1), 2)
  path_wide <- sorn_path(wide_data(), lambda = c(0.5, 0.1, 0))
  cases <- list(
    diverging = list(quote(sorn(S = indefinite, lambda = 0.1)),
                     "sorn_unbounded"),
    zero_variance = list(quote(sorn(S = diag(c(0, 1)), lambda = 0.1,
                                    penalize_diagonal = FALSE)),
                         "sorn_unbounded"),
    no_estimate = list(quote(partial_correlations(path_wide$fits[[3]])),
                       "sorn_unbounded"),
    no_refit = list(quote(sorn_refit(complete)), "sorn_unbounded"),
    refused = list(quote(with_memory_limit(5e6, sorn(S = chain, lambda = 0.1))),
                   "sorn_memory"),
    screening = list(quote(with_memory_limit(55e6, sorn_path(linked, n_lambda = 3,
                                                   sparse = TRUE))),
                     "sorn_memory"),
    allocation = list(quote(with_allocation_check(fail_allocation(), "This fit",
                                                  advice = "")),
                      "sorn_memory"),
    collinear = list(quote(sorn(cbind(z, z[, 1]), lambda = 1e-3)),
                     "sorn_collinear")
  )
  for (name in names(cases)) {
    got <- tryCatch(eval(cases[[name]][[1]]), condition = identity)
    expect_s3_class(got, cases[[name]][[2]])
    expect_documented_fields(got, name)
  }
})
