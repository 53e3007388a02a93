# Work on the workers of a future plan that survives a lost worker, runs
# only on the caller's build of the package, and sizes each worker's BLAS
# from the cores of the machine the worker runs on.
#
# One future per item, created in the order given. Before any item is
# sent, every worker of a cluster plan (multisession, or cluster) is asked
# which build of the package it runs, once per set of workers; a worker on
# another build stops the call with a "sorn_worker_build" error that names
# both. Every item carries the caller's build as well, for backends that
# start a process per future. A worker that dies (its process killed, its
# node lost) makes future raise a "FutureError" for the future it held:
# the futures on the other workers are collected, the lost items are run
# once more in the calling process, and where the plan can do so
# (multisession, multicore, and cluster plans given a number of workers
# or host names) the old workers are shut down and new ones started for
# the items not yet sent, so that one lost worker costs its own task's
# time and never the fit. A "sorn_worker_lost" warning names the lost
# tasks.

# Runs fun(item, ...) for every item on the current plan; the values in
# the order of `items`. `labels` name the items in messages ("block 3",
# "penalty 0.12"). With `make_item`, the item sent for position k is
# make_item(items[[k]]), built only as its future is launched, so that the
# caller never holds every future's data at once (screening's tile
# groups, each a share of the data). future's own seeding draws from the
# caller's random stream, which is put back: tasks that need random
# numbers carry their own seeds.
map_on_plan <- function(items, fun, ..., labels = NULL, make_item = NULL,
                        call = sys.call(-1)) {
  n <- length(items)
  item_at <- if (is.null(make_item)) {
    function(k) items[[k]]
  } else {
    function(k) make_item(items[[k]])
  }
  if (is.null(labels)) {
    labels <- sprintf("task %d", seq_len(n))
  }
  rng_state <- random_state()
  on.exit(restore_random_state(rng_state))
  settings <- list(build = package_build(), share = host_shares(),
                   fun = fun, args = list(...))
  values <- vector("list", n)
  done <- logical(n)
  here <- integer(0)
  lost <- list()
  restarted <- TRUE
  while (restarted && !all(done | seq_len(n) %in% here)) {
    ensure_plan_builds(settings$build, call = call)
    round <- run_round(n, item_at, settings,
                       which(!done & !seq_len(n) %in% here))
    values[round$done] <- round$values[round$done]
    done[round$done] <- TRUE
    if (length(round$lost) == 0L) {
      break
    }
    # The lost tasks run here; the others go on, on new workers.
    for (loss in round$lost) {
      here <- c(here, loss$item)
      lost[[length(lost) + 1L]] <- list(label = labels[[loss$item]],
                                        worker = lost_worker(loss$error))
    }
    restarted <- restart_plan_workers()
  }
  mismatch <- Find(function(v) inherits(v, "sorn_build_mismatch"), values)
  if (!is.null(mismatch)) {
    abort_build_mismatch(settings$build, mismatch, call = call)
  }
  if (length(lost) > 0L) {
    warn_worker_lost(lost, restarted, call = call)
  }
  for (k in which(!done)) {
    values[k] <- list(do.call(fun, c(list(item_at(k)), list(...))))
  }
  values
}

# One round of futures for the items `todo` (of `n`, item_at(k) the k-th):
# all are launched (until a launch fails), then each is collected. Returns
# the values, which items are done, and the items lost, each with the
# "FutureError" that says so. A worker lost while the others work costs
# only its own item: the others are waited for, and their work kept.
run_round <- function(n, item_at, settings, todo) {
  runner <- worker_runner_function()
  futures <- vector("list", n)
  values <- vector("list", n)
  done <- integer(0)
  lost <- list()
  launch_failure <- NULL
  for (k in todo) {
    item <- item_at(k)
    launched <- tryCatch(
      future::future(
        quote(runner(item, settings)), substitute = FALSE,
        globals = list(runner = runner, item = item, settings = settings),
        # Matrix first, so that sparse blocks arrive without its startup
        # message. (Attaching it costs a fresh worker seconds, but without
        # it a worker lost mid-round was not always replaced: see the
        # lost-worker test in test-workers.R.)
        packages = "Matrix", seed = TRUE, label = as.character(k)
      ),
      FutureError = function(e) e
    )
    rm(item)
    if (inherits(launched, "FutureError")) {
      launch_failure <- list(item = k, error = launched)
      break
    }
    futures[[k]] <- launched
  }
  for (k in todo) {
    if (is.null(futures[[k]])) {
      next
    }
    value <- tryCatch(future::value(futures[[k]]),
                      FutureError = function(e) e)
    if (inherits(value, "FutureError")) {
      lost[[length(lost) + 1L]] <- list(item = k, error = value)
      next
    }
    values[k] <- list(value)
    done <- c(done, k)
  }
  if (!is.null(launch_failure)) {
    lost <- blame_launch_failure(launch_failure, lost, todo, done)
  }
  list(values = values, done = done, lost = lost)
}

