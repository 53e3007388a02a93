# The records that flow between files: one set of fields whatever route
# built a fit, one result shape for every criterion, problem records that
# refuse broken fields, and fits, paths and selections edited by hand
# refused with what is inconsistent.

test_that("every route that builds a fit gives the same fields", {
  x <- chain_data(p = 6, n = 40, seed = 2)
  set.seed(1)
  fit <- sorn(x, lambda = 0.2)
  from_S <- sorn(S = stats::cov(x), lambda = 0.2)
  refit <- sorn_refit(fit)
  set.seed(3)
  wide <- matrix(stats::rnorm(15), 3)
  path <- sorn_path(wide, lambda = c(0.5, 0))
  unbounded <- path$fits[[2]]
  expect_true(unbounded$unbounded)
  fields <- names(fit)
  expect_identical(names(from_S), fields)
  expect_identical(names(path$fits[[1]]), fields)
  expect_identical(names(unbounded), fields)
  expect_identical(setdiff(names(refit), "penalized"), fields)
  expect_s3_class(refit, c("sorn_refit", "sorn_fit"), exact = TRUE)
  # A fit with an estimate says so; one without carries the reason, the
  # direction and the slope along it.
  expect_false(fit$unbounded)
  expect_null(fit$direction)
  expect_null(from_S$training)
  expect_lte(unbounded$slope, 1e-8)
  expect_true(is.na(unbounded$kkt_violation_raw))
  expect_true(is.na(unbounded$duality_gap_raw))
  # Using it where an estimate is needed: the same class and fields as the
  # error of the fit itself.
  err <- tryCatch(partial_correlations(unbounded), sorn_unbounded = identity)
  expect_identical(err$direction, unbounded$direction)
  expect_identical(err$slope, unbounded$slope)
})

test_that("every criterion returns the documented result record", {
  path <- sorn_path(chain_data(p = 6, n = 60, seed = 3), n_lambda = 5L,
                    progress = FALSE)
  selectable <- rep(TRUE, 5)
  set.seed(1)
  results <- list(
    ebic = sorn:::select_ebic(path, gamma = 0.5, refit = TRUE,
                              selectable = selectable, call = NULL),
    ebic_penalised = sorn:::select_ebic(path, gamma = 0.5, refit = FALSE,
                                        selectable = selectable, call = NULL),
    stars = sorn:::select_stars(path, n_subsamples = 3L,
                                subsample_size = NULL, threshold = 0.05,
                                early_stop = TRUE, selectable = selectable,
                                progress = FALSE, call = NULL),
    cv = sorn:::select_cv(path, n_folds = 3L, rule = "min",
                          selectable = selectable, progress = FALSE,
                          call = NULL),
    ric = sorn:::select_ric(path, n_rotations = 3L, selectable = selectable,
                            call = NULL)
  )
  fields <- c("index", "scores", "n_hit", "n_refits", "refits", "extras",
              "path")
  for (name in names(results)) {
    result <- results[[name]]
    expect_identical(names(result), fields, info = name)
    # RIC's path holds its own penalty besides the grid's.
    expect_length(result$scores, length((result$path %||% path)$lambda))
    expect_type(result$n_hit, "integer")
    expect_type(result$n_refits, "integer")
  }
  expect_identical(results$ric$n_refits, 0L)
  expect_length(results$ric$path$lambda, 6L)
  expect_null(results$stars$path)
  expect_identical(results$ebic_penalised$n_refits, 0L)
  expect_identical(results$stars$n_refits, 3L)
  expect_identical(results$cv$n_refits, 3L)
  # The scan refits each distinct graph once, from the largest penalty.
  graphs <- unique(lapply(path$fits, function(fit) fit$precision != 0))
  expect_gte(results$ebic$n_refits, 1L)
  expect_lte(results$ebic$n_refits, length(graphs))
  expect_s3_class(results$ebic$refits[[results$ebic$index]], "sorn_refit")
})

