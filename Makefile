# Quick start: `make run` installs what is missing, builds the application and starts it;
# `make test` installs what the build needs, builds everything and runs every test.

JOBS ?= $(shell nproc)
CTEST_FLAGS ?= --output-on-failure -j $(JOBS) --timeout 600

.PHONY: all deps build run test test-asan asan bench fuzz-long clean

all: build

deps:
	@bash scripts/install-deps

build: deps
	cmake --preset default
	cmake --build --preset default -j $(JOBS)

run: deps
	cmake --preset default
	cmake --build --preset default -j $(JOBS) --target snapwarden
	./build/app/snapwarden

test: build
	ctest --preset default $(CTEST_FLAGS)

asan: deps
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)

test-asan: asan
	ctest --preset asan $(CTEST_FLAGS)

bench: build
	@for b in build/bench/bench_*; do [ -x "$$b" ] && "$$b" || true; done

fuzz-long: build
	@for f in build/fuzz/*_fuzz; do [ -x "$$f" ] && "$$f" -max_total_time=600 -timeout=20 -rss_limit_mb=2048 || exit 1; done

clean:
	rm -rf build build-asan
