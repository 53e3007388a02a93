# Inference on a fit: the exact and the de-biased estimates and their
# standard errors against hand computations, the route each input takes,
# the fits that are refused or warned about, blockwise products against
# dense ones, the methods, and seeded simulations against the truth.

hand_S <- matrix(c(2, 0.3, 0.1,
                   0.3, 1, 0.2,
                   0.1, 0.2, 4), 3, 3,
                 dimnames = list(c("a", "b", "c"), c("a", "b", "c")))

quiet_inference <- function(fit, ...) {
  suppressWarnings(sorn_inference(fit, ...), classes = "sorn_warning")
}

test_that("a diagonal estimate gives the de-biased entries and errors worked out by hand", {
  # lambda = 0.5 is above every |S_ij|: X = diag(1 / S_ii), so
  # T_ij = -S_ij / (S_ii S_jj), T_ii = 1 / S_ii, se_ij = sqrt(X_ii X_jj / n).
  fit <- sorn(S = hand_S, lambda = 0.5, n = 100, scale = "covariance",
              penalize_diagonal = FALSE)
  expect_warning(inf <- sorn_inference(fit, method = "debiased"),
                 class = "sorn_inference_penalty")
  z <- stats::qnorm(0.975)
  estimate <- c(-0.3 / 2, -0.1 / 8, -0.2 / 4)
  std_error <- c(sqrt(0.5 * 1 / 100), sqrt(0.5 * 0.25 / 100),
                 sqrt(1 * 0.25 / 100))
  p_value <- 2 * stats::pnorm(-abs(estimate / std_error))
  expect_equal(inf$i, c(1L, 1L, 2L))
  expect_equal(inf$j, c(2L, 3L, 3L))
  expect_equal(inf$from, c("a", "a", "b"))
  expect_equal(inf$to, c("b", "c", "c"))
  expect_equal(inf$estimate, estimate, tolerance = 1e-14)
  expect_equal(inf$std_error, std_error, tolerance = 1e-14)
  expect_equal(inf$lower, estimate - z * std_error, tolerance = 1e-14)
  expect_equal(inf$upper, estimate + z * std_error, tolerance = 1e-14)
  expect_equal(inf$p_value, c(0.0338949, 0.7236736, 0.3173105),
               tolerance = 1e-6)
  # Holm, p-values in the order 1 < 3 < 2: 3 p_1, then 2 p_3, then p_2.
  expect_equal(inf$p_adjusted, c(3 * p_value[1], p_value[2], 2 * p_value[3]),
               tolerance = 1e-14)
  # rho_ij = -T_ij / sqrt(T_ii T_jj) = S_ij / sqrt(S_ii S_jj) here.
  rho <- c(0.3 / sqrt(2), 0.1 / sqrt(8), 0.2 / sqrt(4))
  expect_equal(inf$partial_correlation, rho, tolerance = 1e-14)
  expect_equal(inf$pc_lower, tanh(atanh(rho) - z / 10), tolerance = 1e-14)
  expect_equal(inf$pc_upper, tanh(atanh(rho) + z / 10), tolerance = 1e-14)
  expect_false(any(inf$in_graph))
  diagonal <- attr(inf, "diagonal")
  expect_equal(diagonal$estimate, c(0.5, 1, 0.25), tolerance = 1e-14)
})

