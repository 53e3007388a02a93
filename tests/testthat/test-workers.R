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
  # The worker's library path holds only the site libraries.
  skip_if(any(file.exists(file.path(c(.Library.site, .Library), "sorn"))),
          "sorn installed in a site library")
  empty <- tempfile("sorn-lib")
  dir.create(empty)
  cluster <- parallelly::makeClusterPSOCK(1L, rscript_libs = empty)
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
