# Nearly collinear variables: a classed warning that names them and says
# what to change, fits solved to the optimum all the same, and no word
# about the collinearity that the solver handles.

test_that("nearly collinear variables are named in a classed warning and solved to the optimum", {
  set.seed(1)
  z <- matrix(rnorm(60), 30)
  set.seed(2)
  w <- matrix(rnorm(50 * 5), 50, dimnames = list(NULL, paste0("v", 1:5)))
  # A near-duplicate among 20 variables: a dense block with a few zeros,
  # held by the Newton steps on the support.
  set.seed(3)
  u <- matrix(rnorm(60 * 19), 60)
  cases <- list(
    duplicate = list(x = cbind(z, z[, 1]), group = c(1L, 3L), diag = TRUE),
    # Here the routine stops at `max_iter` even from the inflation
    # factors' start; refined, the fit is at the optimum and says nothing
    # about the limit.
    covariance = list(x = cbind(z, z[, 1]), group = c(1L, 3L), diag = TRUE,
                      scale = "covariance"),
    total = list(x = cbind(w, total = w[, 1] + w[, 2] + w[, 3]),
                 group = c(1L, 2L, 3L, 6L), diag = TRUE),
    unpenalised_diagonal = list(x = cbind(z, z[, 1]), group = c(1L, 3L),
                                diag = FALSE),
    near_duplicate = list(x = cbind(u, u[, 1] + 1e-3 * rnorm(60)),
                          group = c(1L, 20L), diag = TRUE, lambda = 2e-3,
                          scale = "correlation"),
    # The reported one: minutes to `max_iter` from the identity start.
    reported = list(x = local({
      set.seed(100)
      z <- matrix(rnorm(210 * 99), 210)
      cbind(z, z[, 1] + 1e-3 * rnorm(210))
    }), group = c(1L, 100L), diag = TRUE, scale = "correlation")
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    set.seed(3)
    out <- signalled(sorn(case$x, lambda = case$lambda %||% 1e-3,
                          penalize_diagonal = case$diag,
                          scale = case$scale %||% "correlation"))
    fit <- out$value
    expect_true("sorn_collinear" %in% out$classes, label = name)
    expect_true("sorn_warning" %in% out$classes, label = name)
    # One warning, which says what to change and does not advise
    # iterations.
    expect_length(out$conditions, 1L)
    expect_match(out$messages, "drop all but one variable", fixed = TRUE)
    expect_match(out$messages, "larger `lambda`", fixed = TRUE)
    expect_no_match(out$messages, "increase `max_iter`", fixed = TRUE)
    expect_identical(grepl("penalize_diagonal = TRUE", out$messages,
                           fixed = TRUE), !case$diag, label = name)
    expect_setequal(fit$collinear$groups[[1]], case$group)
    expect_false(fit$hit_max_iter, label = name)
    expect_false("sorn_max_iter" %in% out$classes, label = name)
    labels <- colnames(fit$S) %||% as.character(seq_len(ncol(case$x)))
    for (member in labels[case$group]) {
      expect_match(out$messages, member, fixed = TRUE)
    }
    # The optimum: positive definite, its duality gap from the definitions
    # far below 1e-6 of the objective, and the certificates say so.
    Lambda <- as.matrix(fit$lambda)
    X <- fit$precision
    expect_true(isTRUE(fit$minimiser))
    expect_false(is.null(tryCatch(chol(X), error = function(e) NULL)))
    gap <- reference_gap(X, fit$S, Lambda)
    expect_lt(gap, 1e-8 * max(abs(fit$objective), 1), label = name)
    expect_lt(fit$duality_gap, 1e-8, label = name)
    expect_equal(fit$objective, reference_objective(X, fit$S, Lambda),
                 tolerance = 1e-10)
  }
  # Every entry of the duplicate's optimum is non-zero: with the signs
  # known, it is (S + Lambda sign(X))^-1, the minimiser of the smooth
  # objective on that orthant.
  set.seed(3)
  fit <- suppressWarnings(sorn(cbind(z, z[, 1]), lambda = 1e-3))
  Lambda <- as.matrix(fit$lambda)
  closed_form <- solve(fit$S + Lambda * sign(fit$precision))
  expect_identical(sign(closed_form), sign(fit$precision))
  expect_equal(fit$precision, closed_form, tolerance = 1e-8,
               ignore_attr = TRUE)
})

