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
#' @param engine `"auto"` (igraph when installed, else base graphics),
#'   `"igraph"` or `"base"`.
#' @param main Title; `NULL` gives one naming the number of variables and
#'   significant edges, the adjustment and the level.
#' @param isolated `TRUE` to draw the variables without a significant
#'   edge, `FALSE` to leave them out; `NULL` (the default) leaves them out
#'   above 50 variables. The title says how many were left out.
#' @param ... Further arguments for `igraph::plot.igraph()` (igraph engine;
#'   e.g. `layout`, `vertex.label`) or [graphics::plot.window()]
#'   (otherwise).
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
#' The intervals of [sorn_inference()] in R's usual shape: a matrix with one
#' row per pair of variables and two columns, the lower and upper ends,
#' labelled by their percentiles (`"2.5 %"` and `"97.5 %"` at the default
#' level), as [stats::confint()] gives them for a regression. They are the
#' intervals of every entry of the precision matrix off the diagonal by the
#' route `sorn_inference(object)` takes (exact with `n >= 2 p`, from the
#' fit's `S` and `n`, also for a refit; else the fit's de-biased estimate),
#' unadjusted for multiplicity (see
#' [sorn_inference()] for why the diagonal has none, for when the
#' intervals are valid, and for the warnings and errors it signals). For
#' the estimates, tests and adjusted p-values beside the intervals, use
#' [sorn_inference()] or its `tidy(..., conf.int = TRUE)`.
#'
#' A selection goes through [sorn_inference()] as it is given: the fit
#' that the inference of a selection is made on is the one
#' [sorn_inference()] documents.
#'
#' @param object A `"sorn_fit"` from [sorn()], fitted from data or from `S`
#'   with `n`; or a `"sorn_select"` from [sorn_select()].
#' @param parm Which pairs to keep: variables (names or positions), every
#'   pair between two of them kept in the order of the table; or pair
#'   labels as in the row names (`"a--b"`). All pairs when missing.
#' @param level Confidence level, in (0, 1).
#' @param ... Unused.
#' @returns A numeric matrix with one row per pair `i < j` (column-major
#'   order of the upper triangle), row names `"from--to"` (variable names,
#'   or positions for unnamed variables) and the columns of
#'   [stats::confint()], `"2.5 %"` and `"97.5 %"` at level 0.95.
#' @seealso [sorn_inference()] for the same intervals as a table with
#'   tests; [sorn_inference_tidy] for them with broom's columns.
#' @references Jankova, J. and van de Geer, S. (2015). Confidence intervals
#'   for high-dimensional inverse covariance estimation. *Electronic
#'   Journal of Statistics* 9, 1205-1229.
#' @importFrom stats confint
#' @export
#' @examples
#' set.seed(1)
#' n <- 200
#' x <- matrix(rnorm(n * 4), n)
#' x[, 2] <- x[, 2] + 0.5 * x[, 1]
#' fit <- sorn(x, lambda = 0.5 * sqrt(log(4) / n), scale = "correlation",
#'             penalize_diagonal = FALSE)
#' ci <- confint(fit)
#' round(ci, 3)
#' confint(fit, parm = c(1, 2), level = 0.9)
confint.sorn_fit <- function(object, parm, level = 0.95, ...) {
  error_call <- sys.call()
  validate_fit(object, "object", estimate = TRUE, call = error_call)
  level <- check_fraction(level, "level", call = error_call)
  table <- rethrow_on(sorn_inference(object, level = level, adjust = "none"),
                      error_call)
  interval_matrix(table, if (missing(parm)) NULL else parm, level,
                  call = error_call)
}

#' @rdname confint.sorn_fit
#' @export
confint.sorn_select <- function(object, parm, level = 0.95, ...) {
  error_call <- sys.call()
  validate_selection(object, "object", call = error_call)
  level <- check_fraction(level, "level", call = error_call)
  table <- rethrow_on(sorn_inference(object, level = level, adjust = "none"),
                      error_call)
  interval_matrix(table, if (missing(parm)) NULL else parm, level,
                  call = error_call)
}

# Evaluates `code`, raising its "sorn_error"s and "sorn_warning"s on
# `call`, the user's call.
rethrow_on <- function(code, call) {
  withCallingHandlers(code, sorn_error = function(e) {
    e$call <- call
    stop(e)
  }, sorn_warning = function(w) {
    w$call <- call
    warning(w)
    invokeRestart("muffleWarning")
  })
}

# "a--b" for each row of an inference table.
pair_labels <- function(table) {
  paste(table$from, table$to, sep = "--")
}

# The interval ends of an inference table as confint() gives them: rows
# for the pairs `parm` selects (NULL: all), columns named by percentile.
interval_matrix <- function(table, parm, level, call) {
  labels <- pair_labels(table)
  rows <- if (is.null(parm)) {
    seq_along(labels)
  } else if (is.character(parm) && all(parm %in% labels)) {
    match(parm, labels)
  } else {
    p <- attr(table, "p")
    names <- attr(table, "diagonal")$name
    keep <- check_parm(parm, p, names, call = call)
    which(table$i %in% keep & table$j %in% keep)
  }
  ends <- cbind(table$lower[rows], table$upper[rows])
  dimnames(ends) <- list(labels[rows], percent_labels(level))
  ends
}

