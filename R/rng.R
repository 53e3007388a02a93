# Seeded evaluation: every random task gets its own seed drawn in the calling
# process, so results do not depend on where (or whether in parallel) the
# tasks run, and the caller's random stream is left where it was.

# Runs task(1), ..., task(n_tasks), in parallel through future.apply when
# the user has set a non-sequential plan. Every task gets its own seed,
# drawn here, so the results do not depend on where the tasks run. With
# `inputs` (a list of n_tasks), task i is called as task(i, inputs[[i]]) and
# each worker receives only the inputs of its own tasks.
seeded_map <- function(n_tasks, task, progress, label, inputs = NULL) {
  seeds <- sample.int(.Machine$integer.max, n_tasks)
  # future_lapply(future.seed = TRUE) draws from the caller's stream; put
  # it back so that what follows does not depend on where the tasks ran.
  rng_state <- globalenv()[[".Random.seed"]]
  on.exit(restore_random_seed(rng_state))
  parallel <- use_future_plan()
  run <- seeded_task(task, seeds, with_input = !is.null(inputs),
                     threads = if (parallel) worker_blas_threads())
  items <- if (is.null(inputs)) {
    as.list(seq_len(n_tasks))
  } else {
    Map(list, seq_len(n_tasks), inputs)
  }
  if (!progress) {
    chunks <- list(seq_len(n_tasks))
  } else if (parallel) {
    workers <- min(future::nbrOfWorkers(), n_tasks)
    chunks <- split(seq_len(n_tasks), ceiling(seq_len(n_tasks) / workers))
  } else {
    chunks <- as.list(seq_len(n_tasks))
  }
  if (progress) {
    bar <- cli::cli_progress_bar(label, total = n_tasks)
  }
  out <- vector("list", n_tasks)
  for (chunk in chunks) {
    out[chunk] <- if (parallel) {
      future.apply::future_lapply(items[chunk], run, future.seed = TRUE)
    } else {
      lapply(items[chunk], run)
    }
    if (progress) cli::cli_progress_update(inc = length(chunk), id = bar)
  }
  out
}

# On a worker (`threads` given) the task runs on that many BLAS threads.
seeded_task <- function(task, seeds, with_input = FALSE, threads = NULL) {
  run <- if (with_input) {
    function(item) with_seed(seeds[[item[[1]]]], task(item[[1]], item[[2]]))
  } else {
    function(i) with_seed(seeds[[i]], task(i))
  }
  if (is.null(threads)) {
    return(run)
  }
  function(item) with_blas_threads(threads, run(item))
}

# Evaluates `code` with R's generator set to `seed` (one fixed kind, so
# parallel workers, which switch to L'Ecuyer-CMRG, draw the same numbers as
# the calling process), then puts the caller's generator state back.
with_seed <- function(seed, code) {
  genv <- globalenv()
  old_seed <- genv[[".Random.seed"]]
  on.exit({
    if (is.null(old_seed)) {
      rm(".Random.seed", envir = genv)
    } else {
      genv[[".Random.seed"]] <- old_seed
    }
  })
  set.seed(seed, kind = "Mersenne-Twister", normal.kind = "Inversion",
           sample.kind = "Rejection")
  code
}
