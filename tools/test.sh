#!/bin/sh
# The whole test suite, slow tests included, against a private install of this
# checkout (the same as `make test`). Ends with the line "N passed, N failed";
# exits non-zero on a build error, on any failed test and on a run with no
# test.
cd "$(dirname "$0")/.." || exit 1
status=0
sh tools/with-package.sh env NOT_CRAN=true Rscript tools/test.R || status=$?
# 99: the package did not build, so no test ran.
if [ "$status" -eq 99 ]; then echo "0 passed, 1 failed"; fi
exit "$status"