test_that("an estimate with one edge gives the de-biased entries and errors worked out by hand", {
  # Only |S_12| is above lambda: blocks {1, 2} and {3}. With an unpenalised
  # diagonal, W_11 = S_11, W_22 = S_22, W_12 = S_12 - lambda, X is their
  # 2 x 2 inverse and X_33 = 1 / S_33. Since S = W + lambda E on the block
  # (E the exchange matrix), T = X - lambda X E X there; across blocks
  # T_ij = -(X S X)_ij.
  cases <- list(
    list(scale = "covariance", S = hand_S, lambda = 0.25, extra = 1),
    # On the correlation scale the fit's S is cov2cor(S), and the variance
    # of T_12 gains X_12^2 (1 + P_12^2).
    list(scale = "correlation", S = stats::cov2cor(hand_S), lambda = 0.15,
         extra = 2 + stats::cov2cor(hand_S)[1, 2]^2)
  )
  # The solver stops within about 1e-7 of the optimum, so the hand values
  # are met to that accuracy; a wrong term in T or its variance is off by
  # 1e-4 or more.
  n <- 30
  for (case in cases) {
    S <- case$S
    w12 <- S[1, 2] - case$lambda
    det <- S[1, 1] * S[2, 2] - w12^2
    x11 <- S[2, 2] / det
    x22 <- S[1, 1] / det
    x12 <- -w12 / det
    x33 <- 1 / S[3, 3]
    fit <- sorn(S = hand_S, lambda = case$lambda, n = n, scale = case$scale,
                penalize_diagonal = FALSE, tol = 1e-12)
    expect_equal(unname(fit$precision),
                 matrix(c(x11, x12, 0, x12, x22, 0, 0, 0, x33), 3),
                 tolerance = 1e-5)
    expect_warning(inf <- sorn_inference(fit, method = "debiased"),
                   class = "sorn_inference_penalty")
    estimate <- c(x12 - case$lambda * (x11 * x22 + x12^2),
                  -(x11 * S[1, 3] + x12 * S[2, 3]) * x33,
                  -(x12 * S[1, 3] + x22 * S[2, 3]) * x33)
    std_error <- sqrt(c(x11 * x22 + x12^2 * case$extra, x11 * x33,
                        x22 * x33) / n)
    expect_equal(inf$estimate, estimate, tolerance = 1e-5)
    expect_equal(inf$std_error, std_error, tolerance = 1e-5)
    expect_equal(inf$p_value, 2 * stats::pnorm(-abs(estimate / std_error)),
                 tolerance = 1e-5)
    expect_equal(inf$in_graph, c(TRUE, FALSE, FALSE))
    diagonal <- c(x11 - 2 * case$lambda * x11 * x12,
                  x22 - 2 * case$lambda * x22 * x12, x33)
    expect_equal(attr(inf, "diagonal")$estimate, diagonal, tolerance = 1e-5)
    rho <- -estimate / sqrt(diagonal[c(1, 1, 2)] * diagonal[c(2, 3, 3)])
    expect_equal(inf$partial_correlation, rho, tolerance = 1e-5)
  }
})

test_that("without a penalty T is the inverse of S, with the variance of its scale", {
  # T = 2 X - X S X = X when X = S^-1; on the correlation scale the
  # variance gains Theta_ij^2 (1 + P_ij^2).
  cases <- list(
    list(scale = "covariance", S = hand_S),
    list(scale = "correlation", S = stats::cov2cor(hand_S))
  )
  for (case in cases) {
    fit <- sorn(S = hand_S, lambda = 0, n = 50, scale = case$scale,
                penalize_diagonal = FALSE, tol = 1e-10)
    expect_warning(inf <- sorn_inference(fit, method = "debiased"),
                   class = "sorn_inference_penalty")
    # The variance from the fit's X exactly; T near solve(S), to the
    # solver's accuracy.
    X <- fit$precision
    at <- cbind(inf$i, inf$j)
    variance <- diag(X)[inf$i] * diag(X)[inf$j] + X[at]^2
    if (case$scale == "correlation") {
      variance <- variance + X[at]^2 * (1 + case$S[at]^2)
    }
    expect_equal(inf$std_error, sqrt(variance / 50), tolerance = 1e-14,
                 ignore_attr = TRUE)
    X <- solve(case$S)
    expect_equal(inf$estimate, X[at], tolerance = 1e-4)
    diagonal <- attr(inf, "diagonal")
    expect_equal(diagonal$estimate, diag(X), tolerance = 1e-4,
                 ignore_attr = TRUE)
  }
})

