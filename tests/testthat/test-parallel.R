# Blocks of a fit and fits of a path on future plans: the same results as
# in turn under the same seed, and a bounded number of BLAS threads on the
# workers.

parallel_problem <- function() {
  problem <- covariance_in_blocks(c(rep(3:8, 3), 30), n_isolated = 4, seed = 11)
  # Noise below the penalty keeps the blocks and makes the routine's random
  # coordinate order matter.
  set.seed(12)
  noise <- matrix(stats::runif(length(problem$S), -0.05, 0.05),
                  nrow(problem$S))
  problem$S + (noise + t(noise)) / 2 * (problem$S == 0)
}

run_fits <- function(S) {
  set.seed(5)
  fit <- sorn(S = S, lambda = 0.2)
  path <- sorn_path(S = S, lambda = c(0.4, 0.2, 0.12), progress = FALSE)
  list(fit = fit, path = path, next_draw = stats::runif(1))
}

expect_same_fits <- function(actual, expected, label) {
  fields <- setdiff(names(expected$fit), "call")
  expect_identical(actual$fit[fields], expected$fit[fields], label = label)
  for (k in seq_along(expected$path$fits)) {
    expect_identical(actual$path$fits[[k]][fields],
                     expected$path$fits[[k]][fields], label = label)
  }
  expect_identical(actual$next_draw, expected$next_draw, label = label)
}

test_that("multisession and cluster plans give the fits made in turn under the same seed", {
  skip_on_cran()
  skip_if_not_installed("future")
  skip_if_not_installed("future.apply")
  S <- parallel_problem()
  in_turn <- run_fits(S)
  expect_gt(in_turn$fit$n_blocks, 20)
  old_plan <- future::plan()
  on.exit(future::plan(old_plan), add = TRUE)
  # Small blocks stay in this process unless told otherwise.
  old <- options(sorn.parallel_min_seconds = 0)
  on.exit(options(old), add = TRUE)
  plans <- list(
    multisession = function() future::plan(future::multisession, workers = 2),
    cluster = function() {
      future::plan(future::cluster, workers = rep("localhost", 2))
    }
  )
  for (name in names(plans)) {
    plans[[name]]()
    expect_same_fits(run_fits(S), in_turn, label = name)
  }
})

test_that("futures carry the blocks they solve, never the whole S or the data", {
  skip_on_cran()
  skip_if_not_installed("future")
  skip_if_not_installed("future.apply")
  # Blocks of 4 to 12 variables among 640: S is 3.3 MB, each penalty's
  # blocks a few per cent of it.
  problem <- covariance_in_blocks(rep(4:12, 8), n_isolated = 0, seed = 41,
                                  noise = 0.02)
  S <- problem$S
  p <- nrow(S)
  set.seed(2)
  x <- matrix(stats::rnorm(400 * p), 400) %*% chol(S)
  lambda <- c(0.5, 0.4, 0.3)
  runs <- list(
    fit = function() sorn(S = S, lambda = 0.3),
    path = function() sorn_path(S = S, lambda = lambda),
    data = function() sorn_path(x, lambda = lambda, sparse = TRUE),
    # No pair passes screening: correlations are at most 1.
    empty = function() sorn_path(x, lambda = c(2, 1.5), sparse = TRUE)
  )
  in_turn <- lapply(runs, function(run) {
    set.seed(6)
    run()
  })
  expect_identical(in_turn$empty$n_edges, c(0L, 0L))
  old_plan <- future::plan()
  on.exit(future::plan(old_plan), add = TRUE)
  future::plan(future::multisession, workers = 2)
  old <- options(sorn.parallel_min_seconds = 0)
  on.exit(options(old), add = TRUE)
  # What each future carries, serialised as it travels.
  shipped <- trace_future_sizes()
  fields <- setdiff(names(in_turn$fit), "call")
  for (route in names(runs)) {
    shipped$sizes <- numeric(0)
    set.seed(6)
    on_plan <- runs[[route]]()
    expect_gte(length(shipped$sizes), 1L)
    expect_lt(max(shipped$sizes), 8 * p^2 / 10, label = route)
    fits <- if (route == "fit") list(on_plan) else on_plan$fits
    expected <- if (route == "fit") list(in_turn$fit) else in_turn[[route]]$fits
    for (k in seq_along(fits)) {
      expect_identical(fits[[k]][fields], expected[[k]][fields], label = route)
    }
  }
})

