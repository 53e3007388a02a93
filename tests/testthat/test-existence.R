# Existence of a minimiser: certified either way, an error for one fit, a
# mark on a path. Certificates are checked here from their definitions.

# TRUE when V = u u' proves the objective unbounded below:
# tr(S V) + sum(Lambda |V|) <= 0, up to rounding relative to the diagonal.
direction_certifies <- function(u, S, Lambda) {
  V <- tcrossprod(u)
  slope <- sum(S * V) + sum(Lambda * abs(V))
  slope <= 1e-10 * sum((diag(S) + diag(Lambda)) * u^2)
}

# TRUE when the fit's covariance, clipped into |W - S| <= Lambda, is
# positive definite: a minimiser exists.
box_certifies <- function(fit) {
  Lambda <- as.matrix(fit$lambda)
  W <- fit$S + pmin(pmax(fit$covariance - fit$S, -Lambda), Lambda)
  min(eigen(W, symmetric = TRUE, only.values = TRUE)$values) > 0
}

indefinite <- matrix(c(1, 2, 2, 1), 2)

test_that("a single fit without a minimiser stops with a classed error that says why", {
  x_wide <- wide_data()
  calls <- count_routine_calls()

  cases <- list(
    indefinite = list(
      call = quote(sorn(S = indefinite, lambda = 0.1, max_iter = 1e4)),
      S = indefinite, says = "not positive semi-definite"
    ),
    indefinite_unscreened = list(
      call = quote(sorn(S = indefinite, lambda = 0.4, screen = FALSE)),
      S = indefinite, says = "larger `lambda`"
    ),
    zero_penalty_wide = list(
      call = quote(sorn(x_wide, lambda = 0)),
      S = stats::cov(x_wide), says = "fewer observations than variables"
    ),
    unpenalised_diagonal = list(
      call = quote(sorn(x_wide, lambda = 0, penalize_diagonal = FALSE)),
      S = stats::cov(x_wide), says = "a positive `lambda`"
    ),
    # Rank 2 on the first three variables, which carry no penalty.
    zero_weights = list(
      call = quote(sorn(x_wide, lambda = c(0, 0, 0, 0.5, 0.5))),
      S = stats::cov(x_wide), says = "singular"
    ),
    zero_variance = list(
      call = quote(sorn(S = diag(c(1, 0)), lambda = 0.1,
                        penalize_diagonal = FALSE)),
      S = diag(c(1, 0)), says = "zero variance in column 2"
    )
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    calls$n <- 0
    err <- tryCatch(eval(case$call), error = identity)
    expect_identical(class(err),
                     c("sorn_unbounded", "sorn_error", "error", "condition"),
                     label = name)
    expect_identical(err$call[[1]], as.name("sorn"), label = name)
    expect_match(conditionMessage(err), "no minimiser", fixed = TRUE,
                 label = name)
    expect_match(conditionMessage(err), case$says, fixed = TRUE, label = name)
    expect_no_match(conditionMessage(err), "increase `max_iter`",
                    fixed = TRUE)
    # Decided before any solving.
    expect_identical(calls$n, 0, label = name)
  }
})

test_that("the unbounded direction is a certificate that holds", {
  x_wide <- wide_data()
  cases <- list(
    list(S = indefinite, lambda = 0.1),
    list(S = indefinite, lambda = 0.49),
    list(S = stats::cov(x_wide), lambda = 0),
    list(S = stats::cov(x_wide) * 1e-6, lambda = 0)
  )
  for (case in cases) {
    err <- tryCatch(sorn(S = case$S, lambda = case$lambda),
                    sorn_unbounded = identity)
    expect_s3_class(err, "sorn_unbounded")
    Lambda <- matrix(case$lambda, nrow(case$S), ncol(case$S))
    expect_true(direction_certifies(err$direction, case$S, Lambda))
    expect_equal(max(abs(err$direction)), 1)
  }
  # On the indefinite 2 x 2 the box |W - S| <= lambda holds a positive
  # definite W exactly when lambda > 1/2.
  err <- tryCatch(sorn(S = indefinite, lambda = 0.1), error = identity)
  expect_equal(abs(unname(err$direction)), c(1, 1))
  expect_lt(prod(err$direction), 0)
})

