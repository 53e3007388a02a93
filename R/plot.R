#' Plot an estimated graph or its partial correlations
#'
#' `type = "graph"` draws the conditional-dependence graph: one vertex per
#' variable, one edge per non-zero off-diagonal entry of the precision
#' matrix, edge width proportional to the absolute partial correlation, blue
#' for positive and red for negative partial correlations. With the package
#' igraph installed the vertices are placed by a force-directed layout
#' (reproducible: it runs under a fixed seed and leaves the caller's random
#' numbers alone); otherwise, or with `engine = "base"`, they sit on a circle
#' drawn with base graphics. Above 50 variables the variables without an
#' edge are left out (`isolated`), and above 100 drawn vertices only the 30
#' with the most edges are labelled.
#'
#' `type = "heatmap"` shows the matrix of partial correlations on a
#' diverging scale fitted to the data, with a colour key; the diagonal is
#' left blank. A penalty shrinks partial correlations far below 1, so the
#' scale does not run to +-1: it ends at the 95th percentile of the edges'
#' absolute partial correlations, so that a few strong edges do not fade
#' all others, and the stronger edges take the end colours (a line under
#' the title says where the colours end and how many edges lie beyond;
#' with few edges the 95th percentile is the largest, and the scale spans
#' them all). With `order = "cluster"` (the default) the variables are
#' ordered so that structure shows: the blocks of the graph (its connected
#' components) one after the other, largest first, the variables without
#' an edge last, and within each block by hierarchical clustering
#' (average linkage on `1 - |partial correlation|`) in an order that keeps
#' the variables' own order where the clustering allows; blocks of two or
#' more variables are outlined. `order = "none"` keeps the variables'
#' order. Every variable is labelled while the labels fit the device,
#' otherwise every second, third, ... one.
#'
#' Text sizes follow the size of the plotting region, so that a plot on a
#' large device is as readable as on a small one.
#'
#' @param x A `"sorn_fit"` object from [sorn()].
#' @param type `"graph"` or `"heatmap"`.
#' @param engine For `type = "graph"`: `"auto"` (igraph when installed, else
#'   base graphics), `"igraph"` or `"base"`.
#' @param main Title; `NULL` gives one naming the number of variables and
#'   edges (for the heatmap, "Partial correlations").
#' @param order For `type = "heatmap"`: `"cluster"` (blocks and clusters,
#'   see above) or `"none"` (the variables' order).
#' @param isolated For `type = "graph"`: `TRUE` to draw the variables
#'   without an edge, `FALSE` to leave them out; `NULL` (the default) leaves
#'   them out above 50 variables. The title says how many were left out.
#' @param ... Further arguments for `igraph::plot.igraph()` (graph, igraph
#'   engine; e.g. `layout`, `vertex.label`) or [graphics::plot.window()]
#'   (otherwise).
#' @returns `x`, invisibly; called for the plot.
#' @seealso [partial_correlations()], [plot.sorn_path()].
#' @export
#' @examples
#' set.seed(1)
#' x <- matrix(rnorm(100 * 5), 100, 5)
#' x[, 2] <- x[, 2] + x[, 1]
#' fit <- sorn(x = x, lambda = 0.2)
#' plot(fit, engine = "base")
#' plot(fit, type = "heatmap")
plot.sorn_fit <- function(x, type = c("graph", "heatmap"),
                          engine = c("auto", "igraph", "base"),
                          main = NULL, isolated = NULL,
                          order = c("cluster", "none"), ...) {
  error_call <- sys.call()
  validate_fit(x, "x", estimate = TRUE)
  type <- check_choice(type, c("graph", "heatmap"), "type")
  engine <- check_graph_options(engine, main, isolated, call = error_call)
  order <- check_choice(order, c("cluster", "none"), "order")
  pc <- as.matrix(partial_correlations(x))
  p <- ncol(pc)
  labels <- variable_labels(colnames(pc), seq_len(p))
  if (type == "heatmap") {
    if (is.null(main)) main <- "Partial correlations"
    blocks <- if (order == "cluster") heatmap_blocks(pc) else list(seq_len(p))
    with_plot_errors(plot_heatmap(pc, labels = labels, main = main,
                                  blocks = blocks),
                     call = error_call)
    return(invisible(x))
  }
  # Edges are the non-zeros of the precision matrix, whatever their size.
  edges <- as.matrix(x$precision != 0)
  diag(edges) <- FALSE
  title <- function(hidden) {
    sprintf("%s, %s%s", plural(p, "variable"),
            plural(sum(edges[upper.tri(edges)]), "edge"),
            if (hidden == 0L) "" else
              sprintf(" (%d isolated, not shown)", hidden))
  }
  plot_graph(ifelse(edges, pc, 0), labels, engine = engine, main = main,
             isolated = isolated, title = title, dots = list(...),
             call = error_call, linked = rowSums(edges) > 0)
  invisible(x)
}

