# The argument checks of the user functions and their methods: one table of
# calls with a bad argument and the message each is refused with, every one
# before the native routine; and what the checks let through.

# Runs `code` with the native routine replaced by one that fails loudly
# (with a class other than "sorn_error"), so that argument errors seen
# inside show that the checks came first.
with_guarded_routine <- function(code) {
  with_traced_routine(code, tracer = quote(stop("the routine was reached")))
}

test_that("bad arguments are refused before the routine, naming the argument", {
  # Four chained variables and their covariance, each spoilt one way.
  x_small <- chain_data(p = 4, n = 20)
  S_small <- stats::cov(x_small)
  asym_S <- S_small
  asym_S[1, 2] <- asym_S[1, 2] + 1e-6
  na_S <- S_small
  na_S[1, 1] <- NA
  inf_S <- S_small
  inf_S[2, 3] <- inf_S[3, 2] <- Inf
  neg_S <- S_small
  neg_S[2, 2] <- -1
  asym_L <- matrix(0.1, 4, 4)
  asym_L[1, 2] <- 0.2
  na_x <- x_small
  na_x[3, 2] <- NA
  df_x <- data.frame(a = 1:3, g = factor(c("u", "v", "u")))
  const_x <- cbind(x_small, k = 1)

  # Five variables named a to e, a penalty by name, and the fits, paths
  # and selections the methods are called on.
  x <- lettered_data()
  lambda <- c(a = 0.05, b = 0.05, c = 0.5, d = 0.5, e = 0.5)
  fit <- sorn(x, lambda = lambda)
  L <- as.matrix(fit$lambda)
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
  renamed <- x
  colnames(renamed)[[2]] <- "z"
  with_inf <- x
  with_inf[3, 2] <- Inf
  path <- sorn_path(x, n_lambda = 3, progress = FALSE)
  s_path <- sorn_path(S = stats::cov(x), n_lambda = 3L, progress = FALSE)
  small <- sorn_path(x = x[1:6, 1:3], n_lambda = 3L, progress = FALSE)
  sel <- sorn_select(path, "ebic", ebic_refit = FALSE)
  sel$scores[] <- Inf
  other <- sorn_select(path, criterion = "ebic")
  plot_path <- sorn_path(x = x, n_lambda = 8L, progress = FALSE)
  plot_fit <- plot_path$fits[[6]]
  # A fit that inference holds for.
  chain <- chain_data(p = 5, n = 80, seed = 3)
  inference_fit <- sorn(chain, lambda = 0.5 * sqrt(log(5) / 80),
                        scale = "correlation", penalize_diagonal = FALSE)
  inf <- sorn_inference(inference_fit)

  cases <- list(
    # sorn(): the data or the covariance.
    list(quote(sorn(x_small, S = S_small, lambda = 0.1)),
         "Exactly one of `x` and `S` must be given; got both."),
    list(quote(sorn(lambda = 0.1)),
         "Exactly one of `x` and `S` must be given; got neither."),
    list(quote(sorn(S = matrix(1, 2, 3), lambda = 0.1)),
         "`S` must be square; got 2 x 3."),
    list(quote(sorn(S = asym_S, lambda = 0.1)),
         "`S` must be symmetric; S[2, 1] and S[1, 2] differ by 1e-06."),
    list(quote(sorn(S = na_S, lambda = 0.1)),
         "`S` must not contain missing or non-finite values; found 1."),
    list(quote(sorn(S = inf_S, lambda = 0.1)),
         "`S` must not contain missing or non-finite values; found 2."),
    list(quote(sorn(S = neg_S, lambda = 0.1)),
         "`S` must have a non-negative diagonal; S[2, 2] = -1."),
    list(quote(sorn(S = as.data.frame(S_small), lambda = 0.1)),
         "`S` must be a numeric matrix; got a data frame."),
    list(quote(sorn(S = matrix(numeric(0), 0, 0), lambda = 0.1)),
         "`S` must have at least one row and column."),
    list(quote(sorn(x = df_x, lambda = 0.1)),
         "`x` must have numeric columns only; column `g` is of class factor."),
    list(quote(sorn(x = matrix("a", 2, 2), lambda = 0.1)),
         "`x` must be a numeric matrix or a data frame of numeric columns; got a 2 x 2 character matrix."),
    list(quote(sorn(x = x_small[1, , drop = FALSE], lambda = 0.1)),
         "`x` must have at least 2 rows (observations); got 1."),
    list(quote(sorn(x = na_x, lambda = 0.1)),
         "`x` has 1 missing value (NA) in 1 column (column `v2`); give `missing = \"em\"` to estimate from the observed entries by penalised maximum likelihood (EM), or `missing = \"pairwise\"` to fit the pairwise-complete covariance; or remove them."),
    list(quote(sorn(x = x_small, lambda = 0.1, missing = "drop")),
         "`missing` must be one of \"fail\", \"em\" or \"pairwise\"; got \"drop\"."),
    list(quote(sorn(x = x_small, lambda = 0.1, missing = "em", em_tol = 2)),
         "`em_tol` must be a single number in (0, 1); got 2."),
    list(quote(sorn_path(x = x_small, missing = "em", em_max_iter = 0)),
         "`em_max_iter` must be a single whole number of at least 1; got 0."),
    list(quote(sorn(S = S_small, lambda = 0.1, missing = "pairwise")),
         "`missing = \"pairwise\"` fills missing entries of the data `x`; it cannot be used with `S`."),
    list(quote(sorn(x = const_x, lambda = 0.1, scale = "correlation")),
         "`x` has a constant column (column `k`); its correlation is undefined."),
    list(quote(sorn(x_small, lambda = 0.1, n = 20)),
         "`n` is the number of rows of `x`; give `n` only with `S`."),
    list(quote(sorn(S = S_small, lambda = 0.1, n = 1)),
         "`n` must be a single whole number of at least 2; got 1."),
    list(quote(sorn(S = S_small, lambda = 0.1, n = 10.5)),
         "`n` must be a single whole number of at least 2; got 10.5."),
    list(quote(sorn(S = diag(3), lambda = 0.1, transform = "npn")),
         "`transform = \"npn\"` transforms the data `x`; it cannot be used with `S`."),
    list(quote(sorn(diag(3), lambda = 0.1, transform = "log")),
         "`transform` must be one of"),
    # sorn(): the penalty.
    list(quote(sorn(x_small)),
         "must be given: a scalar, a vector or a matrix. To choose it from the data: `sorn_select(sorn_path(x))`."),
    list(quote(sorn(x_small, lambda = -0.1)),
         "`lambda` must be non-negative; got -0.1."),
    list(quote(sorn(x_small, lambda = "a")),
         "`lambda` must be numeric; got \"a\"."),
    list(quote(sorn(x_small, lambda = NA_real_)),
         "`lambda` must not contain missing or non-finite values; found 1."),
    list(quote(sorn(x_small, lambda = Inf)),
         "`lambda` must be finite; it has an infinite entry. To force X_ij = 0, give a large finite entry instead: any value at or above |S_ij| + sqrt((S_ii + lambda_ii) (S_jj + lambda_jj)) keeps the edge out of the graph."),
    list(quote(sorn(x, lambda = infinite)), "give a large finite entry"),
    list(quote(sorn(x_small, lambda = c(0.1, 0.2))),
         "`lambda` must be a scalar, a vector of length 4 or a 4 x 4 matrix; got a vector of length 2."),
    list(quote(sorn(x_small, lambda = matrix(0.1, 3, 3))),
         "`lambda` must be a scalar, a vector of length 4 or a 4 x 4 matrix; got a 3 x 3 matrix."),
    list(quote(sorn(x_small, lambda = asym_L)),
         "`lambda` must be symmetric; lambda[2, 1] and lambda[1, 2] differ by 0.1."),
    # sorn(): the settings.
    list(quote(sorn(x_small, lambda = 0.1, scale = "cov2")),
         "`scale` must be one of \"covariance\" or \"correlation\"; got \"cov2\"."),
    list(quote(sorn(x_small, lambda = 0.1, penalize_diagonal = "yes")),
         "`penalize_diagonal` must be TRUE or FALSE; got \"yes\"."),
    list(quote(sorn(x_small, lambda = 0.1, screen = NA)),
         "`screen` must be TRUE or FALSE; got NA."),
    list(quote(sorn(x_small, lambda = 0.1, tol = 0)),
         "`tol` must be a single number in (0, 1); got 0."),
    list(quote(sorn(x_small, lambda = 0.1, tol = c(1e-4, 1e-6))),
         "`tol` must be a single number in (0, 1); got a numeric vector of length 2."),
    list(quote(sorn(x_small, lambda = 0.1, max_iter = 0)),
         "`max_iter` must be a single whole number of at least 1; got 0."),
    list(quote(sorn(x_small, lambda = 0.1, max_iter = 2.5)),
         "`max_iter` must be a single whole number of at least 1; got 2.5."),
    # Names of the variables and of the penalty.
    list(quote(sorn(x, lambda = c(a = 0.1, b = 0.1, c = 0.1, d = 0.1, z = 0.1))),
         "`z` is not a variable"),
    list(quote(sorn(x, lambda = c(a = 0.1, b = 0.1, c = 0.1, d = 0.1, 0.1))),
         "some entries have no name"),
    list(quote(sorn(x, lambda = `names<-`(lambda, c("a", NA, "c", "d", "e")))),
         "some entries have no name"),
    list(quote(sorn(unname(x), lambda = lambda)),
         "`lambda` has names but the variables have none"),
    list(quote(sorn(S = unname(cov(x)), n = 40, lambda = L)),
         "`lambda` has names but the variables have none"),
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
    # sorn_path().
    list(quote(sorn_path(x_small, n_lambda = 0)),
         "`n_lambda` must be a single whole number of at least 1; got 0."),
    list(quote(sorn_path(x_small, lambda_min_ratio = 1)),
         "`lambda_min_ratio` must be a single number in (0, 1); got 1."),
    list(quote(sorn_path(x_small, lambda = c(0.1, 0.2))),
         "`lambda` must be strictly decreasing; sort it with `sort(lambda, decreasing = TRUE)`."),
    list(quote(sorn_path(x_small, lambda = c(0.2, -0.1))),
         "`lambda` must be non-negative; got -0.1."),
    list(quote(sorn_path(x_small, lambda = matrix(0.1, 4, 4))),
         "`lambda` must be a numeric vector of scalar penalties; got a 4 x 4 numeric matrix."),
    list(quote(sorn_path(x_small, progress = "no")),
         "`progress` must be TRUE or FALSE; got \"no\"."),
    list(quote(sorn_path(S = diag(3))),
         "`S` has no non-zero entry off the diagonal, so every penalty gives an empty graph; give `lambda` to fit anyway."),
    list(quote(sorn_path(x_small, S = stats::cov(x_small))),
         "Exactly one of `x` and `S` must be given; got both."),
    # sorn_select(): what the path must hold for the criterion, and the
    # criterion's settings.
    list(quote(sorn_select(s_path, criterion = "ebic")),
         "EBIC needs the number of observations"),
    list(quote(sorn_select(s_path, criterion = "stars")),
         "StARS refits the path on parts of the data, but `path` was built from `S` alone"),
    list(quote(sorn_select(s_path, criterion = "cv")),
         "Cross-validation refits the path on parts of the data"),
    list(quote(sorn_select(s_path, criterion = "ric")),
         "RIC rotates the data, but `path` was built from `S` alone"),
    list(quote(sorn_select(x)), "`path` must be a \"sorn_path\" object"),
    list(quote(sorn_select(path, criterion = "aic")),
         "`criterion` must be one of"),
    list(quote(sorn_select(path, cv_rule = "2se")), "`cv_rule` must be one of"),
    list(quote(sorn_select(path, stars_threshold = 1.2, stars_scale = "huge",
                           criterion = "stars")),
         "`stars_threshold` must be a single number in (0, 1]; got 1.2."),
    list(quote(sorn_select(path, gamma = -1)),
         "`gamma` must be a single number >= 0; got -1."),
    list(quote(sorn_select(path, criterion = "stars", stars_threshold = 0.7)),
         "`stars_threshold` must be a single number in (0, 0.5]; got 0.7."),
    list(quote(sorn_select(path, "stars", stars_threshold = 0.5000001)),
         "got 0.5000001."),
    list(quote(sorn_select(path, criterion = "ric", n_rotations = 0)),
         "`n_rotations` must be a single whole number of at least 1"),
    list(quote(sorn_select(path, criterion = "stars", n_subsamples = 1)),
         "`n_subsamples` must be a single whole number of at least 2"),
    list(quote(sorn_select(small, criterion = "stars", subsample_size = 6)),
         "`subsample_size` must be between 2 and n - 1 = 5; got 6."),
    list(quote(sorn_select(small, criterion = "cv", n_folds = 7)),
         "`n_folds` must be at most the number of observations (6); got 7."),
    list(quote(sorn_select(path, progress = NA)),
         "`progress` must be TRUE or FALSE"),
    list(quote(sorn_select(path, inference = NA)),
         "`inference` must be TRUE or FALSE"),
    # sorn_inference() and confint().
    list(quote(sorn_inference(inference_fit, level = 1)),
         "`level` must be a single number in (0, 1); got 1."),
    list(quote(sorn_inference(inference_fit, adjust = "tukey")), "`adjust`"),
    list(quote(sorn_inference(list())), "`fit` must be a \"sorn_fit\""),
    list(quote(confint(inference_fit, parm = c("v1", "nope"))),
         "`parm` must name"),
    # sorn_refit() and sorn_score().
    list(quote(sorn_refit(list())), "`fit` must be a \"sorn_fit\" object"),
    list(quote(sorn_score(fit, renamed)), "missing `b`, unknown `z`"),
    # Missing entries are scored by the observed ones; infinities are not.
    list(quote(sorn_score(fit, with_inf)),
         "`newdata` must not contain missing or non-finite values; found 1."),
    list(quote(sorn_score(fit, x[0, ])), "`newdata` must have at least 1 row"),
    list(quote(sorn_score(fit, letters)), "`newdata` must be a numeric matrix"),
    list(quote(sorn_score(fit, x[, 1:3])), "`newdata` must have the 5 columns"),
    # Plots.
    list(quote(plot(plot_path, selected = 9L)),
         "`selected` must be NULL, a \"sorn_select\" object or a position between 1 and 8; got 9."),
    list(quote(plot(plot_path, selected = other)),
         "`selected` was made on a path of 3 penalties, not this one of 8."),
    list(quote(plot(plot_fit, type = "pie")),
         "`type` must be one of \"graph\" or \"heatmap\"; got \"pie\"."),
    list(quote(plot(plot_fit, isolated = "no")),
         "`isolated` must be TRUE or FALSE"),
    list(quote(plot(inf, isolated = NA)), "`isolated` must be TRUE or FALSE"),
    list(quote(plot(plot_fit, engine = "gl")),
         "`engine` must be one of \"auto\", \"igraph\" or \"base\"; got \"gl\"."),
    list(quote(plot(sel, type = "criterion")), "no finite score to plot")
  )
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  with_guarded_routine(
    for (case in cases) {
      expect_error(eval(case[[1]]), case[[2]], fixed = TRUE,
                   class = "sorn_error", label = deparse1(case[[1]]))
    }
  )
  expect_error(
    with_guarded_routine(sorn(x_small, lambda = 0.1)), "the routine was reached"
  )
  # The error is reported against the user's call, not an internal helper.
  err <- tryCatch(sorn(x_small, lambda = -1), sorn_error = identity)
  expect_identical(err$call[[1]], as.name("sorn"))
})

test_that("asymmetry at rounding level and partial scale names are accepted", {
  S <- stats::cov(chain_data(p = 4, n = 20))
  S[1, 2] <- S[1, 2] * (1 + 4 * .Machine$double.eps)
  set.seed(3)
  fit <- sorn(S = S, lambda = 0.1, scale = "corr")
  expect_s3_class(fit, "sorn_fit")
  expect_identical(fit$scale, "correlation")
  expect_true(isSymmetric(fit$S, tol = 0))
})
