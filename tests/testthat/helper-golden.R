# Seeded problems whose results are pinned bit for bit. The digests depend on
# the BLAS/LAPACK build R uses (the last bits of a Cholesky factor or an
# inverse do), so they are kept per build. Optimised BLAS libraries choose
# their kernels by processor at run time, so for those the processor model is
# part of the build, and so is the number of threads (OpenBLAS splits its
# factorisations by thread count, which changes the last bits).

golden_build_key <- function() {
  short <- function(path) paste(basename(dirname(path)), basename(path), sep = "/")
  la <- La_library()
  blas <- extSoftVersion()[["BLAS"]]
  key <- paste(short(la), short(blas), sep = " | ")
  reference <- grepl("/(blas|lapack)/lib(blas|lapack)\\.so", c(la, blas))
  if (!all(reference)) {
    key <- paste(key, cpu_model(), paste(blas_threads(), "threads"), sep = " | ")
  }
  key
}

# Threads OpenBLAS starts with: the first positive setting of these variables,
# at most the processors this process may run on, else that number.
blas_threads <- function() {
  cores <- length(parallel::mcaffinity())
  if (cores == 0) cores <- parallel::detectCores()
  for (var in c("OPENBLAS_NUM_THREADS", "GOTO_NUM_THREADS", "OMP_NUM_THREADS")) {
    n <- suppressWarnings(as.integer(Sys.getenv(var)))
    if (!is.na(n) && n > 0) return(min(n, cores))
  }
  cores
}

cpu_model <- function() {
  info <- tryCatch(readLines("/proc/cpuinfo", warn = FALSE),
                   error = function(e) character())
  field <- function(name) {
    line <- grep(paste0("^", name, "\\s*:"), info, value = TRUE)
    if (length(line) == 0) return("?")
    trimws(sub("^[^:]*:", "", line[1]))
  }
  # Kernel choice follows the processor family, model and vector units.
  flags <- strsplit(field("flags"), " ")[[1]]
  units <- intersect(c("avx512f", "avx2", "fma"), flags)
  paste0(field("model name"), " (family ", field("cpu family"), ", model ",
         field("model"), ", ", paste(units, collapse = "+"), ")")
}
