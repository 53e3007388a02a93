# The R layer of sorn() alone: the routine's result is replayed (computed
# once, then returned for every call of the same size), so that each
# sorn(S = S, lambda = lambda) call times only the checks, screening,
# scaling, existence checks and certificates. Prints, per problem, the
# median and fastest of --calls calls, R's garbage collector's time per
# call (gc.time()), the Cholesky factorisations of one call and its
# allocations of 1 MB or more (Rprofmem; R must be built with memory
# profiling, as Debian's is).
#
#   Rscript bench/overhead-layer.R [--problems=random-1000,hub-1000]
#                                  [--calls=15]
#
# Two builds are compared by running the script under each (R_LIBS),
# taking turns. The package must be installed (R_LIBS).
source("bench/lib.R")
suppressPackageStartupMessages(library(sorn))
opts <- parse_options(commandArgs(trailingOnly = TRUE), list(
  problems = c("random-1000", "hub-1000"), calls = 15))
ns <- asNamespace("sorn")

replay_routine <- function() {
  computed <- ns$native_routine
  cache <- new.env()
  unlockBinding("native_routine", ns)
  assign("native_routine", function(p, S, Lambda, tol, max_iter) {
    key <- as.character(p)
    if (is.null(cache[[key]])) {
      cache[[key]] <- computed(p, S, Lambda, tol, max_iter)
    }
    cache[[key]]
  }, envir = ns)
}
replay_routine()

fit_once <- function(prob) {
  suppressWarnings(sorn(S = prob$S, lambda = prob$lambda))
}

# Factorisations and large allocations of one call.
one_call_counts <- function(prob) {
  counter <- new.env()
  counter$n <- 0L
  suppressMessages(trace(
    "chol.default", where = baseenv(), print = FALSE,
    tracer = bquote(assign("n", .(counter)$n + 1L, envir = .(counter)))
  ))
  on.exit(suppressMessages(untrace("chol.default", where = baseenv())))
  log <- tempfile()
  utils::Rprofmem(log, threshold = 1e6)
  fit_once(prob)
  utils::Rprofmem(NULL)
  allocations <- grep("new page", readLines(log), value = TRUE,
                      invert = TRUE)
  bytes <- sum(as.numeric(sub(" *:.*", "", allocations)))
  c(factorisations = counter$n, allocations = length(allocations),
    megabytes = bytes / 2^20)
}

for (name in opts$problems) {
  prob <- peer_problem(name)
  fit_once(prob)
  counts <- one_call_counts(prob)
  collected <- gc.time()
  times <- replicate(opts$calls,
                     system.time(fit_once(prob))[["elapsed"]])
  collected <- gc.time() - collected
  cat(sprintf(
    "%s (load %s): R layer median %.3f s (fastest %.3f); GC %.3f s per call; %d factorisations; %d allocations of 1 MB or more, %.0f MB\n",
    name, strsplit(readLines("/proc/loadavg"), " ")[[1]][1],
    stats::median(times), min(times), collected[[3]] / opts$calls,
    counts[["factorisations"]], counts[["allocations"]],
    counts[["megabytes"]]
  ))
}
