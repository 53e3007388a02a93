# What the R scripts of tools/, bench/ and fuzz/ share. They run from the
# root of the repository, with the package installed in a library on R_LIBS
# (make targets do both through tools/with-package.sh), and start with
#   source("tools/common.R")
# (bench scripts through bench/lib.R). The description of the machine (BLAS
# build, threads, processor, free memory) and the routine's storage model
# are the package's own, in R/platform.R, reached as sorn:::name().

# Options of the form --name=value, --name value, or --flag for a logical
# default. Values take the type of their default; a numeric default, or a
# character one of several values, reads a comma-separated list.
parse_options <- function(argv, defaults) {
  i <- 1
  while (i <= length(argv)) {
    arg <- argv[[i]]
    kv <- regmatches(arg, regexec("^--([a-z_]+)(=(.*))?$", arg))[[1]]
    if (length(kv) == 0) stop("cannot read argument ", arg)
    name <- kv[2]
    if (!name %in% names(defaults)) stop("unknown option --", name)
    default <- defaults[[name]]
    if (nzchar(kv[3])) {
      value <- kv[4]
    } else if (is.logical(default) && !is.na(default)) {
      value <- "TRUE"
    } else {
      if (i == length(argv)) stop("option --", name, " needs a value")
      i <- i + 1
      value <- argv[[i]]
    }
    defaults[[name]] <- if (is.numeric(default)) {
      as.numeric(strsplit(value, ",")[[1]])
    } else if (is.logical(default)) {
      as.logical(value)
    } else if (length(default) > 1) {
      strsplit(value, ",")[[1]]
    } else {
      value
    }
    i <- i + 1
  }
  defaults
}

# The file of the running script, to start it again in a child R.
script_file <- function() {
  sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])
}

rscript <- function() file.path(R.home("bin"), "Rscript")

# A field of /proc/self/status in KiB (VmRSS: resident size now, VmHWM: its
# peak since start or since reset_peak_memory()); NA off Linux.
process_kib <- function(field) {
  status <- sorn:::proc_lines("/proc/self/status")
  as.numeric(sub(" kB$", "", sorn:::proc_field(status, field)))
}

# Sets VmHWM back to the resident size now (Linux).
reset_peak_memory <- function() {
  try(writeLines("5", "/proc/self/clear_refs"), silent = TRUE)
  invisible(NULL)
}

# A random symmetric positive definite p x p matrix: the cross-product of an
# n x p standard normal draw, over n.
spd_matrix <- function(p, n = p + 2) {
  z <- matrix(stats::rnorm(n * p), n, p)
  crossprod(z) / n
}
