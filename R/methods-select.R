# Print method of a selection and the notes it prints.

#' @rdname sorn_select
#' @order 2
#' @param x A `"sorn_select"` object.
#' @param ... Ignored.
#' @export
print.sorn_select <- function(x, ...) {
  validate_selection(x, "x")
  label <- selection_label(x)
  p <- ncol(x$path$S)
  cat(sprintf("<sorn_select> %s over %s\n", label,
              plural(length(x$path$lambda), "penalty", "penalties")))
  cat(sprintf(
    "Selected lambda = %s (position %d): %s among %s%s\n",
    format(signif(x$lambda, 4)), x$index,
    plural(as.integer(x$fit$n_edges), "edge"), plural(p, "variable"),
    if (inherits(x$fit, "sorn_refit")) ", refitted by maximum likelihood" else ""
  ))
  score_name <- switch(x$criterion,
    ebic = "EBIC", stars = "monotone instability",
    cv = "held-out negative log-likelihood", ric = "lambda / RIC lambda"
  )
  cat(sprintf("%s at the selection: %s\n", score_name,
              format(signif(x$scores[[x$index]], 4))))
  if (!is.null(x$inference)) {
    cat(sprintf(
      "Inference: %d of %s significant at %s after \"%s\" (`$inference`)\n",
      length(significant_pairs(x$inference)), plural(nrow(x$inference), "pair"),
      format(1 - attr(x$inference, "level")), attr(x$inference, "adjust")
    ))
  }
  if (length(x$unscored) > 0L) {
    cat(sprintf(
      "Not scored: %s (%d of %s): the graph at the largest of them has no maximum-likelihood estimate for this `S` (or its refit diverges), and denser graphs were not tried.\n",
      format_lambdas(x$path$lambda[x$unscored]), length(x$unscored),
      plural(length(x$path$lambda), "penalty", "penalties")
    ))
  }
  for (note in selection_notes(x)) {
    cat("Note: ", note, "\n", sep = "")
  }
  if (!is.null(huge <- huge_note(x))) {
    cat("Compared with huge: ", huge, "\n", sep = "")
  }
  invisible(x)
}

# What print adds about a selection, one sentence each: a StARS selection
# above its threshold, and a selection at an end of the grid, by criterion
# and by what the grid holds there. The advice to extend the grid is given
# only where a penalty beyond it could be chosen: never to larger
# penalties when the grid's largest already gives an empty graph.
selection_notes <- function(x) {
  lambda <- x$path$lambda
  edges <- as.integer(x$fit$n_edges)
  # Every larger penalty gives the same empty graph.
  empty_top <- identical(x$path$n_edges[[1]], 0L)
  empty_at <- format(signif(largest_off_diagonal(x$path$S), 4))
  larger <- sprintf(
    "extend the grid to larger penalties (give `lambda`; the graph is empty from %s)",
    empty_at
  )
  smaller <- "extend the grid to smaller penalties (a smaller `lambda_min_ratio`, or give `lambda`)"
  score <- format(signif(x$scores[[x$index]], 3))
  notes <- character(0)
  if (isTRUE(x$above_threshold)) {
    notes <- c(notes, sprintf(
      "the instability at the selection, %s, is above the threshold %s: no penalty of the grid gives a stable graph; %s.",
      score, format(x$threshold),
      if (length(lambda) == 1L) {
        "a path of one penalty has nothing to choose from: build it with several (`n_lambda`)"
      } else if (empty_top) {
        "the data may be too few for any stable edge (more subsamples, `n_subsamples`, make the estimate steadier)"
      } else {
        larger
      }
    ))
    return(notes)
  }
  end <- x$grid_end
  if (identical(end, "largest")) {
    notes <- c(notes, switch(x$criterion,
      stars = if (edges == 0L) {
        "only the largest penalty of the grid, with an empty graph, is stable: at every smaller one the graph varies too much across subsamples."
      },
      ebic = if (length(x$unscored) > 0L) {
        "the largest penalty of the grid was selected; the graphs of smaller penalties could not be scored (above)."
      } else {
        largest_note(edges, empty_top, larger)
      },
      ric = if (ric_added_at_end(x)) {
        sprintf("the RIC penalty, %s, is above the grid's largest penalty, %s; the fit at it was added to the path.",
                format(signif(x$ric_lambda, 4)), format(signif(lambda[[2]], 4)))
      } else if (x$ric_lambda > lambda[[1]] && !empty_top) {
        sprintf("the RIC penalty, %s, is above the grid's largest penalty; %s.",
                format(signif(x$ric_lambda, 4)), larger)
      },
      largest_note(edges, empty_top, larger)
    ))
  } else if (identical(end, "smallest")) {
    notes <- c(notes, switch(x$criterion,
      stars = sprintf(
        "every penalty of the grid gives a stable graph, so the smallest was selected; %s.",
        smaller
      ),
      ric = if (ric_added_at_end(x)) {
        sprintf("the RIC penalty, %s, is below the grid's smallest penalty, %s; the fit at it was added to the path.",
                format(signif(x$ric_lambda, 4)),
                format(signif(lambda[[length(lambda) - 1L]], 4)))
      } else if (x$ric_lambda < lambda[[length(lambda)]]) {
        sprintf("the RIC penalty, %s, is below the grid's smallest penalty; %s.",
                format(signif(x$ric_lambda, 4)), smaller)
      },
      sprintf("the smallest penalty of the grid was selected; smaller penalties may score better: %s.",
              smaller)
    ))
  }
  notes
}

