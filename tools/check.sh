#!/bin/sh
# Builds the source package and runs R CMD check --as-cran on it, in a
# temporary directory (R CMD check installs the package into a library of
# its own there). The tests are left out: `make test` runs them. Fails on
# any ERROR or WARNING; NOTEs are shown and left to the reader.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/sorn-check.XXXXXX")
cd "$work"
R CMD build --no-manual "$root" >build.log 2>&1 || { cat build.log >&2; exit 1; }
# No network here: skip the checks that look up CRAN and URLs.
_R_CHECK_CRAN_INCOMING_REMOTE_=false _R_CHECK_FORCE_SUGGESTS_=false \
  R CMD check --as-cran --no-manual --no-tests sorn_*.tar.gz >check.log 2>&1 || true
grep -E "^(\* checking|Status)" check.log | grep -vE "\.\.\. OK$" || true
if grep -qE "^Status: .*(ERROR|WARNING)" check.log || ! grep -q "^Status:" check.log; then
  cat check.log >&2
  echo "R CMD check: errors or warnings (log: $work/check.log)" >&2
  exit 1
fi
rm -rf "$work"
echo "R CMD check: no errors or warnings"