# Column names of R's confint(): "2.5 %", "97.5 %".
percent_labels <- function(level) {
  ends <- c((1 - level) / 2, (1 + level) / 2)
  paste(format(100 * ends, trim = TRUE, scientific = FALSE, digits = 3), "%")
}

# Variables named or numbered in `parm`, as positions.
check_parm <- function(parm, p, names, call = sys.call(-1)) {
  at <- if (is.character(parm)) match(parm, names) else parm
  ok <- (is.character(parm) || is.numeric(parm)) && length(parm) > 0L &&
    !anyNA(at) && all(at == round(at)) && all(at >= 1 & at <= p) &&
    !anyDuplicated(at)
  if (!ok) {
    abort_sorn(
      sprintf(
        "`parm` must name or number distinct variables of the fit (1 to %d, or their names), or name pairs as the row names do (\"a--b\"); got %s.",
        p, describe_value(parm)
      ),
      call = call
    )
  }
  as.integer(at)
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
#' \pkg{generics} (the ones \pkg{broom} users call), registered when
#' \pkg{generics} is installed; called as `generics::tidy()`, or as
#' `tidy()` once \pkg{generics} or \pkg{broom} is attached.
#'
#' `tidy()` follows broom's convention: one row per pair of variables,
#' `from` and `to` naming it, then `estimate` (the de-biased precision
#' entry), `std.error`, `statistic` (`estimate / std.error`, the test of
#' "no edge"), `p.value` and `adj.p.value` (adjusted as the inference
#' was), with `conf.int = TRUE` also `conf.low` and `conf.high` at
#' `conf.level`; then `partial_correlation` (with `conf.int = TRUE` its
#' interval, `partial_correlation.low` and `partial_correlation.high`) and
#' `in_graph`. The intervals at another `conf.level` than the inference's
#' are computed from the same estimates and standard errors.
#'
#' @param x A `"sorn_inference"` object from [sorn_inference()].
#' @param conf.int If `TRUE`, add the interval columns.
#' @param conf.level Level of the intervals, in (0, 1); by default the
#'   level the inference was made at.
#' @param ... Unused.
#' @returns `tidy()`: a plain data frame with the columns above.
#'   `glance()`: one row with the counts of [summary.sorn_inference()]
#'   (`n_variables`, `nobs`, `scale`, `level`, `adjust`, `pairs`,
#'   `significant`, `unadjusted`, `positive`, `negative`, `fit_edges`,
#'   `confirmed`, `added`).
#' @name sorn_inference_tidy
#' @examplesIf requireNamespace("generics", quietly = TRUE)
#' set.seed(1)
#' n <- 200
#' x <- matrix(rnorm(n * 4), n)
#' x[, 2] <- x[, 2] + 0.5 * x[, 1]
#' fit <- sorn(x, lambda = 0.5 * sqrt(log(4) / n), scale = "correlation",
#'             penalize_diagonal = FALSE)
#' inf <- sorn_inference(fit)
#' generics::glance(inf)
#' head(generics::tidy(inf, conf.int = TRUE), 3)
NULL

#' @rdname sorn_inference_tidy
#' @usage \method{tidy}{sorn_inference}(x, conf.int = FALSE, conf.level = NULL, ...)
#' @exportS3Method generics::tidy
tidy.sorn_inference <- function(x, conf.int = FALSE, conf.level = NULL, ...) {
  error_call <- sys.call()
  check_flag(conf.int, "conf.int", call = error_call)
  level <- if (is.null(conf.level)) {
    attr(x, "level")
  } else {
    check_fraction(conf.level, "conf.level", call = error_call)
  }
  out <- data.frame(
    from = x$from, to = x$to, estimate = x$estimate,
    std.error = x$std_error, statistic = x$estimate / x$std_error,
    p.value = x$p_value, adj.p.value = x$p_adjusted,
    stringsAsFactors = FALSE
  )
  if (conf.int) {
    ends <- tidy_intervals(x, level)
    out$conf.low <- ends$lower
    out$conf.high <- ends$upper
  }
  out$partial_correlation <- x$partial_correlation
  if (conf.int) {
    out$partial_correlation.low <- ends$pc_lower
    out$partial_correlation.high <- ends$pc_upper
  }
  out$in_graph <- x$in_graph
  out
}

# The intervals of an inference table at `level`: its own columns at its
# own level, else normal intervals from the same standard errors (and
# Fisher's z for the partial correlations, as sorn_inference() builds them).
tidy_intervals <- function(x, level) {
  if (isTRUE(all.equal(level, attr(x, "level"), tolerance = 0))) {
    return(list(lower = x$lower, upper = x$upper, pc_lower = x$pc_lower,
                pc_upper = x$pc_upper))
  }
  z <- stats::qnorm((1 + level) / 2)
  centre <- atanh(x$partial_correlation)
  # Fisher's z on the effective observations the route used.
  m <- attr(x, "n")
  if (identical(attr(x, "method"), "exact")) m <- m - attr(x, "p") + 1
  half <- z / sqrt(m)
  list(lower = x$estimate - z * x$std_error,
       upper = x$estimate + z * x$std_error,
       pc_lower = tanh(centre - half), pc_upper = tanh(centre + half))
}

#' @rdname sorn_inference_tidy
#' @usage \method{glance}{sorn_inference}(x, ...)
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
