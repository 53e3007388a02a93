# Reading the inference on a fit: printing, summaries, the graph of
# significant edges, and the intervals as matrices.

# Rows of an inference table significant at its adjusted level, strongest
# (largest absolute partial correlation) first.
significant_pairs <- function(x) {
  alpha <- 1 - attr(x, "level")
  keep <- which(!is.na(x$p_adjusted) & x$p_adjusted < alpha)
  strength <- abs(x$partial_correlation[keep])
  # Undefined partial correlations go last, ordered by their statistic.
  statistic <- abs(x$estimate[keep] / x$std_error[keep])
  keep[order(-ifelse(is.na(strength), -1, strength), -statistic)]
}

# "exact" or "de-biased", from the route the table took (tables made
# before routes were recorded are de-biased).
inference_label <- function(x) {
  if (identical(attr(x, "method"), "exact")) "exact" else "de-biased"
}

inference_header <- function(x) {
  route <- attr(x, "route")
  c(
    if (!is.null(route)) sprintf("  route: %s\n", route),
    sprintf(
      "  %s, %s, n = %d, %s scale; penalty %s\n",
      plural(attr(x, "p"), "variable"), plural(nrow(x), "pair"),
      as.integer(attr(x, "n")), attr(x, "scale"), attr(x, "penalty")
    ),
    sprintf(
      "  %s%% intervals; p-values adjusted by \"%s\", significant below %s\n",
      format(100 * attr(x, "level")), attr(x, "adjust"),
      format(1 - attr(x, "level"))
    )
  )
}

#' @export
print.sorn_inference <- function(x, n_top = 10L, ...) {
  n_top <- check_count(n_top, "n_top", min = 0)
  cat(sprintf("<sorn_inference> %s precision matrix, intervals and tests for every pair\n",
              inference_label(x)))
  cat(inference_header(x), sep = "")
  rows <- significant_pairs(x)
  cat(sprintf("  %s", plural(length(rows), "significant pair")))
  if (length(rows) == 0L) {
    cat("\n")
    return(invisible(x))
  }
  cat(if (length(rows) > n_top) sprintf(", the %d strongest:\n", n_top) else ":\n")
  shown <- as.data.frame(x)[utils::head(rows, n_top),
                            c("from", "to", "estimate", "lower", "upper",
                              "partial_correlation", "p_adjusted")]
  for (column in c("estimate", "lower", "upper", "partial_correlation")) {
    shown[[column]] <- signif(shown[[column]], 3)
  }
  shown$p_adjusted <- format.pval(shown$p_adjusted, digits = 2)
  names(shown)[names(shown) == "partial_correlation"] <- "partial_cor"
  print(shown, row.names = FALSE)
  invisible(x)
}

#' Summarise inference on a fit
#'
#' Counts the pairs whose test of "no edge" rejects at the adjusted level,
#' and compares them with the graph of the penalised fit.
#'
#' @param object A `"sorn_inference"` object from [sorn_inference()].
#' @param ... Unused.
#' @returns An object of class `"summary.sorn_inference"`, a list with `p`,
#'   `n`, `scale`, `level`, `adjust`, `penalty`, `estimate_kind` (`"exact"`
#'   or `"de-biased"`), `pairs` (the number of
#'   pairs), `significant` (pairs significant at the adjusted level),
#'   `unadjusted` (pairs with unadjusted p-value below `1 - level`),
#'   `positive` and `negative` (significant pairs by the sign of their
#'   partial correlation), `fit_edges` (edges of the penalised fit),
#'   `confirmed` (significant pairs that are edges of the fit) and
#'   `added` (significant pairs that are not).
#' @export
#' @examples
#' set.seed(1)
#' x <- matrix(rnorm(200 * 4), 200)
#' x[, 2] <- x[, 2] + 0.5 * x[, 1]
#' summary(sorn_inference(sorn(x, lambda = 0.1, penalize_diagonal = FALSE)))
summary.sorn_inference <- function(object, ...) {
  alpha <- 1 - attr(object, "level")
  rows <- significant_pairs(object)
  sign <- object$partial_correlation[rows]
  structure(
    list(
      p = attr(object, "p"), n = attr(object, "n"),
      scale = attr(object, "scale"), level = attr(object, "level"),
      adjust = attr(object, "adjust"), penalty = attr(object, "penalty"),
      estimate_kind = inference_label(object),
      pairs = nrow(object),
      significant = length(rows),
      unadjusted = sum(object$p_value < alpha, na.rm = TRUE),
      positive = sum(sign > 0, na.rm = TRUE),
      negative = sum(sign < 0, na.rm = TRUE),
      fit_edges = sum(object$in_graph),
      confirmed = sum(object$in_graph[rows]),
      added = sum(!object$in_graph[rows])
    ),
    class = "summary.sorn_inference"
  )
}

