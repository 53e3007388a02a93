# From the user's arguments to the problem the solver sees: the covariance
# (from data or given) and the penalty. Whether a minimiser exists is
# R/existence.R's question.

# The front end shared by sorn() and sorn_path(): checks the settings they
# have in common, then resolves the data into the problem's covariance.
# Returns the problem record (new_problem()). `results` counts the dense
# p x p results still to come, for the memory check (`what` needs the
# memory; `fewer` says how a path would have fewer results);
# `larger_penalty` goes to the problem for advice.
#
# Three routes lead to S: a dense matrix (given, or the covariance of the
# data); a sparse `S` taken as given, never made dense; and, for data with
# `sparse = TRUE`, no covariance matrix at all until the penalty is known,
# when covariance_for_penalty() forms S on the screening blocks alone.
prepare_fit <- function(x, S, n, scale, penalize_diagonal, screen, tol,
                        max_iter, call, transform = "none", results = 2,
                        sparse = FALSE, what = "This fit",
                        larger_penalty = larger_penalty_setting(),
                        fewer = NULL, missing = "fail", em_tol = 1e-5,
                        em_max_iter = 100L) {
  # Left at its default, the scale follows the input: data on the
  # correlation scale, a given covariance on its own.
  if (identical(scale, c("correlation", "covariance"))) {
    scale <- if (is.null(S)) "correlation" else "covariance"
  }
  scale <- check_choice(scale, c("covariance", "correlation"), "scale",
                        call = call)
  transform <- check_choice(transform, c("none", "npn", "rank"), "transform",
                            call = call)
  if (transform != "none" && !is.null(S)) {
    abort_sorn(sprintf(
      "`transform = \"%s\"` transforms the data `x`; it cannot be used with `S`.",
      transform
    ), call = call)
  }
  # Rank correlations are correlations whatever the scale asked for.
  if (transform == "rank") {
    scale <- "correlation"
  }
  check_flag(penalize_diagonal, "penalize_diagonal", call = call)
  check_flag(screen, "screen", call = call)
  tol <- check_fraction(tol, "tol", call = call)
  max_iter <- check_count(max_iter, "max_iter", call = call)
  missing <- check_missing(missing, S, call = call)
  em_tol <- check_fraction(em_tol, "em_tol", call = call)
  em_max_iter <- check_count(em_max_iter, "em_max_iter", call = call)
  # Data with missing entries, to be filled: a dense covariance, whatever
  # `sparse` says of the results (R/missing.R).
  incomplete <- missing != "fail" && !is.null(x) && is.null(S) && anyNA(x)
  route <- if (incomplete) "dense" else input_route(x, S, sparse, transform)
  # A larger penalty makes neither the data's copies nor dense results
  # smaller.
  ensure_memory(input_storage_bytes(x, S, scale, results, route),
               what = what, call = call,
               advice = fit_memory_advice(sparse, data = !is.null(x),
                                          fewer = fewer))
  input <- if (incomplete) {
    incomplete_data_input(x, n, scale, transform, missing, em_tol,
                          em_max_iter, call = call)
  } else {
    resolve_input(x, S, n, scale, call = call, transform = transform,
                  route = route)
  }
  problem <- new_problem(
    S = input$S, n = input$n, x = input$x, scale = scale,
    penalize_diagonal = penalize_diagonal, screen = screen, tol = tol,
    max_iter = max_iter, transform = transform, sparse = sparse,
    source = input$source, larger_penalty = larger_penalty,
    missing = input$missing
  )
  validate_problem(problem, call = call)
}

# "sparse" for a sparse `S` (a "sparseMatrix"), "data" for data with
# sparse results (the rank transform needs the whole correlation matrix,
# so it stays dense), "dense" otherwise.
input_route <- function(x, S, sparse, transform) {
  if (!is.null(S) && is.null(x) && is_sparse_input(S)) {
    return("sparse")
  }
  if (!is.null(x) && is.null(S) && isTRUE(sparse) && transform != "rank") {
    return("data")
  }
  "dense"
}

# The problem's S for a penalty: on the data route, the covariance on the
# blocks of {|S_ij| > Lambda_ij} (covariance_from_data()), which serves
# every penalty at or above this one; the problem as it is otherwise.
covariance_for_penalty <- function(problem, penalty, call = sys.call(-1)) {
  if (is.null(problem$source)) {
    return(problem)
  }
  problem$S <- covariance_from_data(problem$source, as_penalty(penalty),
                                    call = call,
                                    larger = problem$larger_penalty)
  problem
}

