# Hard but realistic inputs through the user functions, one reproducer per
# defect with the outcome it must have (bench/hard-inputs.R runs the same
# reproducers and prints their outcomes and times).

hard_data <- function(n = 40, p = 5, seed = 1) {
  set.seed(seed)
  x <- matrix(rnorm(n * p), n)
  x[, 2] <- x[, 2] + x[, 1]
  colnames(x) <- letters[seq_len(p)]
  x
}

# Conditions a call signals, by class, with its value (NULL on an error).
signalled <- function(code) {
  conditions <- list()
  value <- withCallingHandlers(
    tryCatch(code, error = function(e) {
      conditions[[length(conditions) + 1L]] <<- e
      NULL
    }),
    warning = function(w) {
      conditions[[length(conditions) + 1L]] <<- w
      invokeRestart("muffleWarning")
    }
  )
  list(value = value, conditions = conditions,
       classes = unique(unlist(lapply(conditions, class))),
       messages = vapply(conditions, conditionMessage, character(1)))
}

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
  # The routine's fit stops at a relative change of 1e-8; the steps go
  # on to rounding.
  expect_equal(polished$X, X, tolerance = 1e-3, ignore_attr = TRUE)
  expect_equal(polished$W, solve(polished$X), tolerance = 1e-10)
  expect_lt(reference_gap(polished$X, S, Lambda), 1e-10)
  expect_lte(reference_objective(polished$X, S, Lambda), fit$objective)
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

