# tidy() and glance() of fits, paths and selections.

skip_if_not_installed("generics")

test_that("tidy() gives one row per edge of a fit, dense or sparse", {
  tidy_x <- chain_data(p = 6, n = 80, seed = 21)
  set.seed(22)
  tidy_path <- sorn_path(tidy_x, n_lambda = 5L, progress = FALSE)
  fit <- tidy_path$fits[[4]]
  set.seed(23)
  sparse <- sorn(tidy_x, lambda = tidy_path$lambda[[4]], sparse = TRUE)
  for (fit in list(fit, sparse)) {
    tidied <- generics::tidy(fit)
    pc <- partial_correlations(fit)
    expect_s3_class(tidied, "data.frame")
    expect_named(tidied, c("from", "to", "estimate", "partial_correlation"))
    expect_identical(nrow(tidied), fit$n_edges)
    ends <- cbind(match(tidied$from, colnames(tidy_x)),
                  match(tidied$to, colnames(tidy_x)))
    expect_true(all(ends[, 1] < ends[, 2]))
    expect_equal(tidied$estimate, fit$precision[ends], tolerance = 1e-12)
    expect_equal(tidied$partial_correlation, pc[ends], tolerance = 1e-12)
    expect_true(all(tidied$estimate != 0))
  }
  empty <- generics::tidy(tidy_path$fits[[1]])
  expect_identical(nrow(empty), 0L)
  expect_named(empty, c("from", "to", "estimate", "partial_correlation"))
  unnamed <- generics::tidy(sorn(unname(tidy_x), lambda = 0.2))
  expect_true(all(unnamed$from %in% as.character(1:6)))
})

test_that("glance() gives one row per fit, and per penalty of a path", {
  tidy_x <- chain_data(p = 6, n = 80, seed = 21)
  set.seed(22)
  tidy_path <- sorn_path(tidy_x, n_lambda = 5L, progress = FALSE)
  fit <- tidy_path$fits[[3]]
  one <- generics::glance(fit)
  expect_identical(nrow(one), 1L)
  expect_identical(one$n_edges, fit$n_edges)
  expect_identical(one$lambda, tidy_path$lambda[[3]])
  expect_identical(one$scale, "correlation")
  expect_equal(one$logLik, as.numeric(logLik(fit)))
  expect_equal(one$BIC, stats::BIC(fit))
  no_n <- generics::glance(sorn(S = stats::cov(tidy_x), lambda = 0.2))
  expect_true(is.na(no_n$logLik) && is.na(no_n$nobs))
  expect_true(is.na(generics::glance(sorn(tidy_x, lambda = rep(0.2, 6)))$lambda))

  glanced <- generics::glance(tidy_path)
  table <- summary(tidy_path)$table
  expect_identical(nrow(glanced), length(tidy_path$lambda))
  expect_identical(glanced$step, seq_along(tidy_path$lambda))
  expect_equal(glanced$lambda, table$lambda)
  expect_identical(glanced$n_edges, table$n_edges)
  expect_equal(glanced$objective, table$objective)

  tidied <- generics::tidy(tidy_path)
  expect_identical(nrow(tidied), sum(tidy_path$n_edges))
  expect_identical(as.vector(table(factor(tidied$step, 1:5))),
                   tidy_path$n_edges)
  expect_equal(unique(tidied$lambda), tidy_path$lambda[tidy_path$n_edges > 0])
})

test_that("a path with a penalty without a minimiser glances it as NA", {
  x_wide <- chain_data(p = 5, n = 4, seed = 24)
  set.seed(25)
  path <- sorn_path(x_wide, lambda = c(0.5, 0.1, 0), progress = FALSE)
  glanced <- generics::glance(path)
  expect_identical(glanced$unbounded, path$unbounded)
  expect_true(all(is.na(glanced$logLik[path$unbounded])))
  expect_false(any(generics::tidy(path)$step %in% which(path$unbounded)))
})

test_that("tidy() and glance() of a selection read the selected fit", {
  tidy_x <- chain_data(p = 6, n = 80, seed = 21)
  set.seed(22)
  tidy_path <- sorn_path(tidy_x, n_lambda = 5L, progress = FALSE)
  set.seed(26)
  sel <- sorn_select(tidy_path, criterion = "ebic", refit = TRUE)
  expect_identical(generics::tidy(sel), generics::tidy(sel$fit))
  glanced <- generics::glance(sel)
  expect_identical(nrow(glanced), 1L)
  expect_identical(glanced$criterion, "ebic")
  expect_identical(glanced$step, sel$index)
  expect_identical(glanced$score, sel$scores[[sel$index]])
  expect_true(glanced$refitted)
  expect_identical(glanced$n_edges, sel$fit$n_edges)
  # The refit's penalty is that of the graph it refits.
  expect_identical(glanced$lambda, sel$lambda)
  expect_error(sorn:::glance.sorn_select(list()), class = "sorn_error")
  # Intervals are the de-biased estimate's: asked of a penalised estimate
  # they are refused with the route to them, never dropped in silence.
  for (x in list(sel, sel$fit, tidy_path)) {
    expect_error(generics::tidy(x, conf.int = TRUE),
                 "tidy(sorn_inference(x), conf.int = TRUE)", fixed = TRUE,
                 class = "sorn_error")
  }
  expect_identical(generics::tidy(sel, conf.int = FALSE), generics::tidy(sel))
})