test_that("the exact route gives the unbiased inverse, its Wishart variance and the t test worked out by hand", {
  n <- 50
  m <- n - 1
  p <- 3
  cases <- list(
    list(scale = "covariance", S = hand_S, extra = 0),
    # The standard deviations' error adds E_ij^2 (1 + P_ij^2) / (m - p).
    list(scale = "correlation", S = stats::cov2cor(hand_S), extra = 1)
  )
  for (case in cases) {
    # Any fit of S with n: the route reads S and n alone.
    fit <- sorn(S = hand_S, lambda = 0.5, n = n, scale = case$scale)
    expect_no_warning(inf <- sorn_inference(fit))
    expect_identical(attr(inf, "method"), "exact")
    E <- (m - p - 1) / m * solve(case$S)
    at <- cbind(inf$i, inf$j)
    e <- E[at]
    variance <- ((m - p + 1) * e^2 + (m - p - 1) * diag(E)[inf$i] *
                   diag(E)[inf$j]) / ((m - p) * (m - p - 3)) +
      case$extra * e^2 * (1 + case$S[at]^2) / (m - p)
    expect_equal(inf$estimate, e, tolerance = 1e-12)
    expect_equal(inf$std_error, sqrt(variance), tolerance = 1e-12,
                 ignore_attr = TRUE)
    rho <- -stats::cov2cor(solve(case$S))[at]
    expect_equal(inf$partial_correlation, rho, tolerance = 1e-12)
    t_stat <- rho * sqrt((n - p) / (1 - rho^2))
    expect_equal(inf$p_value, 2 * stats::pt(-abs(t_stat), n - p),
                 tolerance = 1e-12)
    z <- stats::qnorm(0.975)
    expect_equal(inf$pc_lower, tanh(atanh(rho) - z / sqrt(n - p + 1)),
                 tolerance = 1e-12)
    expect_equal(attr(inf, "diagonal")$estimate, diag(E), tolerance = 1e-12,
                 ignore_attr = TRUE)
    expect_false(any(inf$in_graph))
  }
  # "auto" takes it from n = max(2 p, p + 4); "exact" needs n >= p + 4.
  with_n <- function(n) sorn(S = hand_S, lambda = 0.5, n = n)
  expect_identical(attr(sorn_inference(with_n(7)), "method"), "exact")
  expect_identical(attr(quiet_inference(with_n(6)), "method"), "debiased")
  err <- expect_error(sorn_inference(with_n(6), method = "exact"),
                      class = "sorn_inference_exact")
  expect_match(conditionMessage(err), "at least p + 4 = 7", fixed = TRUE)
  expect_s3_class(err, "sorn_inference_unsupported")
})

test_that("fits without a derived variance are refused with a class that says why", {
  x <- chain_data(p = 5, n = 80, seed = 3)
  lambda <- 0.5 * sqrt(log(5) / 80)
  refit <- sorn(x, lambda = lambda, scale = "correlation", refit = TRUE,
                penalize_diagonal = FALSE)
  cases <- list(
    list(fit = sorn(x, lambda = lambda, transform = "npn"),
         class = "sorn_inference_transform",
         message = "`transform = \"npn\"`"),
    list(fit = sorn(x, lambda = lambda, transform = "rank"),
         class = "sorn_inference_transform",
         message = "`transform = \"rank\"`"),
    list(fit = refit, class = "sorn_inference_refit",
         message = "sorn_inference(fit$penalized)", method = "debiased"),
    list(fit = sorn(S = stats::cov(x), lambda = lambda),
         class = "sorn_inference_n", message = "sorn(S = S, n = ...")
  )
  for (case in cases) {
    method <- case$method %||% "auto"
    err <- expect_error(sorn_inference(case$fit, method = method),
                        class = case$class)
    expect_s3_class(err, "sorn_inference_unsupported")
    expect_s3_class(err, "sorn_error")
    expect_match(conditionMessage(err), case$message, fixed = TRUE)
    if (method == "auto") {
      expect_error(confint(case$fit), class = case$class)
    }
  }
  # The penalised fit behind the refit is accepted, and the exact route,
  # which reads S and n alone, takes the refit itself.
  expect_s3_class(quiet_inference(refit$penalized, method = "debiased"),
                  "sorn_inference")
  expect_no_warning(from_refit <- sorn_inference(refit))
  expect_equal(from_refit$in_graph,
               sorn_inference(refit$penalized)$in_graph)
  expect_no_error(confint(refit))
  fit <- sorn(x, lambda = lambda, scale = "correlation",
              penalize_diagonal = FALSE)
  # The table is refused before it is built when memory is short.
  old <- options(sorn.memory_limit = 1000)
  on.exit(options(old))
  err <- expect_error(sorn_inference(fit), "Inference on this fit needs about",
                      class = "sorn_memory")
  expect_match(conditionMessage(err), "a row for each of the p (p - 1) / 2 pairs",
               fixed = TRUE)
})

