# The README's two commands end here: `make run` and `make test`.
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
E2E ?= tests/e2e/*.test.js

.PHONY: all build run test unit asan e2e bench clean format-check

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

# Black-box, browser and desktop tests against the real program in $(BUILD).
e2e: build
	KARVELT_BUILD_DIR=$(CURDIR)/$(BUILD) node --test $(E2E)

test: unit asan e2e

bench: build
	cmake --build $(BUILD) -j$(JOBS) --target karvelt_bench_model
	./$(BUILD)/local_engine_bench
	./$(BUILD)/library_bench || true
	./$(BUILD)/lore_bench || true
	./$(BUILD)/http_download_bench || true
	node bench/bridge_roundtrip.mjs --transport http
	node bench/bridge_roundtrip.mjs --transport native

format-check:
	clang-format --dry-run --Werror $$(git ls-files 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'bench/*.cpp')

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
