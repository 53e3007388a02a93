# Maximum-likelihood refits by Newton steps on the graph: the refitted
# EBIC scan of a band graph with as many observations as variables, where
# a refit solved as a penalised problem used to stop at `max_iter`
# (62 s for a graph of 275 edges) and cut the scan short.
#
#   Rscript bench/refit-newton.R [lib-of-another-build]
#
# Data: huge.generator's band graph (g = 2), p = n = 200, seed 1; the
# default path on the correlation scale. Prints the scan's time, the
# selected penalty, how many graphs were scored and any warning (a scan
# ended by a refit at `max_iter` warns "sorn_max_iter"); then every graph of the path refitted on
# its own (sorn_refit()), with its time and certificates. Given a second
# library (another installed build), the scan is timed there too.
suppressPackageStartupMessages(library(huge))
args <- commandArgs(trailingOnly = TRUE)
load_now <- function() strsplit(readLines("/proc/loadavg"), " ")[[1]][1]

scan <- function(lib = NULL) {
  if (!is.null(lib)) {
    out <- system2("Rscript", c("-e", shQuote(sprintf(
      ".libPaths(c('%s', .libPaths())); source('bench/refit-newton.R')", lib
    ))), stdout = TRUE, env = "SORN_REFIT_SCAN_ONLY=1")
    cat(out, sep = "\n")
    return(invisible())
  }
  suppressPackageStartupMessages(library(sorn))
  sim <- suppressMessages(huge.generator(n = 200, d = 200, graph = "band",
                                         g = 2, verbose = FALSE))
  set.seed(1)
  path <- sorn_path(sim$data, progress = FALSE)
  t <- system.time(sel <- withCallingHandlers(
    sorn_select(path, "ebic", progress = FALSE),
    warning = function(w) {
      cat("warning:", class(w)[[1]], "\n")
      invokeRestart("muffleWarning")
    }))[["elapsed"]]
  cat(sprintf("%s: EBIC scan with refits %.1f s (load %s); selected lambda %.4g (%d of %d penalties, %d edges); %d graphs scored\n",
              packageDescription("sorn")$Built, t, load_now(), sel$lambda,
              sel$index, length(path$lambda), sel$fit$n_edges,
              sum(is.finite(sel$scores))))
  invisible(path)
}

path <- scan()
if (!nzchar(Sys.getenv("SORN_REFIT_SCAN_ONLY"))) {
  rows <- lapply(seq_along(path$lambda), function(k) {
    fit <- path$fits[[k]]
    set.seed(k)
    t <- system.time(refit <- tryCatch(sorn_refit(fit),
                                       sorn_no_refit = function(e) NULL))
    data.frame(lambda = signif(path$lambda[[k]], 4), edges = fit$n_edges,
               seconds = t[["elapsed"]],
               kkt = if (is.null(refit)) NA else refit$kkt_violation,
               gap = if (is.null(refit)) NA else refit$duality_gap,
               hit_max_iter = if (is.null(refit)) NA else refit$hit_max_iter,
               load = load_now())
  })
  cat("\nEach graph of the path refitted (sorn_refit(), tol = 1e-6)\n")
  print(do.call(rbind, rows), row.names = FALSE, digits = 3)
  if (length(args) > 0L) scan(args[[1]])
}
