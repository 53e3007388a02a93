chain <- simulate_chain(n = 200, p = 20, seed = 1)
chain_path <- sorn_path(x = chain$x, scale = "correlation",
                        n_lambda = 20L, lambda_min_ratio = 0.01,
                        progress = FALSE)

test_that("EBIC and StARS recover a chain graph far above chance", {
  # A random edge set has precision about 19 / 190 = 0.1 against a chain of
  # 20 variables, so its F1 stays below 0.2.
  cases <- list(
    list(criterion = "ebic", min_f1 = 0.55, max_fpr = 0.2),
    list(criterion = "stars", min_f1 = 0.75, max_fpr = 0.1)
  )
  for (case in cases) {
    set.seed(2)
    sel <- sorn_select(chain_path, criterion = case$criterion,
                       progress = FALSE)
    recovery <- edge_recovery(sel$fit$precision, chain$omega)
    expect_gte(recovery$tpr, 0.9)
    expect_lte(recovery$fpr, case$max_fpr)
    expect_gte(recovery$f1, case$min_f1)
    expect_identical(sel$fit, chain_path$fits[[sel$index]])
    expect_identical(sel$lambda, chain_path$lambda[[sel$index]])
    expect_length(sel$scores, length(chain_path$lambda))
  }
})

test_that("a larger EBIC gamma never selects a denser graph", {
  edges <- vapply(c(0, 0.25, 0.5, 1), function(gamma) {
    sorn_select(chain_path, criterion = "ebic", gamma = gamma)$fit$n_edges
  }, numeric(1))
  expect_false(is.unsorted(rev(edges)))
  expect_gt(edges[[1]], edges[[4]])
})

test_that("EBIC works from a covariance matrix with n, and equals the data path", {
  # One seed for both: the solver's random sweeps can differ by an edge at
  # tolerance level, and each edge moves the EBIC by log(n) + 4 gamma log(p).
  set.seed(2)
  s_path <- sorn_path(S = stats::cor(chain$x), n = nrow(chain$x),
                      lambda = chain_path$lambda, progress = FALSE)
  set.seed(2)
  x_path <- sorn_path(x = chain$x, scale = "correlation",
                      lambda = chain_path$lambda, progress = FALSE)
  from_s <- sorn_select(s_path, criterion = "ebic")
  from_x <- sorn_select(x_path, criterion = "ebic")
  expect_equal(from_s$index, from_x$index)
  expect_equal(from_s$scores, from_x$scores, tolerance = 1e-4)
})

test_that("StARS is reproducible under set.seed and leaves no trace in the RNG", {
  run <- function(seed, threshold = 0.05) {
    set.seed(seed)
    sel <- sorn_select(chain_path, criterion = "stars", n_subsamples = 10L,
                       stars_threshold = threshold)
    list(sel = sel, next_draw = stats::runif(1))
  }
  first <- run(7)
  second <- run(7)
  expect_identical(first$sel$instability, second$sel$instability)
  expect_identical(first$sel$edge_frequency, second$sel$edge_frequency)
  expect_identical(first$sel$index, second$sel$index)
  # The caller's stream continues from the same place after the call.
  expect_identical(first$next_draw, second$next_draw)

  sel <- first$sel
  expect_equal(sel$subsample_size, min(floor(10 * sqrt(200)), floor(0.8 * 200)))
  expect_false(is.unsorted(sel$scores))
  expect_true(all(sel$scores >= sel$instability))
  expect_lte(sel$scores[[sel$index]], sel$threshold)
  if (sel$index < length(sel$scores)) {
    expect_gt(sel$scores[[sel$index + 1L]], sel$threshold)
  }
  expect_true(all(sel$edge_frequency >= 0 & sel$edge_frequency <= 1))
  expect_equal(sel$edge_frequency, t(sel$edge_frequency))

  # Same subsamples, looser threshold: never a sparser selection.
  looser <- run(7, threshold = 0.1)$sel
  expect_identical(looser$instability, sel$instability)
  expect_gte(looser$index, sel$index)
})

