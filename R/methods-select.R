# Print method of a selection and the notes it prints.

#' @rdname sorn_select
#' @order 2
#' @param x A `"sorn_select"` object.
#' @param ... Ignored.
#' @export
print.sorn_select <- function(x, ...) {
  validate_selection(x, "x")
  label <- switch(x$criterion,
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

# RIC fitted at its own penalty beyond an end of the grid: the fit was
# added there, so no larger grid is needed.
ric_added_at_end <- function(x) {
  identical(x$ric_snapped, FALSE) && length(x$path$lambda) > 1L &&
    x$lambda == x$ric_lambda
}
