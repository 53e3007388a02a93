# One analysis from data to reported edges: a path, each criterion, the
# methods a user calls on the selection, then inference by its documented
# route and broom's table. Each step must take the previous one's result as
# it comes.

test_that("a selection answers every accessor a fit does, by each criterion", {
  x <- chain_data(p = 8, n = 200, seed = 41)
  set.seed(42)
  path <- sorn_path(x, n_lambda = 8L, progress = FALSE)
  expect_identical(nobs(path), 200L)
  cases <- list(
    ebic = list(criterion = "ebic", refit = TRUE),
    stars = list(criterion = "stars", n_subsamples = 6L),
    cv = list(criterion = "cv", n_folds = 4L),
    ric = list(criterion = "ric", n_rotations = 5L)
  )
  for (name in names(cases)) {
    set.seed(43)
    sel <- do.call(sorn_select, c(list(path, progress = FALSE), cases[[name]]))
    fit <- sel$fit
    expect_identical(partial_correlations(sel), partial_correlations(fit),
                     label = name)
    expect_identical(graph_adjacency(sel), graph_adjacency(fit), label = name)
    expect_equal(sum(graph_adjacency(sel)) / 2, fit$n_edges, label = name)
    expect_identical(coef(sel), fit$precision, label = name)
    expect_identical(logLik(sel), logLik(fit), label = name)
    expect_identical(nobs(sel), 200L, label = name)
    expect_equal(BIC(sel), BIC(fit), label = name)

    table <- as.data.frame(sel)
    expect_identical(nrow(table), length(sel$path$lambda), label = name)
    # RIC adds the fit at its own penalty to the selection's path.
    expect_identical(table$lambda, sel$path$lambda, label = name)
    expect_identical(table$score, sel$scores, label = name)
    expect_identical(which(table$selected), sel$index, label = name)
    expect_identical("std_error" %in% names(table), name == "cv", label = name)

    s <- summary(sel)
    expect_s3_class(s, "summary.sorn_select")
    expect_identical(s$n_edges, as.integer(fit$n_edges), label = name)
    expect_identical(s$table, table, label = name)
    out <- capture.output(print(s))
    expect_match(out[1], "^Penalty selected by ", label = name)
    expect_true(any(grepl("Criterion over the grid", out, fixed = TRUE)),
                label = name)
    expect_true(any(grepl("Sparse precision matrix fitted by sorn", out,
                          fixed = TRUE)), label = name)
    # The selected row carries the mark.
    marked <- grep("\\*$", out, value = TRUE)
    expect_length(marked, 1L)
    expect_match(marked, sprintf("^ +%d ", sel$index), label = name)
  }
})

test_that("a refit's summary names the penalty of the graph it refits", {
  x <- chain_data(p = 6, n = 120, seed = 44)
  set.seed(45)
  path <- sorn_path(x, n_lambda = 6L, progress = FALSE)
  # The grid's largest penalty: an empty graph, refitted.
  empty <- sorn_refit(path$fits[[1]])
  edges <- sorn_refit(path$fits[[4]])
  for (fit in list(empty, edges)) {
    out <- capture.output(print(summary(fit)))
    penalty_line <- grep("penalty:", out, value = TRUE)
    expect_match(penalty_line, sprintf(
      "none on the graph (maximum-likelihood refit of the graph of a fit with penalty %s)",
      format(fit$penalized$lambda$value, digits = 4)), fixed = TRUE)
    expect_false(any(grepl("smaller `lambda`", out, fixed = TRUE)))
  }
  expect_identical(summary(empty)$n_edges, 0L)
})

test_that("confint() of a fit off the documented route warns on the user's call", {
  # n < 2 p: the de-biased route, at a penalty its intervals do not allow.
  x <- chain_data(p = 8, n = 14, seed = 44)
  fit <- sorn(x, lambda = 0.3)
  warnings <- list()
  withCallingHandlers(confint(fit), warning = function(w) {
    warnings[[length(warnings) + 1L]] <<- w
    invokeRestart("muffleWarning")
  })
  expect_gt(length(warnings), 0L)
  for (w in warnings) {
    expect_s3_class(w, "sorn_warning")
    expect_match(deparse(conditionCall(w)[[1]]), "^confint")
  }
})

test_that("print of a StARS or EBIC selection says how its defaults differ from huge's", {
  x <- chain_data(p = 6, n = 150, seed = 46)
  set.seed(47)
  path <- sorn_path(x, n_lambda = 12L, progress = FALSE)
  set.seed(48)
  stars <- sorn_select(path, criterion = "stars", n_subsamples = 4L,
                       progress = FALSE)
  out <- capture.output(print(stars))
  expect_true(any(grepl(
    "threshold 0.05 on sorn's scale is huge's 0.1 (huge counts each pair twice; give `stars_scale = \"huge\"` to pass huge's); huge's default grid has 10 penalties, this path 12",
    out, fixed = TRUE)))
  ebic <- capture.output(print(sorn_select(path, criterion = "ebic")))
  expect_true(any(grepl("huge scores the penalised ones (`ebic_refit = FALSE`)",
                        ebic, fixed = TRUE)))
  penalised <- capture.output(print(sorn_select(path, criterion = "ebic",
                                                ebic_refit = FALSE)))
  expect_false(any(grepl("huge", penalised)))
})

test_that("data to path to selection to inference to broom's table, without a warning", {
  skip_if_not_installed("generics")
  x <- chain_data(p = 10, n = 300, seed = 49)
  set.seed(50)
  path <- sorn_path(x, n_lambda = 10L, progress = FALSE)
  set.seed(51)
  sel <- sorn_select(path, criterion = "stars", n_subsamples = 5L,
                     progress = FALSE)
  expect_s3_class(summary(sel), "summary.sorn_select")
  # The documented route: a fit at half the order the theory needs, on the
  # correlation scale, with an unpenalised diagonal.
  p <- ncol(x)
  n <- nrow(x)
  fit <- expect_no_warning(sorn(x, lambda = 0.5 * sqrt(log(p) / n),
                                scale = "correlation",
                                penalize_diagonal = FALSE))
  inf <- expect_no_warning(sorn_inference(fit))
  ci <- expect_no_warning(confint(fit))
  tidied <- expect_no_warning(generics::tidy(inf, conf.int = TRUE))
  expect_identical(names(tidied)[1:9],
                   c("from", "to", "estimate", "std.error", "statistic",
                     "p.value", "adj.p.value", "conf.low", "conf.high"))
  expect_equal(nrow(tidied), p * (p - 1) / 2)
  expect_identical(nrow(ci), nrow(tidied))
  expect_equal(unname(as.matrix(tidied[c("conf.low", "conf.high")])),
               unname(ci))
  expect_true(all(tidied$conf.low < tidied$estimate &
                    tidied$estimate < tidied$conf.high))
  # The chain's neighbours are found; the table joins on the pair names.
  neighbours <- tidied[tidied$adj.p.value < 0.05, ]
  expect_gt(nrow(neighbours), p / 2)
  expect_true(all(abs(match(neighbours$from, colnames(x)) -
                        match(neighbours$to, colnames(x))) == 1L))
  joined <- merge(tidied, generics::tidy(sel), by = c("from", "to"),
                  suffixes = c("", ".selected"))
  expect_identical(nrow(joined), as.integer(sel$fit$n_edges))
})
