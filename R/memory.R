# Refusing a fit that cannot fit in memory, before the large allocations,
# with a classed error that says how much it needs and how much there is.

# Storage a fit still has to allocate once screening is done: the estimate
# and its inverse (dense p x p, or the sparse blocks), and for each block
# that is solved at once (one per local worker), the R copies around the
# routine (seven block-sized matrices at most) with the routine's own copy
# of S and Lambda and its working storage, or, when more, the Newton
# steps that finish it.
fit_storage_bytes <- function(p, sizes, sparse = FALSE, workers = 1L) {
  results <- if (sparse) 24 * (sum(sizes^2) + p) else 2 * 8 * p^2
  largest <- utils::head(sort(sizes, decreasing = TRUE), workers)
  results + sum(block_storage_bytes(largest))
}

block_storage_bytes <- function(size) {
  pmax(7 * 8 * size^2 + routine_storage_bytes(size),
       polish_storage_bytes(size))
}

# What the Newton steps on the support allocate for a block, at most: the
# block's S, Lambda and estimate on unit scale, the inverse, gradient,
# direction and violations, the line search's candidate and the
# conjugate gradients' products (R/polish.R), about twenty block-sized
# matrices.
polish_storage_bytes <- function(size) {
  20 * 8 * size^2
}

# What one call of the routine allocates for a block: its own copies of S
# and Lambda and its working storage (native_storage_bytes()).
routine_storage_bytes <- function(size) {
  2 * 8 * size^2 + native_storage_bytes(size)
}

# Stops with a "sorn_memory" error (a "sorn_error") when `need` bytes
# exceed what is free under the tightest limit (tightest_memory_limit():
# the machine's memory, the cgroup's, the address space or the option);
# the error names that limit and carries `need`, `available` and `limit`.
# `advice` says what would need less (fit_memory_advice() for a fit).
ensure_memory <- function(need, what, call = sys.call(-1), advice) {
  limit <- tightest_memory_limit()
  if (is.na(limit$available) || need <= limit$available) {
    return(invisible(need))
  }
  abort_memory(
    sprintf(
      "%s needs about %s of memory but only %s is free under %s. %s",
      what, format_bytes(need), format_bytes(limit$available),
      describe_memory_limit(limit$limit), advice
    ),
    need = need, limit = limit, call = call
  )
}

# Evaluates `code`; an allocation that fails all the same (the need was
# underestimated, or another process took the memory meanwhile) becomes a
# "sorn_memory" error like a refusal, never an error about the problem.
# Failures are R's own ("cannot allocate vector of size ...") and the
# routine's std::bad_alloc; every call of the routine runs under this check
# (run_routine()), with `need` its storage, and so does each entry point
# for the rest. Without `need`, it is the size R could not allocate.
# `advice` says what would need less (fit_memory_advice()); by default
# what holds for any call, a larger penalty.
with_allocation_check <- function(code, what, call = sys.call(-1),
                                  need = NULL, advice = NULL) {
  withCallingHandlers(code, error = function(e) {
    if (inherits(e, "sorn_error") || !is_allocation_failure(e)) {
      return()
    }
    if (is.null(need)) {
      need <- failed_allocation_bytes(conditionMessage(e))
    }
    if (is.null(advice)) {
      advice <- fit_memory_advice(sparse = TRUE, data = FALSE,
                                  larger = "a larger penalty")
    }
    limit <- tightest_memory_limit()
    free <- if (is.na(limit$available)) {
      "an unknown amount is free"
    } else {
      sprintf("%s is free under %s", format_bytes(limit$available),
              describe_memory_limit(limit$limit))
    }
    abort_memory(
      sprintf("%s ran out of memory (%s)%s; %s. %s", what,
              conditionMessage(e),
              if (is.na(need)) "" else
                sprintf(": it needs about %s more", format_bytes(need)),
              free, advice),
      need = need, limit = limit, call = call, parent = e
    )
  })
}

# R's own allocation failure (in the session's language), or the native
# routine's refusal of storage it cannot get.
is_allocation_failure <- function(e) {
  prefix <- sub(" %.*$", "", gettext("cannot allocate vector of size %0.1f Gb",
                                     domain = "R"))
  inherits(e, c("std::bad_alloc", "bad_alloc")) ||
    startsWith(conditionMessage(e), prefix) ||
    startsWith(conditionMessage(e), "cannot allocate")
}