# The options of every graph plot, checked in one order; returns the engine
# asked for, "auto" still unresolved.
check_graph_options <- function(engine, main, isolated, call) {
  engine <- check_choice(engine, c("auto", "igraph", "base"), "engine",
                         call = call)
  check_plot_title(main, call = call)
  if (!is.null(isolated)) check_flag(isolated, "isolated", call = call)
  engine
}

# Draws a graph, the one way for a fit and for an inference result: the
# engine resolved, the variables without an edge left out (`isolated`; by
# default above 50 variables), the title, the layout checked and cut to the
# drawn vertices, and errors of the drawing as "sorn_error"s raised on
# `call`. `weights` holds the signed strength of each edge (0: none);
# `linked` marks the variables that have an edge; `title(hidden)` gives the
# title when `main` is NULL, from the number of variables left out; `dots`
# are the caller's graphical arguments.
plot_graph <- function(weights, labels, engine, main, isolated, title, dots,
                       call, linked = rowSums(weights != 0) > 0) {
  p <- ncol(weights)
  if (is.null(isolated)) isolated <- p <= 50L
  keep <- if (isolated) rep(TRUE, p) else linked
  if (is.null(main)) main <- title(sum(!keep))
  if (engine == "auto") {
    engine <- if (requireNamespace("igraph", quietly = TRUE)) "igraph" else "base"
  }
  if (engine == "igraph" && !requireNamespace("igraph", quietly = TRUE)) {
    abort_sorn(
      "`engine = \"igraph\"` needs the package igraph; install it or use `engine = \"base\"`.",
      call = call
    )
  }
  if (!is.null(dots$layout)) {
    check_layout(dots$layout, p, engine, call = call)
    if (is.matrix(dots$layout)) dots$layout <- dots$layout[keep, , drop = FALSE]
  }
  draw <- if (engine == "igraph") plot_graph_igraph else plot_graph_base
  with_plot_errors(
    do.call(draw, c(list(weights[keep, keep, drop = FALSE],
                         labels = labels[keep], main = main), dots)),
    call = call
  )
}

# Text size for the current figure: R's own up to 7 inches across, larger
# on larger figures (up to 1.6 times), so that text does not shrink to a
# corner of a large PNG.
plot_text_size <- function() {
  min(1.6, max(1, min(graphics::par("fin")) / 7))
}

# Which vertices carry a label: all up to 100, else the 30 with the most
# edges, so that the hubs of a large graph can still be read.
label_shown <- function(weights) {
  k <- ncol(weights)
  if (k <= 100L) return(rep(TRUE, k))
  degree <- rowSums(weights != 0)
  seq_len(k) %in% order(degree, decreasing = TRUE)[seq_len(30L)]
}

# A title is NULL, one string or number, or a plotmath expression.
check_plot_title <- function(main, call = sys.call(-1)) {
  ok <- is.null(main) || is.language(main) || is.expression(main) ||
    (is.atomic(main) && length(main) == 1L && !is.na(main))
  if (!ok) {
    abort_sorn(
      sprintf("`main` must be NULL, a single string or an expression; got %s.",
              describe_value(main)),
      call = call
    )
  }
  invisible(main)
}

# Vertex positions: a finite numeric matrix with a row per variable and 2
# columns (3 for igraph's 3-d layouts), or, with igraph, a layout function.
check_layout <- function(layout, p, engine, call = sys.call(-1)) {
  if (is.function(layout) && engine == "igraph") {
    return(invisible(layout))
  }
  columns <- if (engine == "igraph") 2:3 else 2L
  ok <- is.matrix(layout) && is.numeric(layout) && nrow(layout) == p &&
    ncol(layout) %in% columns && all(is.finite(layout))
  if (!ok) {
    abort_sorn(
      sprintf(
        "`layout` must be a finite numeric matrix with one row per variable (%d) and 2 columns%s; got %s.",
        p,
        if (engine == "igraph") ", or an igraph layout function" else " (a layout function needs `engine = \"igraph\"`)",
        describe_value(layout)
      ),
      call = call
    )
  }
  invisible(layout)
}

# Runs drawing code; an error from the graphics system or igraph (most
# often a bad argument passed through `...`) becomes a "sorn_error".
with_plot_errors <- function(code, call) {
  tryCatch(code, error = function(e) {
    if (inherits(e, "sorn_error")) {
      stop(e)
    }
    abort_sorn(
      sprintf(
        "The plot could not be drawn: %s. Check the graphical arguments passed through `...`.",
        sub("[.]$", "", conditionMessage(e))
      ),
      call = call
    )
  })
}

