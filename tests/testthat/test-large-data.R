# Large problems without a dense S: screening straight from the data, a
# sparse S taken as given, and paths on them. Every route must give the
# dense route's fit to the bit: the same blocks, in the same order, with
# the same covariances.

# Data in groups of `size` strongly correlated variables (a common factor
# plus noise), columns on very different scales, and a few lone ones.
grouped_data <- function(n = 60, groups = 6, size = 5, lone = 4, seed = 1) {
  set.seed(seed)
  factor <- matrix(stats::rnorm(n * groups), n)
  x <- cbind(factor[, rep(seq_len(groups), each = size)] +
               0.6 * matrix(stats::rnorm(n * groups * size), n),
             matrix(stats::rnorm(n * lone), n))
  x <- x * rep(2^stats::runif(ncol(x), -20, 20), each = n)
  colnames(x) <- sprintf("g%02d", seq_len(ncol(x)))
  x
}

fit_parts <- c("objective", "kkt_violation", "kkt_violation_raw",
               "duality_gap", "duality_gap_raw", "n_edges", "n_blocks",
               "hit_max_iter", "minimiser")

expect_same_fit <- function(fit, dense) {
  expect_identical(as.matrix(fit$precision), dense$precision)
  expect_identical(as.matrix(fit$covariance), dense$covariance)
  expect_identical(fit[fit_parts], dense[fit_parts])
}

test_that("a fit from data without a dense S is the dense route's fit", {
  x <- grouped_data()
  p <- ncol(x)
  # Wide data under a large penalty: no pair passes screening.
  set.seed(3)
  wide <- matrix(stats::rnorm(300), 50)
  constant <- scale(x)
  constant[, 3] <- 7
  cases <- list(
    list(scale = "correlation", lambda = 0.45),
    list(scale = "covariance", lambda = 0.45, standardise = TRUE),
    list(scale = "correlation", lambda = seq(0.3, 0.6, length.out = p)),
    list(scale = "correlation", lambda = 0.45, transform = "npn"),
    list(scale = "correlation", lambda = 0.45, matrix = TRUE),
    list(data = wide, scale = "correlation", lambda = 0.5, empty = TRUE),
    list(data = wide, scale = "covariance", lambda = 0.5, empty = TRUE),
    list(data = x[, 1, drop = FALSE], scale = "correlation", lambda = 0.45,
         empty = TRUE),
    list(data = x[, 1, drop = FALSE], scale = "covariance", lambda = 0.45,
         empty = TRUE),
    list(data = constant, scale = "covariance", lambda = 0.45),
    list(data = constant[, 1:6], scale = "covariance", lambda = 0.99,
         empty = TRUE),
    # The dense route refuses a constant column's correlation.
    list(data = constant, scale = "correlation", lambda = 0.45, error = TRUE)
  )
  for (case in cases) {
    data <- if (isTRUE(case$standardise)) scale(x) else x
    if (!is.null(case$data)) data <- case$data
    lambda <- case$lambda
    if (isTRUE(case$matrix)) {
      lambda <- matrix(0.45, p, p)
      lambda[1:5, 1:5] <- 0.9
    }
    transform <- if (is.null(case$transform)) "none" else case$transform
    route_fit <- function(sparse) {
      set.seed(5)
      sorn(data, lambda = lambda, scale = case$scale, transform = transform,
           sparse = sparse)
    }
    if (isTRUE(case$error)) {
      dense <- expect_error(route_fit(FALSE), class = "sorn_error")
      fit <- expect_error(route_fit(TRUE), class = "sorn_error")
      expect_identical(class(fit), class(dense))
      expect_identical(conditionMessage(fit), conditionMessage(dense))
      next
    }
    dense <- route_fit(FALSE)
    fit <- route_fit(TRUE)
    if (isTRUE(case$empty)) {
      expect_identical(dense$n_edges, 0L)
    } else {
      expect_gt(dense$n_blocks, 1L)
      expect_gt(dense$n_edges, 0L)
    }
    expect_same_fit(fit, dense)
    # S is kept on the blocks, exact there, zero between them.
    expect_s4_class(fit$S, "dsCMatrix")
    on_blocks <- as.matrix(fit$S) != 0
    diag(on_blocks) <- TRUE
    expect_identical(as.matrix(fit$S)[on_blocks], dense$S[on_blocks])
    expect_true(all(on_blocks[as.matrix(fit$precision) != 0]))
  }
})

