# Worker processes of a multisession plan across lost workers: a path of
# 9 penalties (random family, p = 600, about a second a penalty on a
# worker) runs on 3 workers while one worker process is killed, three
# times in a row, a different worker each time: as the path starts (the
# worker idle, so the first future sent to it finds it gone) and then
# 1 s into the path (the worker amid its task). After each
# path the script counts the worker processes this session started and
# its open connections to workers, then again once R has collected what
# nothing holds (which closes forgotten connections, with a "closing
# unused connection" warning, and lets their workers quit); it prints the
# task the warning says was lost and the process it names (future's error
# names the task's future and its process together, so the process shows
# whether the task named is the one that was on the killed worker). A
# plan that restores itself without leaking keeps the count at the plan's
# size.
#
#   sh tools/with-package.sh Rscript bench/workers.R [--workers=3] [--kills=3] [--delays=0,1] [--p=600]
source("bench/lib.R")
suppressPackageStartupMessages(library(sorn))

opts <- parse_options(commandArgs(trailingOnly = TRUE), list(
  workers = 3, kills = 3, delays = c(0, 1), p = 600, penalties = 9))

# Worker processes of this session: parallelly marks each one's command
# line with the PID of the session that started it (they are not its
# children: the shell that starts them exits).
worker_processes <- function() {
  ps <- system2("ps", c("-eo", "pid=,args="), stdout = TRUE)
  mark <- sprintf("parallelly.parent=%d[.]", Sys.getpid())
  as.integer(sub("^ *([0-9]+) .*", "\\1", ps[grepl(mark, ps)]))
}

# The PID of each of the plan's workers: one future per worker, all
# launched before any is collected, so that each takes its own worker.
plan_pids <- function() {
  futures <- lapply(seq_len(future::nbrOfWorkers()), function(i) {
    future::future(Sys.getpid(), seed = NULL)
  })
  vapply(futures, future::value, numeric(1))
}

problem <- cached_problem("random", opts$p)
lambda <- problem$lambda * seq(1.6, 0.9, length.out = opts$penalties)
fit_path <- function() {
  set.seed(1)
  suppressWarnings(
    sorn_path(S = problem$S, lambda = lambda, progress = FALSE),
    classes = "sorn_accuracy"
  )
}
in_turn <- system.time(reference <- fit_path())[["elapsed"]]
same_fits <- function(path) {
  fields <- setdiff(names(reference$fits[[1]]), "call")
  all(mapply(function(a, b) identical(a[fields], b[fields]),
             path$fits, reference$fits))
}

future::plan(future::multisession, workers = opts$workers)
first <- system.time(fit_path())[["elapsed"]]
warm <- system.time(fit_path())[["elapsed"]]
cat(sprintf(
  "%s; BLAS %s\nrandom family, p = %d, a path of %d penalties: %.1f s in one process; on %d multisession workers %.1f s (the first path, which starts them), then %.1f s\n",
  machine_label(), blas_label(), opts$p, opts$penalties, in_turn,
  opts$workers, first, warm))
cat(sprintf("before any kill: %d worker processes\n",
            length(worker_processes())))
kills <- expand.grid(kill = seq_len(opts$kills), delay = opts$delays)
for (run in seq_len(nrow(kills))) {
  kill <- kills$kill[[run]]
  delay <- kills$delay[[run]]
  pids <- plan_pids()
  worker <- (kill - 1) %% length(pids) + 1
  system2("sh", c("-c", shQuote(sprintf("sleep %s; kill -9 %d", delay,
                                        pids[[worker]]))), wait = FALSE)
  lost <- character(0)
  started <- Sys.time()
  path <- withCallingHandlers(
    fit_path(),
    sorn_worker_lost = function(w) {
      lost <<- c(lost, conditionMessage(w))
      invokeRestart("muffleWarning")
    }
  )
  seconds <- as.numeric(difftime(Sys.time(), started, units = "secs"))
  processes <- length(worker_processes())
  sockets <- sum(showConnections()[, "class"] == "sockconn")
  # Connections left open are closed when R collects them, with a
  # "closing unused connection" warning (deferred: printed at the end),
  # and their workers then quit.
  invisible(gc())
  Sys.sleep(1)
  named <- regmatches(lost, regexpr("Fitting the path, tasks? [0-9-]+", lost))
  named <- paste(c(named, regmatches(lost, regexpr("process [0-9]+", lost))),
                 collapse = ", ")
  cat(sprintf(
    "kill %d at %g s (worker %d, process %d): %.1f s, fits identical to one process: %s; the warning names %s\n  after the path: %d worker processes, %d open connections to workers; after gc(): %d worker processes\n",
    kill, delay, worker, pids[[worker]], seconds, same_fits(path),
    if (nzchar(named)) named else "no task", processes, sockets,
    length(worker_processes())))
}
future::plan(future::sequential)
Sys.sleep(1)
cat(sprintf("after plan(sequential): %d worker processes\n",
            length(worker_processes())))
