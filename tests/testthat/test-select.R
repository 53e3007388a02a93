# Selection on a path: each criterion against its definition worked out
# here and its recovery of a known chain, selections at the ends of the
# grid and past penalties without a minimiser, and refits that are the
# same on any plan. Most tests choose on the chain of select_chain_path()
# (helper-select.R).

test_that("EBIC and StARS recover a chain graph far above chance", {
  chain_omega <- chain_precision(15, rho = 0.4)
  chain_path <- select_chain_path()
  # A random edge set has precision about 14 / 105 = 0.13 against a chain of
  # 15 variables, so its F1 stays below 0.25.
  cases <- list(
    list(criterion = "ebic", min_f1 = 0.55, max_fpr = 0.2),
    list(criterion = "stars", min_f1 = 0.75, max_fpr = 0.1)
  )
  for (case in cases) {
    set.seed(2)
    sel <- sorn_select(chain_path, criterion = case$criterion,
                       n_subsamples = 6L, progress = FALSE)
    recovery <- edge_recovery(sel$fit$precision, chain_omega)
    expect_gte(recovery$tpr, 0.9)
    expect_lte(recovery$fpr, case$max_fpr)
    expect_gte(recovery$f1, case$min_f1)
    expect_identical(sel$fit, chain_path$fits[[sel$index]])
    expect_identical(sel$lambda, chain_path$lambda[[sel$index]])
    expect_length(sel$scores, length(chain_path$lambda))
  }
})

test_that("EBIC scores follow their formula, on penalised and refitted likelihoods, and a larger gamma never selects a denser graph", {
  chain_x <- select_chain_x()
  chain_path <- select_chain_path()
  n <- nrow(chain_x)
  p <- ncol(chain_x)
  R <- stats::cor(chain_x)
  ebic <- function(X, gamma) {
    edges <- sum(X[upper.tri(X)] != 0)
    n * (sum(R * X) - as.numeric(determinant(X)$modulus)) +
      edges * (log(n) + 4 * gamma * log(p))
  }
  for (refit in c(FALSE, TRUE)) {
    selections <- lapply(c(0, 0.25, 0.5, 1), function(gamma) {
      sel <- sorn_select(chain_path, criterion = "ebic", gamma = gamma,
                         ebic_refit = refit)
      scored <- which(is.finite(sel$scores))
      by_hand <- vapply(chain_path$fits[scored], function(fit) {
        X <- if (refit) sorn_refit(fit)$precision else fit$precision
        ebic(X, gamma)
      }, numeric(1))
      # Refits by hand run under other seeds: equal to the solver's accuracy.
      expect_equal(sel$scores[scored], by_hand,
                   tolerance = if (refit) 1e-6 else 1e-10)
      expect_identical(sel$index, scored[[which.min(by_hand)]])
      sel
    })
    edges <- vapply(selections, function(sel) sel$fit$n_edges, numeric(1))
    expect_false(is.unsorted(rev(edges)))
    # The penalised likelihood leaves room for gamma to matter here; the
    # refitted one finds the chain for every gamma.
    if (!refit) expect_gt(edges[[1]], edges[[4]])
  }
  # On the refitted likelihood the scan stops three distinct graphs past
  # the best one.
  sel <- sorn_select(chain_path, criterion = "ebic")
  expect_true(sel$ebic_refit)
  scored <- which(is.finite(sel$scores))
  expect_identical(max(scored), sel$index + 3L)
})

test_that("EBIC works from a covariance matrix with n, and equals the data path", {
  chain_x <- select_chain_x()
  chain_path <- select_chain_path()
  s_path <- sorn_path(S = stats::cor(chain_x), n = nrow(chain_x),
                      lambda = chain_path$lambda, progress = FALSE)
  from_s <- sorn_select(s_path, criterion = "ebic")
  from_x <- sorn_select(chain_path, criterion = "ebic")
  expect_equal(from_s$index, from_x$index)
  expect_equal(from_s$scores, from_x$scores, tolerance = 1e-4)
})

