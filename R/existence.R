# Whether the objective has a minimiser, decided by a certificate either
# way rather than guessed from how the solver behaved; and, before any
# solving, the cheap checks of a whole problem (ensure_solvable()).
#
# A minimiser exists exactly when some positive definite W lies in the box
# |W - S| <= Lambda (entrywise): then tr(S X) + sum(Lambda |X|) >= tr(W X)
# for every X, so the objective is at least tr(W X) - log det X, which grows
# without limit towards the edge of the cone and at infinity. When no such
# W exists there is a positive semi-definite V != 0 with
# tr(S V) + sum(Lambda |V|) <= 0, and the objective falls without limit
# along X + t V, because log det (X + t V) grows. The solver's iterates then
# grow with every iteration and no iteration limit is enough.
#
# The question separates over the screening blocks: between two blocks
# |S_ij| <= Lambda_ij, so W may be 0 there and a block diagonal W is
# positive definite when each of its blocks is. Every test below therefore
# takes one block and factorises only that block. Both certificates are
# computed on the scale where S_ii + Lambda_ii = 1, the scale the solver
# works on, and hold up to the rounding of that arithmetic.

# Rounding level of the tests on a block of `p` variables, on unit scale.
existence_tolerance <- function(p) {
  100 * p * .Machine$double.eps
}

# Decides whether the problem restricted to one block (`S`, `Lambda`) has a
# minimiser. Without `X` and `W` it runs the test before solving;
# with the solver's estimate `X` and its inverse `W` for the block it runs
# the test after solving. Returns TRUE when a minimiser is certified and NA
# when neither certificate was found; signals a "sorn_unbounded" error when
# the objective is certified unbounded below. `index` gives the positions
# of the block's variables in the whole problem, for the message.
decide_minimiser <- function(S, Lambda, X = NULL, W = NULL,
                            index = seq_len(nrow(S)), call = sys.call(-1),
                            split = TRUE, box_checked = FALSE) {
  # An unscreened fit hands over the whole problem: split it here so that
  # nothing is factorised beyond its screening blocks. A block that is
  # already a screening component (`split = FALSE`) needs no split.
  parts <- if (split && nrow(S) > 1L) screen_components(S, Lambda) else list(1L)
  if (length(parts) > 1L) {
    certified <- TRUE
    for (part in parts) {
      certified <- certified && decide_minimiser(
        S[part, part, drop = FALSE], Lambda[part, part, drop = FALSE],
        X = X[part, part, drop = FALSE], W = W[part, part, drop = FALSE],
        index = index[part], call = call
      )
    }
    return(certified)
  }
  p <- nrow(S)
  d <- sqrt(diag(S) + diag(Lambda))
  flat <- which(!(d > 0))
  if (length(flat) > 0L) {
    # No variance and no penalty: the objective falls along e_i e_i'.
    v <- numeric(p)
    v[[flat[[1]]]] <- 1
    signal_unbounded(S, Lambda, v, rep(1, p), slope = 0, index = index,
                     call = call)
  }
  scaling <- scaling_products(d)
  S_unit <- S / scaling
  Lambda_unit <- Lambda / scaling
  tolerance <- existence_tolerance(p)
  if (is.null(W)) {
    # `box_checked`: the caller has already tried the box points of this
    # very block, on this scale.
    if (!box_checked && box_point_certifies(S_unit, Lambda_unit)) {
      return(TRUE)
    }
    W_box <- box_point_nearest_diagonal(S_unit, Lambda_unit)
    directions <- list(smallest_eigenvector(W_box))
    if (any(Lambda_unit != 0)) {
      directions <- c(directions, list(smallest_eigenvector(S_unit)))
    }
    # Variables whose penalties are all zero: S alone must be positive
    # definite on them.
    free <- which(rowSums(Lambda_unit != 0) == 0)
    if (length(free) > 0L && length(free) < p) {
      v <- numeric(p)
      v[free] <- smallest_eigenvector(S_unit[free, free, drop = FALSE])
      directions <- c(directions, list(v))
    }
  } else {
    # The solver's own W, clipped into the box.
    W_unit <- W / scaling
    W_box <- S_unit + pmin(pmax(W_unit - S_unit, -Lambda_unit), Lambda_unit)
    if (is_positive_definite(W_box)) {
      return(TRUE)
    }
    # Diverging iterates grow fastest along the leading eigenvector.
    directions <- list(largest_eigenvector(X * scaling))
  }
  for (v in directions) {
    slope <- penalised_slope(S_unit, Lambda_unit, v)
    if (is.finite(slope) && slope <= tolerance) {
      signal_unbounded(S, Lambda, v, d, slope = slope, index = index,
                       call = call)
    }
  }
  NA
}