# Edge widths from 1 to 5 by |partial correlation|, relative to the largest.
plot_edge_style <- function(w) {
  size <- abs(w)
  top <- if (length(size) > 0L) max(size) else 1
  list(
    width = 1 + 4 * size / if (top > 0) top else 1,
    colour = ifelse(w > 0, "#2166AC", "#B2182B")
  )
}

plot_graph_igraph <- function(weights, labels, main, ...) {
  p <- ncol(weights)
  dimnames(weights) <- NULL
  graph <- igraph::graph_from_adjacency_matrix(
    abs(weights), mode = "undirected", weighted = TRUE, diag = FALSE
  )
  ends <- igraph::as_edgelist(graph, names = FALSE)
  style <- plot_edge_style(weights[ends])
  dots <- list(...)
  if (is.null(dots$layout)) {
    # Fixed seed so that the same fit always gives the same picture.
    dots$layout <- with_seed(
      1L, igraph::layout_with_fr(graph, coords = igraph::layout_in_circle(graph))
    )
  }
  old <- graphics::par(mar = c(0.5, 0.5, 2.5, 0.5))
  on.exit(graphics::par(old))
  size <- plot_text_size()
  shown <- label_shown(weights)
  args <- list(
    graph, vertex.label = ifelse(shown, labels, NA), vertex.color = "#F0F0F0",
    vertex.frame.color = "grey40",
    vertex.size = max(2, min(12, 30 / sqrt(p))),
    vertex.label.color = "black",
    vertex.label.cex = size * if (p > 40L) 0.7 else 0.9,
    vertex.label.family = "sans", vertex.label.dist = if (p > 40L) 0.8 else 1.6,
    vertex.label.degree = -pi / 2, edge.width = style$width,
    edge.color = style$colour, main = main, margin = c(0, 0, 0, 0.05)
  )
  args[names(dots)] <- dots
  do.call(plot, args)
  plot_edge_legend(size)
}

plot_edge_legend <- function(size = plot_text_size()) {
  graphics::legend("bottomright", legend = c("positive", "negative"),
                   col = c("#2166AC", "#B2182B"), lwd = 3, bty = "n",
                   cex = 0.8 * size, title = "partial correlation",
                   inset = c(0, 0), xpd = TRUE)
}

plot_graph_base <- function(weights, labels, main, layout = NULL, ...) {
  p <- ncol(weights)
  angle <- pi / 2 - 2 * pi * (seq_len(p) - 1) / p
  px <- cos(angle)
  py <- sin(angle)
  if (!is.null(layout)) {
    # Given positions, fitted into the same square as the circle.
    centred <- sweep(layout, 2L, colMeans(layout))
    size <- max(abs(centred))
    if (size > 0) centred <- centred / size
    px <- centred[, 1]
    py <- centred[, 2]
  }
  old <- graphics::par(mar = c(0.5, 0.5, 2.5, 0.5))
  on.exit(graphics::par(old))
  size <- plot_text_size()
  graphics::plot.new()
  graphics::plot.window(xlim = c(-1.45, 1.45), ylim = c(-1.3, 1.3), asp = 1,
                        ...)
  graphics::title(main = main)
  ends <- which(upper.tri(weights) & weights != 0, arr.ind = TRUE)
  if (nrow(ends) > 0L) {
    style <- plot_edge_style(weights[ends])
    graphics::segments(px[ends[, 1]], py[ends[, 1]], px[ends[, 2]],
                       py[ends[, 2]], lwd = style$width, col = style$colour)
  }
  graphics::points(px, py, pch = 21, bg = "#F0F0F0", col = "grey40",
                   cex = if (p > 40L) 1 else 2)
  # Labels outside the circle, left- or right-aligned by side.
  shown <- label_shown(weights)
  graphics::text(1.1 * px[shown], 1.1 * py[shown], labels = labels[shown],
                 cex = size * if (p > 40L) 0.6 else 0.9,
                 adj = ifelse(px[shown] < -1e-8, 1,
                              ifelse(px[shown] > 1e-8, 0, 0.5)),
                 xpd = TRUE)
  plot_edge_legend(size)
}

# The heatmap's order: the graph's blocks (connected components of the
# non-zero partial correlations), largest first, then the variables
# without an edge; within a block, average-linkage clustering on
# 1 - |partial correlation|, its branches turned to keep the variables'
# own order where they can (a chain stays a chain). A list of blocks, in
# order, each in its order; the variables without an edge as one last.
heatmap_blocks <- function(pc) {
  p <- ncol(pc)
  links <- which(pc != 0 & upper.tri(pc), arr.ind = TRUE)
  blocks <- edge_components(p, links[, 1], links[, 2])
  size <- lengths(blocks)
  linked <- blocks[size > 1L]
  linked <- linked[order(-lengths(linked), vapply(linked, min, integer(1)))]
  linked <- lapply(linked, function(block) {
    if (length(block) < 3L) {
      return(block)
    }
    tree <- stats::hclust(stats::as.dist(1 - abs(pc[block, block])),
                          method = "average")
    turned <- stats::reorder(stats::as.dendrogram(tree),
                             wts = seq_along(block), agglo.FUN = mean)
    block[stats::order.dendrogram(turned)]
  })
  alone <- unlist(blocks[size == 1L])
  c(linked, if (length(alone) > 0L) list(alone))
}

