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
