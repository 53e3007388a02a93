# The penalty of a fit, kept in the form the user gave it (a scalar, one
# weight per variable, or a symmetric matrix) with the diagonal switch.
# A dense p x p penalty matrix is never formed for a scalar or a vector:
# screening reads the thresholds a few columns at a time and each block
# gets its own small penalty matrix.

new_penalty <- function(value, p, penalize_diagonal, names = NULL) {
  structure(
    list(value = value, p = as.integer(p),
         penalize_diagonal = penalize_diagonal, names = names),
    class = "sorn_penalty"
  )
}

# A penalty as given to the solving code: a "sorn_penalty", or a full
# p x p matrix (diagonal as it stands).
as_penalty <- function(penalty) {
  if (inherits(penalty, "sorn_penalty")) {
    return(penalty)
  }
  new_penalty(penalty, nrow(penalty), TRUE, names = rownames(penalty))
}

# Entries (block, block) of the penalty matrix, without dimnames. For a
# vector, entry (i, j) is sqrt(lambda_i * lambda_j).
penalty_block <- function(penalty, block) {
  value <- penalty$value
  k <- length(block)
  Lambda <- if (is.matrix(value)) {
    value[block, block, drop = FALSE]
  } else if (length(value) == 1L) {
    matrix(value, k, k)
  } else {
    sqrt_product(value[block], value[block], pairs = TRUE)
  }
  dimnames(Lambda) <- NULL
  if (!penalty$penalize_diagonal) {
    diag(Lambda) <- 0
  }
  Lambda
}

# What |S[, cols]| is compared with in screening: a scalar or a
# p x length(cols) matrix. The diagonal switch does not matter there, since
# a variable is never linked to itself.
penalty_threshold <- function(penalty, cols) {
  value <- penalty$value
  if (is.matrix(value)) {
    value[, cols, drop = FALSE]
  } else if (length(value) == 1L) {
    value
  } else {
    sqrt_product(value, value[cols], pairs = TRUE)
  }
}

# Entries (i[k], j[k]) of the penalty matrix, the same values as
# penalty_block() gives.
penalty_entries <- function(penalty, i, j) {
  value <- penalty$value
  if (is.matrix(value)) {
    value[cbind(i, j)]
  } else if (length(value) == 1L) {
    rep_len(value, length(i))
  } else {
    sqrt_product(value[i], value[j])
  }
}

# sqrt(a_k b_k) entry by entry, or with `pairs` sqrt(a_i b_j) for every
# pair (a matrix); where the product over- or underflows, sqrt(a) sqrt(b)
# (the same value, bits aside). The one form of a per-variable penalty's
# entries.
sqrt_product <- function(a, b, pairs = FALSE) {
  combine <- if (pairs) outer else function(x, y, op = "*") match.fun(op)(x, y)
  m <- sqrt(combine(a, b))
  extreme <- !is.finite(m) | (m == 0 & combine(a > 0, b > 0, "&"))
  if (any(extreme)) {
    m[extreme] <- combine(sqrt(a), sqrt(b))[extreme]
  }
  m
}

# "scalar", "vector" (one weight per variable) or "matrix".
penalty_shape <- function(penalty) {
  value <- penalty$value
  if (is.matrix(value)) {
    "matrix"
  } else if (length(value) == 1L) {
    "scalar"
  } else {
    "vector"
  }
}

# The one value of a scalar penalty; NA for a per-variable or matrix one.
penalty_scalar <- function(penalty) {
  if (penalty_shape(penalty) == "scalar") penalty$value else NA_real_
}

# keep(C, I, J) for screening from data (candidate_edges()): the pairs of a
# tile of correlations C (columns I against J) that lie above
# Lambda_ij / sqrt(S_ii S_jj) less screening_margin, given
# `inverse_sd` = 1 / sqrt(S_ii). A scalar or per-variable penalty gives a
# threshold of rank one, b_i b_j. The closure holds the penalty's value and
# the scales alone.
screening_rule <- function(penalty, inverse_sd) {
  value <- penalty$value
  rm(penalty)
  if (is.matrix(value)) {
    function(C, I, J) {
      threshold <- value[I, J, drop = FALSE] *
        outer(inverse_sd[I], inverse_sd[J])
      threshold[is.nan(threshold)] <- Inf
      abs(C) > threshold - screening_margin
    }
  } else {
    b <- sqrt(rep_len(value, length(inverse_sd))) * inverse_sd
    b[is.nan(b)] <- Inf
    if (length(unique(b)) == 1L) {
      threshold <- b[[1]]^2 - screening_margin
      function(C, I, J) abs(C) > threshold
    } else {
      function(C, I, J) abs(C) > outer(b[I], b[J]) - screening_margin
    }
  }
}

# Where the penalty on the scale d_i d_j, Lambda_ij / (d_i d_j), is not at
# or below `limit`: NULL when nowhere, else list(at = c(i, j), shown = the
# penalty named in messages). A scalar or a vector is bounded without a
# p x p matrix: max_i lambda_i / d_i^2, reached on the diagonal.
penalty_beyond <- function(penalty, d, limit) {
  value <- penalty$value
  relative <- if (is.matrix(value)) {
    value / d / rep(d, each = length(d))
  } else if (length(value) == 1L) {
    value / min(d) / min(d)
  } else {
    value / d / d
  }
  if (all(relative <= limit)) {
    return(NULL)
  }
  at <- if (is.matrix(value)) {
    which(!(relative <= limit), arr.ind = TRUE)[1, ]
  } else {
    rep(which(!(relative <= limit))[[1]], 2L)
  }
  shown <- if (is.matrix(value)) value[at[[1]], at[[2]]] else max(value)
  list(at = at, shown = shown)
}

