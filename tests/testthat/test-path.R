test_that("the default grid runs log-spaced from lambda_max, edges growing", {
  x <- chain_data(p = 10, n = 200, seed = 31)
  set.seed(32)
  path <- sorn_path(x, n_lambda = 12, lambda_min_ratio = 0.05,
                    scale = "correlation")
  R <- stats::cor(x)
  lambda_max <- max(abs(R[row(R) != col(R)]))
  expect_s3_class(path, "sorn_path")
  expect_equal(path$lambda[[1]], lambda_max)
  expect_equal(path$lambda[[12]], 0.05 * lambda_max)
  expect_equal(diff(log(path$lambda)), rep(log(0.05) / 11, 11))
  expect_identical(path$n_edges[[1]], 0L)
  expect_true(all(diff(path$n_edges) >= 0))
  expect_gte(path$n_edges[[12]], 9L)
  expect_identical(
    path$n_edges,
    vapply(path$fits, function(fit) fit$n_edges, integer(1))
  )
  # The chain's own edges come in before any other.
  first <- path$fits[[which(path$n_edges > 0)[1]]]
  edges <- which(first$precision != 0 & upper.tri(first$precision), arr.ind = TRUE)
  expect_true(all(edges[, 2] - edges[, 1] == 1))
})

test_that("the top of a built grid is exactly lambda_max: an empty graph", {
  for (seed in 1:20) {
    x <- chain_data(p = 5, n = 30, seed = seed)
    path <- sorn_path(x, n_lambda = 3)
    expect_identical(path$lambda[[1]], max(abs(path$S[row(path$S) != col(path$S)])))
    expect_identical(path$n_edges[[1]], 0L)
  }
})

test_that("just below lambda_max the graph is no longer empty", {
  x <- chain_data(p = 6, n = 100, seed = 33)
  S <- stats::cov(x)
  lambda_max <- max(abs(S[row(S) != col(S)]))
  set.seed(34)
  path <- sorn_path(S = S, lambda = lambda_max * c(1, 0.99), screen = FALSE)
  expect_identical(path$n_edges, c(0L, 1L))
})

test_that("path fits are the fits of sorn() with the same settings", {
  x <- chain_data(p = 6, n = 80, seed = 35)
  grid <- c(0.5, 0.2, 0.05)
  set.seed(36)
  path <- sorn_path(x, lambda = grid, penalize_diagonal = FALSE,
                    screen = FALSE, tol = 1e-7, max_iter = 200,
                    scale = "covariance")
  expect_identical(path$lambda, grid)
  # Fit k is sorn() under the k-th of the seeds drawn up front.
  set.seed(36)
  seeds <- sample.int(.Machine$integer.max, length(grid))
  for (k in seq_along(grid)) {
    set.seed(seeds[[k]], kind = "Mersenne-Twister", normal.kind = "Inversion",
             sample.kind = "Rejection")
    fit <- sorn(x, lambda = grid[[k]], penalize_diagonal = FALSE,
                screen = FALSE, tol = 1e-7, max_iter = 200,
                scale = "covariance")
    expect_identical(path$fits[[k]]$precision, fit$precision)
    same <- setdiff(names(fit), "call")
    expect_identical(path$fits[[k]][same], fit[same])
  }
  expect_identical(
    path[c("scale", "penalize_diagonal", "screen", "tol", "max_iter", "n")],
    list(scale = "covariance", penalize_diagonal = FALSE, screen = FALSE,
         tol = 1e-7, max_iter = 200L, n = 80L)
  )
  expect_identical(path$x, x)

  from_S <- sorn_path(S = stats::cov(x), lambda = grid, n = 80)
  expect_null(from_S$x)
  expect_identical(from_S$n, 80L)
})

test_that("screening does not change the path", {
  problem <- covariance_in_blocks(c(4, 3, 2), n_isolated = 4, seed = 2,
                                  noise = 0.08)
  set.seed(37)
  screened <- sorn_path(S = problem$S, n_lambda = 6)
  set.seed(37)
  whole <- sorn_path(S = problem$S, n_lambda = 6, screen = FALSE)
  expect_identical(screened$n_edges, whole$n_edges)
  for (k in 1:6) {
    expect_equal(screened$fits[[k]]$precision, whole$fits[[k]]$precision,
                 tolerance = 1e-4)
  }
})

test_that("one classed warning reports the penalties that hit max_iter", {
  x <- chain_data(p = 8, n = 100, seed = 38)
  set.seed(39)
  capped <- signalled(
    sorn_path(x, n_lambda = 4, lambda_min_ratio = 0.01, max_iter = 1)
  )
  path <- capped$value
  warnings <- capped$conditions
  expect_length(warnings, 1)
  expect_s3_class(warnings[[1]], "sorn_max_iter")
  expect_identical(
    path$hit_max_iter,
    vapply(path$fits, function(fit) fit$hit_max_iter, logical(1))
  )
  expect_false(path$hit_max_iter[[1]])
  expect_true(path$hit_max_iter[[4]])
  expect_match(
    conditionMessage(warnings[[1]]),
    sprintf("for %d of 4 penalties", sum(path$hit_max_iter)),
    fixed = TRUE
  )
})