# Resolves exactly one of `x` and `S` into the covariance matrix used, the
# number of observations and the data, with matching dimnames on `S`.
resolve_input <- function(x, S, n, scale, call = sys.call(-1),
                          transform = "none", route = "dense") {
  if (is.null(x) == is.null(S)) {
    abort_sorn(
      sprintf(
        "Exactly one of `x` and `S` must be given; got %s.",
        if (is.null(x)) "neither" else "both"
      ),
      call = call
    )
  }
  check_variable_names(
    if (is.null(x)) colnames(S) %||% rownames(S) else colnames(x),
    if (is.null(x)) "S" else "x", call = call
  )
  if (route == "sparse") {
    if (!is.null(n)) {
      n <- check_count(n, "n", min = min_observations, call = call)
    }
    return(list(S = sparse_covariance_input(S, scale, call = call), n = n,
                x = NULL))
  }
  input <- if (!is.null(x)) {
    input_from_data(x, n, scale, call = call, transform = transform,
                    covariance = route == "dense")
  } else {
    input_from_covariance(S, n, scale, call = call)
  }
  if (route == "data") {
    return(input)
  }
  # The solver reads one triangle; make both agree exactly. A matrix that
  # already does, with matching dimnames, is kept as it is: no copy.
  S <- input$S
  if (!isTRUE(input$exactly_symmetric) && !exactly_symmetric(S)) {
    S <- symmetric_part(S)
  }
  input$exactly_symmetric <- NULL
  names <- colnames(S)
  if (is.null(names)) {
    names <- rownames(S)
  }
  new_dimnames <- if (is.null(names)) NULL else list(names, names)
  if (!identical(dimnames(S), new_dimnames)) {
    dimnames(S) <- new_dimnames
  }
  input$S <- S
  input
}

# The covariance (or correlation) matrix of the data `x`, after the
# transform; with `covariance = FALSE`, the data as the covariance sees
# them (`source`, data_source()) instead.
input_from_data <- function(x, n, scale, call, transform = "none",
                            covariance = TRUE) {
  if (!is.null(n)) {
    abort_sorn(
      "`n` is the number of rows of `x`; give `n` only with `S`.",
      call = call
    )
  }
  x <- check_data(x, call = call)
  warn_if_covariance(x, call = call)
  constant <- constant_columns(x)
  if (scale == "correlation") {
    check_correlation_defined(constant, x, "`x` has a constant column",
                              call = call)
  }
  if (!covariance) {
    source <- data_source(x, scale, transform)
    if (transform == "none" && scale == "covariance") {
      ensure_representable_covariance(source$variance, x, constant,
                                     call = call)
    }
    return(list(S = NULL, n = nrow(x), x = x, source = source))
  }
  S <- transformed_covariance(x, scale, transform)
  if (transform == "none" && scale == "covariance") {
    ensure_representable_covariance(diag(S), x, constant, call = call, S = S)
  }
  list(S = S, n = nrow(x), x = x)
}

# Covariance or correlation matrix of the columns of `x`, computed with
# each column divided by the power of two nearest below its largest
# magnitude. Powers of two scale every rounding step exactly, so this is
# bit for bit stats::cov(x) or stats::cor(x) wherever those neither
# overflow nor underflow; elsewhere the correlation stays exact and the
# covariance is as accurate as double precision allows (an entry beyond
# its range becomes Inf or 0, which ensure_representable_covariance()
# reports).
scaled_covariance <- function(x, scale) {
  exponent <- column_exponents(apply(abs(x), 2L, max))
  scaled <- x / rep(2^exponent, each = nrow(x))
  if (scale == "correlation") {
    return(stats::cor(scaled))
  }
  scale_by_powers(stats::cov(scaled), exponent)
}

# floor(log2(size)) for positive sizes, 0 otherwise.
column_exponents <- function(size) {
  ifelse(size > 0, floor(log2(size)), 0)
}

# M_ij * 2^(e_i + e_j), in two half steps so that no intermediate
# overflows or underflows when the result is a normal number; M changed
# a few columns at a time, so that no p x p temporary is made.
scale_by_powers <- function(M, exponent) {
  for (J in column_chunks(ncol(M), rows = nrow(M))) {
    total <- outer(exponent, exponent[J], "+")
    half <- floor(total / 2)
    M[, J] <- M[, J, drop = FALSE] * 2^half * 2^(total - half)
  }
  M
}

# stats::cov2cor(V), bit for bit, changing V a few columns at a time.
covariance_to_correlation <- function(V) {
  p <- nrow(V)
  inverse_sd <- sqrt(1 / diag(V))
  for (J in column_chunks(p, rows = p)) {
    V[, J] <- inverse_sd * V[, J, drop = FALSE] * rep(inverse_sd[J], each = p)
  }
  V[cbind(seq_len(p), seq_len(p))] <- 1
  V
}

