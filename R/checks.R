# Argument checks. Each returns the (possibly coerced) value or signals a
# "sorn_error" whose message names the argument and what was wrong.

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

# The fewest observations the package takes, as the rows of `x` or as `n`
# given with `S`: a covariance (denominator n - 1) needs two to be
# estimated, and the likelihood and the intervals rest on it.
min_observations <- 2L

# TRUE when `n` is a number of observations: a single whole number of at
# least min_observations.
is_observation_count <- function(n) {
  is.numeric(n) && length(n) == 1L &&
    isTRUE(n >= min_observations && n == round(n))
}

# A single number strictly between 0 and 1.
check_fraction <- function(x, arg, call = sys.call(-1)) {
  ok <- is.numeric(x) && length(x) == 1 && !is.na(x) && x > 0 && x < 1
  if (!ok) {
    abort_sorn(
      sprintf(
        "`%s` must be a single number in (0, 1); got %s.",
        arg, describe_beside(x, c(0, 1))
      ),
      call = call
    )
  }
  as.double(x)
}

check_number <- function(x, arg, lower = -Inf, upper = Inf,
                                open_lower = FALSE, call = sys.call(-1)) {
  ok <- is.numeric(x) && length(x) == 1L && !is.na(x) && is.finite(x) &&
    (if (open_lower) x > lower else x >= lower) && x <= upper
  if (!ok) {
    range <- if (is.finite(upper)) {
      sprintf("in %s%s, %s]", if (open_lower) "(" else "[", lower, upper)
    } else {
      sprintf("%s %s", if (open_lower) ">" else ">=", lower)
    }
    abort_sorn(sprintf("`%s` must be a single number %s; got %s.", arg,
                       range, describe_beside(x, c(lower, upper))),
               call = call)
  }
  invisible(x)
}

# describe_value(x), with as many digits as it takes to tell a number
# apart from the `bounds` it was refused against (0.5000001, not 0.5).
describe_beside <- function(x, bounds) {
  shown <- describe_value(x)
  if (!is.numeric(x) || length(x) != 1L || !is.finite(x)) {
    return(shown)
  }
  for (digits in 4:17) {
    shown <- format(x, digits = digits)
    if (!any(as.numeric(shown) == bounds[is.finite(bounds)])) break
  }
  shown
}

# "\"a\" or \"b\"", "\"a\", \"b\" or \"c\"" for messages listing choices.
format_choices <- function(choices) {
  format_alternatives(paste0("\"", choices, "\""))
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
        arg, format_choices(choices),
        describe_value(x)
      ),
      call = call
    )
  }
  choices[[matched]]
}