test_that("data frames and Matrix data take the same route", {
  x <- grouped_data(seed = 2)
  set.seed(1)
  reference <- sorn(x, lambda = 0.45, scale = "correlation", sparse = TRUE)
  inputs <- list(as.data.frame(x), Matrix::Matrix(x),
                 Matrix::Matrix(x * (abs(x) > rep(apply(abs(x), 2, stats::median),
                                                  each = nrow(x))), sparse = TRUE))
  for (k in seq_along(inputs)) {
    set.seed(1)
    fit <- sorn(inputs[[k]], lambda = 0.45, scale = "correlation", sparse = TRUE)
    set.seed(1)
    dense <- sorn(as.matrix(inputs[[k]]), lambda = 0.45, scale = "correlation")
    expect_same_fit(fit, dense)
    if (k < 3) expect_identical(fit$precision, reference$precision)
  }
})

test_that("a sparse S is screened from its non-zeros and gives the dense fit", {
  x <- grouped_data(seed = 3)
  S <- stats::cov(x)
  S[abs(stats::cov2cor(S)) < 0.3] <- 0
  # Symmetric only to rounding, as a product of software often is.
  rounded <- S
  rounded[upper.tri(rounded)] <- rounded[upper.tri(rounded)] * (1 + 1e-15)
  cases <- list(
    list(S = Matrix::Matrix(S, sparse = TRUE), dense = S),
    list(S = methods::as(rounded, "dgCMatrix"), dense = rounded)
  )
  for (case in cases) {
    expect_false(is.null(case$S@x))
    for (scale in c("covariance", "correlation")) {
      lambda <- if (scale == "correlation") 0.45 else 0.45 * stats::median(diag(S))
      set.seed(2)
      dense <- sorn(S = case$dense, lambda = lambda, scale = scale, n = 60)
      for (sparse in c(FALSE, TRUE)) {
        set.seed(2)
        fit <- sorn(S = case$S, lambda = lambda, scale = scale, n = 60,
                    sparse = sparse)
        expect_same_fit(fit, dense)
        expect_s4_class(fit$S, "dsCMatrix")
      }
    }
  }
  # Checked as a dense S is.
  bad <- Matrix::Matrix(S, sparse = TRUE)
  bad <- methods::as(bad, "generalMatrix")
  bad[1, 2] <- bad[1, 2] + 1
  expect_error(sorn(S = bad, lambda = 0.1), "must be symmetric",
               class = "sorn_error")
  negative <- Matrix::Diagonal(3, c(1, -1, 1))
  expect_error(sorn(S = negative, lambda = 0.1), "non-negative diagonal",
               class = "sorn_error")
})

