# The limits a new allocation meets on Linux, each read from the files the
# kernel keeps: the memory the machine has free (/proc/meminfo), the
# memory cgroup the process runs in (a container's or a batch scheduler's
# limit: memory.max under cgroup v2, memory.limit_in_bytes under v1), and
# the process's address-space limit (`ulimit -v`, RLIMIT_AS, read from
# /proc/self/limits since R has no getrlimit()). Each is turned into the
# bytes still free under it; the tightest one decides. `root` prefixes
# every path, so that tests can lay out the files of a limited process.

# The bytes free under each limit that applies, named after the limit:
# "memory" (the machine), "cgroup" and "address_space"; limits that do not
# apply or cannot be read are left out.
memory_limits <- function(root = "") {
  limits <- c(
    memory = meminfo_available(root),
    cgroup = cgroup_available(root),
    address_space = address_space_available(root)
  )
  limits[!is.na(limits)]
}

# The tightest of memory_limits() and of the option "sorn.memory_limit"
# (or the environment variable SORN_MEMORY_LIMIT), a number of bytes:
# list(available, limit), `limit` naming it ("option" for the option), or
# an NA `available` when nothing is known.
tightest_memory_limit <- function(root = "") {
  limits <- memory_limits(root)
  option <- getOption("sorn.memory_limit", Sys.getenv("SORN_MEMORY_LIMIT"))
  option <- suppressWarnings(as.numeric(option))
  if (length(option) == 1L && !is.na(option)) {
    limits <- c(limits, option = option)
  }
  if (length(limits) == 0L) {
    return(list(available = NA_real_, limit = NA_character_))
  }
  at <- which.min(limits)
  list(available = max(0, limits[[at]]), limit = names(limits)[[at]])
}

# How each limit is named in messages.
describe_memory_limit <- function(limit) {
  switch(limit,
    memory = "memory available on this machine (/proc/meminfo)",
    cgroup = "this process's memory cgroup limit (a container's or a batch job's memory request)",
    address_space = "this process's address-space limit (ulimit -v)",
    option = "the option \"sorn.memory_limit\" (or SORN_MEMORY_LIMIT)",
    "memory available"
  )
}

# MemAvailable plus SwapFree.
meminfo_available <- function(root = "") {
  info <- proc_lines(paste0(root, "/proc/meminfo"))
  kib <- function(key) as.numeric(sub(" kB$", "", proc_field(info, key)))
  (kib("MemAvailable") + kib("SwapFree")) * 1024
}

# Address-space limit minus the address space already mapped: under
# `ulimit -v` an allocation fails once the process's mappings would pass
# the soft limit, whatever the machine has free. The BLAS's working
# buffer counts too, mapped or not yet (map_blas_buffer()).
address_space_available <- function(root = "") {
  free <- address_space_room(root)
  if (nzchar(root) || is.na(free)) {
    return(free)
  }
  if (map_blas_buffer(free)) address_space_room() else free - blas_buffer_bytes
}

# Soft address-space limit minus VmSize; NA when there is no limit.
address_space_room <- function(root = "") {
  limits <- proc_lines(paste0(root, "/proc/self/limits"))
  line <- grep("^Max address space", limits, value = TRUE)
  if (length(line) == 0L) {
    return(NA_real_)
  }
  soft <- strsplit(trimws(sub("^Max address space", "", line[[1]])),
                   "\\s+")[[1]][[1]]
  if (identical(soft, "unlimited")) {
    return(NA_real_)
  }
  status <- proc_lines(paste0(root, "/proc/self/status"))
  mapped <- as.numeric(sub(" kB$", "", proc_field(status, "VmSize"))) * 1024
  as.numeric(soft) - if (is.na(mapped)) 0 else mapped
}

