# The boundary with R: registration, argument conversion, result shape and
# the condition classes that failures reach R with.

S2 <- matrix(c(1.5, 0.25, 0.25, 2.5), 2)
L2 <- matrix(0.125, 2, 2)

expect_routine_error <- function(expr, class, message) {
  err <- tryCatch(expr, error = identity)
  expect_s3_class(err, "error")
  expect_identical(class(err), c(class, "C++Error", "error", "condition"))
  expect_identical(conditionMessage(err), message)
}

test_that("exactly one routine is registered and dynamic lookup is off", {
  routines <- getDLLRegisteredRoutines("sorn")
  expect_identical(names(routines$.Call), "_sorn_my_quic_cpp")
  expect_identical(routines$.Call[[1]]$numParameters, 5L)
  expect_length(routines$.C, 0)
  expect_length(routines$.Fortran, 0)
  expect_length(routines$.External, 0)
  expect_false(getLoadedDLLs()[["sorn"]][["dynamicLookup"]])
  expect_false(is.loaded("my_quic_cpp", PACKAGE = "sorn"))
})

test_that("R refuses a .Call with the wrong number of arguments", {
  expect_error(.Call("_sorn_my_quic_cpp", 2L, S2, L2, 1e-6, PACKAGE = "sorn"),
               "Incorrect number of arguments \\(4\\), expecting 5")
  expect_error(.Call("_sorn_my_quic_cpp", 2L, S2, L2, 1e-6, 1L, 1L,
                     PACKAGE = "sorn"),
               "Incorrect number of arguments \\(6\\), expecting 5")
})

test_that("bad arguments give the converter's or Armadillo's class and message", {
  nc <- "Rcpp::not_compatible"
  size_rule <- "Mat::init(): requested size is too large; suggest to enable ARMA_64BIT_WORD"
  too_small <- "Mat::operator(): index out of bounds"
  cases <- c(
    list(
      list(list(p = 2L, max_iter = c(1L, 2L)), nc, "Expecting a single value: [extent=2]."),
      list(list(p = 2L, max_iter = integer()), nc, "Expecting a single value: [extent=0]."),
      list(list(p = 2L, tol = NULL), nc, "Expecting a single value: [extent=0]."),
      list(list(p = "2"), nc, "Not compatible with requested type: [type=character; target=integer]."),
      list(list(p = list(2L)), nc, "Not compatible with requested type: [type=list; target=integer]."),
      list(list(p = 2L, tol = "a"), nc, "Not compatible with requested type: [type=character; target=double]."),
      list(list(p = 2L, max_iter = sum), nc, "Not compatible with requested type: [type=builtin; target=integer]."),
      list(list(p = 2L, S = c(1, 2, 3, 4)), "Rcpp::not_a_matrix", "Not a matrix."),
      list(list(p = 2L, S = as.data.frame(S2)), "Rcpp::not_a_matrix", "Not a matrix."),
      list(list(p = 2L, S = array(1, c(2, 2, 2))), "Rcpp::not_a_matrix", "Not a matrix."),
      list(list(p = 2L, Lambda = NULL), "Rcpp::not_a_matrix", "Not a matrix."),
      list(list(p = 2L, S = matrix("a", 2, 2)), nc, "Not compatible with requested type: [type=character; target=double]."),
      list(list(p = 2L, Lambda = matrix(list(1), 2, 2)), nc, "Not compatible with requested type: [type=list; target=double]."),
      # Of several bad arguments, the first in the order max_iter, tol,
      # Lambda, S, p is reported.
      list(list(p = "x", S = 1:4, Lambda = 1:4, tol = NULL, max_iter = 1:2), nc,
           "Expecting a single value: [extent=2]."),
      list(list(p = "x", S = 1:4, Lambda = 1:4, tol = NULL, max_iter = 1L), nc,
           "Expecting a single value: [extent=0]."),
      list(list(p = "x", S = matrix("a"), Lambda = 1:4, tol = 1, max_iter = 1L),
           "Rcpp::not_a_matrix", "Not a matrix."),
      list(list(p = "x", S = matrix("a"), tol = 1, max_iter = 1L), nc,
           "Not compatible with requested type: [type=character; target=double]."),
      list(list(p = "x", tol = 1, max_iter = 1L), nc,
           "Not compatible with requested type: [type=character; target=integer].")
    ),
    # The size rule: p outside 0..65535.
    lapply(c(-1L, 65536L, .Machine$integer.max, -.Machine$integer.max), function(p) {
      list(list(p = p, S = diag(2), Lambda = diag(2), max_iter = 0L),
           "std::logic_error", size_rule)
    }),
    # An S or a Lambda smaller than p x p, whatever max_iter is.
    unlist(lapply(c(0L, 1L, 10L), function(max_iter) {
      list(list(list(p = 2L, S = matrix(1), max_iter = max_iter),
                "std::out_of_range", too_small),
           list(list(p = 3L, S = diag(3), Lambda = matrix(0.1, 3, 2),
                     max_iter = max_iter),
                "std::out_of_range", too_small))
    }), recursive = FALSE)
  )
  for (case in cases) {
    args <- modifyList(list(p = 2L, S = S2, Lambda = L2, tol = 1e-6, max_iter = 1L),
                       case[[1]], keep.null = TRUE)
    expect_routine_error(
      sorn:::native_routine(args$p, args$S, args$Lambda, args$tol, args$max_iter),
      case[[2]], case[[3]])
  }
})

