# Failures that must leave the user's R session alive and intact.

# Bytes of memory and swap the system reports free, or NA off Linux.
free_memory_bytes <- function() {
  lines <- tryCatch(readLines("/proc/meminfo"), error = function(e) NULL)
  kib <- function(key) {
    hit <- grep(paste0("^", key, ":"), lines, value = TRUE)
    if (length(hit) == 1) as.numeric(gsub("[^0-9]", "", hit)) else NA
  }
  kib("MemAvailable") * 1024 + kib("SwapFree") * 1024
}

# Runs R code in a fresh R process with this session's libraries; returns
# its console lines (and nothing more if that process is killed).
run_in_child <- function(code) {
  rscript <- file.path(R.home("bin"), "Rscript")
  libs <- paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep))
  suppressWarnings(system2(rscript, c("--vanilla", "-e", shQuote(code)),
                           stdout = TRUE, stderr = TRUE, env = libs))
}

test_that("storage that cannot fit is refused with bad_alloc before it is touched", {
  free <- free_memory_bytes()
  skip_if(is.na(free), "no /proc/meminfo")
  # One p x p matrix takes a third of the free memory: each allocation on
  # its own succeeds where memory is overcommitted, and zero-filling the
  # working matrices would exhaust memory, ending R, by the third of them.
  p <- floor(sqrt(free / 3 / 8))
  skip_if(p > 65535, "more memory than the size rule lets one call use")
  code <- sprintf(paste(
    "err <- tryCatch(sorn:::quic_routine(%dL, diag(1), diag(1), 1e-6, 0L),",
    "error = identity);",
    "cat(class(err), conditionMessage(err), sep = '\\n');",
    "fit <- sorn:::quic_routine(2L, diag(2), diag(2), 1e-6, 10L);",
    "cat('alive', dim(fit), '\\n')"), as.integer(p))
  out <- run_in_child(code)
  expect_identical(out, c("std::bad_alloc", "C++Error", "error", "condition",
                          "std::bad_alloc", "alive 2 2 2 "))
})
