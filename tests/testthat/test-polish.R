# The Newton steps on the support: fits that the solver's stopping rule
# leaves just above the accurate level, finished; the steps' two systems;
# and the zeros and signs they find.

# A default path on data of `p` variables and `n` rows, independent or
# an AR(1)-like chain, as ordinary users fit them.
default_path <- function(p, n, chain, seed) {
  set.seed(seed)
  x <- matrix(rnorm(n * p), n)
  if (chain) {
    for (k in 2:p) x[, k] <- 0.6 * x[, k - 1] + 0.8 * x[, k]
  }
  set.seed(seed + 1)
  sorn_path(x, progress = FALSE)
}

test_that("default fits that stop above the accurate level are finished", {
  # Data on which the solver's own rule ends 1 to 3 of the 20 fits with a
  # KKT violation of 1.1e-4 to 1.4e-4.
  cases <- data.frame(p = c(50, 50, 100), n = c(25, 200, 200),
                      chain = c(FALSE, TRUE, TRUE), seed = c(12, 13, 14))
  for (k in seq_len(nrow(cases))) {
    case <- cases[k, ]
    path <- expect_no_warning(
      default_path(case$p, case$n, case$chain, case$seed)
    )
    kkt <- vapply(path$fits, `[[`, numeric(1), "kkt_violation")
    gap <- vapply(path$fits, `[[`, numeric(1), "duality_gap")
    expect_true(all(kkt <= 1e-4), label = paste("KKT, case", k))
    expect_true(all(gap <= 1e-4), label = paste("gap, case", k))
  }
})

test_that("the Newton system on the support and the zeros' system agree", {
  # A sparse and a dense support: each solves the smaller system, and both
  # must give the Newton direction with the zeros held.
  set.seed(5)
  p <- 12
  for (density in c(0.1, 0.8)) {
    edges <- matrix(runif(p * p) < density, p) * rnorm(p * p, sd = 0.1)
    edges[lower.tri(edges)] <- t(edges)[lower.tri(edges)]
    diag(edges) <- 0
    X <- edges + diag(p) * (1 + max(abs(rowSums(abs(edges)))))
    W <- solve(X)
    S <- stats::cov(matrix(rnorm(50 * p), 50))
    held <- X == 0
    G <- S + 0.1 * sign(X) - W
    G[held] <- 0
    on_support <- sorn:::support_direction(
      W, G, which(!held & lower.tri(held, diag = TRUE), arr.ind = TRUE)
    )
    multipliers <- sorn:::multiplier_direction(X, G, held)
    expect_equal(on_support, multipliers, tolerance = 1e-10)
    expect_true(all(on_support[held] == 0))
    # Newton's equations hold on the support.
    expect_equal((W %*% on_support %*% W)[!held], -G[!held],
                 tolerance = 1e-10)
  }
})

test_that("Newton steps on the support find its zeros and signs", {
  # From the optimum with one zero made free and one edge removed, the
  # steps give the optimum back: the free entry reaches zero and leaves,
  # the missing one violates its condition and enters.
  set.seed(12)
  x <- matrix(rnorm(40 * 6), 40)
  x[, 2] <- x[, 2] + x[, 1]
  x[, 4] <- x[, 4] - x[, 3]
  set.seed(13)
  fit <- sorn(x, lambda = 0.12, tol = 1e-12)
  S <- fit$S
  Lambda <- as.matrix(fit$lambda)
  X <- fit$precision
  zero <- which(X == 0 & upper.tri(X), arr.ind = TRUE)[1, ]
  edge <- which(X != 0 & upper.tri(X), arr.ind = TRUE)[1, ]
  start <- X
  start[zero[1], zero[2]] <- start[zero[2], zero[1]] <- 0.02
  start[edge[1], edge[2]] <- start[edge[2], edge[1]] <- 0
  polished <- polish_support(S, Lambda, start)
  expect_false(is.null(polished))
  expect_identical(polished$X != 0, X != 0)
  # Both are finished to rounding: the same objective to its last bits.
  expect_equal(polished$X, X, tolerance = 1e-3, ignore_attr = TRUE)
  expect_equal(polished$W, solve(polished$X), tolerance = 1e-10)
  expect_lt(reference_gap(polished$X, S, Lambda), 1e-10)
  expect_lte(reference_objective(polished$X, S, Lambda),
             fit$objective + 1e-12 * abs(fit$objective))
})

test_that("a fit that the Newton steps cannot finish says why, and its advice works", {
  hard <- unfinished_problem()
  fit_hard <- function(tol = 1e-6) {
    set.seed(1)
    sorn(hard$x, lambda = hard$lambda, penalize_diagonal = FALSE,
         scale = "covariance", tol = tol)
  }
  # Without the steps the solver's estimate stays above `tol`.
  raw <- without_refinement(signalled(fit_hard()))
  expect_length(raw$conditions, 1L)
  expect_s3_class(raw$conditions[[1]], "sorn_inaccurate")
  expect_match(raw$messages, "did not reach the accuracy asked for, `tol` = 1e-06",
               fixed = TRUE)
  expect_gt(raw$value$kkt_violation, 1e-6)
  expect_identical(raw$value$shortfall$kkt_violation, raw$value$kkt_violation)
  expect_output(print(raw$value), "did not reach `tol` = 1e-06")
  # The `tol` it advises is met by that very estimate.
  advised <- as.numeric(sub(".*Ask for `tol` = ([^,]+), which.*", "\\1",
                            raw$messages))
  expect_gte(advised, raw$value$kkt_violation)
  without_refinement(expect_no_warning(fit_hard(advised)))
  # The same fit finished: at the accuracy asked for, below the raw
  # objective, and silent.
  finished <- expect_no_warning(fit_hard())
  expect_lte(finished$kkt_violation, 1e-6)
  expect_null(finished$shortfall)
  expect_lte(finished$objective, raw$value$objective)
  expect_no_match(capture.output(print(finished)), "did not reach",
                  fixed = TRUE)
})