test_that("StARS is the instability of refits of its subsamples, reproducible and leaving no trace in the RNG", {
  chain_path <- select_chain_path()
  run <- function(seed, threshold = 0.05) {
    set.seed(seed)
    sel <- sorn_select(chain_path, criterion = "stars", n_subsamples = 4L,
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
  computed <- seq_len(sel$n_computed)
  expect_true(all(is.na(sel$instability[-computed])))
  by_hand <- reference_stars(chain_path, seed = 7, n_subsamples = 4L,
                             subsample_size = sel$subsample_size,
                             threshold = 0.05)
  expect_equal(sel$instability[computed], by_hand$instability[computed],
               tolerance = 1e-12)
  expect_equal(sel$scores[computed], by_hand$scores[computed],
               tolerance = 1e-12)
  expect_identical(sel$index, by_hand$index)
  expect_equal(unname(sel$edge_frequency), by_hand$edge_frequency,
               tolerance = 1e-12)
  # The selection sits inside the grid, so both sides of the rule are seen.
  expect_gt(sel$index, 1L)
  expect_lt(sel$index, length(sel$scores))
  expect_false(is.unsorted(sel$scores[computed]))
  expect_true(all(sel$scores[computed] >= sel$instability[computed]))
  expect_lte(sel$scores[[sel$index]], sel$threshold)
  expect_gt(sel$scores[[sel$index + 1L]], sel$threshold)
  expect_true(all(sel$edge_frequency >= 0 & sel$edge_frequency <= 1))
  expect_equal(sel$edge_frequency, t(sel$edge_frequency))

  # Same subsamples, looser threshold: never a sparser selection, and the
  # instabilities both computed agree.
  looser <- run(7, threshold = 0.1)$sel
  expect_identical(looser$instability[computed], sel$instability[computed])
  expect_gte(looser$index, sel$index)
})

test_that("cross-validation scores are held-out likelihoods of its fold refits, and pick a penalty close to the best one", {
  chain_omega <- chain_precision(15, rho = 0.4)
  chain_path <- select_chain_path()
  set.seed(3)
  sel <- sorn_select(chain_path, criterion = "cv", n_folds = 5L)
  by_hand <- reference_cv(chain_path, seed = 3, n_folds = 5L)
  expect_equal(sel$fold_loss, by_hand$fold_loss, tolerance = 1e-10)
  expect_equal(sel$scores, by_hand$scores, tolerance = 1e-10)
  expect_equal(sel$cv_se, by_hand$cv_se, tolerance = 1e-8)
  expect_identical(sel$index, by_hand$index)

  # Risk of each fit under the true (correlation-scale) distribution: the
  # expected held-out negative log-likelihood that CV estimates.
  truth <- stats::cov2cor(solve(chain_omega))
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

test_that("cross-validation of a one-penalty path refits each fold under its own seed", {
  # One penalty per fold: the seeds drawn from each fold's seed are still
  # that fold's, not the first fold's for all.
  chain_path <- select_chain_path()
  one <- sorn_path(x = select_chain_x(), lambda = chain_path$lambda[[6]],
                   progress = FALSE)
  set.seed(4)
  sel <- sorn_select(one, criterion = "cv", n_folds = 4L, progress = FALSE)
  by_hand <- reference_cv(one, seed = 4, n_folds = 4L)
  expect_equal(sel$fold_loss, by_hand$fold_loss, tolerance = 1e-10)
})

test_that("cross-validation on transformed data scores folds of any size", {
  x <- lettered_data()
  set.seed(2)
  path <- sorn_path(x, transform = "npn", n_lambda = 5, progress = FALSE)
  for (n_folds in c(nrow(x), nrow(x) / 2)) {
    set.seed(5)
    sel <- sorn_select(path, "cv", n_folds = n_folds, progress = FALSE)
    expect_true(all(is.finite(sel$scores)), label = paste(n_folds, "folds"))
    expect_true(all(is.finite(sel$fold_loss)))
  }
  # A held-out part is scored as sorn_score() scores new data: placed
  # among the training part's values, whatever its size.
  train <- x[1:39, ]
  for (transform in c("npn", "rank")) {
    fit <- sorn(train, lambda = 0.2, transform = transform)
    problem <- new_problem(S = fit$S, scale = fit$scale,
                           transform = transform)
    for (rows in list(40L, 38:40)) {
      test <- x[rows, , drop = FALSE]
      S_test <- heldout_covariance(test, train, problem)
      loss <- sum(S_test * fit$precision) - log_det_pd(fit$precision)
      expect_equal(sorn_score(fit, test),
                   -(loss + ncol(x) * log(2 * pi)) / 2,
                   label = paste(transform, length(rows), "rows"))
    }
  }
})

test_that("refits that hit the iteration limit give one classed warning", {
  chain_x <- select_chain_x()
  capped <- suppressWarnings(
    sorn_path(x = chain_x, n_lambda = 4L, lambda_min_ratio = 0.05,
              max_iter = 1L, progress = FALSE)
  )
  skip_if_not(any(capped$hit_max_iter), "no fit hit the iteration limit")
  set.seed(1)
  seen <- signalled(
    sorn_select(capped, criterion = "stars", n_subsamples = 4L)
  )$conditions
  expect_length(seen, 1L)
  expect_s3_class(seen[[1]], "sorn_max_iter")
  expect_match(conditionMessage(seen[[1]]), "of 4 refits", fixed = TRUE)
})

test_that("a future plan gives the same selections as sequential runs", {
  chain_x <- select_chain_x()
  skip_on_cran()
  skip_if_not_installed("future.apply")
  small <- sorn_path(x = chain_x[, 1:8], n_lambda = 8L, progress = FALSE)
  select_both <- function() {
    set.seed(11)
    stars <- sorn_select(small, criterion = "stars", n_subsamples = 6L)
    cv <- sorn_select(small, criterion = "cv", n_folds = 4L)
    # EBIC's refit scan, a round per plan's workers, and its final refit.
    ebic <- sorn_select(small, criterion = "ebic", refit = TRUE)
    list(stars = stars[c("index", "instability", "edge_frequency")],
         cv = cv[c("index", "fold_loss")],
         ebic = list(ebic$index, ebic$scores, ebic$fit$precision),
         stream = .Random.seed)
  }
  sequential <- select_both()
  old_plan <- future::plan(future::multisession, workers = 2L)
  on.exit(future::plan(old_plan), add = TRUE)
  parallel <- select_both()
  expect_identical(parallel, sequential)
})

test_that("nested seeds: the outer ones from the caller's stream, each then drawing its inner ones", {
  set.seed(5)
  seeds <- sorn:::nested_seeds(3L, 4L)
  after <- .Random.seed
  set.seed(5)
  outer <- sample.int(.Machine$integer.max, 3L)
  # The caller's stream gives the outer seeds and nothing more.
  expect_identical(.Random.seed, after)
  expect_identical(seeds$outer, outer)
  for (j in seq_along(outer)) {
    seed_generator(outer[[j]])
    expect_identical(seeds$inner[, j], sample.int(.Machine$integer.max, 4L))
  }
  # One inner seed each is still a column per outer seed.
  expect_identical(dim(sorn:::nested_seeds(2L, 1L)$inner), c(1L, 2L))
})

test_that("StARS stopped early selects exactly what the whole grid selects", {
  skip_on_cran()
  # Seeded problems of several shapes, scales, transforms and thresholds.
  cases <- list(
    list(n = 60, p = 12, seed = 1, scale = "correlation", transform = "none",
         threshold = 0.05, n_lambda = 10L),
    list(n = 40, p = 20, seed = 2, scale = "covariance", transform = "none",
         threshold = 0.02, n_lambda = 12L),
    list(n = 80, p = 15, seed = 3, scale = "correlation", transform = "npn",
         threshold = 0.1, n_lambda = 8L),
    list(n = 50, p = 10, seed = 4, scale = "correlation", transform = "rank",
         threshold = 0.05, n_lambda = 10L),
    list(n = 30, p = 25, seed = 5, scale = "correlation", transform = "none",
         threshold = 0.2, n_lambda = 10L)
  )
  for (case in cases) {
    x <- chain_data(p = case$p, n = case$n, rho = 0.4, seed = case$seed)
    path <- sorn_path(x = x, scale = case$scale, n_lambda = case$n_lambda,
                      lambda_min_ratio = 0.05, transform = case$transform,
                      progress = FALSE)
    select <- function(early_stop) {
      set.seed(case$seed)
      sel <- sorn_select(path, criterion = "stars", n_subsamples = 8L,
                         stars_threshold = case$threshold,
                         stars_early_stop = early_stop, progress = FALSE)
      list(sel = sel, next_draw = stats::runif(1))
    }
    early <- select(TRUE)
    full <- select(FALSE)
    computed <- seq_len(early$sel$n_computed)
    expect_identical(early$sel$index, full$sel$index)
    expect_identical(early$sel$edge_frequency, full$sel$edge_frequency)
    expect_identical(early$sel$instability[computed],
                     full$sel$instability[computed])
    expect_identical(early$next_draw, full$next_draw)
    expect_identical(full$sel$n_computed, length(path$lambda))
    # The walk stops at the first penalty past the threshold.
    if (early$sel$n_computed < length(path$lambda)) {
      expect_gt(early$sel$scores[[early$sel$n_computed]], case$threshold)
      before <- computed[-length(computed)]
      expect_true(all(early$sel$instability[before] <= case$threshold))
    }
  }
})

test_that("huge's StARS scale is sorn's doubled", {
  chain_x <- select_chain_x()
  small <- sorn_path(x = chain_x[, 1:10], n_lambda = 8L, progress = FALSE)
  run <- function(...) {
    set.seed(5)
    sorn_select(small, criterion = "stars", n_subsamples = 6L,
                progress = FALSE, ...)
  }
  sorn_scale <- run(stars_threshold = 0.05)
  huge_scale <- run(stars_threshold = 0.1, stars_scale = "huge")
  expect_identical(huge_scale$index, sorn_scale$index)
  expect_identical(huge_scale$threshold, 0.05)
})

test_that("RIC and the one-standard-error rule pick what their definitions give", {
  chain_x <- select_chain_x()
  small <- chain_x[1:60, 1:6]
  path <- sorn_path(x = small, scale = "correlation", n_lambda = 15L,
                    lambda_min_ratio = 0.05, progress = FALSE)
  set.seed(9)
  ric <- sorn_select(path, criterion = "ric", n_rotations = 5L)
  # By hand: the same offsets, drawn first from the same stream.
  set.seed(9)
  offsets <- sample.int(59L, 5L, replace = TRUE)
  z <- scale(small)
  largest <- vapply(offsets, function(offset) {
    rotated <- z[(seq_len(60) - 1L + offset) %% 60 + 1L, ]
    cross <- abs(t(rotated) %*% z) / 59
    max(cross[row(cross) != col(cross)])
  }, numeric(1))
  expect_equal(ric$ric_lambda, min(largest))
  # The fit at the RIC penalty itself, added to the selection's path in
  # its place; the grid point at or above it with `ric_snap = TRUE`.
  expect_false(ric$ric_snapped)
  expect_identical(ric$lambda, ric$ric_lambda)
  expect_identical(ric$path$lambda, sort(c(path$lambda, ric$ric_lambda),
                                         decreasing = TRUE))
  expect_identical(ric$path$lambda[[ric$index]], ric$lambda)
  expect_equal(ric$scores[[ric$index]], 1)
  same <- sorn(small, lambda = ric$ric_lambda, scale = "correlation")
  expect_equal(ric$fit$precision, same$precision, tolerance = 1e-5)
  expect_identical(ric$path$n_edges[[ric$index]], ric$fit$n_edges)
  expect_identical(ric$path$fits[[ric$index]]$S, path$fits[[1]]$S)
  expect_output(print(ric), "fitted at it", fixed = TRUE)
  set.seed(9)
  snapped <- sorn_select(path, criterion = "ric", n_rotations = 5L,
                         ric_snap = TRUE)
  expect_true(snapped$ric_snapped)
  expect_identical(snapped$ric_lambda, ric$ric_lambda)
  expect_identical(snapped$index, max(which(path$lambda >= min(largest))))
  expect_identical(snapped$path$lambda, path$lambda)
  # The grid point is sparser than the fit at the RIC penalty.
  expect_lte(snapped$fit$n_edges, ric$fit$n_edges)
  # Refits and inference follow the added fit.
  set.seed(9)
  refitted <- sorn_select(path, criterion = "ric", n_rotations = 5L,
                          refit = TRUE)
  expect_s3_class(refitted$fit, "sorn_refit")
  expect_identical(refitted$fit$penalized$lambda$value, ric$ric_lambda)
  # Below the grid, a `sparse = TRUE` path from data holds S only on its
  # smallest penalty's blocks: there RIC snaps, and says so.
  for (sparse in c(FALSE, TRUE)) {
    short <- sorn_path(x = small, lambda = c(0.9, 0.8), sparse = sparse,
                       progress = FALSE)
    set.seed(9)
    sel <- sorn_select(short, criterion = "ric", n_rotations = 5L)
    expect_identical(sel$ric_snapped, sparse)
    expect_identical(sel$lambda, if (sparse) 0.8 else ric$ric_lambda)
  }

  set.seed(4)
  cv_min <- sorn_select(path, criterion = "cv", n_folds = 4L)
  set.seed(4)
  cv_1se <- sorn_select(path, criterion = "cv", n_folds = 4L, cv_rule = "1se")
  expect_identical(cv_1se$fold_loss, cv_min$fold_loss)
  best <- which.min(cv_min$scores)
  expect_identical(cv_min$index, best)
  fold_se <- apply(cv_min$fold_loss, 2, sd) / 2
  expect_equal(cv_min$cv_se, fold_se)
  within <- which(cv_min$scores <= cv_min$scores[[best]] + fold_se[[best]])
  expect_identical(cv_1se$index, min(within))
  expect_lte(cv_1se$index, cv_min$index)
  expect_identical(cv_1se$cv_rule, "1se")
})

test_that("a column constant only within a subsample or fold gets no edges there", {
  # The reproducer: one non-zero value in a column of zeros.
  set.seed(1)
  x <- matrix(rnorm(250), 50)
  x[, 1] <- c(1, rep(0, 49))
  path <- sorn_path(x, n_lambda = 4, scale = "correlation", progress = FALSE)
  set.seed(1)
  stars <- sorn_select(path, "stars", n_subsamples = 10, progress = FALSE)
  expect_s3_class(stars, "sorn_select")
  # Row 1 is in about 8 of the 10 subsamples; in the others column 1 is
  # constant and has no edges.
  set.seed(1)
  cv <- sorn_select(path, "cv", n_folds = 5, progress = FALSE)
  expect_true(all(is.finite(cv$fold_loss)))
  part <- sorn:::part_problem(x[-1, ], path)
  expect_identical(part$keep, 2:5)

  # A truly constant column: the error names the user's call.
  x[, 1] <- 0
  err <- tryCatch(sorn_path(x, scale = "correlation", n_lambda = 3),
                  error = function(e) e)
  expect_s3_class(err, "sorn_error")
  expect_match(deparse(conditionCall(err))[[1]], "^sorn_path\\(")
  cov_path <- sorn_path(x, n_lambda = 3, lambda = c(0.5, 0.2, 0.1),
                        scale = "covariance", progress = FALSE)
  set.seed(2)
  sel <- sorn_select(cov_path, "stars", n_subsamples = 4, progress = FALSE)
  expect_true(all(sel$edge_frequency[1, ] == 0))
})

test_that("no criterion selects a penalty without a minimiser", {
  chain_x <- select_chain_x()
  path <- sorn_path(x = chain_x[1:80, 1:8], n_lambda = 10L,
                    lambda_min_ratio = 0.01, progress = FALSE)
  # Mark the smallest penalties as unbounded, as the path does for
  # problems without a minimiser.
  path$unbounded <- rep(c(FALSE, TRUE), c(4, 6))
  for (criterion in c("ebic", "stars", "cv", "ric")) {
    set.seed(3)
    sel <- suppressWarnings(sorn_select(path, criterion = criterion,
                                        gamma = 0, stars_threshold = 0.5,
                                        n_subsamples = 4L, progress = FALSE))
    # RIC may add its own penalty to the path, above the unbounded ones.
    unbounded <- sel$path$unbounded
    expect_false(unbounded[[sel$index]])
    expect_gt(sel$lambda, path$lambda[[5]])
    expect_true(all(is.infinite(sel$scores[unbounded])))
  }
  set.seed(3)
  refitted <- sorn_select(path, criterion = "ebic", gamma = 0,
                          ebic_refit = TRUE)
  expect_lte(refitted$index, 4L)
  path$unbounded[] <- TRUE
  expect_error(sorn_select(path, "ebic"), class = "sorn_error",
               regexp = "No penalty of `path` has a minimiser")
})

test_that("a selection at an end of the grid is flagged, with the note that fits", {
  chain_x <- select_chain_x()
  chain_path <- select_chain_path()
  path <- sorn_path(x = chain_x, scale = "correlation", n_lambda = 4L,
                    lambda_min_ratio = 0.8, progress = FALSE)
  sel <- sorn_select(path, criterion = "ebic", gamma = 0)
  expect_identical(sel$grid_end, "smallest")
  expect_output(print(sel), "smallest penalty of the grid was selected; smaller penalties may score better: extend the grid")
  # The grid starts at the penalty that empties the graph: nothing larger
  # can do better, so no advice to extend it.
  sel <- sorn_select(chain_path, criterion = "ebic", gamma = 50)
  expect_identical(sel$grid_end, "largest")
  expect_output(print(sel), "with an empty graph, was selected: the criterion found no edge worth its cost")
  expect_no_match(capture.output(print(sel)), "extend", fixed = TRUE)
  middle <- sorn_select(chain_path, criterion = "ebic")
  expect_identical(middle$grid_end, NA_character_)
})

test_that("refit = TRUE returns the refit of the selected graph", {
  chain_omega <- chain_precision(15, rho = 0.4)
  chain_x <- select_chain_x()
  chain_path <- select_chain_path()
  sel <- sorn_select(chain_path, criterion = "ebic", refit = TRUE)
  plain <- sorn_select(chain_path, criterion = "ebic")
  expect_identical(sel$index, plain$index)
  expect_s3_class(sel$fit, "sorn_refit")
  expect_identical(sel$fit$penalized, plain$fit)
  expect_identical(sel$fit$precision != 0, plain$fit$precision != 0)
  expect_output(print(sel), "refitted by maximum likelihood")
  refit_ebic <- sorn_select(chain_path, criterion = "ebic", ebic_refit = TRUE,
                            refit = TRUE)
  expect_true(refit_ebic$ebic_refit)
  # The score is EBIC at the refitted likelihood of the selected graph.
  X <- refit_ebic$fit$precision
  n <- nrow(chain_x)
  expected <- n * (sum(chain_path$S * X) - determinant(X)$modulus) +
    refit_ebic$fit$n_edges * (log(n) + 2 * log(15))
  expect_equal(refit_ebic$scores[[refit_ebic$index]], as.numeric(expected))
  recovery <- edge_recovery(X, chain_omega)
  expect_gte(recovery$f1, 0.8)
})

test_that("every criterion prints and plots, unscored penalties included", {
  chain_x <- select_chain_x()
  small <- sorn_path(x = chain_x[, 1:6], n_lambda = 8L, progress = FALSE)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  for (criterion in c("ebic", "stars", "cv", "ric")) {
    set.seed(1)
    sel <- sorn_select(small, criterion = criterion, n_subsamples = 4L,
                       progress = FALSE)
    expect_output(print(sel), "Selected lambda")
    expect_identical(plot(sel, type = "criterion"), sel)
  }
})