test_that("the de-biased route warns wherever simulation shows it under-covering, not at the ends of its band", {
  x <- chain_data(p = 6, n = 200, seed = 7)
  rate <- sqrt(log(6) / 200)
  scale <- diag(stats::cov(x))
  # n >= 20 p and a relative penalty of 0.25 to 0.3 times the rate, ends
  # included: every graph simulated kept its level there.
  quiet_cases <- list(
    correlation = list(lambda = 0.25 * rate, scale = "correlation"),
    upper_end = list(lambda = 0.3 * rate, scale = "correlation"),
    # Per variable: entry (i, j) is 0.25 rate sqrt(S_ii S_jj).
    covariance = list(lambda = 0.25 * rate * scale, scale = "covariance")
  )
  for (case in quiet_cases) {
    fit <- sorn(x, lambda = case$lambda, scale = case$scale,
                penalize_diagonal = FALSE)
    expect_no_warning(sorn_inference(fit, method = "debiased"))
  }
  warned <- list(
    # Band graphs fell to 0.71 at half the rate, to 0.32 at once it.
    list(lambda = 0.5 * rate, diagonal = FALSE,
         class = "sorn_inference_penalty", message = "as little as 0.71"),
    list(lambda = 3 * rate, diagonal = FALSE, class = "sorn_inference_penalty",
         message = "as little as 0.32"),
    list(lambda = 0.1 * rate, diagonal = FALSE,
         class = "sorn_inference_penalty", message = "far below"),
    list(lambda = 0.25 * rate, diagonal = TRUE,
         class = "sorn_inference_diagonal", message = "penalize_diagonal = FALSE")
  )
  for (case in warned) {
    fit <- sorn(x, lambda = case$lambda, scale = "correlation",
                penalize_diagonal = case$diagonal)
    w <- expect_warning(sorn_inference(fit, method = "debiased"),
                        class = case$class)
    expect_s3_class(w, "sorn_warning")
    expect_match(conditionMessage(w), case$message, fixed = TRUE)
  }
  # The route that covers is named where it exists.
  fit <- sorn(x, lambda = 0.5 * rate, penalize_diagonal = FALSE)
  expect_warning(sorn_inference(fit, method = "debiased"),
                 "`method = \"exact\"`", fixed = TRUE)
  # With fewer than 20 p observations the quarter rate warns too, and
  # lambda = 0.25 sqrt(log(p) / n) sits on the band's end, not below it
  # (p = 150, n = 100, where rounding puts it a hair under).
  set.seed(3)
  wide <- matrix(stats::rnorm(100 * 150), 100)
  fit <- sorn(wide, lambda = 0.25 * sqrt(log(150) / 100),
              scale = "correlation", penalize_diagonal = FALSE)
  w <- expect_warning(inf <- sorn_inference(fit),
                      class = "sorn_inference_penalty")
  expect_identical(attr(inf, "method"), "debiased")
  expect_no_match(conditionMessage(w), "far below", fixed = TRUE)
  expect_match(conditionMessage(w), "n = 100 for p = 150", fixed = TRUE)
  expect_match(conditionMessage(w), "no route here covers", fixed = TRUE)
  # A scalar penalty on the covariance scale with variances far apart is
  # far from the rate for some pair.
  x[, 1] <- 20 * x[, 1]
  fit <- sorn(x, lambda = 0.25 * rate, scale = "covariance",
              penalize_diagonal = FALSE)
  expect_warning(sorn_inference(fit, method = "debiased"),
                 class = "sorn_inference_penalty")
  # A matrix penalty's zeros are pairs left unpenalised on purpose.
  Lambda <- matrix(0.25 * rate, 6, 6)
  Lambda[1, 2] <- Lambda[2, 1] <- 0
  fit <- sorn(x[, -1], lambda = Lambda[-1, -1], scale = "correlation",
              penalize_diagonal = FALSE)
  expect_no_warning(sorn_inference(fit, method = "debiased"))
})