test_that("cross-validation on transformed data scores folds of any size", {
  x <- hard_data()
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

test_that("a graph without a maximum-likelihood estimate is refused, never blamed on max_iter", {
  # Five observations of eight variables: the graph at this penalty has
  # cliques as large as n, and its refit diverges.
  set.seed(508)
  x <- matrix(rnorm(5 * 8), 5)
  fit <- sorn(x, lambda = 0.05)
  # The complete graph of a wide sample: certified to have none.
  set.seed(9)
  wide <- matrix(rnorm(4 * 6), 4)
  # So wide and so small a penalty stop the solver above the accurate
  # level; the Newton steps on the support finish the fit.
  expect_no_warning(complete <- sorn(wide, lambda = 0.01))
  expect_lt(complete$kkt_violation, 1e-9)
  expect_identical(complete$n_edges, 15L)
  cases <- list(
    diverges = list(quote(sorn_refit(fit)), "sorn_no_refit"),
    option = list(quote(sorn(x, lambda = 0.05, refit = TRUE)),
                  "sorn_no_refit"),
    certified = list(quote(sorn_refit(complete)), "sorn_unbounded")
  )
  for (name in names(cases)) {
    out <- signalled(eval(cases[[name]][[1]]))
    expect_null(out$value)
    expect_true(all(c(cases[[name]][[2]], "sorn_no_refit", "sorn_error") %in%
                      out$classes), label = name)
    expect_match(out$messages, "no maximum-likelihood estimate",
                 fixed = TRUE, all = FALSE)
    expect_match(out$messages, "with 5|with 4", all = FALSE)
    expect_no_match(out$messages, "increase `max_iter`", fixed = TRUE)
  }

  # Refitted EBIC says which graphs it could not score.
  set.seed(10)
  path <- sorn_path(wide, lambda = c(2, 0.01), progress = FALSE)
  sel <- sorn_select(path, "ebic")
  expect_identical(sel$unscored, 2L)
  expect_identical(sel$scores[[2]], Inf)
  printed <- capture.output(print(sel))
  expect_match(printed, "Not scored: lambda = 0.01", fixed = TRUE,
               all = FALSE)
  expect_no_match(printed, "no edge worth its cost", fixed = TRUE)
})

test_that("every function leaves the generator kind, its state and the options as it found them", {
  x <- hard_data()
  set.seed(6)
  fit <- sorn(x, lambda = 0.2)
  path <- sorn_path(x, n_lambda = 4, progress = FALSE)
  sel <- sorn_select(path, "ebic")
  # Functions that draw nothing, and functions whose draws are documented
  # (they advance the user's stream, in the user's kind).
  quiet <- list(
    quote(plot(fit)), quote(plot(fit, type = "heatmap")), quote(plot(path)),
    quote(plot(sel)), quote(plot(sel, type = "criterion")),
    quote(print(fit)), quote(summary(fit)), quote(print(sel)),
    quote(sorn_score(fit, x)), quote(logLik(fit)),
    quote(partial_correlations(fit))
  )
  drawing <- list(
    quote(sorn(x, lambda = 0.2)), quote(sorn_refit(fit)),
    quote(sorn_path(x, n_lambda = 3, progress = FALSE)),
    quote(sorn_select(path, "stars", n_subsamples = 3, progress = FALSE)),
    quote(sorn_select(path, "cv", n_folds = 3, progress = FALSE))
  )
  old_kind <- RNGkind()
  on.exit(RNGkind(old_kind[[1]], old_kind[[2]], old_kind[[3]]), add = TRUE)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  # Once first, so that namespaces they load (setting options of their
  # own) are loaded.
  for (call in c(quiet, drawing)) {
    capture.output(suppressWarnings(eval(call)))
  }
  for (call in c(quiet, drawing)) {
    label <- deparse(call)
    suppressWarnings(RNGkind("Knuth-TAOCP", "Box-Muller", "Rounding"))
    # Without .Random.seed.
    rm(".Random.seed", envir = globalenv())
    options_before <- options()
    capture.output(suppressWarnings(eval(call)))
    expect_identical(RNGkind(), c("Knuth-TAOCP", "Box-Muller", "Rounding"),
                     label = label)
    expect_identical(options(), options_before, label = label)
    if (any(vapply(quiet, identical, logical(1), call))) {
      expect_false(exists(".Random.seed", envir = globalenv()), label = label)
      # With .Random.seed: left as it was.
      suppressWarnings(set.seed(7))
      state <- .Random.seed
      capture.output(eval(call))
      expect_identical(.Random.seed, state, label = label)
    }
  }
})

test_that("a time limit during a fit is an error that tryCatch() catches", {
  skip_on_cran()
  out <- run_in_child(c(
    "invisible(loadNamespace('sorn'))",
    "set.seed(5); x <- matrix(rnorm(300 * 300), 300)",
    "caught <- tryCatch({setTimeLimit(elapsed = 0.4, transient = TRUE);",
    "  sorn::sorn(x, lambda = 0.01); 'finished'},",
    "  error = function(e) paste(class(e), collapse = ' '))",
    "setTimeLimit()",
    "cat('CAUGHT', caught, '\\n')",
    "try({setTimeLimit(elapsed = 0.4, transient = TRUE);",
    "  sorn::sorn(x, lambda = 0.01)})",
    "setTimeLimit()",
    "cat('STILL RUNNING', getOption('show.error.messages'), '\\n')"
  ))
  expect_match(out, "CAUGHT sorn_time_limit sorn_error error", fixed = TRUE,
               all = FALSE)
  expect_match(out, "STILL RUNNING TRUE", fixed = TRUE, all = FALSE)
  # The caught limit prints nothing; the one that try() reports is shown
  # once, as the package's error.
  expect_length(grep("time limit", out, fixed = TRUE), 1L)
  expect_match(out, "reached elapsed time limit (set by", fixed = TRUE,
               all = FALSE)
})

test_that("edited fits, paths and selections are refused with a classed error naming what is inconsistent", {
  x <- hard_data()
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

test_that("sorn_score() matches columns by name and names `newdata` in its messages", {
  x <- hard_data(n = 80)
  fit <- sorn(x[1:60, ], lambda = 0.1)
  new <- x[61:80, ]
  expect_identical(sorn_score(fit, new[, 5:1]), sorn_score(fit, new))
  # Unnamed columns go by position.
  expect_identical(sorn_score(fit, unname(new)), sorn_score(fit, new))
  expect_true(is.finite(sorn_score(fit, new[1, , drop = FALSE])))
  renamed <- new
  colnames(renamed)[[2]] <- "z"
  with_na <- new
  with_na[3, 2] <- NA
  cases <- list(
    list(renamed, "missing `b`, unknown `z`"),
    list(with_na, "`newdata` must not contain missing"),
    list(new[0, ], "`newdata` must have at least 1 row"),
    list(letters, "`newdata` must be a numeric matrix")
  )
  for (case in cases) {
    expect_error(sorn_score(fit, case[[1]]), case[[2]], fixed = TRUE,
                 class = "sorn_error")
  }
})

test_that("every method that takes a fit works on a sparse fit", {
  x <- hard_data()
  set.seed(8)
  dense <- sorn(x, lambda = 0.2)
  set.seed(8)
  sparse <- sorn(x, lambda = 0.2, sparse = TRUE)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  calls <- list(
    quote(print(fit)), quote(print(summary(fit))), quote(plot(fit)),
    quote(plot(fit, engine = "base")), quote(plot(fit, type = "heatmap")),
    quote(partial_correlations(fit)), quote(graph_adjacency(fit)),
    quote(logLik(fit)), quote(AIC(fit)), quote(BIC(fit)), quote(nobs(fit)),
    quote(sorn_score(fit, x))
  )
  if (requireNamespace("generics", quietly = TRUE)) {
    calls <- c(calls, quote(generics::tidy(fit)),
               quote(generics::glance(fit)))
  }
  for (call in calls) {
    values <- lapply(list(dense, sparse), function(fit) {
      suppressWarnings(capture.output(value <- eval(call)))
      value
    })
    if (!inherits(values[[1]], "sorn_fit")) {
      values <- lapply(values, function(v) {
        if (inherits(v, "Matrix")) as.matrix(v) else v
      })
      expect_equal(values[[2]], values[[1]], label = deparse(call))
    }
  }
  # Inference needs S between the blocks, which a sparse fit from data
  # does not keep: refused with the reason; from a given S, the same
  # intervals as the dense fit.
  expect_error(confint(sparse), "`sparse = FALSE` for inference",
               fixed = TRUE, class = "sorn_inference_sparse")
  S <- stats::cor(x)
  given <- lapply(c(FALSE, TRUE), function(sparse) {
    set.seed(8)
    fit <- sorn(S = S, n = nrow(x), lambda = 0.2, penalize_diagonal = FALSE,
                sparse = sparse)
    suppressWarnings(confint(fit))
  })
  expect_equal(given[[2]], given[[1]])
  set.seed(9)
  refit_dense <- sorn_refit(dense)
  set.seed(9)
  refit_sparse <- sorn_refit(sparse)
  expect_s4_class(refit_sparse$precision, "dsCMatrix")
  expect_equal(as.matrix(refit_sparse$precision), refit_dense$precision)
  set.seed(8)
  refit_option <- sorn(x, lambda = 0.2, sparse = TRUE, refit = TRUE)
  expect_s3_class(refit_option, "sorn_refit")
  # Paths of sparse fits, their selections with refits, and their plots:
  # the same as from dense fits.
  selections <- lapply(c(FALSE, TRUE), function(sparse) {
    set.seed(8)
    path <- sorn_path(x, n_lambda = 4, sparse = sparse, progress = FALSE)
    sel <- sorn_select(path, "ebic", refit = TRUE)
    plot(path)
    plot(sel)
    plot(sel, type = "criterion")
    plot(sel$fit)
    capture.output(print(sel), print(summary(path)))
    sel
  })
  expect_equal(selections[[2]]$scores, selections[[1]]$scores)
  expect_equal(as.matrix(selections[[2]]$fit$precision),
               selections[[1]]$fit$precision)
  expect_equal(logLik(selections[[2]]$fit), logLik(selections[[1]]$fit))
})

test_that("the smaller hard inputs: names, Matrix data, infinite penalties, messages", {
  x <- hard_data()
  seeded <- function(code) {
    set.seed(11)
    code
  }
  lambda <- c(a = 0.05, b = 0.05, c = 0.5, d = 0.5, e = 0.5)
  in_order <- seeded(sorn(x, lambda = lambda))
  L <- as.matrix(in_order$lambda)
  permuted <- c(5, 3, 1, 4, 2)
  expect_identical(seeded(sorn(x, lambda = rev(lambda)))$precision,
                   in_order$precision)
  expect_identical(seeded(sorn(x, lambda = L[permuted, permuted]))$precision,
                   in_order$precision)
  # Rows and columns are matched each by its own names.
  expect_identical(seeded(sorn(x, lambda = L[permuted, ]))$precision,
                   in_order$precision)
  expect_identical(seeded(sorn(Matrix::Matrix(x), lambda = 0.2))$precision,
                   seeded(sorn(x, lambda = 0.2))$precision)
  infinite <- matrix(0.1, 5, 5)
  infinite[1, 2] <- infinite[2, 1] <- Inf
  duplicated_names <- x
  colnames(duplicated_names)[[2]] <- "a"
  # A missing or empty name names nothing: refused, as duplicates are,
  # before it can break matching by name or the readers of the fit.
  na_name <- x
  colnames(na_name)[[2]] <- NA
  empty_names <- x
  colnames(empty_names)[2:3] <- ""
  na_name_S <- stats::cov(na_name)
  rownames(na_name_S) <- NULL
  path <- sorn_path(x, n_lambda = 3, progress = FALSE)
  sel <- sorn_select(path, "ebic", ebic_refit = FALSE)
  sel$scores[] <- Inf
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  cases <- list(
    list(quote(sorn(x, lambda = c(a = 0.1, b = 0.1, c = 0.1, d = 0.1, z = 0.1))),
         "`z` is not a variable"),
    list(quote(sorn(x, lambda = c(a = 0.1, b = 0.1, c = 0.1, d = 0.1, 0.1))),
         "some entries have no name"),
    list(quote(sorn(unname(x), lambda = lambda)),
         "`lambda` has names but the variables have none"),
    list(quote(sorn(S = unname(cov(x)), n = 40, lambda = L)),
         "`lambda` has names but the variables have none"),
    list(quote(sorn(x, lambda = infinite)), "give a large finite entry"),
    list(quote(sorn(duplicated_names, lambda = 0.2)),
         "`x` has duplicated variable names (\"a\")"),
    list(quote(sorn(na_name, lambda = 0.2)),
         "`x` has a variable without a name (column 2); name every variable"),
    list(quote(sorn(na_name, lambda = 0.2, sparse = TRUE)),
         "`x` has a variable without a name (column 2)"),
    list(quote(sorn_path(na_name, n_lambda = 3)),
         "`x` has a variable without a name (column 2)"),
    list(quote(sorn(empty_names, lambda = 0.2)),
         "`x` has variables without a name (columns 2 and 3)"),
    list(quote(sorn(`colnames<-`(x, rep("", 5)), lambda = 0.2)),
         "`x` has variables without a name (columns 1, 2, 3, 4 and 5)"),
    list(quote(sorn(S = na_name_S, n = 40, lambda = 0.2)),
         "`S` has a variable without a name (row and column 2)"),
    list(quote(sorn(S = Matrix::Matrix(na_name_S, sparse = TRUE), n = 40,
                    lambda = 0.2)),
         "`S` has a variable without a name (row and column 2)"),
    list(quote(sorn(x, lambda = `names<-`(lambda, c("a", NA, "c", "d", "e")))),
         "some entries have no name"),
    list(quote(sorn_select(path, "stars", stars_threshold = 0.5000001)),
         "got 0.5000001."),
    list(quote(plot(sel, type = "criterion")), "no finite score to plot")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE,
                 class = "sorn_error", label = deparse(case[[1]]))
  }
})