# The size of the vector R could not allocate, from its message
# ("cannot allocate vector of size 1.2 Gb", binary units); NA when the
# message gives none.
failed_allocation_bytes <- function(message) {
  found <- regmatches(message, regexec("([0-9.]+) ([KMG]b)", message))[[1]]
  if (length(found) == 0L) {
    return(NA_real_)
  }
  as.numeric(found[[2]]) * 1024^match(found[[3]], c("Kb", "Mb", "Gb"))
}

# What would need less memory at one stage of a fit, as the call stands:
# a larger penalty where the blocks are what is large (`larger` names the
# setting, larger_penalty_setting(); NULL where the penalty changes
# nothing; without screening the blocks are one, so screening comes first),
# sparse storage unless the fit has it already (from data `x`, it also
# forms no p x p covariance), and for a path's dense estimates how to have
# `fewer` of them. What no setting changes is said as such.
fit_memory_advice <- function(sparse, data, larger = NULL, screen = TRUE,
                              fewer = NULL) {
  remedies <- c(
    if (!is.null(larger)) {
      sprintf("with %s%s, the problem splits into smaller blocks",
              if (screen) "" else "`screen = TRUE` and ", larger)
    },
    if (!sparse) {
      paste0("`sparse = TRUE` keeps the ",
             if (is.null(fewer)) "estimate" else "estimates",
             " in sparse storage",
             if (data) " and forms no p x p covariance matrix of `x`")
    },
    if (!sparse) fewer
  )
  if (length(remedies) == 0L) {
    return(sprintf(
      "Neither the penalty nor the storage of the fit changes this need, which comes from the size of %s.",
      if (data) "the data `x`" else "`S`"
    ))
  }
  advice <- paste(remedies, collapse = "; ")
  paste0(toupper(substr(advice, 1L, 1L)), substring(advice, 2L), ".")
}

format_bytes <- function(bytes) {
  units <- c("bytes", "KiB", "MiB", "GiB", "TiB")
  power <- max(0, min(length(units) - 1, floor(log(max(bytes, 1), 1024))))
  sprintf("%.3g %s", bytes / 1024^power, units[[power + 1]])
}

# Memory the input phase still has to allocate, with `results` dense
# p x p results to come. Dense route: the covariance of the data (one
# p x p matrix; scaling and the correlation change it in place), or the
# copies a given `S` may need (symmetrised, rescaled, made a matrix);
# data route: a double copy of the data, its transform and the absolute
# values, screened later (screening_storage_bytes()); a sparse `S`: a few
# copies of its entries.
input_storage_bytes <- function(x, S, scale, results, route = "dense") {
  data_bytes <- function() 8 * as.numeric(NROW(x)) * NCOL(x)
  if (route == "data") {
    return(3 * data_bytes())
  }
  if (route == "sparse") {
    return(4 * 12 * as.numeric(length(stored_values(S))))
  }
  p <- if (!is.null(x)) NCOL(x) else NROW(S)
  # A given S: one copy when it is symmetric only to rounding, one for the
  # correlation scale, one for a dense Matrix made a matrix.
  made <- if (!is.null(x)) {
    1
  } else {
    1 + identical(scale, "correlation") + is_matrix_object(S)
  }
  8 * as.numeric(p)^2 * (made + results) +
    if (!is.null(x)) 2 * data_bytes() else 0
}

# A counter of the temporaries a loop over a p x p matrix makes. At large
# p, R would keep them until its next collection, which comes late when
# the live heap is large: a minor collection whenever they add up to a
# quarter of a p x p matrix keeps them from adding to the peak.
temporaries_counter <- function(p) {
  made <- 0
  function(bytes) {
    made <<- made + bytes
    if (made > 2 * p^2 && collect_temporaries(p)) {
      made <<- 0
    }
    invisible()
  }
}

# A minor collection, at large p only; TRUE when there was one.
collect_temporaries <- function(p) {
  if (p < 2000) {
    return(FALSE)
  }
  gc(verbose = FALSE, full = FALSE)
  TRUE
}
