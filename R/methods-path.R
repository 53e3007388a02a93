#' @export
print.sorn_path <- function(x, ...) {
  validate_path(x, "x")
  p <- nrow(x$S)
  cat("<sorn_path> regularisation path of sparse precision matrices\n")
  cat(sprintf(
    "  %s, %s scale, %s from %s down to %s\n",
    plural(p, "variable"), x$scale,
    plural(length(x$lambda), "penalty", "penalties"),
    format(max(x$lambda), digits = 4),
    format(min(x$lambda), digits = 4)
  ))
  fitted <- !path_unbounded(x)
  if (any(fitted)) {
    cat(sprintf(
      "  edges: %d to %d of %d possible\n",
      min(x$n_edges[fitted]), max(x$n_edges[fitted]),
      as.integer(p * (p - 1) / 2)
    ))
  }
  cat(path_missing_line(x$missing), sep = "")
  if (any(x$hit_max_iter)) {
    cat(sprintf("  stopped at max_iter for %s\n",
                plural(sum(x$hit_max_iter), "penalty", "penalties")))
  }
  if (any(!fitted)) {
    cat(sprintf(
      "  no minimiser, so no estimate, for %d of %s (%s), marked in `$unbounded`: a larger penalty, a penalised diagonal or more observations give one\n",
      sum(!fitted), plural(length(fitted), "penalty", "penalties"),
      format_lambdas(x$lambda[!fitted])
    ))
  }
  invisible(x)
}

#' @rdname summary.sorn_path
#' @export
nobs.sorn_path <- function(object, ...) {
  validate_path(object, "object")
  object$n
}

# "lambda = 0.1" or "lambda = 0.1, 0.05 and 2 more".
format_lambdas <- function(lambda, show = 3L) {
  shown <- format(signif(lambda[seq_len(min(show, length(lambda)))], 4),
                  trim = TRUE)
  more <- if (length(lambda) > show) {
    sprintf(" and %d more", length(lambda) - show)
  } else {
    ""
  }
  sprintf("lambda = %s%s", paste(shown, collapse = ", "), more)
}

#' Summarise a regularisation path
#'
#' @param object A `"sorn_path"` object from [sorn_path()].
#' @param ... Unused.
#' @returns An object of class `"summary.sorn_path"`, a list with `p`, `n`,
#'   `scale` and `table`, a data frame with one row per penalty and the
#'   columns `lambda`, `n_edges`, `density`, `objective`, `kkt_violation`,
#'   `hit_max_iter` and `unbounded` (`TRUE` where the objective has no
#'   minimiser; `n_edges`, `density` and `kkt_violation` are then `NA` and
#'   `objective` is `-Inf`).
#' @export
#' @examples
#' set.seed(1)
#' x <- matrix(rnorm(100 * 5), nrow = 100)
#' x[, 2] <- x[, 2] + x[, 1]
#' summary(sorn_path(x, n_lambda = 5))
summary.sorn_path <- function(object, ...) {
  validate_path(object, "object")
  p <- nrow(object$S)
  field <- function(name) {
    vapply(object$fits, function(fit) fit[[name]], numeric(1))
  }
  structure(
    list(
      p = p,
      n = object$n,
      scale = object$scale,
      table = data.frame(
        lambda = object$lambda,
        n_edges = object$n_edges,
        density = vapply(object$n_edges, edge_density, numeric(1), p = p),
        objective = field("objective"),
        kkt_violation = field("kkt_violation"),
        hit_max_iter = object$hit_max_iter,
        unbounded = path_unbounded(object)
      )
    ),
    class = "summary.sorn_path"
  )
}

#' @export
print.summary.sorn_path <- function(x, ...) {
  cat(summary_header("Regularisation path fitted by sorn", x), sep = "")
  table <- x$table
  table$lambda <- signif(table$lambda, 4)
  table$density <- format_percent(table$density)
  table$objective <- signif(table$objective, 6)
  table$kkt_violation <- signif(table$kkt_violation, 2)
  print(table, row.names = FALSE)
  if (any(table$unbounded)) {
    cat("Where `unbounded` is TRUE the objective has no minimiser, so there is no estimate.\n")
  }
  invisible(x)
}