# After solving a block: the dual point of its duality gap
# (gap_dual_point()) is a positive definite W in the box, which certifies
# a minimiser, when it factorises: with the block's certificates at hand,
# when its gap is finite. Otherwise decide_minimiser() decides.
dual_point_certifies <- function(S, Lambda, X, W, certificates, index, call,
                                 split) {
  certified <- if (is.null(certificates)) {
    !is.na(log_det_pd(gap_dual_point(S, Lambda, W)))
  } else {
    is.finite(certificates[["duality_gap"]])
  }
  certified || decide_minimiser(S, Lambda, X = X, W = W, index = index,
                               call = call, split = split)
}

# Whether one of two cheap points of the box |W - S| <= Lambda (on unit
# scale) is positive definite, which proves that a minimiser exists: S
# with its diagonal raised by the penalty's (positive definite whenever S
# is positive semi-definite and the diagonal penalised, as for every
# covariance of data, whatever the penalty off the diagonal), and the
# point nearest to a diagonal matrix (off-diagonal entries of S shrunk
# towards 0 by their penalty; positive definite for large penalties, even
# when S is indefinite). One Cholesky factorisation each, the second only
# when the first fails; a margin keeps the answer away from rounding
# level. When the first point certifies, its upper Cholesky factor comes
# with the answer as the attribute "factor" (collinear_groups() reads it).
# With `first = FALSE` the caller has tried the first point already (see
# unit_scale()).
box_point_certifies <- function(S, Lambda, first = TRUE) {
  on_diagonal <- diagonal_positions(nrow(S))
  if (first) {
    raised <- S
    raised[on_diagonal] <- raised_diagonal(S, Lambda)
    factor <- cholesky_factor(raised)
    if (!is.null(factor)) {
      return(structure(TRUE, factor = factor))
    }
    rm(raised)
  }
  W_box <- box_point_nearest_diagonal(S, Lambda)
  W_box[on_diagonal] <- W_box[on_diagonal] - existence_tolerance(nrow(S))
  is_positive_definite(W_box)
}

# The diagonal of the first box point: S_ii + Lambda_ii, less the margin.
raised_diagonal <- function(S, Lambda) {
  on_diagonal <- diagonal_positions(nrow(S))
  S[on_diagonal] + Lambda[on_diagonal] - existence_tolerance(nrow(S))
}

# tr(S V) + sum(Lambda |V|) for V = v v'.
penalised_slope <- function(S, Lambda, v) {
  sum(v * (S %*% v)) + sum(abs(v) * (Lambda %*% abs(v)))
}

# TRUE when M is finite and has a Cholesky factor.
is_positive_definite <- function(M) {
  !is.null(cholesky_factor(M))
}

smallest_eigenvector <- function(M) {
  decomposition <- eigen(M, symmetric = TRUE)
  decomposition$vectors[, ncol(M)]
}

largest_eigenvector <- function(M) {
  if (!all(is.finite(M))) {
    return(rep(NA_real_, ncol(M)))
  }
  eigen(M, symmetric = TRUE)$vectors[, 1]
}

