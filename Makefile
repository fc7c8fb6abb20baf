# Front door. `make test` and `make run` do all set-up on a fresh Debian 12 machine.
PRESET ?= dev
BUILD_DIR := build/$(PRESET)
JOBS ?= $(shell nproc)

.PHONY: all bootstrap configure build test bench run clean

all: build

bootstrap:
	@scripts/bootstrap

configure: bootstrap
	@cmake --preset $(PRESET) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@cd $(BUILD_DIR) && ctest -j $(JOBS) --output-on-failure --timeout 300

bench: bootstrap
	@cmake --preset release >/dev/null
	@cmake --build build/release -j $(JOBS)
	@for b in build/release/bench/*_bench; do [ -x "$$b" ] && "$$b"; done; true

# Starts the daemon in the foreground on the data home (KESTOVAN_HOME, else ~/.kestovan);
# Ctrl-C stops it cleanly.
run: build
	@exec $(BUILD_DIR)/apps/kestovan/kestovan

clean:
	rm -rf build