# A launch fails when future, waiting for a free worker, finds that one
# of the running futures lost its own (that item is then among `lost`
# already), or when the worker it sends the new future to is gone. The
# error names its future by label, the item's position; an item it names
# that is neither done nor lost yet is lost, and so is the item being
# launched when nothing else was.
blame_launch_failure <- function(failure, lost, todo, done) {
  named <- suppressWarnings(as.integer(
    attr(failure$error, "future", exact = TRUE)$label
  ))
  known <- c(done, vapply(lost, `[[`, integer(1), "item"))
  k <- if (length(named) == 1L && !is.na(named) && named %in% todo) {
    named
  } else if (length(lost) == 0L) {
    failure$item
  } else {
    NA_integer_
  }
  if (!is.na(k) && !k %in% known) {
    lost[[length(lost) + 1L]] <- list(item = k, error = failure$error)
  }
  lost
}

# A call as a future carries it, for messages: without the source
# reference that code parsed with `keep.source = TRUE` (tests, an
# interactive session) attaches, which holds the whole file it came from,
# its text and parse data, and would travel with every future.
travelling_call <- function(call) {
  if (is.call(call)) {
    attr(call, "srcref") <- NULL
  }
  call
}

# What runs on the worker: the build check, then the item's work with the
# BLAS on this worker's share of its own machine's cores.
run_worker_item <- function(item, settings) {
  here <- package_build()
  if (!identical(here, settings$build)) {
    return(structure(
      c(here, list(worker = worker_description())),
      class = "sorn_build_mismatch"
    ))
  }
  with_blas_threads(
    worker_blas_budget(settings$share),
    do.call(settings$fun, c(list(item), settings$args))
  )
}

# run_worker_item() reached from the base environment, so that future
# ships a small closure rather than the package's namespace. A worker
# that cannot load sorn at all sends back the same marker as one on
# another build, with no version.
worker_runner_function <- function() {
  runner <- function(item, settings) {
    namespace <- tryCatch(asNamespace("sorn"), error = function(e) NULL)
    if (is.null(namespace)) {
      return(structure(
        list(version = NA_character_, built = NA_character_,
             library = NA_character_,
             worker = sprintf("process %d on %s", Sys.getpid(),
                              Sys.info()[["nodename"]])),
        class = "sorn_build_mismatch"
      ))
    }
    namespace$run_worker_item(item, settings)
  }
  environment(runner) <- baseenv()
  runner
}

# ---- the build a process runs ----------------------------------------------

# The package's version, when and for which R its installed copy was
# built, and a digest of its compiled library: two installations agree on
# all of them only when they run the same code.
package_build <- function() {
  description <- utils::packageDescription("sorn")
  library <- getLoadedDLLs()[["sorn"]]
  digest <- if (is.null(library)) {
    NA_character_
  } else {
    unname(tools::md5sum(library[["path"]]))
  }
  list(version = description[["Version"]],
       built = if (is.null(description[["Built"]])) NA_character_ else description[["Built"]],
       library = digest)
}

worker_description <- function() {
  sprintf("process %d on %s", Sys.getpid(), Sys.info()[["nodename"]])
}

abort_build_mismatch <- function(caller, worker, call) {
  describe <- function(build) {
    if (is.na(build$version)) {
      return("no sorn it can load")
    }
    sprintf("sorn %s (built %s, library digest %s)", build$version,
            build$built, substr(build$library, 1L, 8L))
  }
  abort_sorn(
    sprintf(
      "A worker of the future plan (%s) runs %s, but this session runs %s: results would depend on where each task ran. Install the same build on every worker (for a cluster, point `rscript_libs` of `parallelly::makeClusterPSOCK()` at this session's library, %s), then set the plan again.",
      worker$worker, describe(worker), describe(caller),
      dirname(system.file(package = "sorn"))
    ),
    call = call, class = c("sorn_worker_build", "sorn_worker_error"),
    caller_build = caller, worker_build = unclass(worker)
  )
}