#' @export
print.summary.sorn_inference <- function(x, ...) {
  cat(sprintf("Inference on a sparse precision matrix (%s estimate)\n",
              x$estimate_kind %||% "de-biased"))
  cat(sprintf("  variables: %d; observations: %d; scale: %s; penalty %s\n",
              x$p, as.integer(x$n), x$scale, x$penalty))
  cat(sprintf(
    "  pairs tested: %d; significant at %s after \"%s\": %d (%d positive, %d negative partial correlations)\n",
    x$pairs, format(1 - x$level), x$adjust, x$significant, x$positive,
    x$negative
  ))
  cat(sprintf("  without adjustment: %d\n", x$unadjusted))
  cat(sprintf(
    "  edges of the penalised fit: %d, of which significant: %d; significant pairs outside its graph: %d\n",
    x$fit_edges, x$confirmed, x$added
  ))
  invisible(x)
}

#' Plot the graph of significant edges
#'
#' Draws the graph whose edges are the pairs significant at the adjusted
#' level of a [sorn_inference()] result, as [plot.sorn_fit()] draws a
#' fit's graph: edge width proportional to the absolute de-biased partial
#' correlation, blue for positive and red for negative; variables without
#' a significant edge are left out above 50 variables (`isolated`).
#'
#' @param x A `"sorn_inference"` object from [sorn_inference()].
#' @inheritParams plot.sorn_fit
#' @returns `x`, invisibly; called for the plot.
#' @export
#' @examples
#' set.seed(1)
#' x <- matrix(rnorm(200 * 5), 200)
#' x[, 2] <- x[, 2] + 0.5 * x[, 1]
#' inf <- sorn_inference(sorn(x, lambda = 0.1, penalize_diagonal = FALSE))
#' plot(inf, engine = "base")
plot.sorn_inference <- function(x, engine = c("auto", "igraph", "base"),
                                main = NULL, isolated = NULL, ...) {
  error_call <- sys.call()
  engine <- check_graph_options(engine, main, isolated, call = error_call)
  p <- attr(x, "p")
  rows <- significant_pairs(x)
  weights <- matrix(0, p, p)
  # An undefined partial correlation still draws its edge, thinly.
  strength <- x$partial_correlation[rows]
  undefined <- is.na(strength)
  strength[undefined] <- -sign(x$estimate[rows][undefined]) * 1e-3
  weights[cbind(x$i[rows], x$j[rows])] <- strength
  weights[cbind(x$j[rows], x$i[rows])] <- strength
  title <- function(hidden) {
    sprintf("%s, %s (%s, %s%%)%s", plural(p, "variable"),
            plural(length(rows), "significant edge"),
            attr(x, "adjust"), format(100 * attr(x, "level")),
            if (hidden == 0L) "" else
              sprintf("; %d isolated, not shown", hidden))
  }
  plot_graph(weights, attr(x, "diagonal")$name, engine = engine, main = main,
             isolated = isolated, title = title, dots = list(...),
             call = error_call)
  invisible(x)
}

#' Confidence intervals for a fitted precision matrix
#'
#' The intervals of [sorn_inference()] as matrices: the estimate and the
#' lower and upper ends of the interval of every entry of the precision
#' matrix off the diagonal, by the route `sorn_inference(object)` takes
#' (exact with `n >= 2 p`, from the fit's `S` and `n`, also for a refit;
#' else the fit's de-biased estimate); the diagonal has its estimates and
#' `NA` ends (see [sorn_inference()] for why, for when the intervals are
#' valid, and for the warnings and errors it signals).
#'
#' @param object A `"sorn_fit"` from [sorn()], fitted from data or from `S`
#'   with `n`.
#' @param parm Variables (names or positions) whose rows and columns to
#'   keep; all when missing.
#' @param level Confidence level, in (0, 1).
#' @param ... Unused.
#' @returns A list with `p` x `p` (or `length(parm)` square) matrices
#'   `estimate`, `lower` and `upper`, with the variable names as dimnames,
#'   and `level`.
#' @seealso [sorn_inference()] for the same intervals as a table with tests.
#' @references Jankova, J. and van de Geer, S. (2015). Confidence intervals
#'   for high-dimensional inverse covariance estimation. *Electronic
#'   Journal of Statistics* 9, 1205-1229.
#' @importFrom stats confint
#' @export
#' @examples
#' set.seed(1)
#' x <- matrix(rnorm(200 * 4), 200)
#' x[, 2] <- x[, 2] + 0.5 * x[, 1]
#' ci <- confint(sorn(x, lambda = 0.1, penalize_diagonal = FALSE))
#' round(ci$lower, 2)
#' round(ci$upper, 2)
confint.sorn_fit <- function(object, parm, level = 0.95, ...) {
  error_call <- sys.call()
  validate_fit(object, "object", estimate = TRUE, call = error_call)
  level <- check_fraction(level, "level", call = error_call)
  p <- nrow(object$S)
  keep <- if (missing(parm)) seq_len(p) else check_parm(parm, object$S)
  table <- withCallingHandlers(
    sorn_inference(object, level = level, adjust = "none"),
    sorn_error = function(e) {
      e$call <- error_call
      stop(e)
    }
  )
  c(interval_matrices(table, keep), list(level = level))
}

