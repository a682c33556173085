# The two commands a new user needs: `make run` and `make test`.
# Everything else here is for developers and CI.

JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 10
CTEST = ctest --test-dir build/$(1) -j$(JOBS) --output-on-failure --no-tests=error

.PHONY: all deps configure build test run install package test-asan test-tsan fuzz-build fuzz-smoke fuzz fuzz-smoke-check bench format format-check clean

all: build

deps:
	@scripts/install-deps

build/default/build.ninja: CMakeLists.txt CMakePresets.json
	cmake --preset default

configure: deps
	cmake --preset default

build: deps build/default/build.ninja
	cmake --build --preset default -j$(JOBS)

# Tests of sane-backends' test device (label sane) run last. Their programs
# make the device's asynchronous cancel of its reader thread a deferred one
# (testing/sane/src/deferred_cancel.cpp); the short time-out of their tests
# (30 s each, see orb_add_gtest) and one more try stay as a guard against a
# hang inside the device that this does not cover.
# LABEL=<label> runs only the tests of that label (for example after changing
# one library), with the same rules for the sane label.
# Every test program works in a fresh temporary folder below TMPDIR (its home,
# settings, pages and outputs). The runs put TMPDIR in a memory-backed folder
# (TEST_TMP, /dev/shm where it can be written; TEST_TMP= keeps the usual one),
# removed afterwards: a test's start and end make and remove a dozen folders,
# and on a disk each costs a journal write (about 50 ms of a test's wall time
# here) that a memory file system does not pay. Like /tmp, everyone may enter
# it: tests run as root hand folders to an unprivileged user.
TEST_TMP ?= /dev/shm
IN_TEST_TMP = base='$(TEST_TMP)'; [ -n "$$base" ] && [ -d "$$base" ] && [ -w "$$base" ] || base="$${TMPDIR:-/tmp}"; \
	tmp=$$(mktemp -d "$$base/orbtests.XXXXXX") && trap 'rm -rf "$$tmp"' EXIT && chmod 1777 "$$tmp" && TMPDIR="$$tmp"

ifdef LABEL
test: build
	@ctest --test-dir build/default -N -L '$(LABEL)' | grep -q 'Total Tests: [1-9]' || \
		{ echo "no tests labelled $(LABEL)"; exit 1; }
	$(IN_TEST_TMP) $(subst --no-tests=error,--no-tests=ignore,$(call CTEST,default)) -L '$(LABEL)' -LE sane
	$(IN_TEST_TMP) $(subst --no-tests=error,--no-tests=ignore,$(call CTEST,default)) -L '$(LABEL)' -L sane --repeat until-pass:2
else
test: build
	$(IN_TEST_TMP) $(call CTEST,default) -LE sane
	$(IN_TEST_TMP) $(call CTEST,default) -L sane --repeat until-pass:2
endif

# The program orbellina runs one one-click scan unattended (offscreen without
# a display) on the simulated scanner's three-sheet feeder, or the first SANE
# scanner, into the user's pictures folder; it prints where the files went.
run: build
	scripts/run-app build/default

# The programs a user runs, their libraries, plug-ins and resources, the
# desktop entry, icons, metainfo and manual pages under PREFIX (as root for a
# system folder). The developers' tools: cmake --install build/default
# --component tools --prefix PREFIX.
PREFIX ?= /usr/local
install: build
	cmake --install build/default --prefix '$(PREFIX)' --strip

# The Debian package of the same files under /usr: build/default/orbellina_<version>_<arch>.deb.
package: build
	cmake --build --preset default --target package

test-asan: deps
	cmake --preset asan
	cmake --build --preset asan -j$(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 $(call CTEST,asan) -LE 'ui|bench'

test-tsan: deps
	cmake --preset tsan
	cmake --build --preset tsan -j$(JOBS)
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 $(call CTEST,tsan) -L concurrency

# FUZZ_PRESET=fuzz-planted adds targets with a planted fault (see
# fuzz-smoke-check).
FUZZ_PRESET ?= fuzz
fuzz-build: deps
	cmake --preset $(FUZZ_PRESET)
	cmake --build --preset $(FUZZ_PRESET) -j$(JOBS)

# The brief run: all targets share the budget of fuzz/smoke-seconds.
fuzz-smoke: fuzz-build
	FUZZ_BUILD=build/$(FUZZ_PRESET) scripts/run-fuzzers --smoke

fuzz: fuzz-build
	FUZZ_BUILD=build/$(FUZZ_PRESET) scripts/run-fuzzers $(FUZZ_SECONDS)

# Shows that the smoke fails on a sanitizer's report: make fuzz-smoke with the
# planted targets must fail, on them.
fuzz-smoke-check:
	scripts/check-fuzz-smoke

bench: build
	@scripts/install-deps --bench
	scripts/run-benchmarks build/default

# Every C and C++ source formatted with .clang-format (clang-format 14);
# format-check changes nothing and fails on a file that is not formatted.
format: deps
	scripts/format

format-check: deps
	scripts/format --check

clean:
	rm -rf build