# EBIC or cross-validation at the grid's largest penalty.
largest_note <- function(edges, empty_top, larger) {
  if (edges == 0L && empty_top) {
    "the largest penalty of the grid, with an empty graph, was selected: the criterion found no edge worth its cost."
  } else {
    sprintf("the largest penalty of the grid was selected, with %s; larger penalties may score better: %s.",
            plural(edges, "edge"), larger)
  }
}

# How the defaults compare with huge's, for a StARS or EBIC selection: the
# same words on a StARS graph twice as dense surprise a huge user.
huge_note <- function(x) {
  switch(x$criterion,
    stars = sprintf(
      "threshold %s on sorn's scale is huge's %s (huge counts each pair twice; give `stars_scale = \"huge\"` to pass huge's)%s.",
      format(x$threshold), format(2 * x$threshold),
      if (length(x$path$lambda) == 10L) "" else sprintf(
        "; huge's default grid has 10 penalties, this path %d, and a finer grid can stop at a smaller penalty",
        length(x$path$lambda)
      )
    ),
    ebic = if (isTRUE(x$ebic_refit)) {
      "EBIC on refitted likelihoods; huge scores the penalised ones (`ebic_refit = FALSE`), which select sparser graphs."
    }
  )
}

#' Summarise a selection
#'
#' What the selection chose and how the criterion scored the grid: the
#' criterion and its settings, the selected penalty and graph, the
#' summary of the selected fit ([summary.sorn_fit()]) and one row per
#' penalty of the path (as `as.data.frame()` gives it).
#'
#' @param object A `"sorn_select"` object from [sorn_select()].
#' @param ... Unused.
#' @returns An object of class `"summary.sorn_select"`, a list with
#'   `criterion`, `label` (the criterion and its settings, as print shows
#'   them), `lambda`, `index`, `n_edges`, `refitted`, `score`, `grid_end`,
#'   `notes` (what print adds about the selection), `huge` (how the
#'   defaults compare with huge's, or `NULL`), `fit` (the summary of the
#'   selected fit) and `table` (one row per penalty).
#' @seealso [sorn_select()], [as.data.frame.sorn_select()].
#' @export
#' @examples
#' set.seed(1)
#' x <- matrix(rnorm(60 * 5), 60, 5)
#' x[, 2] <- x[, 2] + x[, 1]
#' summary(sorn_select(sorn_path(x, n_lambda = 6L), criterion = "ebic"))
summary.sorn_select <- function(object, ...) {
  validate_selection(object, "object")
  structure(
    list(
      criterion = object$criterion, label = selection_label(object),
      lambda = object$lambda, index = object$index,
      n_edges = as.integer(object$fit$n_edges),
      refitted = inherits(object$fit, "sorn_refit"),
      score = object$scores[[object$index]], grid_end = object$grid_end,
      notes = selection_notes(object), huge = huge_note(object),
      fit = summary(object$fit), table = selection_table(object)
    ),
    class = "summary.sorn_select"
  )
}