# ---- the plan's workers -------------------------------------------------------

worker_checks <- new.env(parent = emptyenv())

# Asks every worker of a cluster plan which build it runs, before any
# work is sent: one small future per worker, all launched before any is
# collected, so that each takes a worker of its own. The answer holds for
# as long as the plan keeps these workers, so it is asked once per set of
# workers (and caller's build). Multicore workers are forks of this
# process, and other backends start a process per future, which each
# item's own check covers; neither is asked here. A worker lost while it
# answers has the plan's workers started afresh and asked again, once.
# Returns whether the workers were found to run this build.
ensure_plan_builds <- function(build, call) {
  for (attempt in 1:2) {
    cluster <- plan_cluster()
    if (is.null(cluster)) {
      return(FALSE)
    }
    key <- cluster_key(cluster)
    if (identical(worker_checks$key, key) &&
        identical(worker_checks$build, build)) {
      return(TRUE)
    }
    builds <- ask_worker_builds(length(cluster))
    if (!any(vapply(builds, inherits, logical(1), "FutureError"))) {
      for (worker in builds) {
        if (!identical(worker[names(build)], build)) {
          abort_build_mismatch(build, worker, call = call)
        }
      }
      worker_checks$key <- key
      worker_checks$build <- build
      return(TRUE)
    }
    if (!restart_plan_workers(cluster)) {
      break
    }
  }
  FALSE
}

# The build each of `n` workers runs (a "FutureError" for a worker lost
# meanwhile), with the process that answered.
ask_worker_builds <- function(n) {
  probe <- worker_build_function()
  futures <- lapply(seq_len(n), function(i) {
    tryCatch(
      future::future(quote(probe()), substitute = FALSE,
                     globals = list(probe = probe), packages = NULL,
                     seed = FALSE, label = "sorn build check"),
      FutureError = function(e) e
    )
  })
  lapply(futures, function(f) {
    if (inherits(f, "FutureError")) {
      return(f)
    }
    tryCatch(future::value(f), FutureError = function(e) e)
  })
}

# package_build() of the worker, reached from the base environment like
# worker_runner_function(); no version for a worker that cannot load sorn.
worker_build_function <- function() {
  probe <- function() {
    namespace <- tryCatch(asNamespace("sorn"), error = function(e) NULL)
    build <- if (is.null(namespace)) {
      list(version = NA_character_, built = NA_character_,
           library = NA_character_)
    } else {
      namespace$package_build()
    }
    c(build, list(worker = sprintf("process %d on %s", Sys.getpid(),
                                   Sys.info()[["nodename"]])))
  }
  environment(probe) <- baseenv()
  probe
}

# The cluster behind the current plan (multisession and cluster plans),
# else NULL. future keeps it in a registry of its own; a future that the
# plan's strategy creates lazily, and that is never launched, carries it
# without any work being sent.
plan_cluster <- function() {
  workers <- tryCatch({
    strategy <- future::plan("next")
    strategy(NULL, substitute = FALSE, lazy = TRUE, globals = FALSE,
             packages = NULL, seed = FALSE)$workers
  }, error = function(e) NULL)
  if (inherits(workers, "cluster")) workers else NULL
}

# What tells one set of workers from the next: future's name for the
# cluster (a digest of its nodes, which for parallelly's workers hold
# their process ids) and the numbers of the connections to them. The
# connections themselves are not kept, so that R can still close those
# of a cluster nobody holds any more.
cluster_key <- function(cluster) {
  list(
    name = attr(cluster, "name", exact = TRUE),
    connections = vapply(unclass(cluster), function(node) {
      if (inherits(node$con, "connection")) as.integer(node$con) else NA_integer_
    }, integer(1))
  )
}

# ---- lost workers ------------------------------------------------------------

# Starts the plan's workers afresh when the plan can: one whose workers
# were given as a number or host names (not a cluster object made by the
# user). The old cluster's workers are shut down first, node by node, so
# that none is left running; future's own clean-up, which setting the
# plan again runs, stops at the first node it cannot reach and leaves the
# rest to R's garbage collector. Returns whether it did.
restart_plan_workers <- function(cluster = plan_cluster()) {
  plans <- future::plan("list")
  workers <- formals(plans[[1]])$workers
  if (inherits(workers, "cluster")) {
    return(FALSE)
  }
  if (!is.null(cluster)) {
    stop_cluster_nodes(cluster)
  }
  # A launch can fail for passing reasons (a loaded machine, a port taken
  # meanwhile): tried twice.
  for (attempt in 1:2) {
    if (tryCatch({
      future::plan(plans)
      TRUE
    }, error = function(e) FALSE)) {
      return(TRUE)
    }
  }
  FALSE
}

