#!/bin/sh
# Runs a subset of the tests (small problems) under valgrind's memcheck, with
# the package installed (R_LIBS), from the root of the repository:
#   make valgrind [VALGRIND_FILTER=regex]
#   sh tools/with-package.sh sh tools/valgrind.sh [test-file-name-filter]
# Runs R -d valgrind on the tests whose file names match the filter (default:
# entry|solver|reliability), and fails on any invalid read or write, on any
# other memcheck error that involves the package's code, and on bytes
# definitely lost from the package's code. R's own noise is suppressed only
# by tools/valgrind.supp, which says why.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
filter="${1:-entry|solver|reliability}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat >"$work/run.R" <<RSCRIPT
library(testthat)
files <- list.files("tests/testthat", pattern = "^test-.*[.]R$")
files <- grep("$filter", files, value = TRUE)
cat("valgrind: test files:", files, "\n")
res <- lapply(files, function(f) {
  as.data.frame(test_file(file.path("tests/testthat", f), package = "sorn",
                          load_package = "installed", reporter = "silent",
                          stop_on_failure = FALSE))
})
df <- do.call(rbind, res)
cat(sprintf("valgrind: %d passed, %d failed\n", sum(df\$passed),
            sum(df\$failed) + sum(df\$error)))
RSCRIPT

# One BLAS thread: memcheck serialises threads anyway.
OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 NOT_CRAN=true \
  R -d "valgrind --leak-check=full --show-leak-kinds=definite \
--errors-for-leak-kinds=none --num-callers=30 \
--suppressions=$root/tools/valgrind.supp --log-file=$work/valgrind.log" \
  --vanilla --no-echo -f "$work/run.R" 2>&1 | grep -v '^$' |
  grep -v 'chol(): given matrix is not symmetric' || true
if [ -n "${VALGRIND_LOG:-}" ]; then cp "$work/valgrind.log" "$VALGRIND_LOG"; fi

cat >"$work/report.R" <<'RSCRIPT'
# Splits memcheck's log into records and keeps the ones that count.
lines <- readLines(commandArgs(trailingOnly = TRUE)[1])
body <- sub("^==[0-9]+== ?", "", lines)
blocks <- split(body, cumsum(body == ""))
blocks <- Filter(length, lapply(blocks, function(b) b[b != ""]))
head_of <- vapply(blocks, `[`, character(1), 1)
ours <- vapply(blocks, function(b) {
  any(grepl("sorn[.]so|solver[.]cpp|exports[.]cpp|solver[.]h", b))
}, logical(1))
error_kinds <- paste0("^(Invalid (read|write|free)|Mismatched free|",
                      "Conditional jump|Use of uninitialised|Syscall param|",
                      "Source and destination overlap|Argument .* of function|",
                      "Process terminating)")
is_error <- grepl(error_kinds, head_of)
is_invalid <- grepl("^Invalid (read|write)", head_of)
is_lost <- grepl("definitely lost in loss record", head_of)
summary_line <- grep("ERROR SUMMARY|definitely lost:", body, value = TRUE)
cat("valgrind:", summary_line, sep = "\n  ")
bad <- blocks[is_invalid | (is_error & ours) | (is_lost & ours)]
cat(sprintf(paste0("valgrind: %d memcheck errors (%d invalid reads or writes, ",
                   "%d involving sorn), %d definitely-lost records ",
                   "(%d from sorn)\n"),
            sum(is_error), sum(is_invalid), sum(is_error & ours), sum(is_lost),
            sum(is_lost & ours)))
for (b in bad) cat(b, "", sep = "\n")
if (length(bad) > 0 || length(summary_line) == 0) quit(status = 1)
RSCRIPT
Rscript "$work/report.R" "$work/valgrind.log"