test_that("blockwise products equal the dense computation", {
  problem <- covariance_in_blocks(c(4, 3, 2), n_isolated = 4, seed = 2,
                                  noise = 0.08)
  fit <- sorn(S = problem$S, lambda = 0.1, n = 200, penalize_diagonal = FALSE)
  expect_gt(fit$n_blocks, 1L)
  dense <- sorn:::debiased_precision(fit$precision, fit$S, product = "dense")
  sparse <- sorn:::debiased_precision(fit$precision, fit$S, product = "sparse")
  expect_equal(sparse, dense, tolerance = 1e-13)
  # Across blocks X_ij = 0 and T_ij = -(X S X)_ij, which is not zero.
  across <- outer(seq_len(13) %in% problem$blocks[[1]],
                  seq_len(13) %in% problem$blocks[[2]])
  expect_true(all(dense[across] != 0))
  # A sparse fit, and a large dense one with few non-zeros, take the
  # sparse route; both give the table of the same estimate held densely.
  sparse_fit <- sorn(S = problem$S, lambda = 0.1, n = 200,
                     penalize_diagonal = FALSE, sparse = TRUE)
  densified <- sparse_fit
  densified$precision <- as.matrix(sparse_fit$precision)
  expect_equal(
    as.data.frame(quiet_inference(sparse_fit, method = "debiased")),
    as.data.frame(quiet_inference(densified, method = "debiased")),
    tolerance = 1e-12
  )
  # 400 variables, mostly isolated after screening: few non-zeros.
  x <- cbind(unname(chain_data(p = 10, n = 100, seed = 2)),
             matrix(stats::rnorm(100 * 390), 100))
  big <- sorn(x, lambda = 0.45, scale = "correlation",
              penalize_diagonal = FALSE)
  expect_gt(big$n_blocks, 300L)
  expect_true(sorn:::sparse_enough(400, big$n_edges))
  expect_equal(
    sorn:::debiased_precision(big$precision, big$S, n_edges = big$n_edges),
    sorn:::debiased_precision(big$precision, big$S, product = "dense"),
    tolerance = 1e-13
  )
})

test_that("a fit from a sparse S gives the table and intervals of the same fit from the dense S", {
  # A thresholded covariance held sparse, as users pass it: on the dense
  # route X S is a Matrix, on the sparse route the columns of S are.
  S <- stats::cov(chain_data(p = 6, n = 200, seed = 5))
  S[abs(S) < 0.1] <- 0
  sparse_S <- Matrix::Matrix(S, sparse = TRUE)
  expect_s4_class(sparse_S, "dsCMatrix")
  quiet <- function(code) suppressWarnings(code, classes = "sorn_warning")
  cases <- list(
    dense_estimate = list(sparse = FALSE, scale = "covariance"),
    sparse_estimate = list(sparse = TRUE, scale = "covariance"),
    # The variance reads S_ij at every pair.
    correlation = list(sparse = TRUE, scale = "correlation")
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    fit_from <- function(S) {
      set.seed(8)
      sorn(S = S, n = 200, lambda = 0.1, penalize_diagonal = FALSE,
           sparse = case$sparse, scale = case$scale)
    }
    from_sparse <- fit_from(sparse_S)
    from_dense <- fit_from(S)
    expect_identical(as.matrix(from_sparse$precision),
                     as.matrix(from_dense$precision), label = name)
    got <- quiet(sorn_inference(from_sparse))
    want <- quiet(sorn_inference(from_dense))
    expect_equal(as.data.frame(got), as.data.frame(want), tolerance = 1e-12,
                 label = name)
    expect_identical(got$from[1:2], c("v1", "v1"))
    expect_equal(attr(got, "diagonal"), attr(want, "diagonal"),
                 tolerance = 1e-12, label = name)
    expect_equal(quiet(confint(from_sparse, parm = c("v2", "v5"))),
                 quiet(confint(from_dense, parm = c("v2", "v5"))),
                 tolerance = 1e-12, label = name)
  }
})