test_that("cross-validation picks a penalty close to the best one for the true model", {
  set.seed(3)
  sel <- sorn_select(chain_path, criterion = "cv", n_folds = 5L)
  # Risk of each fit under the true (correlation-scale) distribution: the
  # expected held-out negative log-likelihood that CV estimates.
  truth <- stats::cov2cor(chain$sigma)
  risk <- vapply(chain_path$fits, function(fit) {
    sum(truth * fit$precision) -
      as.numeric(determinant(fit$precision)$modulus)
  }, numeric(1))
  excess <- (risk[[sel$index]] - min(risk)) / (risk[[1]] - min(risk))
  expect_lt(excess, 0.05)
  expect_gt(sel$index, 1L)
  expect_lt(sel$index, length(chain_path$lambda))
  expect_equal(dim(sel$fold_loss), c(5L, length(chain_path$lambda)))
  expect_length(sel$cv_se, length(chain_path$lambda))
})

test_that("selection errors are classed and say what is missing or wrong", {
  s_path <- sorn_path(S = stats::cov(chain$x), n_lambda = 3L,
                      progress = FALSE)
  small <- sorn_path(x = chain$x[1:6, 1:3], n_lambda = 3L, progress = FALSE)
  cases <- list(
    list(path = s_path, args = list(criterion = "ebic"),
         message = "EBIC needs the number of observations"),
    list(path = s_path, args = list(criterion = "stars"),
         message = "StARS refits the path on parts of the data, but `path` was built from `S` alone"),
    list(path = s_path, args = list(criterion = "cv"),
         message = "Cross-validation refits the path on parts of the data"),
    list(path = chain$x, args = list(),
         message = "`path` must be a \"sorn_path\" object"),
    list(path = chain_path, args = list(criterion = "aic"),
         message = "`criterion` must be one of"),
    list(path = chain_path, args = list(gamma = -1),
         message = "`gamma` must be a single number >= 0; got -1."),
    list(path = chain_path, args = list(criterion = "stars", stars_threshold = 0.7),
         message = "`stars_threshold` must be a single number in (0, 0.5]; got 0.7."),
    list(path = chain_path, args = list(criterion = "stars", n_subsamples = 1),
         message = "`n_subsamples` must be a single whole number of at least 2"),
    list(path = small, args = list(criterion = "stars", subsample_size = 6),
         message = "`subsample_size` must be between 2 and n - 1 = 5; got 6."),
    list(path = small, args = list(criterion = "cv", n_folds = 7),
         message = "`n_folds` must be at most the number of observations (6); got 7."),
    list(path = chain_path, args = list(progress = NA),
         message = "`progress` must be TRUE or FALSE")
  )
  for (case in cases) {
    expect_error(
      do.call(sorn_select, c(list(path = case$path), case$args)),
      regexp = case$message, fixed = TRUE, class = "sorn_error"
    )
  }
})

test_that("refits that hit the iteration limit give one classed warning", {
  capped <- suppressWarnings(
    sorn_path(x = chain$x, n_lambda = 4L, lambda_min_ratio = 0.05,
              max_iter = 1L, progress = FALSE)
  )
  skip_if_not(any(capped$hit_max_iter), "no fit hit the iteration limit")
  seen <- list()
  set.seed(1)
  withCallingHandlers(
    sorn_select(capped, criterion = "stars", n_subsamples = 4L),
    warning = function(w) {
      seen[[length(seen) + 1L]] <<- w
      invokeRestart("muffleWarning")
    }
  )
  expect_length(seen, 1L)
  expect_s3_class(seen[[1]], "sorn_max_iter")
  expect_match(conditionMessage(seen[[1]]), "of 4 refits", fixed = TRUE)
})

test_that("a future plan gives the same selections as sequential runs", {
  skip_on_cran()
  skip_if_not_installed("future.apply")
  small <- sorn_path(x = chain$x[, 1:8], n_lambda = 8L, progress = FALSE)
  select_both <- function() {
    set.seed(11)
    stars <- sorn_select(small, criterion = "stars", n_subsamples = 6L)
    cv <- sorn_select(small, criterion = "cv", n_folds = 4L)
    list(stars = stars[c("index", "instability", "edge_frequency")],
         cv = cv[c("index", "fold_loss")])
  }
  sequential <- select_both()
  old_plan <- future::plan(future::multisession, workers = 2L)
  on.exit(future::plan(old_plan), add = TRUE)
  parallel <- select_both()
  expect_identical(parallel, sequential)
})
