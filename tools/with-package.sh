#!/bin/sh
# Installs the package from this checkout into a private temporary library
# and runs a command with it, from the root of the repository:
#   sh tools/with-package.sh [--sanitize] command [argument ...]
# The command finds the package through R_LIBS; the library is removed when
# the command ends. The package is built from a copy of the tree, so no
# object file lands in src/ (a later plain install would reuse an
# instrumented one) and runs side by side never share a build.
#
# --sanitize builds with AddressSanitizer and UndefinedBehaviorSanitizer
# (flags in tools/asan.mk, through R_MAKEVARS_USER, so ~/.R/Makevars stays
# untouched). R itself is not instrumented, so the sanitizer runtime is
# preloaded. Every report, also from child processes, is written to a log;
# the run fails when there is any. SORN_SANITIZER is set for the command:
# tests that measure resident memory skip under it, since the sanitizer's
# allocator keeps freed blocks in quarantine.
#
# Exit status: the command's, 1 on a sanitizer report, 99 when the package
# does not build (its install log then goes to standard error).
set -eu
sanitize=false
if [ "${1:-}" = "--sanitize" ]; then
  sanitize=true
  shift
fi
if [ "$#" -eq 0 ]; then
  echo "usage: sh tools/with-package.sh [--sanitize] command [argument ...]" >&2
  exit 2
fi
cd "$(dirname "$0")/.."
root=$(pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/sorn-pkg.XXXXXX")
# A worker process the command started may still be writing its files
# into the library as it ends: removal is retried, and a leftover
# directory never fails the run.
remove_work() {
  for attempt in 1 2 3 4 5; do
    rm -rf "$work" 2>/dev/null && return 0
    sleep 1
  done
  echo "with-package: could not remove $work" >&2
  return 0
}
trap remove_work EXIT
mkdir "$work/pkg" "$work/lib" "$work/log"
tar -cf - --exclude=./.git --exclude='./src/*.o' --exclude='./src/*.so' \
  --exclude='./sorn.Rcheck' --exclude='./*.tar.gz' . |
  (cd "$work/pkg" && tar -xf -)

makevars=""
test_load=""
if $sanitize; then
  cxx=$(R CMD config CXX)
  asan_runtime=$(${cxx%% *} -print-file-name=libasan.so)
  if [ ! -e "$asan_runtime" ]; then
    echo "with-package: no AddressSanitizer runtime for ${cxx%% *}" >&2
    exit 99
  fi
  makevars="$root/tools/asan.mk"
  # Loading an instrumented library without the runtime preloaded fails.
  test_load="--no-test-load"
fi
if ! (
  if [ -n "$makevars" ]; then export R_MAKEVARS_USER="$makevars"; fi
  R CMD INSTALL --no-multiarch $test_load --library="$work/lib" "$work/pkg"
) >"$work/install.log" 2>&1; then
  cat "$work/install.log" >&2
  echo "with-package: the package does not build" >&2
  exit 99
fi
export R_LIBS="$work/lib${R_LIBS:+:$R_LIBS}"

if ! $sanitize; then
  status=0
  "$@" || status=$?
  exit "$status"
fi

# detect_leaks=0: R, which is not instrumented, keeps memory until exit.
# allocator_may_return_null=1: a failed allocation throws std::bad_alloc, as
# without the sanitizer, instead of ending the process.
status=0
SORN_SANITIZER="address,undefined" LD_PRELOAD="$asan_runtime" \
  ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:allocator_may_return_null=1:log_path=$work/log/asan" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$work/log/ubsan" \
  "$@" || status=$?
reports=$(find "$work/log" -type f | wc -l)
if [ "$reports" -ne 0 ]; then cat "$work"/log/* >&2; fi
echo "with-package: $reports sanitizer report(s), command exit status $status" >&2
if [ "$reports" -ne 0 ]; then exit 1; fi
exit "$status"
