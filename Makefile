# One way to run each check (see CONTRIBUTING.md). Every
# target that runs R code installs the package into a private temporary
# library first, through tools/with-package.sh; `check` leaves that to
# R CMD check, which installs into a library of its own.

FUZZ_SEED ?= 1
FUZZ_CALLS ?= 20000
FUZZ_SECONDS ?= 90
FUZZ_LONG_CALLS ?= 200000
FUZZ_LONG_SECONDS ?= 1800
VALGRIND_FILTER ?= entry|solver|reliability
CLANG_FORMAT ?= clang-format

WITH_PACKAGE = sh tools/with-package.sh
SUITE = env NOT_CRAN=true Rscript tools/test.R
FUZZ = Rscript fuzz/fuzz.R --seed $(FUZZ_SEED)
SOURCES = src/*.cpp src/*.h

.PHONY: test check readme sanitize valgrind fuzz fuzz-long bench-quick memory \
	large-p format format-check

# The whole test suite, slow tests included; ends with "N passed, N failed".
test:
	@sh tools/test.sh

# R CMD check --as-cran on the built tarball, without the tests; fails on an
# error or a warning.
check:
	@sh tools/check.sh

# The README's example output against what its code prints; prints a diff
# and how to refresh README.md when they differ.
readme:
	@$(WITH_PACKAGE) Rscript tools/readme.R

# The whole test suite under AddressSanitizer and UBSan.
sanitize:
	@$(WITH_PACKAGE) --sanitize $(SUITE)

# Tests of small problems under valgrind's memcheck.
valgrind:
	@$(WITH_PACKAGE) sh tools/valgrind.sh '$(VALGRIND_FILTER)'

# A short seeded campaign of hostile arguments, as in CI.
fuzz:
	@$(WITH_PACKAGE) $(FUZZ) --calls $(FUZZ_CALLS) --seconds $(FUZZ_SECONDS)

# A long campaign, then another under the sanitizers.
fuzz-long:
	@$(WITH_PACKAGE) $(FUZZ) --calls $(FUZZ_LONG_CALLS) --seconds $(FUZZ_LONG_SECONDS)
	@$(WITH_PACKAGE) --sanitize $(FUZZ) --calls $(FUZZ_LONG_CALLS) --seconds $(FUZZ_LONG_SECONDS)

# Single fits at p = 100 and 200 against the peers, and the linear-algebra
# floor there; results go to a temporary directory (BENCH_OUT to keep them),
# never over the recorded ones in bench/results.
bench-quick:
	@$(WITH_PACKAGE) sh -c 'out=$${BENCH_OUT:-$$(mktemp -d)} && \
	  Rscript bench/run.R --quick --out="$$out" && \
	  Rscript bench/floor.R --quick --out="$$out"'

# Resident memory across many succeeding and failing calls.
memory:
	@$(WITH_PACKAGE) Rscript tools/memory.R

# Time and memory of fits at large p, and the refusal of a p that cannot fit.
large-p:
	@$(WITH_PACKAGE) Rscript tools/large-p.R

# The native sources in the style of .clang-format.
format:
	$(CLANG_FORMAT) -i $(SOURCES)

# Fails when a native source differs from what `make format` would make it.
format-check:
	$(CLANG_FORMAT) --dry-run --Werror $(SOURCES)
