# The call of the native routine from the R layer: the failures it reports
# reach the caller as the package's classed errors.

test_that("a failure inside the routine becomes a classed error of sorn()", {
  x_small <- chain_data(p = 4, n = 20)
  singular <- quote(stop(structure(
    class = c("std::runtime_error", "C++Error", "error", "condition"),
    list(message = "inv(): matrix is singular", call = NULL)
  )))
  err <- with_traced_routine(
    tryCatch(sorn(x_small, lambda = 0.01), error = identity),
    tracer = singular
  )
  expect_s3_class(err, "sorn_error")
  expect_identical(
    conditionMessage(err),
    "The solver failed: inv(): matrix is singular. The penalty may be too small for this `S`."
  )
  expect_identical(err$call[[1]], as.name("sorn"))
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
