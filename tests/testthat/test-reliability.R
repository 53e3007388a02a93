# Failures that must leave the user's R session alive and intact.

test_that("storage that cannot fit is refused with bad_alloc before it is touched", {
  free <- sorn:::memory_available()
  skip_if(is.na(free), "no /proc/meminfo")
  # One p x p matrix takes a third of the free memory: each allocation on
  # its own succeeds where memory is overcommitted, and zero-filling the
  # working matrices would exhaust memory, ending R, by the third of them.
  p <- floor(sqrt(free / 3 / 8))
  skip_if(p > 65535, "more memory than the size rule lets one call use")
  code <- sprintf(paste(
    "err <- tryCatch(sorn:::native_routine(%dL, diag(1), diag(1), 1e-6, 0L),",
    "error = identity);",
    "cat(class(err), conditionMessage(err), sep = '\\n');",
    "fit <- sorn:::native_routine(2L, diag(2), diag(2), 1e-6, 10L);",
    "cat('alive', dim(fit), '\\n')"), as.integer(p))
  out <- run_in_child(code)
  expect_identical(out, c("std::bad_alloc", "C++Error", "error", "condition",
                          "std::bad_alloc", "alive 2 2 2 "))
})

test_that("hostile arguments of every R type stop in the R layer, naming the argument", {
  x <- chain_data(p = 4, n = 20)
  S <- stats::cov(x)
  pool <- list(
    null = NULL, logical_0 = logical(0), missing = NA, integer_3 = 1:3,
    double_0 = numeric(0), nan = NaN, inf = Inf, minus_inf = -Inf,
    negative = -1, complex = 1 + 2i, character = "a",
    character_0 = character(0), raw = as.raw(1), list = list(1),
    closure = function(x) x, builtin = sum, environment = new.env(),
    factor = factor("a"), symbol = as.name("x"), call = quote(x + 1),
    array_3d = array(1, c(2, 2, 2)), matrix_0_by_4 = matrix(0, 0, 4),
    matrix_4_by_0 = matrix(0, 4, 0), two_numbers = c(0.1, 0.2),
    date = as.Date("2026-01-01")
  )
  # Values in the pool that are valid for the argument.
  valid <- list(sorn = list(n = "null"),
                sorn_path = list(n = "null", lambda = "null"))
  args_of <- list(
    sorn = c("x", "S", "lambda", "n", "scale", "penalize_diagonal", "screen",
             "tol", "max_iter"),
    sorn_path = c("x", "S", "lambda", "n_lambda", "lambda_min_ratio", "n",
                  "scale", "penalize_diagonal", "screen", "tol", "max_iter",
                  "progress")
  )
  # A ratio whose smallest penalty underflows to zero.
  cases <- list(list("sorn_path", "lambda_min_ratio", 5e-324, "5e-324",
                     list(S = S / 1000)))
  for (fun in names(args_of)) {
    for (arg in args_of[[fun]]) {
      for (value in setdiff(names(pool), valid[[fun]][[arg]])) {
        cases[[length(cases) + 1]] <- list(fun, arg, pool[[value]], value)
      }
    }
  }

  # Every case is checked; the failures are collected and reported together
  # in one expectation.
  calls <- count_routine_calls()
  failures <- character()
  for (case in cases) {
    fun <- case[[1]]
    arg <- case[[2]]
    args <- if (length(case) > 4) {
      case[[5]]
    } else if (arg %in% c("S", "n")) {
      list(S = S)
    } else {
      list(x = x)
    }
    if (fun == "sorn") args$lambda <- 0.1
    args[arg] <- list(case[[3]])
    label <- sprintf("%s(%s = <%s>)", fun, arg, case[[4]])
    calls$n <- 0
    err <- tryCatch(do.call(fun, args, quote = TRUE), error = identity,
                    warning = identity)
    if (!inherits(err, "sorn_error")) {
      failures <- c(failures, paste(label, "gives no sorn_error"))
    }
    if (inherits(err, "condition") &&
        !grepl(paste0("`", arg, "`"), conditionMessage(err), fixed = TRUE)) {
      failures <- c(failures, paste0(label, " does not name the argument: ",
                                     conditionMessage(err)))
    }
    if (calls$n != 0) {
      failures <- c(failures, paste(label, "reaches the routine"))
    }
  }
  # The counter counts: a valid call reaches the routine.
  sorn(x, lambda = 0.1)
  expect_gt(calls$n, 0)
  expect_identical(failures, character())
})
