# Developer checks of the native code (see "Developer checks" in README.md).
# Each target installs the package into a private temporary library first.

FUZZ_SEED ?= 1
FUZZ_CALLS ?= 20000
FUZZ_SECONDS ?= 90
FUZZ_LONG_CALLS ?= 200000
FUZZ_LONG_SECONDS ?= 1800

# Installs the package into a fresh library and runs $(1) with it.
define with_package
lib=$$(mktemp -d); \
if ! R CMD INSTALL --no-multiarch --library="$$lib" . >"$$lib/install.log" 2>&1; then \
  cat "$$lib/install.log" >&2; rm -rf "$$lib"; exit 1; \
fi; \
R_LIBS="$$lib$${R_LIBS:+:$$R_LIBS}" $(1); status=$$?; rm -rf "$$lib"; exit $$status
endef

.PHONY: check sanitize valgrind fuzz fuzz-long memory large-p

# R CMD check --as-cran on the built tarball; fails on an error or warning.
check:
	sh tools/check.sh

# The whole test suite under AddressSanitizer and UBSan.
sanitize:
	sh tools/sanitize.sh

# Tests of small problems under valgrind's memcheck.
valgrind:
	sh tools/valgrind.sh

# A short seeded campaign, as in CI.
fuzz:
	@$(call with_package,Rscript fuzz/fuzz.R --calls $(FUZZ_CALLS) --seconds $(FUZZ_SECONDS) --seed $(FUZZ_SEED))

# A long campaign, then another under the sanitizers.
fuzz-long:
	@$(call with_package,Rscript fuzz/fuzz.R --calls $(FUZZ_LONG_CALLS) --seconds $(FUZZ_LONG_SECONDS) --seed $(FUZZ_SEED))
	sh tools/sanitize.sh Rscript fuzz/fuzz.R --calls $(FUZZ_LONG_CALLS) --seconds $(FUZZ_LONG_SECONDS) --seed $(FUZZ_SEED)

# Resident memory across many succeeding and failing calls.
memory:
	@$(call with_package,Rscript tools/memory.R)

# Time and memory of fits at large p, and the refusal of a p that cannot fit.
large-p:
	@$(call with_package,Rscript tools/large-p.R)
