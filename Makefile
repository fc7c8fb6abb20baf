# Front door. `make test` and `make run` do all set-up on a fresh Debian 12 machine.
PRESET ?= dev
BUILD_DIR := build/$(PRESET)
# One compile job per core, but no more than one per 2.75 GiB of memory: a unity batch of
# forty-eight sources takes up to about 3.4 GB at its peak (a test batch with debug information
# or under a sanitizer), though the batches that run at once seldom peak together.
JOBS ?= $(shell n=$$(nproc); m=$$(( $$(awk '/MemTotal/ {print $$2}' /proc/meminfo) * 4 / (11 * 1024 * 1024) )); \
          [ $$m -gt 0 ] || m=1; echo $$(( m < n ? m : n )))
# About half of a test's time is spent waiting (sockets, child processes, fsync), so the tests
# run two to a compile job: a third less wall time, with the cores still not all busy. Under
# AddressSanitizer one test to a job still leaves about two cores in five idle, so they run three
# to two jobs; under ThreadSanitizer the tests keep the cores busy on their own, and more of them
# at once only slows each down.
ifeq ($(PRESET),tsan)
  TEST_JOBS ?= $(JOBS)
else ifeq ($(PRESET),asan)
  TEST_JOBS ?= $(shell echo $$(( 3 * $(JOBS) / 2 )))
else
  TEST_JOBS ?= $(shell echo $$(( 2 * $(JOBS) )))
endif
FUZZ_SECONDS ?= 60

# ThreadSanitizer runs the libraries that share state across threads and the end-to-end
# tests over the daemon, and builds only those.
ifeq ($(PRESET),tsan)
  BUILD_TARGETS ?= kestovan-base-tests kestovan-memory-tests kestovan-runtime-tests kestovan-kernel-tests \
                   kestovan-api-tests kestovan-e2e-tests kestovan
  TEST_LABELS ?= ^(kestovan-(base|memory|runtime|kernel|api)|e2e)$$
endif

build_cmd = cmake --build $(BUILD_DIR) -j $(JOBS) $(if $(BUILD_TARGETS),--target $(BUILD_TARGETS))

.PHONY: all bootstrap configure build test check bench fuzz run clean

all: build

bootstrap:
	@scripts/bootstrap

configure:
	@scripts/bootstrap build
	@cmake --preset $(PRESET) >/dev/null

build: configure
	@$(build_cmd)

# A fresh machine's packages install in steps so that compiling starts early: in the foreground
# what compiling needs but the desktop's window system (GTK and WebKitGTK, two thirds of the
# build's packages), then, while the build compiles, the window system and what the tests and
# the daemon need (their output shown only when they fail; sudo asks for its password first, in
# the foreground). Once the window system is there the build is configured again, which compiles
# only the desktop library's GTK platform and links what uses it.
define build_while_installing
	@scripts/bootstrap core
	@cmake --preset $(PRESET) >/dev/null
	@scripts/bootstrap --authorise desktop run
	@scripts/bootstrap desktop run >$(BUILD_DIR)/bootstrap-run.log 2>&1 & installing=$$!; \
	$(build_cmd); built=$$?; \
	if ! wait $$installing; then \
	  cat $(BUILD_DIR)/bootstrap-run.log >&2; \
	  echo "bootstrap: the packages of the desktop, the tests and the daemon could not be installed" >&2; exit 1; \
	fi; \
	[ $$built -eq 0 ] || exit $$built; \
	if ! grep -q '^DESKTOP_GTK_FOUND:INTERNAL=1$$' $(BUILD_DIR)/CMakeCache.txt; then \
	  cmake --preset $(PRESET) >/dev/null && \
	  $(build_cmd); \
	fi
endef

run_tests = cd $(BUILD_DIR) && ctest -j $(TEST_JOBS) --output-on-failure --timeout 300 $(if $(TEST_LABELS),-L '$(TEST_LABELS)')

test:
	$(build_while_installing)
	@$(run_tests)

# Runs the tests of a finished build without building it (CI times the two apart).
check:
	@$(run_tests)

bench: bootstrap
	@cmake --preset release >/dev/null
	@cmake --build build/release -j $(JOBS)
	@for b in build/release/bench/*_bench; do [ -x "$$b" ] && "$$b"; done; true

# libFuzzer targets built with clang 19; each runs FUZZ_SECONDS (FUZZ_TARGETS picks some).
fuzz:
	@scripts/bootstrap fuzz
	@cmake --preset fuzz >/dev/null
	@cmake --build build/fuzz -j $(JOBS) --target fuzz-targets
	@JOBS=$(JOBS) scripts/fuzz -t $(FUZZ_SECONDS) $(FUZZ_TARGETS)

# Starts the daemon in the foreground on the data home (KESTOVAN_HOME, else ~/.kestovan);
# Ctrl-C stops it cleanly.
run:
	$(build_while_installing)
	@exec $(BUILD_DIR)/apps/kestovan/kestovan

clean:
	rm -rf build