test_that("a fit with a minimiser carries the certificate, right at the boundary too", {
  set.seed(2)
  fit <- sorn(S = indefinite, lambda = 0.55)
  expect_true(fit$minimiser)
  expect_true(box_certifies(fit))
  expect_lt(fit$kkt_violation, 1e-4)
  expect_false(fit$hit_max_iter)
  # Exact optimum: W = S - lambda sign(X) off the diagonal, S + lambda on it.
  expect_equal(fit$covariance, matrix(c(1.55, 1.45, 1.45, 1.55), 2),
               tolerance = 1e-5)

  # Undecided before solving (S with its off-diagonal shrunk by the penalty
  # is not positive definite, the diagonal is unpenalised), certified
  # after: the clipped W of the solver.
  hard <- unfinished_problem()
  x <- hard$x
  lambda <- hard$lambda
  Lambda <- matrix(lambda, 6, 6)
  diag(Lambda) <- 0
  expect_identical(sorn:::decide_minimiser(stats::cov(x), Lambda), NA)
  set.seed(1)
  # Near-singular data (4 rows, 6 variables) at a tiny penalty: the solver
  # stops by its own rule short of `tol`, and Newton steps on the support
  # finish the fit to it.
  expect_no_warning(
    fit <- sorn(x, lambda = lambda, penalize_diagonal = FALSE,
                scale = "covariance", tol = 1e-9)
  )
  expect_true(fit$minimiser)
  expect_lte(fit$kkt_violation, 1e-9)
  # Stopped early, still undecided: the warning does not just ask for more
  # iterations, which would not help diverging iterates.
  set.seed(1)
  expect_warning(
    early <- sorn(x, lambda = lambda, penalize_diagonal = FALSE,
                  max_iter = 2, scale = "covariance"),
    "may be diverging: try a larger `lambda`", class = "sorn_max_iter"
  )
  expect_identical(early$minimiser, NA)
  set.seed(1)
  certified <- tryCatch(sorn(x, lambda = lambda, max_iter = 1,
                                 scale = "covariance"),
                        sorn_max_iter = conditionMessage)
  expect_no_match(certified, "diverging", fixed = TRUE)
  expect_true(box_certifies(fit))
  expect_true(all(is.finite(fit$precision)))
})

test_that("after solving, diverging iterates give the unbounded direction", {
  S <- indefinite
  Lambda <- matrix(0.1, 2, 2)
  X <- diag(2) + 1e4 * tcrossprod(c(1, -1))
  expect_error(
    sorn:::decide_minimiser(S, Lambda, X = X, W = solve(X)),
    class = "sorn_unbounded"
  )
  # A W inside the box proves the converse without looking at X.
  W <- matrix(c(1.5, 0.5, 0.5, 1.5), 2)
  expect_true(sorn:::decide_minimiser(diag(2), matrix(0.5, 2, 2), X = solve(W),
                                     W = W))
  # Neither certificate: undecided.
  expect_identical(
    sorn:::decide_minimiser(S, Lambda, X = diag(2), W = diag(2) * 0.5),
    NA
  )
})

test_that("a path keeps penalties without a minimiser, marked and shown", {
  x_wide <- wide_data()
  set.seed(4)
  expect_no_warning(path <- sorn_path(x_wide, lambda = c(0.5, 0.1, 0),
                                      scale = "covariance"))
  expect_identical(path$unbounded, c(FALSE, FALSE, TRUE))
  expect_identical(path$hit_max_iter, c(FALSE, FALSE, FALSE))
  expect_identical(path$n_edges[[3]], NA_integer_)
  unbounded <- path$fits[[3]]
  expect_s3_class(unbounded, "sorn_fit")
  expect_true(unbounded$unbounded)
  expect_false(unbounded$minimiser)
  expect_identical(unbounded$objective, -Inf)
  expect_null(unbounded$precision)
  expect_true(direction_certifies(unbounded$direction, path$S,
                                  as.matrix(unbounded$lambda)))
  expect_match(unbounded$unbounded_reason, "no minimiser", fixed = TRUE)
  for (fit in path$fits[1:2]) {
    expect_true(fit$minimiser)
    expect_true(box_certifies(fit))
  }

  expect_output(print(path), "no minimiser, so no estimate, for 1 of 3 penalties (lambda = 0)",
                fixed = TRUE)
  expect_output(print(path), "edges: 4 to 7 of 10", fixed = TRUE)
  table <- summary(path)$table
  expect_identical(table$unbounded, path$unbounded)
  expect_output(print(summary(path)), "no minimiser", fixed = TRUE)
  expect_output(print(unbounded), "no minimiser at this penalty", fixed = TRUE)
  expect_output(print(summary(unbounded)), "no minimiser at this penalty",
                fixed = TRUE)

  # Every penalty unbounded: still a path, all marked.
  all_marked <- sorn_path(S = indefinite, lambda = c(0.3, 0.1))
  expect_identical(all_marked$unbounded, c(TRUE, TRUE))
  expect_output(print(all_marked), "for 2 of 2 penalties")
})

test_that("selection refits on parts without a minimiser neither fail nor pick that penalty", {
  set.seed(3)
  x <- matrix(rnorm(14 * 10), 14)
  x[, 2] <- x[, 1] + 0.3 * x[, 2]
  # Every penalty has a minimiser on all 14 rows; at 0 none has on 9 rows.
  path <- sorn_path(x, lambda = c(0.5, 0.2, 0.05, 0.01, 0))
  expect_false(any(path$unbounded))
  set.seed(4)
  stars <- sorn_select(path, "stars", n_subsamples = 4, subsample_size = 9,
                       stars_threshold = 0.5)
  expect_true(is.na(stars$instability[[5]]))
  expect_lt(stars$index, 5)
  set.seed(4)
  cv <- sorn_select(path, "cv", n_folds = 3)
  expect_identical(cv$scores[[5]], Inf)
  expect_lt(cv$index, 5)
})
