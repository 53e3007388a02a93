# Refusing a fit that cannot fit in memory, before the large allocations,
# with a classed error that says how much it needs and how much there is.

# Bytes free for new allocations: memory_available(), or less when the
# option "sorn.memory_limit" or the environment variable
# SORN_MEMORY_LIMIT (a number of bytes) says so. NA when unknown.
memory_limit <- function() {
  available <- memory_available()
  limit <- getOption("sorn.memory_limit", Sys.getenv("SORN_MEMORY_LIMIT"))
  limit <- suppressWarnings(as.numeric(limit))
  if (length(limit) == 1L && !is.na(limit)) {
    available <- min(available, limit, na.rm = TRUE)
  }
  available
}

# Storage a fit still has to allocate once screening is done: the estimate
# and its inverse (dense p x p, or the sparse blocks), and for each block
# that is solved at once (one per local worker), the R copies around the
# routine (seven block-sized matrices at most) with the routine's own copy
# of S and Lambda and its working storage.
fit_storage_bytes <- function(p, sizes, sparse = FALSE, workers = 1L) {
  results <- if (sparse) 24 * (sum(sizes^2) + p) else 2 * 8 * p^2
  largest <- utils::head(sort(sizes, decreasing = TRUE), workers)
  results + sum(block_storage_bytes(largest))
}

block_storage_bytes <- function(size) {
  (7 + 2) * 8 * size^2 + native_storage_bytes(size)
}

# Stops with a "sorn_memory" error (a "sorn_error") when `need` bytes
# exceed what is available.
check_memory <- function(need, what, call = sys.call(-1)) {
  available <- memory_limit()
  if (is.na(available) || need <= available) {
    return(invisible(need))
  }
  abort_sorn(
    sprintf(
      paste(
        "%s needs about %s of memory but only %s is available.",
        "A larger penalty splits the problem into smaller blocks;",
        "`sparse = TRUE` keeps the estimate in sparse storage."
      ),
      what, format_bytes(need), format_bytes(available)
    ),
    call = call, class = "sorn_memory", need = need, available = available
  )
}

format_bytes <- function(bytes) {
  units <- c("bytes", "KiB", "MiB", "GiB", "TiB")
  power <- max(0, min(length(units) - 1, floor(log(max(bytes, 1), 1024))))
  sprintf("%.3g %s", bytes / 1024^power, units[[power + 1]])
}

# Dense p x p matrices still to be made before screening: the covariance of
# the data (or the correlation of a given `S`) and `results` more.
input_storage_bytes <- function(x, S, scale, results) {
  p <- if (!is.null(x)) NCOL(x) else NROW(S)
  made <- if (!is.null(x)) 1 else if (identical(scale, "correlation")) 1 else 0
  8 * as.numeric(p)^2 * (made + results)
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
