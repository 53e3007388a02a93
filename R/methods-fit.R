#' Partial correlations of a fitted model
#'
#' The partial correlation of variables `i` and `j` given all others,
#' `-X_ij / sqrt(X_ii * X_jj)` for the precision matrix `X`; it is zero
#' exactly where the graph has no edge.
#'
#' @param fit A fitted model, for example from [sorn()].
#' @param ... Unused; for methods.
#' @returns A symmetric `p` x `p` matrix with 1 on the diagonal and the
#'   variable names as dimnames; a sparse symmetric `Matrix` when the fit
#'   holds a sparse precision matrix (`sparse = TRUE`).
#' @export
#' @examples
#' set.seed(1)
#' x <- matrix(rnorm(50 * 4), nrow = 50)
#' partial_correlations(sorn(x, lambda = 0.1))
partial_correlations <- function(fit, ...) {
  UseMethod("partial_correlations")
}

#' @rdname partial_correlations
#' @export
partial_correlations.sorn_fit <- function(fit, ...) {
  validate_fit(fit, "fit", estimate = TRUE)
  partial_correlation_matrix(fit$precision)
}

#' @rdname partial_correlations
#' @export
partial_correlations.sorn_path <- function(fit, ...) {
  abort_path_given(fit, "partial_correlations")
}

#' @rdname partial_correlations
#' @export
partial_correlations.default <- function(fit, ...) {
  validate_fit(fit, "fit")
}

#' Adjacency matrix of the estimated graph
#'
#' The conditional-dependence graph of a fitted model: variables `i` and
#' `j` are adjacent when entry `(i, j)` of the precision matrix is not
#' zero.
#'
#' @inheritParams partial_correlations
#' @returns A sparse symmetric `p` x `p` matrix of class
#'   [Matrix::dgCMatrix][Matrix::dgCMatrix-class] with 1 for an edge, 0
#'   elsewhere and a zero diagonal, with the variable names as dimnames.
#' @export
#' @examples
#' set.seed(1)
#' x <- matrix(rnorm(50 * 4), nrow = 50)
#' x[, 2] <- x[, 2] + x[, 1]
#' graph_adjacency(sorn(x, lambda = 0.2))
graph_adjacency <- function(fit, ...) {
  UseMethod("graph_adjacency")
}

#' @rdname graph_adjacency
#' @export
graph_adjacency.sorn_fit <- function(fit, ...) {
  validate_fit(fit, "fit", estimate = TRUE)
  X <- fit$precision
  p <- nrow(X)
  edges <- edge_list(X)
  Matrix::sparseMatrix(
    i = c(edges$i, edges$j), j = c(edges$j, edges$i),
    x = rep(1, 2 * nrow(edges)), dims = c(p, p), dimnames = dimnames(X)
  )
}

#' @rdname graph_adjacency
#' @export
graph_adjacency.sorn_path <- function(fit, ...) {
  abort_path_given(fit, "graph_adjacency")
}

#' @rdname graph_adjacency
#' @export
graph_adjacency.default <- function(fit, ...) {
  validate_fit(fit, "fit")
}

#' The estimate of a fitted model
#'
#' The parameter a fit estimates is the precision matrix, so `coef()` gives
#' it: the `p` x `p` matrix `X` (`fit$precision`), dense or a sparse
#' symmetric `Matrix` as the fit holds it, with the variable names as
#' dimnames. Of a selection, the selected fit's (its refit with
#' `refit = TRUE`).
#'
#' @param object A `"sorn_fit"` from [sorn()] (or one fit of a path) or a
#'   `"sorn_select"` from [sorn_select()].
#' @param ... Unused.
#' @returns The precision matrix.
#' @seealso [partial_correlations()], [graph_adjacency()],
#'   [confint.sorn_fit()].
#' @importFrom stats coef
#' @export
#' @examples
#' set.seed(1)
#' x <- matrix(rnorm(50 * 4), nrow = 50)
#' coef(sorn(x, lambda = 0.1))
coef.sorn_fit <- function(object, ...) {
  validate_fit(object, "object", estimate = TRUE)
  object$precision
}