check_finite <- function(x, arg, call = sys.call(-1)) {
  if (finite_everywhere(x)) {
    return(invisible(x))
  }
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
# that a covariance computed in floating point passes. Compares the tiles
# above the diagonal with their mirror images one pair at a time, so that
# no p x p temporary is made. Returns, invisibly, whether `x` is symmetric
# to the bit, so that callers need no second pass to find out.
assess_symmetry <- function(x, arg, call = sys.call(-1)) {
  gap <- asymmetry(x)
  if (gap$worst > 0 &&
        gap$worst > 100 * .Machine$double.eps * max(-min(x), max(x))) {
    at <- gap$at
    abort_sorn(
      sprintf(
        "`%s` must be symmetric; %s[%d, %d] and %s[%d, %d] differ by %s.",
        arg, arg, at[[1]], at[[2]], arg, at[[2]], at[[1]],
        format(gap$worst, digits = 3)
      ),
      call = call
    )
  }
  invisible(gap$worst == 0)
}

# The largest |x[i, j] - x[j, i]| (`worst`) and where it is reached, as
# (i, j) with i > j.
asymmetry <- function(x) {
  p <- ncol(x)
  tiles <- column_chunks(p, rows = 1024)
  made <- temporaries_counter(p)
  worst <- 0
  at <- NULL
  for (J in tiles) {
    for (I in tiles) {
      if (I[[1]] > J[[1]]) {
        break
      }
      # One tile is the whole matrix: no copies of it.
      whole <- length(tiles) == 1L
      upper <- if (whole) x else x[I, J, drop = FALSE]
      mirror <- function() t(if (whole) x else x[J, I, drop = FALSE])
      made(5 * 8 * length(upper))
      # Usually the same numbers: one comparison then, and no differences.
      if (if (whole) exactly_symmetric(x) else identical(upper, mirror())) {
        next
      }
      diff <- abs(upper - mirror())
      rm(upper)
      largest <- max(diff)
      if (largest > worst) {
        hit <- which(diff == largest, arr.ind = TRUE)
        i <- I[hit[, 1]]
        j <- J[hit[, 2]]
        # Named as the entry below the diagonal, which comes first in
        # column-major order.
        hit <- cbind(pmax(i, j), pmin(i, j))
        hit <- hit[order(hit[, 2], hit[, 1]), , drop = FALSE]
        worst <- largest
        at <- hit[1, ]
      }
    }
  }
  list(worst = worst, at = at)
}

# Turns `x` (numeric matrix or data frame of numeric columns) into a
# double matrix with column names kept.
check_data <- function(x, call = sys.call(-1), arg = "x",
                       min_rows = min_observations, allow_missing = FALSE) {
  # Data are n x p: a Matrix (dense or sparse) is taken as a plain matrix.
  x <- as_base_matrix(x)
  if (is.data.frame(x)) {
    numeric_cols <- vapply(x, is.numeric, logical(1))
    if (!all(numeric_cols)) {
      first <- names(x)[!numeric_cols][[1]]
      abort_sorn(
        sprintf(
          "`%s` must have numeric columns only; column `%s` is of class %s.",
          arg, first, class(x[[first]])[[1]]
        ),
        call = call
      )
    }
    x <- as.matrix(x)
  }
  if (!is.matrix(x) || !is.numeric(x)) {
    abort_sorn(
      sprintf(
        "`%s` must be a numeric matrix or a data frame of numeric columns; got %s.",
        arg, describe_value(x)
      ),
      call = call
    )
  }
  if (ncol(x) < 1) {
    abort_sorn(sprintf("`%s` must have at least one column.", arg),
               call = call)
  }
  if (nrow(x) < min_rows) {
    abort_sorn(
      sprintf(
        "`%s` must have at least %d row%s (observations); got %d.", arg,
        min_rows, if (min_rows == 1L) "" else "s", nrow(x)
      ),
      call = call
    )
  }
  if (allow_missing) {
    check_finite(x[!missing_entries(x)], arg, call = call)
  } else {
    refuse_missing(x, arg, call = call)
    check_finite(x, arg, call = call)
  }
  if (!is.double(x)) {
    storage.mode(x) <- "double"
  }
  x
}

# Variable names must name every variable and tell them apart: a missing
# (NA) or empty name names nothing, and duplicated names would make edges
# such as "a - a"; either breaks matching by name (penalties, new data).
# `names` are the column names of `x` (or the dimnames of `S`, `arg`),
# NULL when there are none, which is fine: variables go by position.
check_variable_names <- function(names, arg, call = sys.call(-1)) {
  if (is.null(names)) {
    return(invisible(names))
  }
  unnamed <- which(is.na(names) | !nzchar(names))
  if (length(unnamed) > 0L) {
    one <- length(unnamed) == 1L
    abort_sorn(
      sprintf(
        "`%s` has %s without a name (%s %s); name every variable, or remove all the names (`%s`) to go by position.",
        arg, if (one) "a variable" else "variables",
        if (arg != "S") {
          if (one) "column" else "columns"
        } else {
          if (one) "row and column" else "rows and columns"
        },
        format_positions(unnamed),
        if (arg == "S") "dimnames(S) <- NULL" else "colnames(x) <- NULL"
      ),
      call = call
    )
  }
  repeated <- unique(names[duplicated(names)])
  if (length(repeated) > 0L) {
    abort_sorn(
      sprintf(
        "`%s` has duplicated variable names (%s); give every variable its own name, for example with `make.unique()`.",
        arg, paste(sprintf("\"%s\"", utils::head(repeated, 3L)),
                   collapse = ", ")
      ),
      call = call
    )
  }
  invisible(names)
}

# "2", "2 and 5", "2, 5, 7 and 3 more": positions for a message.
format_positions <- function(at, shown = 5L) {
  if (length(at) <= shown) {
    return(format_alternatives(as.character(at), "and"))
  }
  sprintf("%s and %d more", paste(at[seq_len(shown)], collapse = ", "),
          length(at) - shown)
}

# Checks a covariance matrix given as `S`; returns it as a double matrix
# (`S`) and whether it is symmetric to the bit (`exactly_symmetric`).
assess_covariance <- function(S, call = sys.call(-1)) {
  S <- as_base_matrix(S)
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
  exact <- assess_symmetry(S, "S", call = call)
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
  if (!is.double(S)) {
    storage.mode(S) <- "double"
  }
  list(S = S, exactly_symmetric = exact)
}

check_lambda_grid <- function(lambda, call = sys.call(-1)) {
  if (!is.numeric(lambda) || is.matrix(lambda) || length(lambda) < 1) {
    abort_sorn(
      sprintf(
        "`lambda` must be a numeric vector of scalar penalties; got %s.",
        describe_value(lambda)
      ),
      call = call
    )
  }
  check_non_negative(lambda, "lambda", call = call)
  if (any(diff(lambda) >= 0)) {
    abort_sorn(
      "`lambda` must be strictly decreasing; sort it with `sort(lambda, decreasing = TRUE)`.",
      call = call
    )
  }
  invisible(lambda)
}

# A fit whose estimate, inverse or objective is not finite is no answer:
# near-singular data at a small penalty can push the precision beyond the
# range of doubles. A finite objective and KKT violation already prove
# both matrices finite (the objective sums S_ij X_ij over every non-zero
# of X and takes its log det; the violation reads every entry of W), so
# the matrices themselves are read only to name what overflowed.
ensure_finite_fit <- function(fit, call = sys.call(-1),
                             larger = larger_penalty_setting()) {
  if (is.finite(fit$objective) && is.finite(fit$kkt_violation_raw)) {
    return(invisible(fit))
  }
  parts <- c(precision = all_finite(fit$precision),
             covariance = all_finite(fit$covariance),
             objective = is.finite(fit$objective))
  if (!all(parts)) {
    abort_sorn(
      sprintf(
        "The fit is not finite: its %s overflowed double precision, as happens when `S` (or `x`) is close to singular at a small penalty. Use %s, or rescale `S` (or `x`).",
        names(parts)[!parts][[1]], larger
      ),
      call = call, class = "sorn_not_finite"
    )
  }
  invisible(fit)
}

# TRUE when every entry of a dense or sparse matrix is finite.
all_finite <- function(X) {
  finite_everywhere(stored_values(X))
}

# TRUE when every element of a numeric vector or matrix is finite, without
# the logical copy that is.finite() makes. For doubles a finite sum settles
# it in one pass (a NaN, NA or infinity anywhere leaves the sum
# non-finite); a sum beyond the range of doubles, and integers, whose sum
# can overflow, are left to min() and max(), two passes.
finite_everywhere <- function(values) {
  length(values) == 0L || (is.double(values) && is.finite(sum(values))) ||
    (is.finite(min(values)) && is.finite(max(values)))
}