# Variables named or numbered in `parm`, as positions.
check_parm <- function(parm, S, call = sys.call(-1)) {
  p <- nrow(S)
  names <- colnames(S)
  at <- if (is.character(parm)) match(parm, names) else parm
  ok <- (is.character(parm) || is.numeric(parm)) && length(parm) > 0L &&
    !anyNA(at) && all(at == round(at)) && all(at >= 1 & at <= p) &&
    !anyDuplicated(at)
  if (!ok) {
    abort_sorn(
      sprintf(
        "`parm` must name or number distinct variables of the fit (1 to %d%s); got %s.",
        p, if (is.null(names)) "" else ", or their names",
        describe_value(parm)
      ),
      call = call
    )
  }
  as.integer(at)
}

# The estimate and interval ends of an inference table as symmetric
# matrices restricted to the variables `keep`.
interval_matrices <- function(table, keep) {
  p <- attr(table, "p")
  diagonal <- attr(table, "diagonal")
  fill <- function(column) {
    m <- matrix(NA_real_, p, p, dimnames = list(diagonal$name, diagonal$name))
    m[cbind(table$i, table$j)] <- table[[column]]
    m[cbind(table$j, table$i)] <- table[[column]]
    diag(m) <- if (column == "estimate") diagonal$estimate else NA_real_
    m[keep, keep, drop = FALSE]
  }
  list(estimate = fill("estimate"), lower = fill("lower"),
       upper = fill("upper"))
}

#' @export
as.data.frame.sorn_inference <- function(x, ...) {
  data.frame(
    unclass(x)[names(x)], stringsAsFactors = FALSE,
    row.names = attr(x, "row.names")
  )
}

# Rows or columns of the table are a plain data frame: the attributes
# describe the whole table.
#' @export
`[.sorn_inference` <- function(x, ...) {
  class(x) <- "data.frame"
  NextMethod()
}

#' Tidy data frames of inference on a fit
#'
#' Methods for the generics `tidy()` and `glance()` of the package
#' \pkg{generics}, registered when \pkg{generics} is installed.
#'
#' @param x A `"sorn_inference"` object from [sorn_inference()].
#' @param ... Unused.
#' @returns `tidy()`: the table of pairs as a plain data frame (the columns
#'   of [sorn_inference()]). `glance()`: one row with the counts of
#'   [summary.sorn_inference()] (`n_variables`, `nobs`, `scale`, `level`,
#'   `adjust`, `pairs`, `significant`, `unadjusted`, `positive`,
#'   `negative`, `fit_edges`, `confirmed`, `added`).
#' @name sorn_inference_tidy
#' @examplesIf requireNamespace("generics", quietly = TRUE)
#' set.seed(1)
#' x <- matrix(rnorm(200 * 4), 200)
#' x[, 2] <- x[, 2] + 0.5 * x[, 1]
#' inf <- sorn_inference(sorn(x, lambda = 0.1, penalize_diagonal = FALSE))
#' generics::glance(inf)
#' head(generics::tidy(inf), 3)
NULL

#' @rdname sorn_inference_tidy
#' @exportS3Method generics::tidy
tidy.sorn_inference <- function(x, ...) {
  as.data.frame(x)
}

#' @rdname sorn_inference_tidy
#' @exportS3Method generics::glance
glance.sorn_inference <- function(x, ...) {
  s <- summary(x)
  data.frame(
    n_variables = s$p, nobs = s$n, scale = s$scale, level = s$level,
    adjust = s$adjust, pairs = s$pairs, significant = s$significant,
    unadjusted = s$unadjusted, positive = s$positive, negative = s$negative,
    fit_edges = s$fit_edges, confirmed = s$confirmed, added = s$added,
    stringsAsFactors = FALSE
  )
}