# The smallest and largest off-diagonal Lambda_ij / (s_i s_j) over pairs
# i != j, for `scale` s (at least two variables); a matrix penalty's zeros
# (pairs left unpenalised on purpose) are left out of the smallest, which
# is 0 when no entry is positive.
penalty_relative_range <- function(penalty, scale) {
  value <- penalty$value
  p <- length(scale)
  if (!is.matrix(value)) {
    # sqrt(lambda_i lambda_j) / (s_i s_j) = a_i a_j: the extremes over
    # pairs i != j are products of the two smallest and the two largest.
    a <- sort(sqrt(rep_len(value, p)) / scale)
    return(c(a[[1]] * a[[2]], a[[p]] * a[[p - 1L]]))
  }
  smallest <- Inf
  largest <- 0
  for (cols in column_chunks(p)) {
    relative <- value[, cols, drop = FALSE] / outer(scale, scale[cols])
    relative[cbind(cols, seq_along(cols))] <- NA
    largest <- max(largest, relative, na.rm = TRUE)
    positive <- relative[!is.na(relative) & relative > 0]
    if (length(positive) > 0L) smallest <- min(smallest, positive)
  }
  if (!is.finite(smallest)) smallest <- 0
  c(smallest, largest)
}

# The diagonal of the penalty matrix.
penalty_diagonal <- function(penalty) {
  value <- penalty$value
  if (!penalty$penalize_diagonal) {
    return(numeric(penalty$p))
  }
  if (is.matrix(value)) {
    diag(value)
  } else {
    rep_len(value, penalty$p)
  }
}

# Smallest and largest off-diagonal entry, without forming the matrix.
penalty_off_range <- function(penalty) {
  value <- penalty$value
  p <- penalty$p
  if (p < 2L) {
    return(numeric(0))
  }
  if (is.matrix(value)) {
    off <- value[row(value) != col(value)]
    return(range(off))
  }
  if (length(value) == 1L) {
    return(c(value, value))
  }
  sorted <- sort(value)
  c(sqrt(sorted[[1]] * sorted[[2]]), sqrt(sorted[[p]] * sorted[[p - 1L]]))
}

#' @export
as.matrix.sorn_penalty <- function(x, ...) {
  Lambda <- penalty_block(x, seq_len(x$p))
  if (!is.null(x$names)) {
    dimnames(Lambda) <- list(x$names, x$names)
  }
  Lambda
}

#' @export
print.sorn_penalty <- function(x, ...) {
  cat(sprintf("<sorn_penalty> %d x %d: %s\n", x$p, x$p,
              describe_penalty(x)))
  invisible(x)
}

# Checks the penalty, a scalar, a per-variable vector (entry (i, j) =
# sqrt(lambda_i lambda_j)) or a full symmetric matrix, and keeps it in that
# form (see new_penalty()).
build_penalty <- function(lambda, p, penalize_diagonal, names = NULL,
                          call = sys.call(-1)) {
  lambda <- as_base_matrix(lambda)
  if (!is.numeric(lambda)) {
    abort_sorn(
      sprintf("`lambda` must be numeric; got %s.", describe_value(lambda)),
      call = call
    )
  }
  if (any(is.infinite(lambda) & lambda > 0)) {
    abort_sorn(
      "`lambda` must be finite; it has an infinite entry. To force X_ij = 0, give a large finite entry instead: any value at or above |S_ij| + sqrt((S_ii + lambda_ii) (S_jj + lambda_jj)) keeps the edge out of the graph.",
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
  lambda <- match_penalty_names(lambda, names, call = call)
  storage.mode(lambda) <- "double"
  if (is.matrix(lambda)) {
    if (!assess_symmetry(lambda, "lambda", call = call)) {
      lambda <- symmetric_part(lambda)
    }
    dimnames(lambda) <- NULL
  } else {
    lambda <- as.vector(lambda)
  }
  new_penalty(lambda, p, penalize_diagonal, names = names)
}

# A per-variable or matrix penalty with names, put in the order of the
# variables (`names`); names that are not the variables', and names when
# the variables have none, are refused. Without names, by position.
match_penalty_names <- function(lambda, names, call) {
  given <- if (is.matrix(lambda)) {
    dimnames(lambda)
  } else if (length(lambda) > 1L && !is.null(names(lambda))) {
    list(names(lambda))
  }
  given <- Filter(Negate(is.null), given)
  if (length(given) == 0L) {
    return(lambda)
  }
  if (is.null(names)) {
    abort_sorn(
      "`lambda` has names but the variables have none, so they cannot be matched: name the columns of `x` (or of `S`), or remove the names of `lambda` to apply it by position.",
      call = call
    )
  }
  for (side in given) {
    if (!setequal(side, names) || anyDuplicated(side) > 0L) {
      unknown <- setdiff(side, names)
      abort_sorn(sprintf(
        "The names of `lambda` must be the variables' names, in any order; %s.",
        if (anyNA(unknown) || "" %in% unknown) {
          "some entries have no name"
        } else if (length(unknown) > 0L) {
          sprintf("%s %s not a variable",
                  paste(sprintf("`%s`", utils::head(unknown, 3L)),
                        collapse = ", "),
                  if (length(unknown) == 1L) "is" else "are")
        } else {
          "some are missing or repeated"
        }
      ), call = call)
    }
  }
  if (!is.matrix(lambda)) {
    return(lambda[names])
  }
  rows <- if (is.null(rownames(lambda))) seq_along(names) else names
  cols <- if (is.null(colnames(lambda))) seq_along(names) else names
  lambda[rows, cols, drop = FALSE]
}