# The accessors read one fit; a path holds many.
abort_path_given <- function(path, accessor, call = sys.call(-1)) {
  abort_sorn(
    sprintf(
      "`fit` must be one fit, not a \"sorn_path\" of %d; take one with `%s(path$fits[[k]])`, or let `sorn_select()` choose: `%s(sorn_select(path))`.",
      length(path$fits), accessor, accessor
    ),
    call = call
  )
}

#' @export
print.sorn_fit <- function(x, ...) {
  validate_fit(x, "x")
  p <- nrow(x$S)
  cat("<sorn_fit> sparse precision matrix\n")
  if (isTRUE(x$unbounded)) {
    cat(sprintf("  %s, %s scale\n", plural(p, "variable"), x$scale))
    cat(sprintf("  penalty: %s\n", describe_penalty(x$lambda)))
    cat("  no minimiser at this penalty, so no estimate: the objective falls without limit (see `$unbounded_reason`)\n")
    return(invisible(x))
  }
  cat(sprintf(
    "  %s, %s (density %s), %s scale\n",
    plural(p, "variable"), plural(x$n_edges, "edge"),
    format_percent(edge_density(x$n_edges, p)), x$scale
  ))
  cat(sprintf("  penalty: %s\n", describe_penalty(x$lambda)))
  cat(sprintf(
    "  objective %s%s\n", format(x$objective, digits = 6),
    if (x$hit_max_iter) ", stopped at max_iter" else ""
  ))
  cat(certificate_lines(x), sep = "")
  cat(missing_line(x$missing), sep = "")
  cat(fit_notes(x), sep = "")
  invisible(x)
}

# Lines for print() about fits that need a second look.
fit_notes <- function(fit) {
  notes <- character()
  if (is_inaccurate(fit)) {
    text <- shortfall_text(fit$shortfall)
    notes <- c(notes, sprintf(
      "  did not reach `tol` = %s: %s. %s\n",
      format(fit$shortfall$tol), text$why, text$advice
    ))
  }
  if (!is.null(fit$minimiser) && is.na(fit$minimiser)) {
    notes <- c(notes, "  no certificate that a minimiser exists: the solver's covariance, clipped to within the penalty of `S`, is not positive definite; treat this fit with care\n")
  }
  # A refit's penalty only holds its graph; its graph is the penalised
  # fit's, whose own print says why it is empty.
  if (inherits(fit, "sorn_refit")) {
    return(notes)
  }
  # The largest |S_ij| off the diagonal when every one is at or below its
  # penalty (the graph is then empty for sure); NULL otherwise.
  largest <- if (nrow(fit$S) >= 2L) {
    largest_off_diagonal(fit$S, as_penalty(fit$lambda))
  }
  if (identical(largest, 0)) {
    notes <- c(notes, "  empty graph: `S` has no non-zero entry off the diagonal\n")
  } else if (!is.null(largest)) {
    notes <- c(notes, sprintf(
      "  empty graph: the penalty is at or above |S_ij| for every pair (largest %s), so no edge can enter; use a smaller `lambda`\n",
      format(largest, digits = 4)
    ))
  }
  notes
}

