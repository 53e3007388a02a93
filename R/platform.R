# What this process runs on: the BLAS/LAPACK build, its threads, the
# processor and the memory free. Results differ in their last bits between
# BLAS builds, processors and thread counts, so the golden tests key their
# digests on blas_description(); the benchmarks and developer tools label
# their figures with the same functions. Linux files under /proc are read
# where they exist; elsewhere the answers fall back to "?" or NA.

#' Is R running on the reference BLAS and LAPACK?
#'
#' True when both libraries are Debian's reference builds (their paths end in
#' `blas/libblas.so*` and `lapack/liblapack.so*`).
#' @noRd
blas_is_reference <- function() {
  paths <- c(La_library(), extSoftVersion()[["BLAS"]])
  all(grepl("/(blas|lapack)/lib(blas|lapack)\\.so", paths))
}

#' Threads the BLAS runs on
#'
#' One for the reference LAPACK; otherwise (OpenBLAS) the first positive
#' setting of `OPENBLAS_NUM_THREADS`, `GOTO_NUM_THREADS` or `OMP_NUM_THREADS`,
#' at most the processors this process may run on, else that number.
#' @returns An integer.
#' @noRd
blas_threads <- function() {
  if (grepl("/lapack/liblapack", La_library())) return(1L)
  cores <- length(parallel::mcaffinity())
  if (cores == 0) cores <- parallel::detectCores()
  vars <- c("OPENBLAS_NUM_THREADS", "GOTO_NUM_THREADS", "OMP_NUM_THREADS")
  for (var in vars) {
    n <- suppressWarnings(as.integer(Sys.getenv(var)))
    if (!is.na(n) && n > 0) return(min(n, cores))
  }
  cores
}

#' The processor, as an optimised BLAS tells it apart
#'
#' Optimised BLAS libraries choose their kernels by processor family, model
#' and vector units at run time, so all three are named, e.g.
#' "AMD EPYC (family 25, model 1, avx2+fma)".
#' @returns A string; "?" for a field /proc/cpuinfo does not give.
#' @noRd
cpu_model <- function() {
  info <- proc_lines("/proc/cpuinfo")
  field <- function(name) {
    value <- proc_field(info, name)
    if (is.na(value)) "?" else value
  }
  flags <- strsplit(field("flags"), " ")[[1]]
  units <- intersect(c("avx512f", "avx2", "fma"), flags)
  paste0(field("model name"), " (family ", field("cpu family"), ", model ",
         field("model"), ", ", paste(units, collapse = "+"), ")")
}

#' The BLAS/LAPACK build whose last bits a result carries
#'
#' The LAPACK and BLAS libraries by their last directory and file name; for
#' anything but the reference build also the processor and the thread count
#' (OpenBLAS splits its factorisations by thread count). The golden digests
#' are recorded under this string, so its format must not change. The
#' string fixes the last bits of fits too: each block runs on
#' `block_blas_threads(size, blas_threads())` threads (R/parallel.R), a
#' function of the block's size and of the count named here; on future
#' workers the count is the worker's share of the cores instead.
#' @returns A string, e.g.
#'   "lapack/liblapack.so.3.11.0 | blas/libblas.so.3.11.0".
#' @noRd
blas_description <- function() {
  short <- function(path) {
    paste(basename(dirname(path)), basename(path), sep = "/")
  }
  key <- paste(short(La_library()), short(extSoftVersion()[["BLAS"]]),
               sep = " | ")
  if (!blas_is_reference()) {
    key <- paste(key, cpu_model(), paste(blas_threads(), "threads"),
                 sep = " | ")
  }
  key
}

#' Bytes of memory a new allocation can still get
#'
#' MemAvailable plus SwapFree from /proc/meminfo, as the native routine reads
#' them before it takes its working storage.
#' @returns A number of bytes, or NA where /proc/meminfo cannot be read.
#' @noRd
memory_available <- function() {
  meminfo_available()
}

#' The lines of a file under /proc; none where it cannot be read.
#' @noRd
proc_lines <- function(file) {
  tryCatch(suppressWarnings(readLines(file, warn = FALSE)),
           error = function(e) character())
}

#' The value of the first "name : value" line, trimmed; NA where none is.
#' @noRd
proc_field <- function(lines, name) {
  line <- grep(paste0("^", name, "\\s*:"), lines, value = TRUE)
  if (length(line) == 0) return(NA_character_)
  trimws(sub("^[^:]*:", "", line[1]))
}

#' Working storage of one call of the native routine
#'
#' Storage alive at once at the routine's peak: seven p x p double matrices
#' (X, W, D and U; the row copies of the lower triangles of S and Lambda,
#' one matrix together; two more for the line search's trial point and
#' factor, or the inverse's workspace, or the result) and the two free-set
#' lists of p(p+1)/2 32-bit indices each. The one statement of this model
#' in R, used wherever R needs it: it mirrors the routine's own refusal
#' (check_working_storage() in src/solver.cpp), which compares the same sum
#' with what `memory_available()` reads and throws `std::bad_alloc` when it
#' is larger (for a need of 16 MiB or more). Change the two together;
#' test-memory-limits.R pins them to each other.
#' @param p Number of variables.
#' @returns A number of bytes.
#' @noRd
native_storage_bytes <- function(p) {
  7 * p^2 * 8 + p * (p + 1) * 4
}