test_that("collinearity that the solver handles is left alone", {
  # The same duplicate at larger penalties: inflation factors of about 25
  # and 10, fits as they always were, with no collinearity warning.
  set.seed(1)
  z <- matrix(rnorm(60), 30)
  for (lambda in c(0.02, 0.05)) {
    set.seed(3)
    out <- signalled(sorn(cbind(z, z[, 1]), lambda = lambda))
    expect_false("sorn_collinear" %in% out$classes)
    expect_false("collinear" %in% names(out$value))
  }
})

test_that("two perfectly collinear variables are fitted to the closed form without a warning", {
  # For p = 2 the optimum is W = S + lambda (sign pattern of an edge), X = W^-1.
  for (seed in 1:10) {
    z <- chain_data(p = 1, n = 25, seed = seed)[, 1]
    for (k in c(1, -1, 3)) {
      x <- cbind(a = z, b = k * z)
      S <- stats::cov(x)
      lambda <- 0.1 * sqrt(S[1, 1] * S[2, 2])
      W <- S + lambda * matrix(c(1, -sign(k), -sign(k), 1), 2)
      set.seed(seed)
      fit <- expect_no_warning(sorn(x, lambda = lambda, scale = "covariance"))
      expect_false(fit$hit_max_iter)
      expect_equal(unname(fit$precision), unname(solve(W)), tolerance = 1e-3)
    }
  }
})

test_that("a path with collinear variables warns once, naming the penalties", {
  set.seed(1)
  z <- matrix(rnorm(60), 30)
  set.seed(4)
  out <- signalled(sorn_path(cbind(z, z[, 1]), lambda = c(0.5, 0.05, 1e-3),
                             progress = FALSE))
  expect_identical(out$classes[[1]], "sorn_collinear")
  expect_length(out$conditions, 1L)
  expect_match(out$messages, "lambda = 0.001", fixed = TRUE)
  expect_identical(
    vapply(out$value$fits, function(fit) !is.null(fit$collinear), logical(1)),
    c(FALSE, FALSE, TRUE)
  )
})

test_that("with fewer observations than variables, the warning says so and drops no variable", {
  # n = 20, p = 40: every variable is nearly a combination of the others,
  # most without a close partner; they are not groups of one to thin out.
  set.seed(1)
  x <- matrix(rnorm(20 * 40), 20)
  cases <- list(
    fit = list(call = quote(sorn(x, lambda = 0.01)), larger = "a larger `lambda`",
               diag = TRUE),
    unpenalised_diagonal = list(
      call = quote(sorn(x, lambda = 0.01, penalize_diagonal = FALSE)),
      larger = "a larger `lambda`", diag = FALSE
    ),
    path = list(call = quote(sorn_path(x, lambda = c(0.5, 0.01),
                                       progress = FALSE)),
                larger = "larger penalties in `lambda`", diag = TRUE)
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    set.seed(3)
    w <- expect_warning(eval(case$call), class = "sorn_collinear")
    message <- conditionMessage(w)
    expect_match(message, "are each nearly a linear combination of the others",
                 fixed = TRUE, label = name)
    expect_match(message, "fewer observations than variables (n = 20, p = 40)",
                 fixed = TRUE, label = name)
    expect_match(message, paste("use", case$larger), fixed = TRUE,
                 label = name)
    expect_identical(grepl("penalize_diagonal = TRUE", message, fixed = TRUE),
                     !case$diag, label = name)
    expect_no_match(message, "drop all but one", fixed = TRUE, label = name)
    # No "{23}": a brace holds a group of two or more.
    expect_no_match(message, "\\{[^,}]*\\}", label = name)
    expect_true(any(lengths(w$groups) == 1L), label = name)
  }
})
