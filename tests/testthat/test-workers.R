# Plans that survive: a worker lost mid-fit costs its own task, not the
# fit; workers running another build of the package are refused; each
# worker sizes its BLAS from its own machine.

test_that("a worker killed mid-fit leaves the fit made in turn, and the plan usable", {
  skip_on_cran()
  skip_if_not_installed("future")
  skip_if_not_installed("future.apply")
  skip_if_not(file.exists("/proc/self/stat"), "kill(1) and /proc needed")
  S <- covariance_in_blocks(rep(120, 8), n_isolated = 2, seed = 31,
                            noise = 0.05)$S
  set.seed(4)
  in_turn <- sorn(S = S, lambda = 0.1)
  old_plan <- future::plan()
  on.exit(future::plan(old_plan), add = TRUE)
  old <- options(sorn.parallel_min_seconds = 0)
  on.exit(options(old), add = TRUE)
  future::plan(future::multisession, workers = 2)
  pids <- unlist(future.apply::future_lapply(1:2, function(i) Sys.getpid(),
                                             future.chunk.size = 1L))
  # Another process kills one worker as soon as it starts working for the
  # fit (its CPU time moves), whatever the fit's speed; it gives up when
  # the fit is over.
  over <- tempfile("sorn-fit-over")
  on.exit(unlink(over), add = TRUE)
  cpu <- sprintf("awk '{ print $14 + $15 }' /proc/%d/stat", pids[[1]])
  watcher <- sprintf(
    "start=$(%s); i=0; while [ $i -lt 3000 ] && [ ! -e %s ]; do now=$(%s 2>/dev/null) || exit 0; if [ \"$now\" != \"$start\" ]; then kill -9 %d; exit 0; fi; sleep 0.01; i=$((i + 1)); done",
    cpu, shQuote(over), cpu, pids[[1]]
  )
  system2("sh", c("-c", shQuote(watcher)), wait = FALSE)
  lost <- 0L
  set.seed(4)
  outcome <- tryCatch(
    withCallingHandlers(
      sorn(S = S, lambda = 0.1),
      sorn_worker_lost = function(w) {
        lost <<- lost + 1L
        expect_match(conditionMessage(w), "run again in this process")
        invokeRestart("muffleWarning")
      }
    ),
    sorn_worker_error = identity
  )
  file.create(over)
  # The worker was lost during the fit, not after it.
  for (i in 1:20) if (tools::pskill(pids[[1]], 0L)) Sys.sleep(0.05)
  expect_false(tools::pskill(pids[[1]], 0L))
  fields <- setdiff(names(in_turn), "call")
  if (inherits(outcome, "sorn_fit")) {
    expect_identical(outcome[fields], in_turn[fields])
  } else {
    expect_s3_class(outcome, "sorn_worker_error")
  }
  expect_lte(lost, 1L)
  # The same plan serves the next fit, on live workers.
  set.seed(4)
  again <- sorn(S = S, lambda = 0.1)
  expect_identical(again[fields], in_turn[fields])
})

# The process of each of the plan's workers: one future per worker, all
# launched before any is collected, so that each takes a worker of its own.
plan_worker_pids <- function() {
  futures <- lapply(seq_len(future::nbrOfWorkers()), function(i) {
    future::future(Sys.getpid(), seed = NULL)
  })
  vapply(futures, future::value, numeric(1))
}

# Worker processes this session started, alive: parallelly marks their
# command lines with this session's process (they are not its children).
# Read from /proc rather than by ps(1): a ps started under the
# sanitizers' preloaded runtime can hang at its start.
session_worker_count <- function() {
  mark <- sprintf("parallelly.parent=%d[.]", Sys.getpid())
  found <- vapply(list.files("/proc", pattern = "^[0-9]+$", full.names = TRUE),
                  function(dir) {
    line <- tryCatch(
      suppressWarnings(readBin(file.path(dir, "cmdline"), "raw", 65536L)),
      error = function(e) raw(0)
    )
    line[line == as.raw(0)] <- as.raw(32)
    grepl(mark, rawToChar(line))
  }, logical(1))
  sum(found)
}

# A cluster of one worker that cannot load sorn: its library path holds
# only the site libraries (skips where sorn is installed there).
cluster_without_sorn <- function() {
  skip_if(any(file.exists(file.path(c(.Library.site, .Library), "sorn"))),
          "sorn installed in a site library")
  empty <- tempfile("sorn-lib")
  dir.create(empty)
  parallelly::makeClusterPSOCK(1L, rscript_libs = empty)
}

