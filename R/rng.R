# Seeded evaluation: every random task gets its own seed drawn in the calling
# process, so results do not depend on where (or whether in parallel) the
# tasks run, and the caller's random stream is left where it was.
#
# Seeds are drawn only by draw_seeds() and nested_seeds(). Where tasks
# come in two levels, the order is one: outer seeds first, each then draws
# its inner ones. In cross-validation the outer level is the fold: a
# fold's refits are a path on its training rows, and each fold's seed
# draws one seed per penalty as sorn_path() does for its fits. In StARS it
# is the penalty: the walk goes a penalty at a time and may stop at any,
# so each penalty's seed draws its subsamples' seeds, the same however the
# walk groups or ends. Every other draw from the caller's stream (the
# folds, StARS's subsample rows, RIC's rotations) is data, not a seed, and
# comes before the seeds.

# `n` seeds for tasks, drawn from the caller's stream.
draw_seeds <- function(n) {
  sample.int(.Machine$integer.max, n)
}

# Seeds for tasks in two levels: `outer`, n_outer seeds drawn from the
# caller's stream, and `inner`, an n_inner x n_outer matrix whose column j
# is drawn under outer seed j.
nested_seeds <- function(n_outer, n_inner) {
  outer <- draw_seeds(n_outer)
  inner <- vapply(outer, function(seed) with_seed(seed, draw_seeds(n_inner)),
                  integer(n_inner))
  dim(inner) <- c(n_inner, n_outer)
  list(outer = outer, inner = inner)
}

# Runs task(1), ..., task(n_tasks), in parallel on the workers of the
# user's future plan when a non-sequential one is set (use_future_plan()),
# through future itself (map_on_plan()). Every task gets its own seed,
# drawn here, so the results do not depend on where the tasks run. With
# `inputs` (a list of n_tasks), task i is called as task(i, inputs[[i]]) and
# each worker receives only the inputs of its own tasks. With `launch`, a
# permutation of the tasks (the costliest first), a plan runs one future
# per task, created in that order, so that workers that finish early take
# the next task instead of waiting on a fixed share; results still come
# back in task order. `seeds`, when given, are the tasks' seeds, drawn by
# the caller; `seeds = FALSE` runs tasks that carry their own seeds (the
# blocks of a fit). Either way nothing is drawn here.
seeded_map <- function(n_tasks, task, progress, label, inputs = NULL,
                       launch = NULL, seeds = NULL) {
  if (is.null(seeds)) {
    seeds <- draw_seeds(n_tasks)
  } else if (isFALSE(seeds)) {
    seeds <- rep(NA_integer_, n_tasks)
  }
  # future's own seeding (seed = TRUE) draws from the caller's stream; put
  # it back so that what follows does not depend on where the tasks ran.
  rng_state <- random_state()
  on.exit(restore_random_state(rng_state))
  # Each task travels as one plain item (index, seed, input and the task
  # itself) to a function of the package (map_on_plan(), R/workers.R),
  # which sets each worker's BLAS threads from its own cores.
  parallel <- use_future_plan()
  items <- lapply(seq_len(n_tasks), function(i) {
    list(i = i, seed = seeds[[i]], input = inputs[i], task = task)
  })
  balanced <- parallel && !is.null(launch)
  order <- if (balanced) launch else seq_len(n_tasks)
  # With a progress bar, the tasks go a round at a time (round_size()).
  chunks <- if (progress) {
    split(order, ceiling(seq_len(n_tasks) / round_size(n_tasks)))
  } else {
    list(order)
  }
  if (progress) {
    bar <- cli::cli_progress_bar(label, total = n_tasks)
  }
  out <- vector("list", n_tasks)
  for (chunk in chunks) {
    if (parallel) {
      # One future per task when balanced, else about one per worker,
      # of consecutive tasks (batch_by_cost(), costs unknown so alike).
      parts <- if (balanced) {
        length(chunk)
      } else {
        min(future::nbrOfWorkers(), length(chunk))
      }
      groups <- lapply(batch_by_cost(rep(1, length(chunk)), parts),
                       function(group) chunk[group])
      out[unlist(groups)] <- unlist(map_on_plan(
        lapply(groups, function(group) items[group]), run_seeded_items,
        labels = vapply(groups, function(group) {
          sprintf("%s, task%s %s", label, if (length(group) > 1L) "s" else "",
                  paste(unique(range(group)), collapse = "-"))
        }, character(1))
      ), recursive = FALSE)
    } else {
      out[chunk] <- lapply(items[chunk], run_seeded_item)
    }
    if (progress) cli::cli_progress_update(inc = length(chunk), id = bar)
  }
  out
}

# Items of seeded_map() run in turn, on one future.
run_seeded_items <- function(items) {
  lapply(items, run_seeded_item)
}

# One item of seeded_map(): its task under its seed (unless it carries its
# own), given its input when there is one (`input` is a list of length 1,
# or NULL).
run_seeded_item <- function(item) {
  call_task <- function() {
    if (is.null(item$input)) {
      item$task(item$i)
    } else {
      item$task(item$i, item$input[[1]])
    }
  }
  if (is.na(item$seed)) call_task() else with_seed(item$seed, call_task())
}

# Evaluates `code` with R's generator set to `seed` (one fixed kind, so
# parallel workers, which switch to L'Ecuyer-CMRG, draw the same numbers as
# the calling process), then puts the caller's generator state back.
with_seed <- function(seed, code) {
  old_state <- random_state()
  on.exit(restore_random_state(old_state))
  set.seed(seed, kind = "Mersenne-Twister", normal.kind = "Inversion",
           sample.kind = "Rejection")
  code
}

# R's generator as the caller left it: its state (.Random.seed, NULL when
# there is none) and, for when there is none, its kind.
random_state <- function() {
  seed <- globalenv()[[".Random.seed"]]
  list(seed = seed, kind = if (is.null(seed)) RNGkind())
}

# Puts R's generator back as random_state() found it. Without a
# .Random.seed, the kind is set again first (set.seed() changed it) and the
# state it makes is removed, so that the next draw seeds the user's kind
# from the clock as it would have.
restore_random_state <- function(state) {
  genv <- globalenv()
  if (!is.null(state$seed)) {
    genv[[".Random.seed"]] <- state$seed
    return(invisible())
  }
  if (!identical(RNGkind(), state$kind)) {
    # "Rounding" sampling warns each time it is chosen.
    suppressWarnings(RNGkind(state$kind[[1]], state$kind[[2]],
                             state$kind[[3]]))
  }
  if (exists(".Random.seed", envir = genv, inherits = FALSE)) {
    rm(".Random.seed", envir = genv)
  }
  invisible()
}