test_that("scalars are coerced as R coerces them", {
  id <- function(p) array(diag(p), c(p, p, 2))
  expect_identical(routine(3.9, diag(3), diag(3), max_iter = 0L), id(3))
  expect_identical(routine(TRUE, diag(1), diag(1), max_iter = 0L), id(1))
  expect_identical(routine(2L, S2, L2, max_iter = NA_integer_), id(2))
  expect_identical(routine(2L, S2, L2, max_iter = -5L), id(2))
  expect_identical(routine(2L, S2, L2, tol = TRUE, max_iter = 0.5), id(2))
  # Integer and logical matrices are converted to double.
  expect_identical(routine(2L, matrix(1:4, 2), matrix(TRUE, 2, 2), max_iter = 0L),
                   id(2))
})

test_that("the result is a bare double array of dim (p, p, 2)", {
  for (p in c(0L, 1L, 2L, 5L)) {
    res <- routine(p, diag(p), matrix(0, p, p), max_iter = 0L)
    expect_identical(attributes(res), list(dim = c(p, p, 2L)))
    expect_type(res, "double")
    expect_identical(res, array(diag(p), c(p, p, 2)))
  }
  # Five iterations stop at the limit; the result keeps its shape.
  res <- suppressWarnings(routine(2L, S2, L2, max_iter = 5L))
  expect_identical(attributes(res), list(dim = c(2L, 2L, 2L)))
  # p = 0 with iterations: empty matrices of any shape are accepted.
  expect_identical(routine(0L, matrix(0, 0, 0), matrix(0, 3, 0), max_iter = 3L),
                   array(numeric(), c(0L, 0L, 2L)))
})

test_that("S and Lambda passed in are never modified", {
  S <- S2
  L <- L2
  S_int <- matrix(c(3L, 1L, 1L, 2L), 2)
  before <- list(S, L, S_int)
  routine(2L, S, L, max_iter = 20L)
  routine(2L, S_int, L, max_iter = 20L)
  expect_identical(list(S, L, S_int), before)
})

test_that("p = 65535 passes the size rule and fails only for lack of memory", {
  free <- sorn:::memory_available()
  skip_if(is.na(free) || free >= sorn:::native_storage_bytes(65535),
          "machine may hold the working storage")
  expect_routine_error(routine(65535L, diag(2), diag(2), max_iter = 0L),
                       "std::bad_alloc", "std::bad_alloc")
})

test_that("only the lower triangles of the leading p x p blocks of S and Lambda are read", {
  set.seed(1)
  S <- simulate_cov(6, 50)
  L <- matrix(0.1, 6, 6)
  # Each case fills what the routine must not read with values that would
  # change the result.
  oversized_S <- matrix(99, 8, 7)
  oversized_S[1:6, 1:6] <- S
  oversized_L <- matrix(-5, 7, 9)
  oversized_L[1:6, 1:6] <- L
  upper_S <- S
  upper_S[upper.tri(upper_S)] <- 7
  upper_L <- L
  upper_L[upper.tri(upper_L)] <- NaN
  both_S <- oversized_S
  both_S[1:6, 1:6] <- upper_S
  both_L <- oversized_L
  both_L[1:6, 1:6] <- upper_L
  cases <- list(
    oversized = list(S = oversized_S, L = oversized_L),
    upper_triangle = list(S = upper_S, L = upper_L),
    both = list(S = both_S, L = both_L)
  )
  set.seed(2)
  expected <- routine(6L, S, L)
  for (name in names(cases)) {
    set.seed(2)
    expect_identical(routine(6L, cases[[name]]$S, cases[[name]]$L), expected,
                     label = name)
  }
})

test_that("R's generator state is loaded and stored back, also on failure", {
  set.seed(5)
  S <- simulate_cov(12, 30)
  L <- matrix(0.05, 12, 12)
  set.seed(6)
  suppressWarnings(routine(12L, S, L, max_iter = 2L))
  after_success <- .Random.seed
  set.seed(6)
  expect_false(identical(.Random.seed, after_success))
  # With warnings turned into errors the call fails at the iteration limit,
  # after the draws of one direction; the state must record those draws.
  withr_warn <- options(warn = 2)
  on.exit(options(withr_warn))
  expect_error(routine(12L, S, L, max_iter = 2L), "hit max newton Iter within QUIC")
  options(withr_warn)
  expect_identical(.Random.seed, after_success)
  # The generator scope is balanced afterwards: later calls still store back.
  set.seed(6)
  suppressWarnings(routine(12L, S, L, max_iter = 2L))
  expect_identical(.Random.seed, after_success)
})