# Signals the "sorn_unbounded" error for the direction `v_unit` found on
# unit scale (`d` the scale factors). The condition carries the direction
# in the units of `S` (`direction`, largest entry 1, named by variable) and
# the slope tr(S V) + sum(Lambda |V|) for V = direction direction'.
signal_unbounded <- function(S, Lambda, v_unit, d, slope, index, call) {
  u <- v_unit / d
  size <- max(abs(u))
  u <- u / size
  slope <- slope / size^2
  names(u) <- variable_labels(rownames(S), index)
  scaling <- outer(d, d)
  curvature <- sum(v_unit * ((S / scaling) %*% v_unit))
  support <- abs(v_unit) > 1e-8 * max(abs(v_unit))
  unpenalised_diagonal <- any(diag(Lambda)[support] == 0)
  no_penalty <- all(Lambda[support, support] == 0)
  reason <- if (curvature < -existence_tolerance(length(u))) {
    "`S` is not positive semi-definite along this direction and the penalty is too small to make up for it: use a larger `lambda`, or a positive semi-definite `S`."
  } else {
    advice <- c(
      if (no_penalty) "a positive `lambda`" else "a larger `lambda`",
      if (unpenalised_diagonal && !no_penalty) {
        "a penalised diagonal (`penalize_diagonal = TRUE`)"
      },
      "more observations than variables"
    )
    sprintf(
      "`S` is singular along this direction (as when there are fewer observations than variables) and the penalty there is %s: use %s.",
      if (no_penalty) "zero" else "too small", format_alternatives(advice)
    )
  }
  message <- sprintf(
    paste(
      "The objective has no minimiser at this penalty: it decreases without",
      "limit as the precision matrix grows along V = v v', with v = %s on %s,",
      "since tr(S V) + sum(lambda * |V|) = %s.",
      "The solver's iterates would grow without bound, whatever `max_iter`. %s"
    ),
    format_direction(u), describe_variables(names(u)[support]),
    if (slope < 0) {
      sprintf("%s < 0", format(slope, digits = 2))
    } else {
      sprintf("%s, zero up to rounding", format(slope, digits = 2))
    },
    reason
  )
  abort_unbounded(message, direction = u, slope = slope, call = call)
}

# "(0.71, -0.71)" or "(1, -0.5, 0.2, ...)" for the first entries.
format_direction <- function(u, show = 6L) {
  shown <- vapply(signif(u[seq_len(min(show, length(u)))], 2), format,
                  character(1))
  sprintf("(%s%s)", paste(shown, collapse = ", "),
          if (length(u) > show) ", ..." else "")
}

# "variables 1 and 2", "variables a, b, c and 4 more".
describe_variables <- function(labels, show = 4L) {
  if (length(labels) == 1L) {
    return(sprintf("variable %s", labels))
  }
  if (length(labels) > show) {
    labels <- c(labels[seq_len(show)],
                sprintf("%d more", length(labels) - show))
  }
  sprintf("variables %s", format_alternatives(labels, "and"))
}

# The point of the box |W - S| <= Lambda nearest to a diagonal matrix:
# S_ij shrunk towards 0 by Lambda_ij off the diagonal, S_ii + Lambda_ii on
# it. Only the entries with |S_ij| > Lambda_ij are non-zero, and they are
# few when the penalty is large enough to screen, so they are written by
# index rather than computed everywhere.
box_point_nearest_diagonal <- function(S, Lambda) {
  W <- matrix(0, nrow(S), ncol(S))
  # A few columns at a time: small temporaries, and at a large block each
  # step short enough that an interrupt is taken between them.
  for (J in column_chunks(ncol(S), rows = nrow(S))) {
    s <- S[, J]
    l <- Lambda[, J]
    shrunk <- abs(s) > l
    W[, J][shrunk] <- s[shrunk] - l[shrunk] * sign(s[shrunk])
  }
  on_diagonal <- diagonal_positions(nrow(S))
  W[on_diagonal] <- S[on_diagonal] + Lambda[on_diagonal]
  W
}

