#!/bin/sh
# Builds sorn with AddressSanitizer and UndefinedBehaviorSanitizer into a
# private library and runs the test suite against it, or the command given:
#   sh tools/sanitize.sh                      # the whole test suite
#   sh tools/sanitize.sh Rscript fuzz/fuzz.R  # any command, e.g. the fuzzer
# R itself is not instrumented, so the sanitizer runtime is preloaded. Every
# report (also from child processes) is written to a log; the run fails when
# there is any, or when the command fails.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Build from a copy so that instrumented objects never land in src/.
mkdir "$work/pkg" "$work/lib" "$work/log"
tar -cf - --exclude=./.git --exclude='./src/*.o' --exclude='./src/*.so' . |
  (cd "$work/pkg" && tar -xf -)
cxx=$(R CMD config CXX)
asan_runtime=$(${cxx%% *} -print-file-name=libasan.so)
if [ ! -e "$asan_runtime" ]; then
  echo "sanitize: no AddressSanitizer runtime for ${cxx%% *}" >&2
  exit 1
fi
echo "sanitize: building with $root/tools/asan.mk"
R_MAKEVARS_USER="$root/tools/asan.mk" \
  R CMD INSTALL --no-multiarch --no-test-load --library="$work/lib" \
  "$work/pkg" >"$work/install.log" 2>&1 || {
  cat "$work/install.log" >&2
  exit 1
}

if [ "$#" -eq 0 ]; then
  # The whole suite, slow tests included, as tools/test.sh runs it.
  export NOT_CRAN=true
  set -- Rscript tools/test.R
fi

# detect_leaks=0: R, which is not instrumented, keeps memory until exit.
# allocator_may_return_null=1: a failed allocation throws std::bad_alloc, as
# without the sanitizer, instead of ending the process.
status=0
LD_PRELOAD="$asan_runtime" \
  ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:allocator_may_return_null=1:log_path=$work/log/asan" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$work/log/ubsan" \
  R_LIBS="$work/lib${R_LIBS:+:$R_LIBS}" "$@" || status=$?

reports=$(find "$work/log" -type f | wc -l)
for f in "$work"/log/*; do
  [ -f "$f" ] && cat "$f" >&2
done
echo "sanitize: $reports sanitizer report(s), command exit status $status"
if [ "$reports" -ne 0 ] || [ "$status" -ne 0 ]; then
  exit 1
fi