#' @export
print.summary.sorn_select <- function(x, ...) {
  cat(sprintf("Penalty selected by %s\n", x$label))
  cat(sprintf("  selected lambda = %s (position %d of %d): %s%s\n",
              format(signif(x$lambda, 4)), x$index, nrow(x$table),
              plural(x$n_edges, "edge"),
              if (x$refitted) ", refitted by maximum likelihood" else ""))
  for (note in c(x$notes, if (!is.null(x$huge)) paste("Compared with huge:", x$huge))) {
    cat(strwrap(note, indent = 2, exdent = 4), sep = "\n")
  }
  cat("Criterion over the grid (* the selection):\n")
  table <- x$table
  table$lambda <- signif(table$lambda, 4)
  table$score <- signif(table$score, 5)
  if (!is.null(table$std_error)) table$std_error <- signif(table$std_error, 3)
  table$selected <- ifelse(table$selected, "*", "")
  names(table)[names(table) == "selected"] <- " "
  print(table, row.names = FALSE)
  cat("\n")
  print(x$fit)
  invisible(x)
}

#' The criterion of a selection as a data frame
#'
#' One row per penalty of the path: `step` (its position), `lambda`,
#' `n_edges`, `score` (the criterion there: see `scores` in
#' [sorn_select()]; `Inf` where the penalty cannot be selected, `NA` where
#' StARS stopped early), `std_error` (cross-validation only: the standard
#' error of the fold scores) and `selected`.
#'
#' @param x A `"sorn_select"` object from [sorn_select()].
#' @param row.names,optional Unused; for the generic.
#' @param ... Unused.
#' @returns A data frame.
#' @seealso [sorn_tidy] for the edges of the selected fit.
#' @export
#' @examples
#' set.seed(1)
#' x <- matrix(rnorm(60 * 5), 60, 5)
#' x[, 2] <- x[, 2] + x[, 1]
#' as.data.frame(sorn_select(sorn_path(x, n_lambda = 6L), criterion = "ebic"))
as.data.frame.sorn_select <- function(x, row.names = NULL, optional = FALSE,
                                      ...) {
  validate_selection(x, "x")
  selection_table(x)
}

selection_table <- function(x) {
  lambda <- x$path$lambda
  out <- data.frame(step = seq_along(lambda), lambda = lambda,
                    n_edges = x$path$n_edges, score = x$scores)
  if (identical(x$criterion, "cv")) out$std_error <- x$cv_se
  out$selected <- out$step == x$index
  out
}

# The criterion and its settings, as print and summary name them.
selection_label <- function(x) {
  switch(x$criterion,
    ebic = sprintf("EBIC (gamma = %s%s)", format(x$gamma),
                   if (isTRUE(x$ebic_refit)) ", on refitted likelihoods" else ""),
    stars = sprintf(
      "StARS (%s of %s, threshold %s; %s refitted)",
      plural(x$n_subsamples, "subsample"), plural(x$subsample_size, "row"),
      format(x$threshold), plural(x$n_computed, "penalty", "penalties")
    ),
    cv = sprintf("%d-fold cross-validation (rule \"%s\")", x$n_folds,
                 x$cv_rule),
    ric = sprintf("RIC (%s, lambda %s%s)", plural(x$n_rotations, "rotation"),
                  format(signif(x$ric_lambda, 4)),
                  if (isTRUE(x$ric_snapped)) ", snapped to the grid" else
                    ", fitted at it")
  )
}

# The accessors of a fit read a selection's fit: the refit when
# `refit = TRUE` was asked, else the penalised fit at the selected penalty.

#' @rdname partial_correlations
#' @export
partial_correlations.sorn_select <- function(fit, ...) {
  validate_selection(fit, "fit")
  partial_correlations(fit$fit)
}

#' @rdname graph_adjacency
#' @export
graph_adjacency.sorn_select <- function(fit, ...) {
  validate_selection(fit, "fit")
  graph_adjacency(fit$fit)
}

#' @rdname coef.sorn_fit
#' @export
coef.sorn_select <- function(object, ...) {
  validate_selection(object, "object")
  coef(object$fit)
}

#' @rdname logLik.sorn_fit
#' @export
logLik.sorn_select <- function(object, ...) {
  validate_selection(object, "object")
  stats::logLik(object$fit)
}

#' @rdname logLik.sorn_fit
#' @export
nobs.sorn_select <- function(object, ...) {
  validate_selection(object, "object")
  object$path$n
}

# RIC fitted at its own penalty beyond an end of the grid: the fit was
# added there, so no larger grid is needed.
ric_added_at_end <- function(x) {
  identical(x$ric_snapped, FALSE) && length(x$path$lambda) > 1L &&
    x$lambda == x$ric_lambda
}