test_that("print, summary, confint and plot read the same significant pairs", {
  x <- chain_data(p = 6, n = 300, seed = 11)
  fit <- sorn(x, lambda = 0.5 * sqrt(log(6) / 300), scale = "correlation",
              penalize_diagonal = FALSE)
  inf <- sorn_inference(fit)
  significant <- inf[inf$p_adjusted < 0.05, ]
  expect_false(inherits(significant, "sorn_inference"))
  expect_gt(nrow(significant), 0L)
  out <- capture.output(print(inf))
  expect_match(out[1], "<sorn_inference> exact precision matrix", fixed = TRUE)
  expect_match(out[2], "route: exact: the unpenalised inverse of S",
               fixed = TRUE)
  expect_match(out[3], "6 variables, 15 pairs, n = 300, correlation scale",
               fixed = TRUE)
  expect_match(out[5], sprintf("%d significant pairs", nrow(significant)),
               fixed = TRUE)
  # Strongest (largest |partial correlation|) first.
  order_shown <- order(-abs(significant$partial_correlation))
  first <- significant[order_shown[1], ]
  expect_match(out[7], sprintf("^ +%s +%s ", first$from, first$to))
  s <- summary(inf)
  expect_equal(s$significant, nrow(significant))
  expect_equal(s$positive + s$negative, nrow(significant))
  expect_equal(s$confirmed + s$added, nrow(significant))
  expect_equal(s$fit_edges, fit$n_edges)
  expect_output(print(s), "significant at 0.05 after \"holm\"")
  # confint(): R's shape, one row per pair, the ends as percentile columns.
  ci <- confint(fit)
  expect_identical(dimnames(ci), list(paste(inf$from, inf$to, sep = "--"),
                                      c("2.5 %", "97.5 %")))
  expect_equal(unname(ci), cbind(inf$lower, inf$upper))
  sub <- confint(fit, parm = c("v3", "v1"), level = 0.9)
  narrower <- sorn_inference(fit, level = 0.9)
  expect_identical(dimnames(sub), list("v1--v3", c("5 %", "95 %")))
  expect_equal(sub[1, ], c(narrower$lower[narrower$i == 1 & narrower$j == 3],
                           narrower$upper[narrower$i == 1 & narrower$j == 3]),
               ignore_attr = TRUE)
  expect_identical(confint(fit, parm = c("v2--v4", "v1--v2")),
                   ci[c("v2--v4", "v1--v2"), ])
  expect_identical(confint(fit, parm = 1:3), ci[c("v1--v2", "v1--v3", "v2--v3"), ])
  file <- tempfile(fileext = ".png")
  on.exit(unlink(file))
  grDevices::png(file)
  expect_invisible(plot(inf, engine = "base"))
  expect_invisible(plot(inf, engine = "base", isolated = FALSE,
                        layout = matrix(stats::runif(12), 6)))
  if (requireNamespace("igraph", quietly = TRUE)) {
    expect_invisible(plot(inf, engine = "igraph"))
  }
  grDevices::dev.off()
  expect_gt(file.size(file), 0)
  if (requireNamespace("generics", quietly = TRUE)) {
    tidied <- generics::tidy(inf)
    expect_named(tidied, c("from", "to", "estimate", "std.error", "statistic",
                           "p.value", "adj.p.value", "partial_correlation",
                           "in_graph"))
    expect_equal(tidied$statistic, inf$estimate / inf$std_error)
    expect_equal(tidied$adj.p.value, inf$p_adjusted)
    with_ci <- generics::tidy(inf, conf.int = TRUE)
    expect_equal(unname(as.matrix(with_ci[c("conf.low", "conf.high")])), unname(ci))
    expect_equal(with_ci$partial_correlation.low, inf$pc_lower)
    # Another level: the same intervals as an inference made at it.
    at_90 <- generics::tidy(inf, conf.int = TRUE, conf.level = 0.9)
    expect_equal(at_90$conf.high, narrower$upper)
    expect_equal(at_90$partial_correlation.high, narrower$pc_upper)
    expect_error(generics::tidy(inf, conf.int = NA), class = "sorn_error")
    expect_error(generics::tidy(inf, conf.int = TRUE, conf.level = 2),
                 "`conf.level`", class = "sorn_error")
    glanced <- generics::glance(inf)
    expect_equal(nrow(glanced), 1L)
    expect_equal(glanced$significant, s$significant)
    expect_equal(glanced$added, s$added)
  }
})

