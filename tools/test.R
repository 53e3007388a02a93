# Runs tests/testthat against the installed package and prints the totals.
library(testthat)
results <- test_dir("tests/testthat", package = "sorn",
                    load_package = "installed", stop_on_failure = FALSE,
                    reporter = ProgressReporter$new(show_praise = FALSE))
df <- as.data.frame(results)
failed <- sum(df$failed) + sum(df$error)
passed <- sum(df$passed)

# Under an optimised BLAS the golden digests of the reference BLAS/LAPACK are
# checked too, in a child R that loads the reference libraries in its place.
reference_golden <- function() {
  libdir <- dirname(dirname(La_library()))
  ref <- file.path(libdir, c("blas", "lapack"))
  if (basename(dirname(La_library())) == "lapack" ||
      !all(file.exists(file.path(ref, c("libblas.so.3", "liblapack.so.3"))))) {
    return(c(0, 0))
  }
  code <- paste(
    "library(testthat)",
    "if (!grepl('/lapack/liblapack', La_library())) quit(status = 3)",
    "r <- as.data.frame(test_file('tests/testthat/test-golden.R',",
    "  package = 'sorn', load_package = 'installed', reporter = 'summary'))",
    "cat(sprintf('\\ngolden-reference %d %d\\n', sum(r$passed),",
    "  sum(r$failed) + sum(r$error)))", sep = "\n")
  path <- paste(c(ref, R.home("lib"), libdir), collapse = ":")
  out <- suppressWarnings(system2("Rscript", c("-e", shQuote(code)),
    stdout = TRUE, stderr = TRUE, env = paste0("R_LD_LIBRARY_PATH=", path)))
  cat("\nGolden digests under the reference BLAS/LAPACK:\n")
  writeLines(out)
  totals <- regmatches(out, regexpr("^golden-reference [0-9]+ [0-9]+$", out))
  if (length(totals) != 1) return(c(0, 1))
  as.numeric(strsplit(totals, " ")[[1]][2:3])
}
ref <- reference_golden()
passed <- passed + ref[1]
failed <- failed + ref[2]
cat(sprintf("%d passed, %d failed\n", passed, failed))
if (failed > 0 || passed == 0) quit(status = 1)
