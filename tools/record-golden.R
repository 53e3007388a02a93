# Records the golden digests of the current BLAS/LAPACK build into
# tests/testthat/golden/digests.csv, replacing that build's rows. Run it only
# when a change of results is intended, from the root of the repository:
#   sh tools/with-package.sh Rscript tools/record-golden.R
library(testthat)
library(sorn)
# The test helpers (problem generators, digests, the golden problems); out of
# a test run, test_path() resolves from the repository root.
source_test_helpers("tests/testthat", env = globalenv())
key <- golden_build_key()
rows <- lapply(names(golden_problems()), function(name) {
  d <- run_golden(golden_problems()[[name]])
  data.frame(build = key, problem = name, x = d[["x"]], w = d[["w"]],
             seed = d[["seed"]], stringsAsFactors = FALSE)
})
new <- do.call(rbind, rows)
path <- golden_file()
old <- if (file.exists(path)) utils::read.csv(path, stringsAsFactors = FALSE) else new[0, ]
out <- rbind(old[old$build != key, ], new)
utils::write.csv(out, path, row.names = FALSE)
cat("recorded", nrow(new), "digests for", key, "\n")
