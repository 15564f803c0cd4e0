# The README's two commands end here: `make run` and `make test`.
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
TSAN_TESTS ?= .
E2E ?= tests/e2e/*.test.js

.PHONY: all build run test unit asan tsan e2e bench fuzz clean format-check

all: build

build:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKARVELT_WERROR=ON
	cmake --build $(BUILD) -j$(JOBS)

run: build
	./$(BUILD)/karvelt

unit: build
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS)

# The unit tests once more under AddressSanitizer and UndefinedBehaviorSanitizer.
asan:
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DKARVELT_WERROR=ON -DKARVELT_SANITIZE=ON \
	      -DKARVELT_BUILD_GUI=OFF -DKARVELT_BUILD_BENCH=OFF
	cmake --build $(ASAN_BUILD) -j$(JOBS) --target karvelt_unit_tests
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	      ctest --output-on-failure -j$(JOBS)

# The unit tests under ThreadSanitizer (TSAN_TESTS: a ctest name pattern, default all).
tsan:
	cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DKARVELT_WERROR=ON -DKARVELT_TSAN=ON \
	      -DKARVELT_BUILD_GUI=OFF -DKARVELT_BUILD_BENCH=OFF
	cmake --build $(TSAN_BUILD) -j$(JOBS) --target karvelt_unit_tests
	cd $(TSAN_BUILD) && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
	      ctest --output-on-failure -j$(JOBS) -R '$(TSAN_TESTS)'

# The lobby's wire parsers under libFuzzer (clang), FUZZ_SECONDS each.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 30
fuzz:
	CXX=clang++ CC=clang cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=Debug -DKARVELT_BUILD_FUZZ=ON \
	      -DKARVELT_BUILD_GUI=OFF -DKARVELT_BUILD_TESTS=OFF -DKARVELT_BUILD_BENCH=OFF
	cmake --build $(FUZZ_BUILD) -j$(JOBS) --target eio_payload_fuzz sio_packet_fuzz
	./$(FUZZ_BUILD)/eio_payload_fuzz -max_total_time=$(FUZZ_SECONDS)
	./$(FUZZ_BUILD)/sio_packet_fuzz -max_total_time=$(FUZZ_SECONDS)

# Black-box, browser and desktop tests against the real program in $(BUILD).
e2e: build
	KARVELT_BUILD_DIR=$(CURDIR)/$(BUILD) node --test $(E2E)

test: unit asan e2e

bench: build
	./$(BUILD)/library_bench || true
	./$(BUILD)/lore_bench || true
	node bench/bridge_roundtrip.mjs --transport http
	node bench/bridge_roundtrip.mjs --transport native
	node bench/lobby_bench.mjs

format-check:
	clang-format --dry-run --Werror $$(git ls-files 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'bench/*.cpp')

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD)
