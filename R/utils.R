# Signals an error of class "sorn_error" so callers can catch the package's
# own argument and input errors apart from everything else.
abort_sorn <- function(message, call = sys.call(-1)) {
  stop(structure(
    class = c("sorn_error", "error", "condition"),
    list(message = message, call = call)
  ))
}

# Short description of a value for "got ..." in messages.
describe_value <- function(x) {
  if (is.null(x)) {
    return("NULL")
  }
  if (is.data.frame(x)) {
    return("a data frame")
  }
  kind <- if (is.numeric(x)) {
    "numeric"
  } else if (is.atomic(x) && !is.object(x)) {
    typeof(x)
  } else {
    class(x)[[1]]
  }
  if (is.matrix(x)) {
    return(sprintf("a %d x %d %s matrix", nrow(x), ncol(x), kind))
  }
  if (length(x) == 1 && (is.numeric(x) || is.logical(x))) {
    return(format(x, digits = 4))
  }
  if (length(x) == 1 && is.character(x)) {
    return(sprintf("\"%s\"", x))
  }
  sprintf("a %s vector of length %d", kind, length(x))
}

check_flag <- function(x, arg, call = sys.call(-1)) {
  if (!is.logical(x) || length(x) != 1 || is.na(x)) {
    abort_sorn(
      sprintf("`%s` must be TRUE or FALSE; got %s.", arg, describe_value(x)),
      call = call
    )
  }
  invisible(x)
}

# A single whole number of at least `min`; returned as integer.
check_count <- function(x, arg, min = 1, call = sys.call(-1)) {
  ok <- is.numeric(x) && length(x) == 1 && !is.na(x) && is.finite(x) &&
    x == round(x) && x >= min && x <= .Machine$integer.max
  if (!ok) {
    abort_sorn(
      sprintf(
        "`%s` must be a single whole number of at least %d; got %s.",
        arg, min, describe_value(x)
      ),
      call = call
    )
  }
  as.integer(x)
}

# A single number strictly between 0 and 1.
check_fraction <- function(x, arg, call = sys.call(-1)) {
  ok <- is.numeric(x) && length(x) == 1 && !is.na(x) && x > 0 && x < 1
  if (!ok) {
    abort_sorn(
      sprintf(
        "`%s` must be a single number in (0, 1); got %s.",
        arg, describe_value(x)
      ),
      call = call
    )
  }
  as.double(x)
}

check_finite <- function(x, arg, call = sys.call(-1)) {
  bad <- sum(!is.finite(x))
  if (bad > 0) {
    abort_sorn(
      sprintf(
        "`%s` must not contain missing or non-finite values; found %d.",
        arg, bad
      ),
      call = call
    )
  }
  invisible(x)
}

# Finite and at least zero everywhere; names the smallest offending value.
check_non_negative <- function(x, arg, call = sys.call(-1)) {
  check_finite(x, arg, call = call)
  if (any(x < 0)) {
    abort_sorn(
      sprintf("`%s` must be non-negative; got %s.", arg,
              format(min(x), digits = 4)),
      call = call
    )
  }
  invisible(x)
}

# Symmetric up to rounding: the tolerance scales with the largest entry so
# that a covariance computed in floating point passes.
check_symmetric <- function(x, arg, call = sys.call(-1)) {
  asym <- abs(x - t(x))
  tolerance <- 100 * .Machine$double.eps * max(abs(x))
  if (any(asym > tolerance)) {
    at <- which(asym == max(asym), arr.ind = TRUE)[1, ]
    abort_sorn(
      sprintf(
        "`%s` must be symmetric; %s[%d, %d] and %s[%d, %d] differ by %s.",
        arg, arg, at[[1]], at[[2]], arg, at[[2]], at[[1]],
        format(max(asym), digits = 3)
      ),
      call = call
    )
  }
  invisible(x)
}

# Turns `x` (numeric matrix or data frame of numeric columns) into a
# double matrix with column names kept.
check_data <- function(x, call = sys.call(-1)) {
  if (is.data.frame(x)) {
    numeric_cols <- vapply(x, is.numeric, logical(1))
    if (!all(numeric_cols)) {
      first <- names(x)[!numeric_cols][[1]]
      abort_sorn(
        sprintf(
          "`x` must have numeric columns only; column `%s` is of class %s.",
          first, class(x[[first]])[[1]]
        ),
        call = call
      )
    }
    x <- as.matrix(x)
  }
  if (!is.matrix(x) || !is.numeric(x)) {
    abort_sorn(
      sprintf(
        "`x` must be a numeric matrix or a data frame of numeric columns; got %s.",
        describe_value(x)
      ),
      call = call
    )
  }
  if (ncol(x) < 1) {
    abort_sorn("`x` must have at least one column.", call = call)
  }
  if (nrow(x) < 2) {
    abort_sorn(
      sprintf(
        "`x` must have at least 2 rows (observations); got %d.", nrow(x)
      ),
      call = call
    )
  }
  check_finite(x, "x", call = call)
  storage.mode(x) <- "double"
  x
}