test_that("a sparse path is the dense path, and its fits work with the readers", {
  x <- grouped_data(seed = 4)
  set.seed(3)
  wide <- matrix(stats::rnorm(300), 50)
  constant <- scale(x)
  constant[, 3] <- 7
  cases <- list(
    list(x = x, n_lambda = 5, scale = "correlation"),
    # No pair passes at any penalty; one variable.
    list(x = wide, lambda = c(0.9, 0.5), scale = "correlation"),
    list(x = x[, 1, drop = FALSE], lambda = c(0.9, 0.5),
         scale = "covariance"),
    # The grid's top is read past the constant column.
    list(x = constant, n_lambda = 3, scale = "covariance")
  )
  for (case in cases) {
    route_path <- function(sparse) {
      set.seed(3)
      do.call(sorn_path, c(case, sparse = sparse))
    }
    dense <- route_path(FALSE)
    path <- route_path(TRUE)
    expect_identical(path$lambda, dense$lambda)
    expect_identical(path$n_edges, dense$n_edges)
    for (k in seq_along(path$lambda)) {
      expect_same_fit(path$fits[[k]], dense$fits[[k]])
    }
  }
  expect_identical(path$n_edges[[1]], 0L)
  expect_gt(path$n_edges[[3]], 0L)
  set.seed(3)
  dense <- sorn_path(x, n_lambda = 5, scale = "correlation")
  set.seed(3)
  path <- sorn_path(x, n_lambda = 5, scale = "correlation", sparse = TRUE)
  fit <- path$fits[[4]]
  expect_identical(graph_adjacency(fit), graph_adjacency(dense$fits[[4]]))
  expect_equal(as.matrix(partial_correlations(fit)),
               partial_correlations(dense$fits[[4]]), tolerance = 1e-15)
  expect_equal(stats::logLik(fit), stats::logLik(dense$fits[[4]]))
  # The fit taken out of the path has all its readers need, as the dense
  # one has.
  readers <- list(
    score = function(fit) sorn_score(fit, x[1:10, ]),
    refit = function(fit) {
      set.seed(9)
      as.matrix(sorn_refit(fit)$precision)
    },
    summary = function(fit) summary(fit)$top_edges,
    tidy = function(fit) as.data.frame(generics::tidy(fit)),
    glance = function(fit) generics::glance(fit)$n_edges
  )
  for (name in names(readers)) {
    expect_equal(readers[[name]](fit), readers[[name]](dense$fits[[4]]),
                 tolerance = 1e-12, label = name)
  }
  expect_output(print(fit), "sparse precision matrix")
  grDevices::pdf(NULL)
  expect_no_error(plot(fit, engine = "base"))
  grDevices::dev.off()
  expect_error(sorn_inference(fit), class = "sorn_inference_sparse")
  expect_output(print(path), "sorn_path")
  expect_identical(sorn_select(path, criterion = "ebic")$index,
                   sorn_select(dense, criterion = "ebic")$index)
})

test_that("screening on a plan's workers finds the edges, in the order, of screening in turn", {
  skip_on_cran()
  skip_if_not_installed("future")
  skip_if_not_installed("future.apply")
  # Three tiles of 512 columns for the fit; tiles of 40 columns, in 4
  # groups (10 futures, the costliest sent first), for the edges
  # themselves.
  x <- grouped_data(n = 80, groups = 220, seed = 6)
  source <- sorn:::data_source(x, "covariance")
  penalty <- sorn:::new_penalty(0.45 * stats::median(source$variance),
                                ncol(x), TRUE)
  # No pair passes this one.
  above <- sorn:::new_penalty(2 * max(source$variance), ncol(x), TRUE)
  screen <- function() {
    set.seed(7)
    list(
      fit = sorn(x, lambda = 0.45, scale = "correlation", sparse = TRUE),
      edges = sorn:::candidate_edges(source, penalty, tile = 40L),
      empty_fit = sorn(x, lambda = 0.99, scale = "correlation", sparse = TRUE),
      no_edges = sorn:::candidate_edges(source, above, tile = 40L)
    )
  }
  in_turn <- screen()
  expect_gt(length(in_turn$edges$i), 1000L)
  expect_identical(in_turn$no_edges, list(i = integer(0), j = integer(0)))
  expect_identical(in_turn$empty_fit$n_edges, 0L)
  old_plan <- future::plan()
  on.exit(future::plan(old_plan), add = TRUE)
  old <- options(sorn.parallel_min_seconds = 0)
  on.exit(options(old), add = TRUE)
  future::plan(future::multisession, workers = 3)
  on_plan <- screen()
  expect_identical(on_plan$edges, in_turn$edges)
  expect_identical(on_plan$no_edges, in_turn$no_edges)
  fields <- c("precision", "covariance", "S", fit_parts)
  expect_identical(on_plan$fit[fields], in_turn$fit[fields])
  expect_identical(on_plan$empty_fit[fields], in_turn$empty_fit[fields])
  # Past the bound on pairs, screening stops on the plan as in turn.
  expect_null(sorn:::candidate_edges(source, penalty, max_pairs = 500,
                                       tile = 40L))
  # Each future carries the columns of its two groups (half the data
  # here), never the data and a standardised copy besides.
  shipped <- trace_future_sizes()
  sorn:::candidate_edges(source, penalty, tile = 40L)
  expect_length(shipped$sizes, 10L)
  expect_lt(max(shipped$sizes), 0.6 * length(serialize(x, NULL)))
})
