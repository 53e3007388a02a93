#!/bin/sh
# Installs the package from this checkout into a private library and runs the
# test suite. Ends with the line "N passed, N failed"; exits non-zero on a
# build error, on any failed test and on a run with no test.
set -eu
cd "$(dirname "$0")/.."
lib="${SORN_TEST_LIB:-$(mktemp -d)}"
R CMD INSTALL --no-multiarch --library="$lib" . >"$lib/install.log" 2>&1 || {
  cat "$lib/install.log" >&2
  echo "0 passed, 1 failed"
  exit 1
}
# The whole suite runs, slow tests included.
NOT_CRAN=true R_LIBS="$lib${R_LIBS:+:$R_LIBS}" Rscript tools/test.R
