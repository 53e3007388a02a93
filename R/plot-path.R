# Plots of a regularisation path and of a selection along it.

#' Plot a regularisation path
#'
#' Number of edges against the penalty, on a logarithmic penalty axis; the
#' selected penalty, when given, is marked by a red point and a dashed line.
#'
#' @param x A `"sorn_path"` object from [sorn_path()].
#' @param selected `NULL`, a `"sorn_select"` object from [sorn_select()] for
#'   this path, or the position of a penalty in `x$lambda`.
#' @param ... Further graphical arguments for [graphics::plot()], e.g.
#'   `main` or `col`.
#' @returns `x`, invisibly; called for the plot.
#' @seealso [sorn_select()], [plot.sorn_fit()].
#' @export
#' @examples
#' set.seed(1)
#' x <- matrix(rnorm(60 * 5), 60, 5)
#' x[, 2] <- x[, 2] + x[, 1]
#' path <- sorn_path(x = x, n_lambda = 8L)
#' plot(path, selected = 4L)
plot.sorn_path <- function(x, selected = NULL, ...) {
  error_call <- sys.call()
  validate_path(x, "x")
  index <- plot_selected_index(selected, length(x$lambda))
  args <- list(
    x = x$lambda, y = x$n_edges, log = "x", type = "b", pch = 20,
    xlab = expression(lambda), ylab = "Number of edges",
    main = "Regularisation path"
  )
  dots <- list(...)
  args[names(dots)] <- dots
  with_plot_errors({
    plot_frame(args)
    if (!is.null(index)) {
      plot_mark(x$lambda[[index]], x$n_edges[[index]],
                label = plural(as.integer(x$n_edges[[index]]), "edge"))
    }
  }, call = error_call)
  invisible(x)
}

# A scatter plot on a logarithmic penalty axis whose ticks stay inside the
# box. igraph leaves clipping off, so a plot after it in the same figure
# would let lines and the axis run into the margins.
plot_frame <- function(args) {
  old <- graphics::par(xpd = FALSE)
  on.exit(graphics::par(old))
  size <- plot_text_size()
  args$xaxt <- "n"
  args$cex.lab <- args$cex.lab %||% size
  args$cex.axis <- args$cex.axis %||% (0.9 * size)
  args$cex.main <- args$cex.main %||% (1.2 * size)
  do.call(graphics::plot, args)
  usr <- 10^graphics::par("usr")[1:2]
  ticks <- graphics::axTicks(1)
  ticks <- ticks[ticks >= usr[1] & ticks <= usr[2]]
  graphics::axis(1, at = ticks, labels = format(ticks, drop0trailing = TRUE),
                 cex.axis = args$cex.axis)
}

plot_selected_index <- function(selected, n_lambda) {
  if (is.null(selected)) return(NULL)
  if (inherits(selected, "sorn_select")) {
    validate_selection(selected, "selected")
    if (length(selected$path$lambda) != n_lambda) {
      abort_sorn(sprintf(
        "`selected` was made on a path of %s, not this one of %d.",
        plural(length(selected$path$lambda), "penalty", "penalties"), n_lambda
      ))
    }
    return(selected$index)
  }
  ok <- is.numeric(selected) && length(selected) == 1L && !is.na(selected) &&
    selected == round(selected) && selected >= 1 && selected <= n_lambda
  if (!ok) {
    abort_sorn(sprintf(paste0(
      "`selected` must be NULL, a \"sorn_select\" object or a position ",
      "between 1 and %d; got %s."
    ), n_lambda, describe_value(selected)))
  }
  as.integer(selected)
}

plot_mark <- function(x, y, label) {
  graphics::abline(v = x, lty = 2, col = "#B2182B", xpd = FALSE)
  graphics::points(x, y, pch = 19, col = "#B2182B", cex = 1.6)
  graphics::mtext(sprintf("selected: lambda = %s, %s",
                          format(signif(x, 3)), label),
                  side = 3, line = 0.2, cex = 0.8 * plot_text_size(),
                  col = "#B2182B")
}