test_that("blocks are dispatched largest first, small ones batched", {
  sizes <- c(30, 400, 20, 50, 20, 1000, 40, 20, 500)
  batches <- sorn:::batch_blocks(sizes, n_workers = 2)
  expect_setequal(unlist(batches), seq_along(sizes))
  expect_identical(batches[[1]], 6L)
  expect_identical(batches[[2]][[1]], 9L)
  cost <- vapply(batches, function(b) sum(sizes[b]^3), numeric(1))
  expect_false(is.unsorted(rev(cost)))
  expect_false(sorn:::worth_dispatching(rep(20, 1000)))
  expect_true(sorn:::worth_dispatching(c(800, 700, 600)))
  # Hundreds of small blocks become a few futures per worker.
  many <- sorn:::batch_blocks(rep(5:20, 50), n_workers = 4)
  expect_lte(length(many), 17)
  expect_setequal(unlist(many), seq_len(800))
})

test_that("work on future workers runs on cores / workers BLAS threads, set back afterwards", {
  skip_on_cran()
  skip_if_not_installed("future")
  skip_if_not_installed("future.apply")
  skip_if(isFALSE(sorn:::openblas_setter()), "R's BLAS is not OpenBLAS")
  # CPU time over elapsed time of BLAS work: at most about the number of
  # threads that ran it.
  cpu_share <- function(...) {
    m <- matrix(stats::runif(1500^2), 1500)
    time <- system.time(for (i in 1:3) crossprod(m))
    c(share = (time[["user.self"]] + time[["sys.self"]]) / time[["elapsed"]],
      threads = sorn:::current_blas_threads())
  }
  before <- sorn:::current_blas_threads()
  one <- sorn:::with_blas_threads(1L, cpu_share())
  expect_lt(one[["share"]], 1.3)
  expect_identical(sorn:::current_blas_threads(), before)

  old_plan <- future::plan()
  on.exit(future::plan(old_plan), add = TRUE)
  future::plan(future::multisession, workers = 2)
  expected <- max(1L, future::availableCores() %/% 2L)
  on_worker <- sorn:::seeded_map(1L, cpu_share, progress = FALSE,
                                 label = "BLAS threads", seeds = FALSE)[[1]]
  expect_equal(on_worker[["threads"]], expected)
  expect_lt(on_worker[["share"]], expected + 0.5)
  # The worker is set back once the work is done.
  after <- future::value(future::future(sorn:::current_blas_threads()))
  expect_identical(after, future::value(future::future(sorn:::blas_threads())))
})

test_that("a block's BLAS threads follow its size alone, up to the cores available", {
  sizes <- c(1, 50, 399, 400, 1000, 3999, 4000, 8000, 1e5)
  for (cores in c(1L, 2L, 3L, 8L, 64L)) {
    threads <- vapply(sizes, sorn:::block_blas_threads, integer(1),
                      cores = cores)
    expect_false(is.unsorted(threads))
    expect_true(all(threads >= 1L & threads <= cores))
  }
  expect_identical(sorn:::block_blas_threads(50, 64L), 1L)
  expect_gt(sorn:::block_blas_threads(1e5, 64L), 1L)

  # So a fit's last bits do not move with cores beyond what its blocks take.
  skip_on_cran()
  skip_if(isFALSE(sorn:::openblas_setter()), "R's BLAS is not OpenBLAS")
  p <- 420L
  needed <- sorn:::block_blas_threads(p, 64L)
  set.seed(5)
  S <- simulate_cov(p, 2L * p, "chain")
  fit_on <- function(cores) {
    sorn:::with_blas_threads(cores, {
      set.seed(6)
      fit <- sorn(S = S, lambda = 0.25, screen = FALSE, tol = 1e-4)
      fit[c("precision", "covariance", "objective", "duality_gap")]
    })
  }
  expect_identical(fit_on(2L * needed), fit_on(needed))
})
