# From the user's arguments to the problem the solver sees: the covariance
# (from data or given), the penalty matrix, and the check that a minimiser
# can exist in every variable.

# The front end shared by sorn() and sorn_path(): checks the settings they
# have in common, then resolves the data into the problem's covariance.
# Returns the checked settings with the input (`S`, `n`, `x`).
prepare_fit <- function(x, S, n, scale, penalize_diagonal, screen, tol,
                        max_iter, call, transform = "none", results = 2) {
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
  check_memory(input_storage_bytes(x, S, scale, results),
               what = "This fit", call = call)
  input <- resolve_input(x, S, n, scale, call = call, transform = transform)
  c(input, list(
    scale = scale, penalize_diagonal = penalize_diagonal, screen = screen,
    tol = tol, max_iter = max_iter, transform = transform
  ))
}

# Resolves exactly one of `x` and `S` into the covariance matrix used, the
# number of observations and the data, with matching dimnames on `S`.
resolve_input <- function(x, S, n, scale, call = sys.call(-1),
                          transform = "none") {
  if (is.null(x) == is.null(S)) {
    abort_sorn(
      sprintf(
        "Exactly one of `x` and `S` must be given; got %s.",
        if (is.null(x)) "neither" else "both"
      ),
      call = call
    )
  }
  input <- if (!is.null(x)) {
    input_from_data(x, n, scale, call = call, transform = transform)
  } else {
    input_from_covariance(S, n, scale, call = call)
  }
  # The solver reads one triangle; make both agree exactly. A matrix that
  # already does, with matching dimnames, is kept as it is: no copy.
  S <- input$S
  if (!is_exactly_symmetric(S)) {
    S <- (S + t(S)) / 2
  }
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
# transform.
input_from_data <- function(x, n, scale, call, transform = "none") {
  if (!is.null(n)) {
    abort_sorn(
      "`n` is the number of rows of `x`; give `n` only with `S`.",
      call = call
    )
  }
  x <- check_data(x, call = call)
  if (scale == "correlation") {
    check_correlation_defined(constant_columns(x), x,
                              "`x` has a constant column", call = call)
  }
  S <- transformed_covariance(x, scale, transform)
  list(S = S, n = nrow(x), x = x)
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
  S <- check_covariance(S, call = call)
  if (!is.null(n)) {
    n <- check_count(n, "n", min = 2, call = call)
  }
  if (scale == "correlation") {
    check_correlation_defined(diag(S) == 0, S, "`S` has a zero variance",
                              call = call)
    S <- stats::cov2cor(S)
  }
  list(S = S, n = n, x = NULL)
}

# Checks the penalty, a scalar, a per-variable vector (entry (i, j) =
# sqrt(lambda_i lambda_j)) or a full symmetric matrix, and keeps it in that
# form (see new_penalty()).
build_penalty <- function(lambda, p, penalize_diagonal, names = NULL,
                          call = sys.call(-1)) {
  if (inherits(lambda, "Matrix")) {
    lambda <- as.matrix(lambda)
  }
  if (!is.numeric(lambda)) {
    abort_sorn(
      sprintf("`lambda` must be numeric; got %s.", describe_value(lambda)),
      call = call
    )
  }
  check_non_negative(lambda, "lambda", call = call)
  shape_ok <- if (is.matrix(lambda)) {
    all(dim(lambda) == p)
  } else {
    length(lambda) %in% c(1L, p)
  }
  if (!shape_ok) {
    got <- if (is.matrix(lambda)) {
      sprintf("a %d x %d matrix", nrow(lambda), ncol(lambda))
    } else {
      sprintf("a vector of length %d", length(lambda))
    }
    abort_sorn(
      sprintf(
        "`lambda` must be a scalar, a vector of length %d or a %d x %d matrix; got %s.",
        p, p, p, got
      ),
      call = call
    )
  }
  storage.mode(lambda) <- "double"
  if (is.matrix(lambda)) {
    check_symmetric(lambda, "lambda", call = call)
    if (!is_exactly_symmetric(lambda)) {
      lambda <- (lambda + t(lambda)) / 2
    }
    dimnames(lambda) <- NULL
  } else {
    lambda <- as.vector(lambda)
  }
  new_penalty(lambda, p, penalize_diagonal, names = names)
}

# A zero variance with a zero diagonal penalty leaves the objective
# unbounded below in that variable: it falls without limit as X_ii grows.
check_bounded <- function(S, penalty, call = sys.call(-1)) {
  unbounded <- which(diag(S) + penalty_diagonal(as_penalty(penalty)) <= 0)
  if (length(unbounded) > 0) {
    i <- unbounded[[1]]
    direction <- numeric(nrow(S))
    direction[[i]] <- 1
    names(direction) <- block_labels(S, seq_len(nrow(S)))
    abort_sorn(
      sprintf(
        "The objective has no minimiser: `S` has zero variance in %s and a zero diagonal penalty there, so the precision of that variable grows without bound; penalise the diagonal (`penalize_diagonal = TRUE`) or drop the variable.",
        variable_label(S, i)
      ),
      call = call, class = "sorn_unbounded", direction = direction,
      slope = 0
    )
  }
  invisible(S)
}
