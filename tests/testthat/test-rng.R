# The caller's random-number generator and options: its kind and state
# left as found by every function, with the documented draws of those that
# draw.

test_that("every function leaves the generator kind, its state and the options as it found them", {
  x <- lettered_data()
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
