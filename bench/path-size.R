# What a stored path takes: serialize() of sorn_path() from data, the size
# saveRDS() writes before compression, and how many times the path's S and
# the fits' training summary are written in it (a list that refers to one
# object k times is written with k copies of it).
#
# Data: n = 200 rows of p variables in groups (grouped_data(), a common
# factor plus noise, within-group correlation 0.8), 10 penalties
# log-spaced from 0.9 down to 0.5 on the correlation scale, so that the
# blocks grow into the groups along the path. Paths with `sparse = TRUE`
# at p = --p for each group size of --group and each transform of
# --transform; and one dense path (sparse = FALSE) at p = --dense_p,
# groups of 20 (0 skips it).
#
#   Rscript bench/path-size.R [--p=20000] [--group=20,200]
#                             [--transform=none,npn] [--dense_p=1000]
#
# "S x" is (path - the path with S left out everywhere) / S, "training x"
# the same for the training summary. Prints one row per path; run it
# against two builds (R_LIBS) to compare them. The package must be
# installed (R_LIBS).
source("bench/lib.R")
options(width = 160)
suppressPackageStartupMessages(library(sorn))
opts <- parse_options(commandArgs(trailingOnly = TRUE), list(
  p = 20000, group = c(20, 200), transform = c("none", "npn"),
  dense_p = 1000, n_lambda = 10
))

bytes <- function(object) length(serialize(object, NULL))

# The path as stored, with `fields` of the path and of every fit as
# stored set to NULL (unclass(): `$` on a path gives its fits whole).
without <- function(path, fields) {
  stored <- unclass(path)
  stored$fits <- lapply(stored$fits, function(fit) {
    fit[fields] <- list(NULL)
    fit
  })
  stored[intersect(fields, names(stored))] <- list(NULL)
  stored
}

measure <- function(route, p, group, transform) {
  x <- grouped_data(200, p, group)
  lambda <- exp(seq(log(0.9), log(0.5), length.out = opts$n_lambda))
  set.seed(1)
  seconds <- system.time(path <- sorn_path(
    x, lambda = lambda, scale = "correlation", transform = transform,
    sparse = route == "sparse", progress = FALSE
  ))[["elapsed"]]
  written <- system.time(total <- bytes(path))[["elapsed"]]
  no_S <- bytes(without(path, "S"))
  training <- path$fits[[1]]$training
  no_training <- bytes(without(path, c("S", "training")))
  data.frame(
    route = route, p = p, group = group, transform = transform,
    edges = max(path$n_edges), fit_s = round(seconds, 1),
    path_mb = total / 1e6, S_mb = bytes(path$S) / 1e6,
    S_x = (total - no_S) / bytes(path$S),
    training_mb = bytes(training) / 1e6,
    training_x = (no_S - no_training) / bytes(training),
    serialize_s = written
  )
}

cat(sprintf("sorn %s, %s\n", utils::packageVersion("sorn"),
            paste(format(Sys.time(), "%Y-%m-%d %H:%M"))))
rows <- list()
for (group in opts$group) {
  for (transform in opts$transform) {
    rows[[length(rows) + 1L]] <- measure("sparse", opts$p, group, transform)
    print(rows[[length(rows)]], digits = 3, row.names = FALSE)
  }
}
if (opts$dense_p > 0) {
  rows[[length(rows) + 1L]] <- measure("dense", opts$dense_p, 20, "none")
}
cat("\n")
print(do.call(rbind, rows), digits = 3, row.names = FALSE)