# OpenBLAS maps a working buffer at a thread's first BLAS or LAPACK call
# (128 MiB in Debian's build), and the address-space limit counts all of
# it, touched or not. The calling thread's would come at the first
# factorisation of a fit, after the fit's memory check; so it is mapped
# when the package is loaded (or at the first check), by a 2 x 2 product
# and factorisation, once per process (forked workers inherit it). Only
# with twice its size to spare (`free`, NA for no limit): a buffer that
# cannot be mapped leaves OpenBLAS retrying for ever, so below that its
# size is kept back from what is free instead. TRUE once it is mapped.
blas_buffers <- new.env(parent = emptyenv())
blas_buffer_bytes <- 128 * 2^20

map_blas_buffer <- function(free) {
  if (isTRUE(blas_buffers$mapped)) {
    return(TRUE)
  }
  if (isTRUE(free < 2 * blas_buffer_bytes)) {
    return(FALSE)
  }
  unit <- diag(2)
  invisible(chol(unit %*% unit))
  blas_buffers$mapped <- TRUE
  TRUE
}

# Limit minus usage of the memory cgroup of this process and of each of
# its ancestors, the smallest of them; NA when none sets a limit.
cgroup_available <- function(root = "") {
  lines <- proc_lines(paste0(root, "/proc/self/cgroup"))
  free <- c(
    cgroup_v1_available(root, lines),
    cgroup_v2_available(root, lines)
  )
  free <- free[!is.na(free)]
  if (length(free) == 0L) NA_real_ else min(free)
}

cgroup_v2_available <- function(root, lines) {
  path <- cgroup_path(lines, "^0::")
  if (is.na(path)) {
    return(NA_real_)
  }
  cgroup_free(paste0(root, "/sys/fs/cgroup"), path, "memory.max",
              "memory.current")
}

cgroup_v1_available <- function(root, lines) {
  path <- cgroup_path(lines, "^[0-9]+:([^:]*,)?memory(,[^:]*)?:")
  if (is.na(path)) {
    return(NA_real_)
  }
  cgroup_free(paste0(root, "/sys/fs/cgroup/memory"), path,
              "memory.limit_in_bytes", "memory.usage_in_bytes")
}

# The cgroup path of the first line of /proc/self/cgroup that matches
# `pattern` (the hierarchy's id and controllers), NA when none does.
cgroup_path <- function(lines, pattern) {
  line <- grep(pattern, lines, value = TRUE)
  if (length(line) == 0L) {
    return(NA_character_)
  }
  sub("^[^:]*:[^:]*:", "", line[[1]])
}

# min(limit - usage) over the directories from `path` up to the mount
# point `mount`. Inside a container the mount point is often the
# process's own cgroup, so directories of `path` that do not exist under
# it are skipped. Limits of 2^62 bytes and more, or "max", mean none.
cgroup_free <- function(mount, path, limit_file, usage_file) {
  parts <- strsplit(path, "/", fixed = TRUE)[[1]]
  parts <- parts[nzchar(parts)]
  free <- NA_real_
  for (depth in rev(seq.int(0L, length(parts)))) {
    dir <- do.call(file.path, as.list(c(mount, parts[seq_len(depth)])))
    limit <- read_number(file.path(dir, limit_file))
    if (is.na(limit) || limit >= 2^62) {
      next
    }
    usage <- read_number(file.path(dir, usage_file))
    free <- min(free, limit - if (is.na(usage)) 0 else usage, na.rm = TRUE)
  }
  free
}

# The number in a one-line file; NA for "max", a missing file or anything
# else.
read_number <- function(file) {
  line <- proc_lines(file)
  if (length(line) == 0L) {
    return(NA_real_)
  }
  suppressWarnings(as.numeric(trimws(line[[1]])))
}

# Maps the BLAS's working buffer while there is room (map_blas_buffer()),
# and loads the sparse products of the Newton steps (load_sparse_products(),
# R/polish.R) while there is room too.
.onLoad <- function(libname, pkgname) {
  map_blas_buffer(address_space_room())
  load_sparse_products()
}
