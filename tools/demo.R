# Estimates the conditional-dependence graph of the 50 US states from
# datasets::state.x77 and writes it to a PNG file.
#
# Usage: Rscript tools/demo.R [output.png]
#
# Why state.x77: it ships with every R, has raw observations (so the path
# is fitted from data, not from a summary matrix) and 8 variables in mixed
# units (population, income, illiteracy, life expectancy, murder rate,
# high-school graduation, frost days, area) whose direct links can be read
# off and checked against common knowledge. The datasets with more
# variables are poorer demonstrations: mtcars and USJudgeRatings have
# fewer observations than their near-collinear columns need to give a
# sparse graph, and Harman74.cor (24 tests) comes only as a correlation
# matrix.
library(sorn)

args <- commandArgs(trailingOnly = TRUE)
# R's own tempdir() is removed when Rscript exits; write next to it so the
# file outlives the demo.
out <- if (length(args) >= 1) args[[1]] else
  file.path(dirname(tempdir()), "sorn-state-x77.png")

x <- datasets::state.x77
colnames(x) <- make.names(colnames(x))
cat(sprintf("Data: datasets::state.x77, %d states x %d variables\n\n",
            nrow(x), ncol(x)))

set.seed(1)
# Correlation scale: the variables are in unrelated units. The diagonal is
# left unpenalised, so that only the off-diagonal entries, the edges, are
# shrunk.
path <- sorn_path(x = x, scale = "correlation", penalize_diagonal = FALSE,
                  n_lambda = 30L, lambda_min_ratio = 0.02, progress = FALSE)
print(path)
cat("\n")

selection <- sorn_select(path, criterion = "ebic", gamma = 0.5)
print(selection)
cat("\n")
print(summary(selection$fit))

# The edges of the selected graph, strongest first.
pc <- partial_correlations(selection$fit)
edges <- which(upper.tri(pc) & selection$fit$precision != 0, arr.ind = TRUE)
edge_table <- data.frame(
  from = colnames(pc)[edges[, 1]],
  to = colnames(pc)[edges[, 2]],
  partial_correlation = round(pc[edges], 2)
)
edge_table <- edge_table[order(-abs(edge_table$partial_correlation)), ]
rownames(edge_table) <- NULL
cat("\nEdges of the selected graph:\n")
print(edge_table)

grDevices::png(out, width = 1800, height = 900, res = 150)
graphics::par(mfrow = c(1, 2))
plot(selection$fit, main = "state.x77: selected graph (EBIC)")
plot(selection)
invisible(grDevices::dev.off())
cat(sprintf("\nGraph written to %s\n", normalizePath(out)))