check_covariance <- function(S, call = sys.call(-1)) {
  if (inherits(S, "Matrix")) {
    S <- as.matrix(S)
  }
  if (!is.matrix(S) || !is.numeric(S)) {
    abort_sorn(
      sprintf("`S` must be a numeric matrix; got %s.", describe_value(S)),
      call = call
    )
  }
  if (nrow(S) != ncol(S)) {
    abort_sorn(
      sprintf("`S` must be square; got %d x %d.", nrow(S), ncol(S)),
      call = call
    )
  }
  if (nrow(S) < 1) {
    abort_sorn("`S` must have at least one row and column.", call = call)
  }
  check_finite(S, "S", call = call)
  check_symmetric(S, "S", call = call)
  negative <- which(diag(S) < 0)
  if (length(negative) > 0) {
    i <- negative[[1]]
    abort_sorn(
      sprintf(
        "`S` must have a non-negative diagonal; S[%d, %d] = %s.",
        i, i, format(S[i, i], digits = 4)
      ),
      call = call
    )
  }
  storage.mode(S) <- "double"
  S
}

# Resolves the data arguments shared by sorn() and sorn_path() into the
# covariance matrix used, the number of observations and the data.
resolve_input <- function(x, S, n, scale, call = sys.call(-1)) {
  if (is.null(x) == is.null(S)) {
    abort_sorn(
      sprintf(
        "Exactly one of `x` and `S` must be given; got %s.",
        if (is.null(x)) "neither" else "both"
      ),
      call = call
    )
  }
  if (!is.null(x)) {
    if (!is.null(n)) {
      abort_sorn(
        "`n` is the number of rows of `x`; give `n` only with `S`.",
        call = call
      )
    }
    x <- check_data(x, call = call)
    n <- nrow(x)
    if (scale == "correlation") {
      constant <- which(apply(x, 2, function(column) all(column == column[[1]])))
      if (length(constant) > 0) {
        abort_sorn(
          sprintf(
            "`x` has a constant column (%s); its correlation is undefined.",
            variable_label(x, constant[[1]])
          ),
          call = call
        )
      }
      S <- stats::cor(x)
    } else {
      S <- stats::cov(x)
    }
  } else {
    S <- check_covariance(S, call = call)
    if (!is.null(n)) {
      n <- check_count(n, "n", min = 2, call = call)
    }
    if (scale == "correlation") {
      zero <- which(diag(S) == 0)
      if (length(zero) > 0) {
        abort_sorn(
          sprintf(
            "`S` has a zero variance (%s); its correlation is undefined.",
            variable_label(S, zero[[1]])
          ),
          call = call
        )
      }
      S <- stats::cov2cor(S)
    }
  }
  # The solver reads one triangle; make both agree exactly.
  S <- (S + t(S)) / 2
  names <- colnames(S)
  if (is.null(names)) {
    names <- rownames(S)
  }
  dimnames(S) <- if (is.null(names)) NULL else list(names, names)
  list(S = S, n = n, x = x)
}

# "column 3" or "column `name`", for messages about one variable.
variable_label <- function(m, j) {
  name <- colnames(m)[j]
  if (is.null(name) || is.na(name) || name == "") {
    sprintf("column %d", j)
  } else {
    sprintf("column `%s`", name)
  }
}

# Builds the p x p penalty matrix from a scalar, a per-variable vector
# (entry (i, j) = sqrt(lambda_i lambda_j)) or a full symmetric matrix.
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
  if (is.matrix(lambda)) {
    check_symmetric(lambda, "lambda", call = call)
    Lambda <- (lambda + t(lambda)) / 2
  } else if (length(lambda) == 1) {
    Lambda <- matrix(lambda, nrow = p, ncol = p)
  } else {
    Lambda <- sqrt(outer(lambda, lambda))
  }
  storage.mode(Lambda) <- "double"
  if (!penalize_diagonal) {
    diag(Lambda) <- 0
  }
  dimnames(Lambda) <- if (is.null(names)) NULL else list(names, names)
  Lambda
}

# A zero variance with a zero diagonal penalty leaves the objective
# unbounded below in that variable.
check_bounded <- function(S, Lambda, call = sys.call(-1)) {
  unbounded <- which(diag(S) + diag(Lambda) <= 0)
  if (length(unbounded) > 0) {
    abort_sorn(
      sprintf(
        "`S` has zero variance in %s and a zero diagonal penalty there, so the precision is unbounded; penalise the diagonal or drop the variable.",
        variable_label(S, unbounded[[1]])
      ),
      call = call
    )
  }
  invisible(S)
}

# match.arg() with a classed error whose message names the argument.
check_choice <- function(x, choices, arg, call = sys.call(-1)) {
  if (identical(x, choices)) {
    return(choices[[1]])
  }
  matched <- if (is.character(x) && length(x) == 1 && !is.na(x)) {
    pmatch(x, choices)
  } else {
    NA_integer_
  }
  if (is.na(matched)) {
    abort_sorn(
      sprintf(
        "`%s` must be one of %s; got %s.",
        arg, paste0("\"", choices, "\"", collapse = " or "),
        describe_value(x)
      ),
      call = call
    )
  }
  choices[[matched]]
}

# Re-signals the routine's iteration-limit warning, recorded during a fit,
# as one classed warning that users can catch or muffle.
warn_max_iter <- function(message, call = sys.call(-1)) {
  warning(structure(
    class = c("sorn_max_iter", "warning", "condition"),
    list(message = message, call = call)
  ))
}