# Positions of the diagonal of a k x k matrix, for changing it in place
# (`diag<-` copies the whole matrix).
diagonal_positions <- function(k) {
  seq.int(1, by = k + 1, length.out = k)
}

# Checks that the problem for one penalty matrix can be solved: a
# minimiser can exist in every variable (ensure_bounded()) and the estimate
# fits in double precision (ensure_representable()).
ensure_solvable <- function(S, penalty, call = sys.call(-1)) {
  ensure_bounded(S, penalty, call = call)
  ensure_representable(S, penalty, call = call)
}

# A zero variance with a zero diagonal penalty leaves the objective
# unbounded below in that variable: it falls without limit as X_ii grows.
ensure_bounded <- function(S, penalty, call = sys.call(-1)) {
  unbounded <- which(covariance_diagonal(S) +
                       penalty_diagonal(as_penalty(penalty)) <= 0)
  if (length(unbounded) > 0) {
    i <- unbounded[[1]]
    direction <- numeric(nrow(S))
    direction[[i]] <- 1
    names(direction) <- variable_labels(rownames(S), seq_len(nrow(S)))
    abort_unbounded(
      sprintf(
        "The objective has no minimiser: `S` has zero variance in %s and a zero diagonal penalty there, so the precision of that variable grows without bound; penalise the diagonal (`penalize_diagonal = TRUE`) or drop the variable.",
        variable_label(S, i)
      ),
      direction = direction, slope = 0, call = call
    )
  }
  invisible(S)
}

# At the optimum W_ii = S_ii + Lambda_ii wherever X_ii > 0 and the diagonal
# is penalised (S_ii otherwise), and X_ii >= 1 / W_ii: both must stay well
# inside the range of doubles, and so must the penalty on the scale where
# S_ii + Lambda_ii = 1, on which the solver works.
ensure_representable <- function(S, penalty, call = sys.call(-1)) {
  penalty <- as_penalty(penalty)
  limit <- .Machine$double.xmax / 16
  total <- covariance_diagonal(S) + penalty_diagonal(penalty)
  large <- which(!(total <= limit))
  if (length(large) > 0L) {
    i <- large[[1]]
    blame <- if (S[i, i] > limit / 2) "S" else "lambda"
    abort_sorn(
      sprintf(
        "`%s` is too large: in %s, S_ii + lambda_ii = %s, the variance of the estimate there, is beyond what double precision can fit (about %s). %s",
        blame, variable_label(S, i), format(total[[i]], digits = 3),
        format(limit, digits = 2),
        if (blame == "lambda") {
          sprintf(
            "A penalty at or above the largest off-diagonal |S_ij| (%s) already gives the empty graph.",
            format(largest_off_diagonal(S), digits = 3)
          )
        } else {
          "Rescale `S` (or `x`), for example divide it by 1e10."
        }
      ),
      call = call
    )
  }
  small <- which(!(total >= 1 / limit))
  if (length(small) > 0L) {
    i <- small[[1]]
    abort_sorn(
      sprintf(
        "`S` is too small: in %s, S_ii + lambda_ii = %s, so the precision there, at least 1 / %s, would overflow double precision. Rescale `S` (or `x`), for example multiply it by 1e10, or use `scale = \"correlation\"`.",
        variable_label(S, i), format(total[[i]], digits = 3),
        format(total[[i]], digits = 3)
      ),
      call = call
    )
  }
  # The penalty on the solver's scale, d_i = sqrt(S_ii + lambda_ii).
  beyond <- penalty_beyond(penalty, sqrt(total), limit)
  if (!is.null(beyond)) {
    abort_sorn(
      sprintf(
        "`lambda` is too large: a penalty of %s on variables %d and %d is beyond what double precision can use next to their S_ii + lambda_ii; an entry at or above |S_ij| + sqrt((S_ii + lambda_ii) (S_jj + lambda_jj)) already keeps the edge out.",
        format(beyond$shown, digits = 3), beyond$at[[1]], beyond$at[[2]]
      ),
      call = call
    )
  }
  invisible(S)
}