#' Plot a model selection
#'
#' `type = "path"` plots the path with the selected penalty marked (as
#' `plot(x$path, selected = x)`); `type = "criterion"` plots the scores of
#' the criterion against the penalty, with the StARS threshold as a
#' horizontal line, and the same mark. For cross-validation each score
#' carries bars of one standard error of the fold scores, and a dotted
#' line marks the smallest score plus its standard error: the
#' one-standard-error rule (`cv_rule = "1se"`) picks the largest penalty
#' whose score is below it.
#'
#' @param x A `"sorn_select"` object from [sorn_select()].
#' @param type `"path"` or `"criterion"`.
#' @param ... Further graphical arguments for [graphics::plot()].
#' @returns `x`, invisibly; called for the plot.
#' @export
#' @examples
#' set.seed(1)
#' x <- matrix(rnorm(60 * 5), 60, 5)
#' x[, 2] <- x[, 2] + x[, 1]
#' sel <- sorn_select(sorn_path(x = x, n_lambda = 8L), criterion = "ebic")
#' plot(sel)
#' plot(sel, type = "criterion")
plot.sorn_select <- function(x, type = c("path", "criterion"), ...) {
  error_call <- sys.call()
  validate_selection(x, "x", call = error_call)
  type <- check_choice(type, c("path", "criterion"), "type")
  if (type == "path") {
    plot.sorn_path(x$path, selected = x, ...)
    return(invisible(x))
  }
  ylab <- switch(x$criterion,
    ebic = "EBIC", stars = "Instability (monotone)",
    cv = "Held-out negative log-likelihood", ric = "Penalty / RIC penalty"
  )
  scores <- x$scores
  computed <- is.finite(scores)
  if (!any(computed)) {
    abort_sorn(
      "`x` has no finite score to plot: the criterion scored no penalty of the path (see `x$scores`); plot the path with `plot(x)` instead.",
      call = error_call
    )
  }
  reference <- switch(x$criterion, stars = x$threshold, ric = 1, NULL)
  # Cross-validation's scores with one standard error of the fold scores
  # either side, the yardstick of the one-standard-error rule.
  se <- if (identical(x$criterion, "cv") && !is.null(x$cv_se)) x$cv_se
  bars <- computed & is.finite(se %||% NA_real_)
  span <- if (any(bars)) {
    c(scores[bars] - se[bars], scores[bars] + se[bars])
  }
  args <- list(
    x = x$path$lambda, y = scores, log = "x", type = "b", pch = 20,
    xlab = expression(lambda), ylab = ylab,
    ylim = range(scores[computed], reference, span),
    main = sprintf("Selection by %s", switch(x$criterion,
      ebic = "EBIC", stars = "StARS", cv = "cross-validation", ric = "RIC"
    ))
  )
  dots <- list(...)
  args[names(dots)] <- dots
  with_plot_errors({
    plot_frame(args)
    if (!is.null(reference)) {
      graphics::abline(h = reference, lty = 3, col = "grey40", xpd = FALSE)
    }
    if (any(bars)) {
      graphics::arrows(x$path$lambda[bars], scores[bars] - se[bars],
                       x$path$lambda[bars], scores[bars] + se[bars],
                       angle = 90, code = 3, length = 0.03, col = "grey40")
      best <- which.min(ifelse(computed, scores, Inf))
      graphics::abline(h = scores[[best]] + se[[best]], lty = 3,
                       col = "grey40", xpd = FALSE)
    }
    # Penalties the criterion never computed (StARS stops once the
    # instability passes the threshold; penalties without a minimiser)
    # are marked on the axis instead of vanishing.
    if (!all(computed)) {
      bottom <- graphics::par("usr")[3]
      graphics::points(x$path$lambda[!computed], rep(bottom, sum(!computed)),
                       pch = 4, col = "grey50", xpd = TRUE)
      graphics::legend("topleft", legend = "not computed", pch = 4,
                       col = "grey50", bty = "n",
                       cex = 0.8 * plot_text_size())
    }
    plot_mark(x$lambda, scores[[x$index]],
              label = plural(as.integer(x$fit$n_edges), "edge"))
  }, call = error_call)
  invisible(x)
}