#' Summarise a fitted model
#'
#' @param object A `"sorn_fit"` object from [sorn()].
#' @param n_top Number of strongest edges (by absolute partial correlation)
#'   to list.
#' @param ... Unused.
#' @returns An object of class `"summary.sorn_fit"`, a list with `p`, `n`,
#'   `scale`, `n_edges`, `density`, `penalty` (a description; for a refit,
#'   the penalty of the fit whose graph it refits), `objective`,
#'   `kkt_violation`, `duality_gap`, `hit_max_iter`, `minimiser`, `notes`
#'   (lines that print adds about the fit), `degree` (edges per
#'   variable), `n_blocks` and `top_edges` (a data frame with columns
#'   `from`, `to` and `partial_correlation`). For a penalty without a
#'   minimiser (a fit from a path with `unbounded = TRUE`) only `p`, `n`,
#'   `scale`, `penalty`, `unbounded` and `unbounded_reason`.
#' @export
#' @examples
#' set.seed(1)
#' x <- matrix(rnorm(50 * 4), nrow = 50)
#' x[, 2] <- x[, 2] + x[, 1]
#' summary(sorn(x, lambda = 0.1))
summary.sorn_fit <- function(object, n_top = 5L, ...) {
  validate_fit(object, "object")
  n_top <- check_count(n_top, "n_top", min = 0)
  p <- nrow(object$S)
  if (isTRUE(object$unbounded)) {
    return(structure(
      list(p = p, n = object$n, scale = object$scale,
           penalty = describe_penalty(object$lambda), unbounded = TRUE,
           unbounded_reason = object$unbounded_reason),
      class = "summary.sorn_fit"
    ))
  }
  pcor <- partial_correlations(object)
  labels <- variable_labels(rownames(pcor), seq_len(p))
  upper <- as.matrix(edge_list(object$precision))
  strength <- abs(pcor[upper])
  top <- upper[order(strength, decreasing = TRUE)[seq_len(min(n_top, length(strength)))], , drop = FALSE]
  # as.integer(): an empty edge list comes back from as.matrix() as logical.
  degree <- tabulate(as.integer(c(upper[, 1], upper[, 2])), nbins = p)
  names(degree) <- labels
  structure(
    list(
      p = p,
      n = object$n,
      scale = object$scale,
      n_edges = object$n_edges,
      density = edge_density(object$n_edges, p),
      penalty = fit_penalty_text(object),
      objective = object$objective,
      kkt_violation = object$kkt_violation,
      kkt_violation_raw = object$kkt_violation_raw,
      duality_gap = object$duality_gap,
      duality_gap_raw = object$duality_gap_raw,
      hit_max_iter = object$hit_max_iter,
      minimiser = object$minimiser,
      notes = c(missing_line(object$missing), fit_notes(object)),
      degree = degree,
      n_blocks = object$n_blocks,
      top_edges = data.frame(
        from = labels[top[, 1]],
        to = labels[top[, 2]],
        partial_correlation = pcor[top],
        stringsAsFactors = FALSE
      )
    ),
    class = "summary.sorn_fit"
  )
}

#' @export
print.summary.sorn_fit <- function(x, ...) {
  cat(summary_header("Sparse precision matrix fitted by sorn", x), sep = "")
  cat(sprintf("  penalty: %s\n", x$penalty))
  if (isTRUE(x$unbounded)) {
    cat("  no minimiser at this penalty, so no estimate:\n")
    cat(strwrap(x$unbounded_reason, indent = 4, exdent = 4), sep = "\n")
    return(invisible(x))
  }
  cat(sprintf(
    "  edges: %d (density %s); blocks solved: %d\n",
    x$n_edges, format_percent(x$density), x$n_blocks
  ))
  cat(sprintf(
    "  degree: min %d, median %s, max %d; isolated variables: %d\n",
    min(x$degree), format(stats::median(x$degree)), max(x$degree),
    sum(x$degree == 0)
  ))
  cat(sprintf("  objective: %s\n", format(x$objective, digits = 8)))
  cat(certificate_lines(x), sep = "")
  cat(sprintf(
    "  converged: %s\n",
    if (x$hit_max_iter) "no, stopped at max_iter" else "yes"
  ))
  cat(x$notes, sep = "")
  if (nrow(x$top_edges) > 0) {
    cat("Strongest edges (partial correlation):\n")
    top <- x$top_edges
    top$partial_correlation <- round(top$partial_correlation, 3)
    print(top, row.names = FALSE)
  }
  invisible(x)
}