# The covariance of data at the edge of double precision: a variance
# beyond the largest double, or of a varying column below the smallest
# normal one, cannot be fitted; say by how much, and what to do. `S`, when
# formed, is checked for an entry that overflowed too.
ensure_representable_covariance <- function(variance, x, constant, call,
                                           S = NULL) {
  bad <- which(!is.finite(variance) |
                 (!constant & variance < .Machine$double.xmin))
  if (length(bad) == 0L && (is.null(S) || all_finite(S))) {
    return(invisible(variance))
  }
  if (length(bad) == 0L) {
    bad <- which(!is.finite(S), arr.ind = TRUE)[1, 1]
  }
  j <- bad[[1]]
  too_large <- !(variance[[j]] < .Machine$double.xmin)
  abort_sorn(
    sprintf(
      "The covariance matrix of `x` cannot be represented in double precision: the variance of %s is about %s, %s. Use `scale = \"correlation\"`, which works at any magnitude, or rescale `x` (for example `x * %s`).",
      variable_label(x, j), format_power_of_ten(log10_variance(x[, j])),
      if (too_large) {
        "beyond the largest double (1.8e308)"
      } else {
        "below the smallest normal double (2.2e-308)"
      },
      format_power_of_ten(-round(log10_variance(x[, j]) / 2))
    ),
    call = call
  )
}

# log10 of the variance of a column, computed on its scaled copy.
log10_variance <- function(column) {
  exponent <- column_exponents(max(abs(column)))
  log10(stats::var(column / 2^exponent)) + 2 * exponent * log10(2)
}

# "1e+200" for 200.
format_power_of_ten <- function(power) {
  sprintf("1e%+d", as.integer(round(power)))
}

# (A + t(A)) / 2 without overflow where A holds entries near the largest
# double; the same bits everywhere else. Formed tile by tile in one copy
# of A: no p x p temporaries.
symmetric_part <- function(A) {
  B <- A
  tiles <- column_chunks(ncol(A), rows = 1024)
  made <- temporaries_counter(ncol(A))
  for (J in tiles) {
    for (I in tiles) {
      if (I[[1]] > J[[1]]) {
        break
      }
      upper <- A[I, J, drop = FALSE]
      lower <- t(A[J, I, drop = FALSE])
      half <- (upper + lower) / 2
      overflow <- is.infinite(half) & is.finite(upper)
      half[overflow] <- upper[overflow] / 2 + lower[overflow] / 2
      B[I, J] <- half
      B[J, I] <- t(half)
      made(7 * 8 * length(half))
    }
  }
  B
}

# A square symmetric `x` with a positive diagonal is most likely a
# covariance or correlation matrix passed where data was expected.
warn_if_covariance <- function(x, call) {
  p <- ncol(x)
  if (nrow(x) != p || p < 2L || !all(diag(x) > 0)) {
    return(invisible(x))
  }
  if (max(abs(x - t(x))) > 100 * .Machine$double.eps * max(abs(x))) {
    return(invisible(x))
  }
  warn_sorn(
    sprintf(
      "`x` is a square symmetric %d x %d matrix with a positive diagonal: it looks like a covariance or correlation matrix, but `x` is taken as data (%d observations of %d variables). To fit a covariance matrix, pass it as `S`, e.g. `sorn(S = x, lambda = ...)`, with `n` the number of observations behind it.",
      p, p, p, p
    ),
    class = "sorn_covariance_as_data", call = call
  )
}

# Refuses the correlation scale when a variable has no variance: `bad`
# flags those variables (columns of `m`), `what` starts the message.
check_correlation_defined <- function(bad, m, what, call) {
  first <- which(bad)
  if (length(first) > 0) {
    abort_sorn(
      sprintf("%s (%s); its correlation is undefined.", what,
              variable_label(m, first[[1]])),
      call = call
    )
  }
  invisible(m)
}

# A given covariance matrix, checked, and rescaled to a correlation matrix
# when asked.
input_from_covariance <- function(S, n, scale, call) {
  checked <- assess_covariance(S, call = call)
  S <- checked$S
  exactly_symmetric <- checked$exactly_symmetric
  rm(checked)
  if (!is.null(n)) {
    n <- check_count(n, "n", min = min_observations, call = call)
  }
  if (scale == "correlation") {
    check_correlation_defined(diag(S) == 0, S, "`S` has a zero variance",
                              call = call)
    # Variances scaled by powers of four first: the same bits as
    # cov2cor(S), without overflow in 1 / S_ii for tiny variances.
    exponent <- -floor(log2(diag(S)) / 2)
    S <- covariance_to_correlation(scale_by_powers(S, exponent))
    check_finite(S, "S", call = call)
    # cov2cor() rounds S_ij / (s_i s_j) and S_ji / (s_j s_i) apart.
    exactly_symmetric <- FALSE
  }
  list(S = S, n = n, x = NULL, exactly_symmetric = exactly_symmetric)
}

