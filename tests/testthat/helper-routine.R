# The native routine called directly, and what its tests read back: exact
# bits of a result and the machine's memory.

routine <- function(p, S, Lambda, tol = 1e-6, max_iter = 100L) {
  sorn:::quic_routine(p, S, Lambda, tol, max_iter)
}

# Exact bits of a numeric object, as an md5 of its IEEE representation.
bits_digest <- function(x) {
  f <- tempfile()
  on.exit(unlink(f))
  writeBin(as.vector(x), f)
  unname(tools::md5sum(f))
}

# Kibibytes /proc/meminfo gives for `key` (e.g. "MemTotal"); NA off Linux.
meminfo_kib <- function(key) {
  lines <- tryCatch(readLines("/proc/meminfo"), error = function(e) NULL)
  hit <- grep(paste0("^", key, ":"), lines, value = TRUE)
  if (length(hit) == 1) as.numeric(gsub("[^0-9]", "", hit)) else NA_real_
}
