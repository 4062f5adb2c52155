# The two everyday commands: `make run` and `make test`. Both install what is missing first.
BUILD ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
FUZZ_TIME ?= 60
JOBS ?= $(shell nproc)
# `make install` puts bin/korvalin, share/korvalin/korvalin.example.yaml and the systemd user
# unit lib/systemd/user/korvalin.service under $(DESTDIR)$(PREFIX).
PREFIX ?= /usr/local
DESTDIR ?=
# Where `make package` leaves korvalin_<version>_<arch>.deb.
PACKAGE_DIR ?= $(BUILD)

.PHONY: setup configure build run test test-sanitize bench fuzz clean install package

setup:
	@bash scripts/setup.sh

configure: setup
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/korvalin

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# Both use the build tree as it is configured (a fresh one is configured first) and build the
# binary alone: what is installed, not the tests and benchmarks of `make build`.
install:
	@test -f $(BUILD)/CMakeCache.txt || $(MAKE) configure
	cmake --build $(BUILD) --target korvalin -j $(JOBS)
	DESTDIR="$(if $(DESTDIR),$(abspath $(DESTDIR)))" cmake --install $(BUILD) --prefix $(PREFIX) --component korvalin

# A .deb with the same files plus the systemd system unit (needs dpkg-dev).
package:
	@test -f $(BUILD)/CMakeCache.txt || $(MAKE) configure
	cmake --build $(BUILD) --target korvalin -j $(JOBS)
	cd $(BUILD) && cpack -G DEB -B $(abspath $(PACKAGE_DIR))

# Address and undefined-behaviour sanitizers over the whole suite.
test-sanitize: setup
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DKORVALIN_SANITIZE=ON -DKORVALIN_WERROR=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j $(JOBS)

bench: setup
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DKORVALIN_BENCH=ON
	cmake --build build-bench -j $(JOBS)
	bash bench/run.sh build-bench

# Every libFuzzer target for FUZZ_TIME seconds (clang-14; assertions on, so a Debug build type).
fuzz: setup
	CC=clang-14 CXX=clang++-14 cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=Debug -DKORVALIN_FUZZ=ON -DKORVALIN_TESTS=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	bash fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_TIME)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) build-bench $(FUZZ_BUILD)