plot_heatmap <- function(pc, labels, main, blocks = list(seq_len(ncol(pc)))) {
  p <- ncol(pc)
  position <- unlist(blocks)
  pc <- pc[position, position, drop = FALSE]
  labels <- labels[position]
  diag(pc) <- NA
  palette <- grDevices::hcl.colors(101, "RdBu")
  # The colour scale spans the data: +-1 would leave shrunken partial
  # correlations, often below 0.3, in the palette's pale middle. It ends at
  # the 95th percentile of the edges' |partial correlation|, so that a few
  # strong edges do not make the others fade; stronger ones take the end
  # colours.
  strength <- abs(pc[!is.na(pc) & pc != 0])
  top <- if (length(strength) > 0L) {
    stats::quantile(strength, 0.95, names = FALSE, type = 1)
  } else {
    1
  }
  clipped <- any(strength > top)
  pc <- pmax(pmin(pc, top), -top)
  size <- plot_text_size()
  cex <- 0.8 * size
  label_lines <- max(graphics::strwidth(labels, units = "inches", cex = cex)) /
    graphics::par("csi") + 1.5
  # The title above the line about clipping, each in its own lines of the
  # top margin, at their own text sizes (margin lines are in units of the
  # default text height).
  main_cex <- 1.2 * size
  note_line <- 0.3
  main_line <- note_line + if (clipped) cex + 0.4 else 0
  old <- graphics::par(mar = c(label_lines, label_lines,
                               main_line + main_cex + 0.6, 6))
  on.exit(graphics::par(old))
  # Row 1 at the top, as the matrix is printed.
  graphics::image(seq_len(p), seq_len(p), t(pc[rev(seq_len(p)), ,
                                               drop = FALSE]),
                  col = palette, zlim = c(-top, top), axes = FALSE,
                  xlab = "", ylab = "")
  graphics::title(main = main, line = main_line, cex.main = main_cex)
  # Every variable labelled while the labels fit, else every k-th.
  cell <- min(graphics::par("pin")) / p
  text_height <- graphics::strheight("M", units = "inches", cex = cex)
  step <- max(1L, ceiling(1.3 * text_height / cell))
  at <- seq(1L, p, by = step)
  graphics::axis(1, at = at, labels = labels[at], las = 2, cex.axis = cex,
                 tick = FALSE, gap.axis = -1)
  graphics::axis(2, at = p + 1L - at, labels = labels[at], las = 1,
                 cex.axis = cex, tick = FALSE, gap.axis = -1)
  # The blocks of two or more variables outlined on the diagonal.
  ends <- cumsum(lengths(blocks))
  starts <- ends - lengths(blocks) + 1L
  # (The variables without an edge, gathered last, are no block.)
  linked <- vapply(seq_along(blocks), function(k) {
    inside <- starts[[k]]:ends[[k]]
    any(!is.na(pc[inside, inside]) & pc[inside, inside] != 0)
  }, logical(1))
  outlined <- linked & sum(linked) >= 2L
  if (any(outlined)) {
    graphics::rect(starts[outlined] - 0.5, p + 0.5 - ends[outlined],
                   ends[outlined] + 0.5, p + 1.5 - starts[outlined],
                   border = "grey30", lwd = 1)
  }
  graphics::box()
  # Colour key in the right margin, labelled on the data's scale.
  usr <- graphics::par("usr")
  key_x <- usr[2] + c(0.3, 0.8) * graphics::strwidth("M", cex = size)
  key_y <- seq(usr[3], usr[4], length.out = length(palette) + 1L)
  graphics::rect(key_x[1], key_y[-length(key_y)], key_x[2], key_y[-1],
                 col = palette, border = NA, xpd = TRUE)
  ticks <- pretty(c(-top, top), n = 4)
  ticks <- ticks[abs(ticks) <= top * (1 + 1e-9)]
  graphics::text(key_x[2], usr[3] + (ticks + top) / (2 * top) * (usr[4] - usr[3]),
                 labels = format(ticks), pos = 4, cex = cex, xpd = TRUE)
  if (clipped) {
    graphics::mtext(sprintf("colours end at +-%s; %s beyond",
                            format(signif(top, 2)),
                            plural(sum(strength > top) / 2, "edge")),
                    side = 3, line = note_line, cex = cex)
  }
}