test_that("a selection goes to intervals by the documented route, not through its selected fit", {
  x <- chain_data(p = 6, n = 300, seed = 12)
  # The path's own defaults: a penalised diagonal, penalties from the data.
  path <- sorn_path(x = x, n_lambda = 6L, progress = FALSE)
  columns <- c("estimate", "std_error", "lower", "upper", "p_value",
               "p_adjusted", "partial_correlation")
  for (refit in c(FALSE, TRUE)) {
    selection <- suppressWarnings(
      sorn_select(path, criterion = "ebic", refit = refit, inference = TRUE),
      classes = "sorn_warning"
    )
    # n >= 2 p: the exact route on the path's S, without a warning, with
    # the selected graph in `in_graph`.
    expect_no_warning(inf <- sorn_inference(selection))
    expect_identical(attr(inf, "method"), "exact")
    expect_match(attr(inf, "route"), "on the selection's S", fixed = TRUE)
    exact <- sorn_inference(path$fits[[selection$index]], method = "exact")
    expect_equal(as.data.frame(inf)[columns], as.data.frame(exact)[columns])
    expect_equal(inf$in_graph,
                 as.matrix(selection$fit$precision)[cbind(inf$i, inf$j)] != 0)
    expect_equal(attr(inf, "n_edges"), selection$fit$n_edges)
    attr(inf, "call") <- attr(selection$inference, "call")
    expect_equal(selection$inference, inf)
    expect_output(print(selection), sprintf(
      "Inference: %d of 15 pairs significant at 0.05 after \"holm\"",
      summary(inf)$significant
    ), fixed = TRUE)
    # confint() of the selected fit (a refit too) takes the same route.
    expect_no_warning(ci <- confint(selection$fit))
    expect_equal(unname(ci[, 1]), exact$lower)
  }
  # The selected fit's own de-biased intervals stay reachable, marked on
  # both counts: its penalty and its penalised diagonal.
  marked <- signalled(sorn_inference(path$fits[[selection$index]],
                                     method = "debiased"))
  expect_s3_class(marked$value, "sorn_inference")
  expect_true(all(c("sorn_inference_penalty", "sorn_inference_diagonal") %in%
                    marked$classes))
  expect_null(sorn_select(path, criterion = "ebic")$inference)
  damaged <- selection
  damaged$index <- 99L
  expect_error(sorn_inference(damaged), "damaged \"sorn_select\"",
               class = "sorn_error")
})