process_gone <- function(pid, seconds = 10) {
  for (i in seq_len(seconds * 20)) {
    if (!tools::pskill(pid, 0L)) return(TRUE)
    Sys.sleep(0.05)
  }
  FALSE
}

test_that("a lost worker's warning names the tasks it held; the old workers are shut down, not left running", {
  skip_on_cran()
  skip_if_not_installed("future")
  skip_if_not(dir.exists("/proc/self"), "/proc needed")
  # Workers inherit the sanitizers' preloaded runtime, and those started
  # afresh after a loss are not reliably up in time there; the plain run
  # covers this.
  skip_if(under_sanitizer(), "workers started afresh under the sanitizers")
  old_plan <- future::plan()
  on.exit(future::plan(old_plan), add = TRUE)
  future::plan(future::multisession, workers = 2)
  skip_if(session_worker_count() != 2L,
          "the plan's workers are not found by their command line")
  # A task in `victims` kills the worker that runs it, and so is lost
  # there; run again in this process, it returns like the others. The last
  # case kills the first worker while it is idle, before the call (the
  # workers' builds are known by then, so the first task goes to it).
  task <- function(i, caller, victims) {
    if (i %in% victims && Sys.getpid() != caller) {
      tools::pskill(Sys.getpid(), tools::SIGKILL)
    }
    Sys.sleep(0.1)
    10 * i
  }
  environment(task) <- baseenv()
  cases <- list(
    list(victims = 4L, idle = FALSE, named = 4L),
    list(victims = c(2L, 5L), idle = FALSE, named = c(2L, 5L)),
    list(victims = integer(0), idle = TRUE, named = 1L)
  )
  for (case in cases) {
    before <- plan_worker_pids()
    if (case$idle) {
      tools::pskill(before[[1]], tools::SIGKILL)
      expect_true(process_gone(before[[1]]))
    }
    warnings <- list()
    values <- withCallingHandlers(
      sorn:::map_on_plan(as.list(1:6), task, caller = Sys.getpid(),
                         victims = case$victims,
                         labels = sprintf("item %d", 1:6)),
      warning = function(w) {
        warnings[[length(warnings) + 1L]] <<- w
        invokeRestart("muffleWarning")
      }
    )
    expect_identical(values, as.list(10 * 1:6))
    # A worker killed while idle is found either by its first task (lost,
    # and named) or, on a set of workers whose builds are not yet checked,
    # by the build check before any task, which starts the workers afresh
    # with nothing lost and so nothing to warn of.
    if (case$idle && length(warnings) == 0L) {
      expect_false(any(plan_worker_pids() %in% before))
      next
    }
    expect_length(warnings, 1L)
    expect_s3_class(warnings[[1]], "sorn_worker_lost")
    named <- regmatches(conditionMessage(warnings[[1]]),
                        gregexpr("item [0-9]+", conditionMessage(warnings[[1]])))
    expect_identical(named[[1]], sprintf("item %d", case$named))
    # Every worker of the old cluster has quit, the survivors too, and the
    # plan answers from as many fresh workers as before. (Counting the
    # session's worker processes instead was seen to miss them now and
    # then on a loaded machine while the plan served them.)
    for (pid in before) expect_true(process_gone(pid), label = paste("worker", pid))
    after <- plan_worker_pids()
    expect_length(unique(after), 2L)
    expect_false(any(after %in% before))
  }
})