# Tells each node to quit and closes its connection; a node that cannot
# be told (its process is gone) has its connection closed all the same.
stop_cluster_nodes <- function(cluster) {
  for (i in seq_along(cluster)) {
    stopped <- tryCatch({
      parallel::stopCluster(cluster[i])
      TRUE
    }, error = function(e) FALSE)
    connection <- cluster[[i]]$con
    if (!stopped && inherits(connection, "connection")) {
      try(close(connection), silent = TRUE)
    }
  }
  invisible()
}

warn_worker_lost <- function(lost, restarted, call) {
  worker <- unique(vapply(lost, `[[`, character(1), "worker"))
  labels <- vapply(lost, `[[`, character(1), "label")
  warn_sorn(
    sprintf(
      "%s of the future plan stopped while running %s: %s been run again in this process; all other tasks' results were kept. %s",
      paste(worker, collapse = ", "), paste(labels, collapse = ", "),
      if (length(labels) == 1L) "it has" else "they have",
      if (restarted) {
        "The plan's workers were started afresh."
      } else {
        "The plan's cluster still holds the lost worker: make a new cluster and set the plan again (`future::plan(future::cluster, workers = ...)`)."
      }
    ),
    class = "sorn_worker_lost", call = call
  )
}

# "Worker 2 (process 1234 on localhost)" from future's message, or
# "A worker".
lost_worker <- function(error) {
  message <- conditionMessage(error)
  node <- regmatches(message, regexpr("#[0-9]+", message))
  pid <- regmatches(message, regexpr("PID [0-9]+ on [^ ]+", message))
  paste0(
    if (length(node) == 1L) paste("Worker", sub("#", "", node)) else "A worker",
    if (length(pid) == 1L) {
      sprintf(" (process %s)", sub("^PID ", "", gsub("[\u2018\u2019']", "", pid)))
    } else {
      ""
    }
  )
}

# ---- BLAS threads on a worker ----------------------------------------------

# How many of the plan's workers share each machine, by host name, as
# the caller knows it: all of them on this machine for multisession and
# multicore plans, the cluster's nodes per host for cluster plans. NULL
# when each worker has a machine (or a scheduler's allocation) of its own.
host_shares <- function() {
  plan <- future::plan()
  this <- Sys.info()[["nodename"]]
  if (inherits(plan, c("multisession", "multicore"))) {
    return(stats::setNames(as.numeric(min(future::nbrOfWorkers(), 1024)),
                           this))
  }
  if (inherits(plan, "cluster")) {
    hosts <- cluster_hosts(formals(plan)$workers)
    hosts[hosts %in% c("localhost", "127.0.0.1")] <- this
    if (length(hosts) > 0L) {
      return(c(table(hosts)))
    }
  }
  NULL
}

# Host names of a cluster plan's workers: given as names, or the nodes of
# a cluster object.
cluster_hosts <- function(workers) {
  if (inherits(workers, "cluster")) {
    vapply(workers, function(node) {
      host <- node$host
      if (is.null(host)) "localhost" else as.character(host)[[1]]
    }, character(1))
  } else if (is.character(workers)) {
    workers
  } else if (is.numeric(workers)) {
    rep("localhost", workers)
  } else {
    character()
  }
}

# BLAS threads for work on this worker: the cores of its own machine (or
# of its scheduler allocation), evaluated here, shared among the plan's
# workers on it (`shares`, from host_shares(); the largest share for a
# host it does not name). future sets "mc.cores" to 1 on its workers
# against nested parallelism; that setting is left out, since the package
# shares the cores out itself.
worker_blas_budget <- function(shares) {
  every <- parallelly::availableCores(which = "all")
  cores <- min(every[names(every) != "mc.cores"])
  here <- Sys.info()[["nodename"]]
  share <- if (is.null(shares)) {
    1
  } else if (here %in% names(shares)) {
    shares[[here]]
  } else {
    max(shares)
  }
  max(1L, as.integer(cores %/% share))
}
