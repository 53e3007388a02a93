# Work on future workers, and the BLAS threads each process runs.
#
# Everything parallel goes through the user's future plan, by seeded_map()
# (R/rng.R) and map_on_plan() (R/workers.R).
# OpenBLAS starts as many threads as the machine has cores in every
# process, so 8 workers would run 64 BLAS threads; each worker is set to
# its machine's cores / the plan's workers on it (at least one;
# worker_blas_budget()) while it runs the package's work, and set back
# afterwards. OpenBLAS reads its thread variables only when
# it is loaded, which in a worker has already happened, so the count is
# changed through OpenBLAS's own setter, found in the BLAS library R was
# linked with; with any other BLAS this is a no-op.

use_future_plan <- function() {
  requireNamespace("future.apply", quietly = TRUE) &&
    !inherits(future::plan(), "sequential")
}

# Workers of the current plan that run on this machine (all of them for
# multisession and multicore plans, none counted for other backends).
local_workers <- function() {
  plan <- future::plan()
  if (inherits(plan, c("multisession", "multicore"))) {
    as.integer(min(future::nbrOfWorkers(), 1024))
  } else {
    1L
  }
}

blas_control <- new.env(parent = emptyenv())

# OpenBLAS's Fortran-style setter (it takes a pointer, as .C passes it), or
# FALSE when R's BLAS is not OpenBLAS. Looked up once per process.
openblas_setter <- function() {
  if (is.null(blas_control$setter)) {
    blas_control$setter <- tryCatch({
      library <- extSoftVersion()[["BLAS"]]
      dll <- dyn.load(library, local = TRUE, now = FALSE)
      getNativeSymbolInfo("openblas_set_num_threads_", dll)
    }, error = function(e) FALSE)
  }
  blas_control$setter
}

# The thread count the package last set, else the process's own.
current_blas_threads <- function() {
  if (is.null(blas_control$threads)) {
    blas_control$threads <- blas_threads()
  }
  blas_control$threads
}

set_blas_threads <- function(n) {
  n <- as.integer(n)
  if (identical(n, current_blas_threads())) {
    return(invisible(n))
  }
  setter <- openblas_setter()
  if (!isFALSE(setter)) {
    .C(setter, n)
    blas_control$threads <- n
  }
  invisible(n)
}

# Evaluates `code` with the BLAS on `n` threads, then sets the previous
# count back.
with_blas_threads <- function(n, code) {
  old <- current_blas_threads()
  set_blas_threads(n)
  on.exit(set_blas_threads(old))
  code
}

# ---- BLAS threads per block --------------------------------------------------

# Block sizes from which a block runs on 2, 4 and 8 BLAS threads; smaller
# blocks run on one. Only the routine's factorisations and inverses run on
# the BLAS threads: its coordinate descent runs on R's thread, and
# OpenBLAS's threads spin between calls, taking cores from it. On a quiet
# 8-core machine (load 1 to 3) four threads were 2 to 14 % faster than two
# from 800 variables up and eight 14 to 21 %; on the same machine shared
# with other work (load 6 to 30) eight were up to four times slower than
# two, and four within a few per cent of two from 800 up, slower only
# below that (figures in bench/README.md, "BLAS threads by block size").
# Four from 800 serves a machine of one's own without losing much when it
# is shared; eight stay for blocks whose factorisations dominate.
blas_thread_steps <- c(`2` = 400, `4` = 800, `8` = 8000)

# BLAS threads for a block of `size` variables when `cores` threads are
# available (the process's setting, or a worker's share of the cores):
# the step the size reaches, at most `cores`. It depends on these two
# alone, so that a fit's last bits, which OpenBLAS's factorisations take
# from their thread count, are the same on every run with the same
# machine and settings.
block_blas_threads <- function(size, cores = current_blas_threads()) {
  reached <- as.integer(names(blas_thread_steps))[size >= blas_thread_steps]
  as.integer(max(1L, min(max(c(1L, reached)), cores)))
}