test_that("every worker's build is checked before any work is sent, once per set of workers", {
  skip_on_cran()
  skip_if_not_installed("future")
  skip_if_not_installed("parallelly")
  bad <- cluster_without_sorn()
  on.exit(parallel::stopCluster(bad), add = TRUE)
  good <- parallelly::makeClusterPSOCK(1L)
  on.exit(parallel::stopCluster(good), add = TRUE)
  old_plan <- future::plan()
  on.exit(future::plan(old_plan), add = TRUE)
  # Each task leaves a file behind, wherever it runs.
  ran <- tempfile("sorn-ran")
  dir.create(ran)
  task <- function(i, ran) file.create(file.path(ran, i))
  environment(task) <- baseenv()
  future::plan(future::cluster, workers = c(good, bad))
  err <- tryCatch(sorn:::map_on_plan(as.list(1:4), task, ran = ran),
                  error = identity)
  expect_s3_class(err, "sorn_worker_build")
  expect_match(conditionMessage(err), "runs no sorn it can load")
  expect_length(dir(ran), 0L)

  # A plan of good workers is asked once, then trusted until it changes.
  checks <- new.env()
  checks$n <- 0L
  suppressMessages(trace(
    "future", where = asNamespace("future"), print = FALSE,
    tracer = bquote(if (identical(label, "sorn build check")) {
      assign("n", get("n", .(checks)) + 1L, envir = .(checks))
    })
  ))
  on.exit(suppressMessages(untrace("future", where = asNamespace("future"))),
          add = TRUE)
  plans <- list(
    function() future::plan(future::cluster, workers = good),
    function() future::plan(future::multisession, workers = 2)
  )
  for (set_plan in plans) {
    set_plan()
    checks$n <- 0L
    for (call in 1:2) {
      expect_identical(sorn:::map_on_plan(as.list(1:3), function(i) i + 1L),
                       as.list(2:4))
    }
    expect_equal(checks$n, future::nbrOfWorkers())
  }
})

test_that("a worker on another build is refused with both builds named", {
  caller <- list(version = "0.1.0", built = "R 4.2.2; x86_64; 2024-01-01",
                 library = "0123456789abcdef")
  worker <- structure(
    list(version = "0.0.9", built = "R 4.2.2; x86_64; 2023-01-01",
         library = "fedcba9876543210", worker = "process 12 on node7"),
    class = "sorn_build_mismatch"
  )
  err <- tryCatch(sorn:::abort_build_mismatch(caller, worker, call = NULL),
                  error = identity)
  expect_s3_class(err, c("sorn_worker_build", "sorn_worker_error",
                         "sorn_error"))
  expect_match(conditionMessage(err), "process 12 on node7.*sorn 0[.]0[.]9.*sorn 0[.]1[.]0")
  expect_identical(err$worker_build$version, "0.0.9")
  # A worker compares the build sent with its own and sends back which
  # it runs instead of working.
  settings <- list(build = caller, share = NULL, fun = function(item) stop("ran"),
                   args = list())
  back <- sorn:::run_worker_item(1, settings)
  expect_s3_class(back, "sorn_build_mismatch")
  expect_identical(back$version, sorn:::package_build()$version)
})

test_that("a worker that cannot load sorn is refused, and the session goes on", {
  skip_on_cran()
  skip_if_not_installed("future")
  skip_if_not_installed("parallelly")
  cluster <- cluster_without_sorn()
  on.exit(parallel::stopCluster(cluster), add = TRUE)
  old_plan <- future::plan()
  on.exit(future::plan(old_plan), add = TRUE)
  old <- options(sorn.parallel_min_seconds = 0)
  on.exit(options(old), add = TRUE)
  future::plan(future::cluster, workers = cluster)
  S <- covariance_in_blocks(c(5, 6), n_isolated = 1, seed = 3)$S
  err <- tryCatch(sorn(S = S, lambda = 0.1), error = identity)
  expect_s3_class(err, c("sorn_worker_build", "sorn_worker_error", "sorn_error"))
  expect_match(conditionMessage(err), "runs no sorn it can load.*rscript_libs")
  future::plan(future::sequential)
  expect_s3_class(sorn(S = S, lambda = 0.1), "sorn_fit")
})

test_that("a worker's BLAS threads come from its own cores shared on its host", {
  skip_if_not_installed("parallelly")
  every <- parallelly::availableCores(which = "all")
  cores <- min(every[names(every) != "mc.cores"])
  here <- Sys.info()[["nodename"]]
  cases <- list(
    list(shares = NULL, threads = cores),
    list(shares = stats::setNames(2, here), threads = max(1L, cores %/% 2L)),
    list(shares = c(elsewhere = 1, other = 4), threads = max(1L, cores %/% 4L)),
    list(shares = stats::setNames(1e4, here), threads = 1L)
  )
  old <- options(mc.cores = 1L)
  on.exit(options(old))
  for (case in cases) {
    expect_identical(sorn:::worker_blas_budget(case$shares),
                     as.integer(case$threads))
  }
  expect_identical(sorn:::cluster_hosts(c("a", "b", "a")), c("a", "b", "a"))
})