test_that("a target below what rounding resolves warns, and the advised tol is reached", {
  set.seed(3)
  x <- matrix(rnorm(40 * 8), 40)
  out <- signalled(sorn(x, lambda = 0.1, tol = 1e-17))
  expect_length(out$conditions, 1L)
  expect_s3_class(out$conditions[[1]], "sorn_inaccurate")
  expect_match(out$messages, "rounding in double precision", fixed = TRUE)
  expect_identical(out$value$shortfall$reason, "rounding")
  advised <- as.numeric(sub(".*Ask for `tol` = ([^,]+), which.*", "\\1",
                            out$messages))
  expect_lt(advised, 1e-8)
  again <- expect_no_warning(sorn(x, lambda = 0.1, tol = advised))
  expect_lte(again$kkt_violation, advised)
})

test_that("a path reports the fits left above `tol` once", {
  hard <- unfinished_problem()
  lambda <- hard$lambda * c(4, 2, 1.5, 1, 0.8)
  fit_path <- function() {
    set.seed(1)
    sorn_path(hard$x, lambda = lambda, penalize_diagonal = FALSE,
              scale = "covariance", progress = FALSE)
  }
  above <- function(path) {
    vapply(path$fits, function(fit) fit$kkt_violation > 1e-6, logical(1))
  }
  raw <- without_refinement(signalled(fit_path()))
  inaccurate <- above(raw$value)
  expect_gt(sum(inaccurate), 1L)
  expect_length(raw$conditions, 1L)
  expect_s3_class(raw$conditions[[1]], "sorn_inaccurate")
  expect_match(raw$messages,
               sprintf("%s at %d of 5 penalties",
                       if (sum(inaccurate) == 1L) "fit" else "fits",
                       sum(inaccurate)),
               fixed = TRUE)
  expect_match(raw$messages, "`tol` = 1e-06", fixed = TRUE)
  # With the Newton steps, the same path is finished and says nothing.
  finished <- expect_no_warning(fit_path())
  expect_false(any(above(finished)))
})

test_that("tol = 1e-8 matches glasso's solution, computed at a tight threshold, to 1e-6", {
  skip_if_not_installed("glasso")
  chain <- chain_data(p = 10, n = 30, seed = 21)
  cases <- list(
    # Before, the solver's stopping rule left this fit at a KKT violation
    # of 4e-5 whatever `tol`, above glasso's objective.
    iris = list(S = stats::cov(iris[, 1:4]) * 149 / 150, lambda = 1,
                diagonal = FALSE),
    chain = list(S = stats::cov(chain), lambda = 0.1, diagonal = TRUE)
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    p <- nrow(case$S)
    Lambda <- matrix(case$lambda, p, p)
    if (!case$diagonal) diag(Lambda) <- 0
    reference <- glasso::glasso(case$S, rho = case$lambda, thr = 1e-12,
                                maxit = 1e5,
                                penalize.diagonal = case$diagonal)$wi
    reference <- (reference + t(reference)) / 2
    # The reference is known to far better than the match asked for.
    expect_lt(reference_kkt(reference, case$S, Lambda), 1e-9)
    set.seed(1)
    fit <- expect_no_warning(sorn(S = case$S, lambda = case$lambda,
                                  penalize_diagonal = case$diagonal,
                                  tol = 1e-8))
    expect_lte(fit$kkt_violation, 1e-8)
    expect_lt(max(abs(unname(fit$precision) - reference)), 1e-6,
              label = name)
    expect_lte(fit$objective,
               reference_objective(reference, case$S, Lambda) + 1e-12)
  }
})

test_that("two seeds give the same fit to the accuracy asked", {
  set.seed(11)
  wide <- matrix(rnorm(300 * 60), 300)
  chain <- chain_data(p = 80, n = 100, seed = 12)
  relative_difference <- function(a, b) {
    d <- sqrt(diag(a))
    max(abs(a - b) / outer(d, d))
  }
  for (case in list(list(wide, 0.05), list(chain, 0.03))) {
    for (tol in c(1e-6, 1e-8)) {
      fits <- lapply(1:2, function(seed) {
        set.seed(seed)
        sorn(case[[1]], lambda = case[[2]], tol = tol)
      })
      expect_true(all(vapply(fits, `[[`, numeric(1), "kkt_violation") <= tol))
      expect_lte(relative_difference(fits[[1]]$precision,
                                     fits[[2]]$precision), tol)
    }
  }
})

test_that("a default fit at the inference penalty that used to warn does not", {
  skip_if_not_installed("huge")
  env <- new.env()
  utils::data("stockdata", package = "huge", envir = env)
  # 100 of the stocks, whose default fit the solver's own rule left at a
  # KKT violation of 1.4e-4 to 2.3e-4 under each of three seeds, with a
  # "sorn_inaccurate" warning whose advice changed nothing.
  x <- diff(log(env$stockdata$data[, 101:200]))
  lambda <- 0.5 * sqrt(log(ncol(x)) / nrow(x))
  for (seed in 1:2) {
    set.seed(seed)
    fit <- expect_no_warning(sorn(x, lambda = lambda,
                                  penalize_diagonal = FALSE))
    expect_lte(fit$kkt_violation, 1e-6)
    expect_lt(fit$duality_gap, 1e-6)
  }
})