# The penalty as summary() shows it: a refit's own penalty is a device
# that holds its graph, so the penalty of the fit it refits is shown.
fit_penalty_text <- function(fit) {
  if (inherits(fit, "sorn_refit") && !is.null(fit$penalized)) {
    return(sprintf(
      "none on the graph (maximum-likelihood refit of the graph of a fit with penalty %s)",
      describe_penalty(fit$penalized$lambda)
    ))
  }
  describe_penalty(fit$lambda)
}

# The first lines of a printed summary: its title, and the variables,
# observations and scale.
summary_header <- function(title, x) {
  c(sprintf("%s\n", title), sprintf(
    "  variables: %d; observations: %s; scale: %s\n",
    x$p, if (is.null(x$n)) "unknown" else x$n, x$scale
  ))
}

edge_density <- function(n_edges, p) {
  possible <- p * (p - 1) / 2
  if (possible == 0) 0 else n_edges / possible
}

format_percent <- function(x) {
  ifelse(is.na(x), "NA", sprintf("%.1f%%", 100 * x))
}

# The certificates of a fit, as print() and summary() show them.
certificate_lines <- function(fit) {
  c(
    sprintf(
      "  KKT violation %s (relative to sqrt(S_ii S_jj); %s in the units of S)\n",
      format(fit$kkt_violation, digits = 3),
      format(fit$kkt_violation_raw, digits = 3)
    ),
    sprintf(
      "  duality gap %s (relative to |objective|; %s as it is)\n",
      format(fit$duality_gap, digits = 3),
      format(fit$duality_gap_raw, digits = 3)
    )
  )
}

# One line describing a penalty (a "sorn_penalty" or a matrix), e.g.
# "0.1 (diagonal unpenalised)".
describe_penalty <- function(penalty) {
  penalty <- as_penalty(penalty)
  off <- penalty_off_range(penalty)
  on <- penalty_diagonal(penalty)
  off_text <- if (length(off) == 0) {
    "none"
  } else if (off[[2]] == off[[1]]) {
    format(off[[1]], digits = 4)
  } else {
    sprintf(
      "%s to %s", format(off[[1]], digits = 4), format(off[[2]], digits = 4)
    )
  }
  if (max(c(off, on)) == 0) {
    "none (0)"
  } else if (all(on == 0) && length(off) > 0) {
    sprintf("%s (diagonal unpenalised)", off_text)
  } else if (length(off) > 0 && off[[1]] == off[[2]] && all(on == off[[1]])) {
    off_text
  } else {
    sprintf(
      "%s off the diagonal, %s on it", off_text,
      if (max(on) == min(on)) {
        format(on[[1]], digits = 4)
      } else {
        sprintf("%s to %s", format(min(on), digits = 4), format(max(on), digits = 4))
      }
    )
  }
}

#' @export
print.sorn_refit <- function(x, ...) {
  validate_fit(x, "x")
  p <- nrow(x$S)
  cat("<sorn_refit> maximum-likelihood precision matrix restricted to a graph\n")
  cat(sprintf(
    "  %s, %s (density %s), %s scale\n",
    plural(p, "variable"), plural(x$n_edges, "edge"),
    format_percent(edge_density(x$n_edges, p)), x$scale
  ))
  cat(sprintf(
    "  graph of a fit with penalty %s; no penalty on its edges and the diagonal, every other entry zero\n",
    describe_penalty(x$penalized$lambda)
  ))
  cat(sprintf(
    "  objective (negative log-likelihood, up to constants) %s%s\n",
    format(x$objective, digits = 6),
    if (x$hit_max_iter) ", stopped at max_iter" else ""
  ))
  cat(certificate_lines(x), sep = "")
  cat(missing_line(x$missing), sep = "")
  invisible(x)
}
