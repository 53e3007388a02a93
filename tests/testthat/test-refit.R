# Refits of a graph by maximum likelihood: closed forms, the optimality
# conditions of the restricted problem, an independent solver, and graphs
# without a maximum-likelihood estimate refused.

# A chained covariance and a fit to refit on it.
refit_case <- function(p = 5, n = 60, seed = 1) {
  x <- chain_data(p = p, n = n, seed = seed)
  S <- stats::cov(x)
  # A penalised fit whose precision pattern the tests overwrite with the
  # graph to refit (the refit reads only the pattern).
  fit <- sorn(S = S, lambda = 0.01, n = n)
  list(S = S, fit = fit, n = n)
}

with_graph <- function(fit, graph) {
  graph <- graph | t(graph)
  diag(graph) <- TRUE
  fit$precision <- ifelse(graph, 1, 0)
  fit
}

graph_from_edges <- function(p, edges) {
  graph <- matrix(FALSE, p, p)
  graph[edges] <- TRUE
  graph | t(graph)
}

# [A]^0: A placed in the rows and columns `idx` of a p x p zero matrix.
padded <- function(A, idx, p) {
  out <- matrix(0, p, p)
  out[idx, idx] <- A
  out
}

test_that("refits match closed forms on empty, complete and decomposable graphs", {
  prob <- refit_case()
  S <- prob$S
  p <- nrow(S)
  inv <- function(idx) padded(solve(S[idx, idx, drop = FALSE]), idx, p)
  cases <- list(
    list(graph = matrix(FALSE, p, p), expected = diag(1 / diag(S))),
    list(graph = matrix(TRUE, p, p), expected = solve(S)),
    # Cliques {1,2,3}, {3,4}, {4,5}; separators {3}, {4}.
    list(graph = graph_from_edges(p, rbind(c(1, 2), c(1, 3), c(2, 3),
                                           c(3, 4), c(4, 5))),
         expected = inv(1:3) + inv(3:4) + inv(4:5) - inv(3) - inv(4)),
    # A star with centre 2 is a tree: cliques are its edges.
    list(graph = graph_from_edges(p, rbind(c(2, 1), c(2, 3), c(2, 4), c(2, 5))),
         expected = inv(c(1, 2)) + inv(c(2, 3)) + inv(c(2, 4)) +
           inv(c(2, 5)) - 3 * inv(2))
  )
  for (case in cases) {
    refit <- sorn_refit(with_graph(prob$fit, case$graph), tol = 1e-10)
    expect_s3_class(refit, "sorn_refit")
    expect_equal(unname(refit$precision), unname(case$expected),
                 tolerance = 1e-8)
    expect_lte(refit$kkt_violation, 1e-10)
    off_graph <- !case$graph & row(S) != col(S)
    expect_true(all(refit$precision[off_graph] == 0))
    expect_false(refit$hit_max_iter)
  }
})

test_that("a refit on a non-chordal graph satisfies the restricted optimality conditions", {
  prob <- refit_case(p = 7, n = 40, seed = 3)
  S <- prob$S
  p <- nrow(S)
  # A 4-cycle (not chordal) plus a pendant path.
  graph <- graph_from_edges(p, rbind(c(1, 2), c(2, 3), c(3, 4), c(4, 1),
                                     c(4, 5), c(5, 6)))
  refit <- sorn_refit(with_graph(prob$fit, graph), tol = 1e-10)
  X <- refit$precision
  W <- solve(X)
  free <- graph | diag(p) == 1
  # Gradient S - W vanishes on the free entries; X is exactly zero elsewhere.
  expect_lt(max(abs(W - S)[free]), 1e-9)
  expect_lte(refit$kkt_violation, 1e-10)
  # The refit's own certificates: the largest relative |W - S| on the
  # graph, and the gap to the refit's dual.
  expect_equal(refit$kkt_violation,
               max((abs(W - S) / sqrt(outer(diag(S), diag(S))))[free]),
               tolerance = 1e-3)
  expect_gte(refit$duality_gap_raw, -1e-10)
  expect_lt(refit$duality_gap_raw, 1e-12)
  expect_true(all(X[!free] == 0))
  expect_true(all(eigen(X, only.values = TRUE)$values > 0))
  expect_equal(refit$penalized$precision, with_graph(prob$fit, graph)$precision)

  skip_if_not_installed("glasso")
  zero <- which(!free & upper.tri(free), arr.ind = TRUE)
  # glasso warns about rho = 0 on any input; S here has full rank.
  reference <- suppressWarnings(
    glasso::glasso(S, rho = 0, zero = zero, thr = 1e-12, maxit = 1e5)
  )$wi
  expect_equal(unname(X), reference, tolerance = 1e-8)
})

test_that("refit = TRUE on sorn() refits the graph of the penalised fit", {
  x <- chain_data(p = 6, n = 100, seed = 4)
  set.seed(1)
  fit <- sorn(x, lambda = 0.15, scale = "correlation")
  set.seed(1)
  refit <- sorn(x, lambda = 0.15, scale = "correlation", refit = TRUE)
  expect_identical(refit$penalized$precision, fit$precision)
  expect_identical(refit$precision != 0, fit$precision != 0)
  set.seed(2)
  again <- sorn_refit(fit)
  expect_equal(refit$precision, again$precision, tolerance = 1e-4)
  # Without shrinkage, the refitted covariance matches S on the graph.
  free <- fit$precision != 0
  expect_lt(max(abs(solve(refit$precision) - fit$S)[free]), 1e-4)
  shrunk <- max(abs(solve(fit$precision) - fit$S)[free])
  expect_gt(shrunk, 0.1)
  expect_output(print(refit), paste0(
    "<sorn_refit> maximum-likelihood precision matrix restricted to a ",
    "graph.*graph of a fit with penalty 0.15; no penalty on its edges"
  ))
  # The penalty that keeps the solve on the graph is not the refit's.
  expect_identical(unname(as.matrix(refit$lambda)), matrix(0, 6, 6))
  expect_output(print(summary(refit)), "penalty: none")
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
  expect_lte(complete$kkt_violation, 1e-6)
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
