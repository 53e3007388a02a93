# Draws `code` into a temporary PNG and returns the file's size in bytes.
png_size <- function(code) {
  file <- tempfile(fileext = ".png")
  on.exit(unlink(file))
  grDevices::png(file, width = 480, height = 480)
  device <- grDevices::dev.cur()
  tryCatch(force(code), finally = grDevices::dev.off(device))
  file.size(file)
}

# The path the plots draw: six chained variables and eight penalties, the
# first of them with an empty graph.
chain_plot_path <- function() {
  sorn_path(x = chain_data(p = 6, n = 100, seed = 4), scale = "correlation",
            n_lambda = 8L, progress = FALSE)
}

test_that("every plot draws a non-empty PNG without error", {
  plot_path <- chain_plot_path()
  plot_fit <- plot_path$fits[[6]]
  empty_fit <- plot_path$fits[[1]]
  set.seed(5)
  stars <- sorn_select(plot_path, criterion = "stars", n_subsamples = 5L)
  blank <- png_size(graphics::plot.new())
  cases <- list(
    graph_base = function() plot(plot_fit, engine = "base"),
    empty_graph_base = function() plot(empty_fit, engine = "base"),
    heatmap = function() plot(plot_fit, type = "heatmap"),
    path = function() plot(plot_path),
    path_selected = function() plot(plot_path, selected = stars),
    path_index = function() plot(plot_path, selected = 3L),
    select = function() plot(stars),
    select_criterion = function() plot(stars, type = "criterion")
  )
  # Above 50 variables the isolated ones are left out by default; above
  # 100 drawn vertices only the hubs are labelled.
  wide_x <- chain_data(p = 120, n = 150, seed = 6)
  set.seed(7)
  wide_fit <- sorn(wide_x, lambda = 0.55)
  stopifnot(any(rowSums(as.matrix(wide_fit$precision) != 0) == 1))
  cases$wide_graph_base <- function() plot(wide_fit, engine = "base")
  cases$wide_graph_all_base <- function() {
    plot(wide_fit, engine = "base", isolated = TRUE,
         layout = matrix(stats::runif(240), 120))
  }
  cases$wide_heatmap <- function() plot(wide_fit, type = "heatmap")
  if (requireNamespace("igraph", quietly = TRUE)) {
    cases$graph_igraph <- function() plot(plot_fit, engine = "igraph")
    cases$empty_graph_igraph <- function() plot(empty_fit, engine = "igraph")
    cases$wide_graph_igraph <- function() plot(wide_fit, isolated = FALSE)
  }
  for (name in names(cases)) {
    size <- png_size(expect_invisible(cases[[name]]()))
    expect_gt(size, blank)
  }
})

test_that("titles count with plurals, and large graphs label their hubs", {
  expect_identical(sorn:::plural(c(0, 1, 2, 2683)[[1]], "edge"), "0 edges")
  expect_identical(sorn:::plural(1L, "edge"), "1 edge")
  expect_identical(sorn:::plural(2683L, "edge"), "2683 edges")
  expect_identical(sorn:::plural(1, "penalty", "penalties"), "1 penalty")
  star <- matrix(0, 150, 150)
  star[1, 2:40] <- star[2:40, 1] <- 0.1
  star[3, 41:60] <- star[41:60, 3] <- 0.1
  shown <- sorn:::label_shown(star)
  expect_identical(sum(shown), 30L)
  expect_true(all(shown[c(1, 3)]))
  expect_true(all(sorn:::label_shown(star[1:100, 1:100])))
})

test_that("the igraph layout is fixed and leaves the caller's random numbers alone", {
  skip_if_not_installed("igraph")
  plot_path <- chain_plot_path()
  plot_fit <- plot_path$fits[[6]]
  set.seed(9)
  expected <- stats::runif(1)
  set.seed(9)
  png_size(plot(plot_fit, engine = "igraph"))
  expect_identical(stats::runif(1), expected)
})

test_that("fits and inference results draw their graphs through the same checks, naming their own call", {
  plot_x <- chain_data(p = 6, n = 100, seed = 4)
  plot_path <- chain_plot_path()
  plot_fit <- plot_path$fits[[6]]
  inf <- sorn_inference(sorn(plot_x, lambda = 0.07, scale = "correlation",
                             penalize_diagonal = FALSE))
  base_layout <- "(a layout function needs `engine = \"igraph\"`)"
  rows <- "one row per variable (6) and 2 columns"
  drawn <- "The plot could not be drawn: formal argument \"xlim\" matched by multiple actual arguments."
  cases <- list(
    list(code = function() plot(plot_fit, engine = "base", layout = function(g) g),
         method = "plot.sorn_fit", message = base_layout),
    list(code = function() plot(inf, engine = "base", layout = function(g) g),
         method = "plot.sorn_inference", message = base_layout),
    list(code = function() plot(plot_fit, layout = matrix(1, 3, 2)),
         method = "plot.sorn_fit", message = rows),
    list(code = function() plot(inf, layout = matrix(1, 3, 2)),
         method = "plot.sorn_inference", message = rows),
    list(code = function() plot(plot_fit, engine = "base", xlim = 1),
         method = "plot.sorn_fit", message = drawn),
    list(code = function() plot(inf, engine = "base", xlim = 1),
         method = "plot.sorn_inference", message = drawn)
  )
  for (case in cases) {
    err <- expect_error(png_size(case$code()), regexp = case$message,
                        fixed = TRUE, class = "sorn_error")
    expect_identical(conditionCall(err)[[1]], as.name(case$method))
  }
})

test_that("the heatmap orders variables by block, then by cluster, isolated last", {
  # Two blocks interleaved with each other and with two isolated variables:
  # a chain 1-3-5-7 and a triangle 2-4-6.
  pc <- diag(8)
  chain <- c(1, 3, 5, 7)
  for (k in 1:3) pc[chain[k], chain[k + 1]] <- pc[chain[k + 1], chain[k]] <- 0.3
  pc[2, 4] <- pc[4, 2] <- 0.5
  pc[4, 6] <- pc[6, 4] <- 0.4
  pc[2, 6] <- pc[6, 2] <- -0.2
  blocks <- sorn:::heatmap_blocks(pc)
  expect_identical(lapply(blocks, sort), list(c(1L, 3L, 5L, 7L), c(2L, 4L, 6L),
                                              c(8L)))
  # A chain with equal links stays in its own order.
  expect_identical(blocks[[1]], c(1L, 3L, 5L, 7L))
  # No edge at all: one block in the variables' order.
  expect_identical(sorn:::heatmap_blocks(diag(3)), list(1:3))
  plot_fit <- chain_plot_path()$fits[[6]]
  expect_gt(png_size(plot(plot_fit, type = "heatmap", order = "none")), 0)
  expect_error(plot(plot_fit, type = "heatmap", order = "rows"),
               "`order`", class = "sorn_error")
})
