# Entry points: `make run` (server with development settings), `make test` (every test, in a
# normal, an ASan+UBSan and a TSan build, and each fuzz target briefly), `make bench`
# (benchmarks, ratios side by side), `make fuzz` (each fuzz target for FUZZ_SECONDS).
SHELL := /bin/bash
JOBS ?= $(shell nproc)
# A fresh clone in another folder still hits the compiler cache.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
export CCACHE_MAXSIZE ?= 10G

CONFIGURE = cmake -S . -G Ninja -Wno-dev
# No retries: a test that fails, a sanitizer report or a race fails the run the first time.
CTEST = ctest --output-on-failure --no-tests=error -j$(JOBS)

.PHONY: all setup build run test test-release test-asan test-tsan test-fuzz fuzz fuzzers bench clean

all: build

setup:
	@bash scripts/setup

build/build.ninja: | setup
	$(CONFIGURE) -B build -DCMAKE_BUILD_TYPE=Release

build: setup build/build.ninja
	cmake --build build --target quorvan

run: build
	@[ -f .env ] || { cp .env.example .env && echo "created .env from .env.example"; }
	./build/quorvan server --env .env

test: test-release test-asan test-tsan test-fuzz

test-release: setup build/build.ninja
	cmake --build build --target tests
	cd build && $(CTEST)

test-asan: setup
	$(CONFIGURE) -B build-asan -DCMAKE_BUILD_TYPE=Debug -DQUORVAN_SANITIZE=address
	cmake --build build-asan --target tests
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  LSAN_OPTIONS=suppressions=$(CURDIR)/tests/testing/lsan.supp \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 $(CTEST)

test-tsan: setup
	$(CONFIGURE) -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DQUORVAN_SANITIZE=thread
	cmake --build build-tsan --target tsan_tests
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  setarch $$(uname -m) -R $(CTEST) -L tsan

# Fuzzing needs clang (libFuzzer); only the libraries the fuzz targets use are built.
FUZZ_SECONDS ?= 60
build-fuzz/build.ninja: | setup
	CXX=clang++-16 $(CONFIGURE) -B build-fuzz -DCMAKE_BUILD_TYPE=Debug -DQUORVAN_FUZZ=ON

fuzzers: setup build-fuzz/build.ninja
	cmake --build build-fuzz --target fuzzers

# Each target replays its seed corpus and fuzzes for a few seconds: an input that once crashed
# fails the run.
# A fixed seed: every run of the tests tries the same inputs first, so a new finding does not
# fail one run at random; `make fuzz` explores with fresh seeds.
test-fuzz: fuzzers
	cd build-fuzz && FUZZ_SECONDS=3 FUZZ_SEED=1 $(CTEST) -L fuzz

# One target at a time, each for FUZZ_SECONDS, on a copy of its corpus (build-fuzz/fuzz/work).
fuzz: fuzzers
	cd build-fuzz && FUZZ_SECONDS=$(FUZZ_SECONDS) ctest --output-on-failure -V -L fuzz -j1

bench: setup build/build.ninja
	cmake --build build --target benches
	bash bench/run

clean:
	rm -rf build build-asan build-tsan build-fuzz
