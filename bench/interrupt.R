# Time from a user interrupt (SIGINT) to R regaining control during a fit at
# large p: a child R process fits the random family and is interrupted after
# each of several delays; the figure is the time from the signal to the
# child's interrupt handler.
#
#   sh tools/with-package.sh Rscript bench/interrupt.R [--p=2000] [--delays=1,2.5,4,6.5,9]
source("bench/lib.R")

opts <- parse_options(commandArgs(trailingOnly = TRUE), list(
  p = 2000, delays = c(1, 2.5, 4, 6.5, 9)))

prob_file <- tempfile(fileext = ".rds")
prob <- cached_problem("random", opts$p)
saveRDS(prob, prob_file)

child <- c(
  "invisible(loadNamespace('sorn'))",
  "args <- commandArgs(trailingOnly = TRUE)",
  "prob <- readRDS(args[1])",
  "p <- prob$p",
  # Half the benchmark's penalty: a longer fit.
  "lam <- matrix(prob$lambda / 2, p, p)",
  "writeLines(as.character(Sys.getpid()), args[2])",
  "set.seed(42)",
  "status <- tryCatch({suppressWarnings(.Call('_sorn_my_quic_cpp', p,",
  "  prob$S, lam, 1e-10, 1000L, PACKAGE = 'sorn')); 'finished'},",
  "  interrupt = function(e) 'interrupted')",
  "writeLines(c(status, format(as.numeric(Sys.time()), digits = 15)),",
  "           args[3])")
script <- tempfile(fileext = ".R")
writeLines(child, script)

wait_file <- function(path, seconds) {
  deadline <- Sys.time() + seconds
  while (!file.exists(path) || length(readLines(path)) == 0) {
    if (Sys.time() > deadline) return(FALSE)
    Sys.sleep(0.01)
  }
  TRUE
}

cat(sprintf("%s; BLAS %s, %d threads; p = %d\n", machine_label(), blas_label(),
            sorn:::blas_threads(), opts$p))
for (delay in opts$delays) {
  started <- tempfile()
  done <- tempfile()
  system2(rscript(), c(script, prob_file, started, done), wait = FALSE,
          stdout = FALSE)
  if (!wait_file(started, 60)) stop("the child did not start")
  Sys.sleep(delay)
  pid <- as.integer(readLines(started))
  sent <- as.numeric(Sys.time())
  tools::pskill(pid, tools::SIGINT)
  if (!wait_file(done, 600)) stop("no answer from the child")
  out <- readLines(done)
  cat(sprintf("signal %4.1f s into the fit: %s, %.3f s after the signal\n",
              delay, out[1], as.numeric(out[2]) - sent))
}
