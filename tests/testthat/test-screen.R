test_that("components of the thresholded graph are found wherever they sit", {
  problem <- covariance_in_blocks(c(4, 3, 2), n_isolated = 4, seed = 2,
                                  noise = 0.08)
  Lambda <- matrix(0.1, 13, 13)
  components <- sorn:::screen_components(problem$S, Lambda)
  as_sets <- lapply(components, sort)
  expected <- c(lapply(problem$blocks, sort), as.list(problem$isolated))
  expect_setequal(as_sets, expected)
  expect_identical(sort(unlist(components)), seq_len(13))

  # A penalty at or above every off-diagonal |S_ij| isolates everything.
  big <- matrix(max(abs(problem$S[row(Lambda) != col(Lambda)])), 13, 13)
  expect_length(sorn:::screen_components(problem$S, big), 13)
})

test_that("a long chain is one component (no recursion depth limit)", {
  p <- 2000
  S <- diag(p)
  S[cbind(1:(p - 1), 2:p)] <- 0.5
  S[cbind(2:p, 1:(p - 1))] <- 0.5
  components <- sorn:::screen_components(S, matrix(0.1, p, p))
  expect_length(components, 1)
  expect_identical(components[[1]], seq_len(p))
})

test_that("the screened fit equals the unscreened one", {
  problem <- covariance_in_blocks(c(4, 3, 2), n_isolated = 4, seed = 2,
                                  noise = 0.08)
  S <- problem$S
  p <- nrow(S)
  rho <- seq(0.08, 0.12, length.out = p)
  for (case in list(
    list(lambda = 0.1, diag = TRUE),
    list(lambda = 0.1, diag = FALSE),
    list(lambda = rho, diag = TRUE)
  )) {
    set.seed(21)
    screened <- sorn(S = S, lambda = case$lambda, penalize_diagonal = case$diag)
    set.seed(21)
    whole <- sorn(S = S, lambda = case$lambda, penalize_diagonal = case$diag,
                  screen = FALSE)
    expect_gt(screened$n_blocks, 1)
    expect_identical(whole$n_blocks, 1L)
    expect_equal(screened$precision, whole$precision, tolerance = 1e-4)
    expect_equal(screened$covariance, whole$covariance, tolerance = 1e-4)
    expect_lt(abs(screened$objective - whole$objective), 1e-7)
    expect_identical(screened$n_edges, whole$n_edges)
    expect_lt(screened$kkt_violation, 1e-3)

    # Entries between components are exact zeros; isolated variables are
    # in closed form.
    membership <- integer(p)
    for (k in seq_along(problem$blocks)) membership[problem$blocks[[k]]] <- k
    across <- outer(membership, membership, "!=") | outer(membership == 0, membership == 0, "&")
    diag(across) <- FALSE
    expect_true(all(screened$precision[across] == 0))
    iso <- problem$isolated
    expect_identical(
      diag(screened$precision)[iso],
      1 / (diag(S)[iso] + diag(as.matrix(screened$lambda))[iso])
    )
  }
})

test_that("a penalty at lambda_max gives the diagonal closed form either way", {
  problem <- covariance_in_blocks(c(4, 3, 2), n_isolated = 4, seed = 2,
                                  noise = 0.08)
  S <- problem$S
  lambda_max <- max(abs(S[row(S) != col(S)]))
  set.seed(22)
  whole <- sorn(S = S, lambda = lambda_max, screen = FALSE)
  screened <- sorn(S = S, lambda = lambda_max)
  expect_identical(whole$n_edges, 0L)
  expect_identical(screened$n_edges, 0L)
  expect_identical(screened$n_blocks, nrow(S))
  expect_equal(diag(whole$precision), 1 / (diag(S) + lambda_max), tolerance = 1e-8)
  expect_identical(diag(screened$precision), 1 / (diag(S) + lambda_max))
  expect_lt(screened$kkt_violation, 1e-12)
  expect_lt(abs(screened$duality_gap), 1e-12)
  expect_lt(reference_kkt(screened$precision, S, as.matrix(screened$lambda)), 1e-12)
  expect_lt(abs(reference_gap(screened$precision, S, as.matrix(screened$lambda))), 1e-12)
})

test_that("screened and unscreened fits agree on isolated variables, one giant block and many small ones", {
  cases <- list(
    isolated = covariance_in_blocks(c(4, 3), n_isolated = 6, seed = 1),
    giant = covariance_in_blocks(40, seed = 2),
    many_small = covariance_in_blocks(rep(2:6, 4), n_isolated = 3, seed = 3),
    mixed = covariance_in_blocks(c(25, 3, 2, 2), n_isolated = 5, seed = 4)
  )
  for (name in names(cases)) {
    problem <- cases[[name]]
    set.seed(1)
    screened <- sorn(S = problem$S, lambda = 0.2, tol = 1e-8)
    whole <- sorn(S = problem$S, lambda = 0.2, tol = 1e-8, screen = FALSE)
    expected_blocks <- length(problem$blocks) + length(problem$isolated)
    expect_identical(screened$n_blocks, expected_blocks, label = name)
    expect_setequal(
      lapply(sorn:::screen_components(problem$S, 0.2 + 0 * problem$S), sort),
      c(problem$blocks, as.list(problem$isolated))
    )
    expect_lt(abs(screened$objective - whole$objective), 1e-6)
    expect_equal(screened$precision, whole$precision, tolerance = 1e-4,
                 label = name)
    expect_identical(screened$n_edges, whole$n_edges, label = name)
    # The certificates of the screened fit, made block by block, are those
    # of the whole matrix.
    L <- as.matrix(screened$lambda)
    expect_equal(screened$objective,
                 reference_objective(screened$precision, problem$S, L),
                 tolerance = 1e-10, label = name)
    expect_equal(screened$kkt_violation_raw,
                 reference_kkt(screened$precision, problem$S, L,
                               W = screened$covariance),
                 tolerance = 1e-8, label = name)
    expect_equal(screened$duality_gap_raw,
                 reference_gap(screened$precision, problem$S, L,
                               W = screened$covariance),
                 tolerance = 1e-6, label = name)
  }
})

test_that("screening finds the components of a nearly dense graph by walking columns", {
  problem <- covariance_in_blocks(c(30, 20), n_isolated = 4, seed = 5)
  Lambda <- matrix(1e-6, nrow(problem$S), nrow(problem$S))
  expected <- c(problem$blocks, as.list(problem$isolated))
  listed <- sorn:::screen_components(problem$S, Lambda)
  # With room for no neighbour lists at all, every frontier is read from S.
  walked <- local({
    ns <- asNamespace("sorn")
    old <- get("max_screen_links", ns)
    unlockBinding("max_screen_links", ns)
    on.exit({
      assign("max_screen_links", old, ns)
      lockBinding("max_screen_links", ns)
    })
    assign("max_screen_links", 0, ns)
    sorn:::screen_components(problem$S, Lambda)
  })
  expect_identical(walked, listed)
  expect_setequal(lapply(listed, sort), expected)
})