test_that("with n < 2 p a selection or the data get a fit made for inference, and say so", {
  x <- chain_data(p = 30, n = 45, seed = 4)
  rate <- sqrt(log(30) / 45)
  path <- sorn_path(x = x, n_lambda = 5L, progress = FALSE)
  selection <- sorn_select(path, criterion = "ric")
  # Fewer than 20 p observations: the de-biased route warns.
  expect_warning(inf <- sorn_inference(selection),
                 class = "sorn_inference_penalty")
  expect_identical(attr(inf, "method"), "debiased")
  expect_match(attr(inf, "route"), "fit made for inference", fixed = TRUE)
  made <- sorn(x, lambda = 0.25 * rate, scale = "correlation",
               penalize_diagonal = FALSE)
  direct <- quiet_inference(made, method = "debiased")
  expect_equal(inf$estimate, direct$estimate, tolerance = 1e-4)
  expect_equal(inf$in_graph,
               as.matrix(selection$fit$precision)[cbind(inf$i, inf$j)] != 0)
  expect_output(print(inf), "fit made for inference: lambda = 0.25",
                fixed = TRUE)
  # From the data: the same fit, its own graph in `in_graph`.
  from_data <- quiet_inference(x)
  expect_equal(as.data.frame(from_data), as.data.frame(direct),
               tolerance = 1e-4)
  expect_identical(attr(from_data, "route"), attr(inf, "route"))
  # From data with n >= 2 p, the exact route without a warning.
  expect_no_warning(exact <- sorn_inference(chain_data(p = 6, n = 300,
                                                       seed = 1)))
  expect_identical(attr(exact, "method"), "exact")
  # A path on the covariance scale gets the per-variable penalty.
  covariance_path <- sorn_path(x = x, n_lambda = 3L, scale = "covariance",
                               progress = FALSE)
  selection <- sorn_select(covariance_path, criterion = "ebic",
                           ebic_refit = FALSE)
  inf <- quiet_inference(selection)
  expect_match(attr(inf, "route"), "sqrt(log(p) / n) * diag(S)", fixed = TRUE)
  made <- sorn(x, lambda = 0.25 * rate * diag(stats::cov(x)),
               scale = "covariance", penalize_diagonal = FALSE)
  expect_equal(inf$estimate, quiet_inference(made, method = "debiased")$estimate,
               tolerance = 1e-4)
})

test_that("on a chain (p = 30, n = 600) the intervals and tests hold their levels", {
  skip_on_cran()
  theta <- unit_chain_precision(30, rho = 0.4)
  replicates <- lapply(seq_len(120), function(seed) {
    inference_replicate(theta, n = 600, seed = seed)
  })
  rates <- inference_rates(replicates)
  expect_levels_held(rates)
  # Partial correlations at zero entries keep a little shrinkage, which
  # errs on the side of coverage.
  expect_gte(rates$pc_coverage, 0.925)
  expect_lte(rates$pc_coverage, 0.985)
})

test_that("on the correlation scale the derived variance holds the level", {
  skip_on_cran()
  theta <- unit_chain_precision(30, rho = 0.4)
  replicates <- lapply(seq_len(100), function(seed) {
    inference_replicate(theta, n = 600, seed = 1000 + seed, multiplier = 0.5,
                        scale = "correlation", method = "debiased")
  })
  rates <- inference_rates(replicates)
  expect_levels_held(rates)
})

test_that("on the covariance scale a per-variable penalty holds the level for variables of unequal scales", {
  skip_on_cran()
  # Variances from e^-2 to e^2: a scalar penalty would be far from the
  # rate for some pairs; lambda_i = 0.5 sqrt(log(p) / n) S_ii is not.
  d <- exp(seq(-1, 1, length.out = 30))
  theta <- unit_chain_precision(30, rho = 0.4) / outer(d, d)
  replicates <- lapply(seq_len(100), function(seed) {
    expect_no_warning(r <- inference_replicate(
      theta, n = 600, seed = 2000 + seed, multiplier = 0.5,
      per_variable = TRUE
    ), class = "sorn_inference_penalty")
    r
  })
  rates <- inference_rates(replicates)
  expect_levels_held(rates)
})