test_that("an EBIC scan that stops at a refit hitting max_iter says so", {
  # Refits of dense graphs of few observations need many iterations.
  x <- chain_data(p = 10, n = 14, seed = 4)
  path <- suppressWarnings(
    sorn_path(x, n_lambda = 6L, lambda_min_ratio = 0.02, max_iter = 2L,
              progress = FALSE)
  )
  set.seed(1)
  result <- sorn:::select_ebic(path, gamma = 0, refit = TRUE,
                               selectable = !path$unbounded, call = NULL)
  skip_if(result$n_hit == 0L, "no refit hit the iteration limit")
  expect_identical(result$n_hit, 1L)
  # Penalties past the stop are not scored.
  expect_true(any(is.infinite(result$scores)))
  set.seed(1)
  seen <- signalled(sorn_select(path, "ebic", gamma = 0))$conditions
  expect_length(seen, 1L)
  expect_s3_class(seen[[1]], "sorn_max_iter")
  expect_s3_class(seen[[1]], "sorn_warning")
  expect_match(conditionMessage(seen[[1]]),
               sprintf("in 1 of %d refits", result$n_refits), fixed = TRUE)
})

test_that("a problem record with a broken field is refused", {
  problem <- sorn:::new_problem(S = diag(3))
  expect_identical(sorn:::validate_problem(problem), problem)
  broken <- list(
    S = list(S = matrix(1:4, 2)),
    # One observation estimates no covariance: the rule of `n` everywhere.
    n = list(n = 1L),
    scale = list(scale = "log"),
    tol = list(tol = 2),
    max_iter = list(max_iter = 10),
    sparse = list(sparse = NA)
  )
  for (name in names(broken)) {
    bad <- problem
    bad[names(broken[[name]])] <- broken[[name]]
    expect_error(sorn:::validate_problem(bad), sprintf("broken `%s`", name),
                 fixed = TRUE, class = "sorn_error")
  }
  expect_error(sorn:::validate_problem(unclass(problem)), "broken `class`",
               fixed = TRUE, class = "sorn_error")
})

test_that("edited fits, paths and selections are refused with a classed error naming what is inconsistent", {
  x <- lettered_data()
  set.seed(6)
  path <- sorn_path(x, n_lambda = 5, progress = FALSE)
  sel <- sorn_select(path, "ebic", ebic_refit = FALSE)
  fit <- path$fits[[3]]
  negative_n <- fit
  negative_n$n <- -3
  shrunk <- fit
  shrunk$precision <- shrunk$precision[1:4, 1:4]
  orphan <- sorn_refit(fit)
  orphan$penalized <- NULL
  reversed <- path
  reversed$fits <- rev(reversed$fits)
  truncated <- path
  truncated$fits <- truncated$fits[1:3]
  moved <- sel
  moved$index <- if (sel$index == 1L) 2L else 1L
  swapped <- sel
  swapped$fit <- path$fits[[if (sel$index == 1L) 2L else 1L]]
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  cases <- list(
    list(quote(sorn_select(reversed, "ebic")), "`fits[[1]]` was made at penalty"),
    list(quote(sorn_select(reversed, "cv", progress = FALSE)), "was made at penalty"),
    list(quote(print(reversed)), "was made at penalty"),
    list(quote(plot(reversed)), "was made at penalty"),
    list(quote(summary(reversed)), "was made at penalty"),
    list(quote(sorn_select(truncated, "ebic")), "5 penalties but 3 entries in `fits`"),
    list(quote(print(moved)), "the penalty at `index`"),
    list(quote(plot(moved, type = "criterion")), "the penalty at `index`"),
    list(quote(plot(path, selected = moved)), "the penalty at `index`"),
    list(quote(print(swapped)), "`fit` was made at penalty"),
    list(quote(confint(negative_n)), "its `n` is not a number of observations"),
    list(quote(logLik(negative_n)), "its `n` is not a number of observations"),
    list(quote(plot(shrunk)), "its `precision` is not a square numeric matrix"),
    list(quote(sorn_score(shrunk, x)), "its `precision` is not a square"),
    list(quote(print(orphan)), "its `penalized` is not the \"sorn_fit\""),
    list(quote(sorn_refit(orphan)), "its `penalized`")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE,
                 class = "sorn_damaged", label = deparse(case[[1]]))
  }
})