test_that("a penalty's fit on a path has the fields and warnings of sorn()'s", {
  set.seed(1)
  z <- matrix(rnorm(60), 30)
  hard <- unfinished_problem()
  chain <- chain_data(p = 6, n = 80, seed = 2)
  cases <- list(
    transform = list(x = chain, lambda = 0.2, args = list(transform = "npn"),
                     kinds = character()),
    sparse = list(x = chain, lambda = 0.2, args = list(sparse = TRUE),
                  kinds = character()),
    max_iter = list(x = chain_data(p = 8, n = 100, seed = 10), lambda = 0.01,
                    args = list(max_iter = 1L, screen = FALSE),
                    kinds = "sorn_max_iter"),
    collinear = list(x = cbind(z, z[, 1]), lambda = 1e-3,
                     kinds = "sorn_collinear"),
    inaccurate = list(x = hard$x, lambda = hard$lambda,
                      args = list(penalize_diagonal = FALSE,
                                  scale = "covariance"),
                      kinds = "sorn_inaccurate", unrefined = TRUE)
  )
  kinds <- function(out) {
    setdiff(as.character(unlist(lapply(out$conditions, class))),
            c("sorn_warning", "warning", "condition"))
  }
  for (name in names(cases)) {
    case <- cases[[name]]
    run <- function(f, ...) {
      set.seed(1)
      fitting <- quote(signalled(do.call(
        f, c(list(case$x, lambda = case$lambda), case$args, list(...))
      )))
      if (isTRUE(case$unrefined)) without_refinement(eval(fitting))
      else eval(fitting)
    }
    single <- run(sorn)
    path <- run(sorn_path, progress = FALSE)
    fit <- single$value
    on_path <- path$value$fits[[1]]
    expect_identical(names(on_path), names(fit), label = name)
    for (field in c("S", "n", "scale", "lambda", "transform", "training")) {
      expect_identical(on_path[[field]], fit[[field]],
                       label = paste(name, field))
    }
    expect_identical(class(on_path$precision), class(fit$precision),
                     label = name)
    expect_setequal(kinds(single), case$kinds)
    expect_setequal(kinds(path), case$kinds)
  }
})

test_that("print, summary and the progress bar work", {
  x <- chain_data(p = 5, n = 60, seed = 40)
  set.seed(41)
  path <- sorn_path(x, n_lambda = 4)
  expect_output(print(path), "5 variables, correlation scale, 4 penalties")
  table <- summary(path)$table
  expect_named(table, c("lambda", "n_edges", "density", "objective",
                        "kkt_violation", "hit_max_iter", "unbounded"))
  expect_false(any(table$unbounded))
  expect_identical(table$n_edges, path$n_edges)
  expect_true(all(table$kkt_violation < 1e-3))
  expect_output(print(summary(path)), "observations: 60")

  old <- options(cli.progress_show_after = 0)
  set.seed(41)
  with_bar <- suppressMessages(sorn_path(x, n_lambda = 4, progress = TRUE))
  options(old)
  expect_identical(with_bar$n_edges, path$n_edges)
})

test_that("a path holds S and the training summary once, and gives its fits whole", {
  x <- chain_data(p = 30, n = 60, seed = 42)
  S <- stats::cov(x)
  S[abs(stats::cov2cor(S)) < 0.2] <- 0
  routes <- list(
    dense = list(x = x),
    sparse_data = list(x = x, sparse = TRUE),
    sparse_S = list(S = Matrix::Matrix(S, sparse = TRUE), n = 60,
                    sparse = TRUE),
    npn = list(x = x, transform = "npn")
  )
  bytes <- function(object) length(serialize(object, NULL))
  for (route in names(routes)) {
    set.seed(43)
    path <- do.call(sorn_path, c(routes[[route]], n_lambda = 8))
    fits <- path$fits
    expect_length(fits, 8L)
    for (fit in fits) {
      expect_identical(fit$S, path$S, label = route)
      expect_identical(fit$training, path$training, label = route)
    }
    expect_identical(path$training, fits[[1]]$training)
    if (is.null(routes[[route]]$S)) expect_false(is.null(path$training))
    # Every way of reading the fits, and a saved path read back.
    expect_identical(path[["fits"]], fits)
    expect_identical(path[[2]], fits)
    expect_identical(path["fits"]$fits, fits)
    expect_identical(path$fit, fits)
    expect_identical(path[[c(2, 3)]], fits[[3]])
    expect_identical(unserialize(serialize(path, NULL))$fits, fits)
    expect_identical(lapply(fits, stats::logLik)[[5]],
                     stats::logLik(path$fits[[5]]))
    # Written once: the path is its parts without S and the training
    # summary, plus one of each; held by each fit they are written 9 times.
    shared <- bytes(path$S) + bytes(path$training)
    stored <- unclass(path)
    stored[c("S", "training")] <- list(NULL)
    stored$fits <- lapply(fits, function(fit) {
      fit[c("S", "training")] <- list(NULL)
      fit
    })
    expect_lt(bytes(path), bytes(stored) + 1.5 * shared, label = route)
    expect_gt(bytes(path), bytes(stored) + 0.5 * shared, label = route)
  }
})
