# The README's two commands end here: `make run` and `make test`.
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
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

# The unit tests and every headless e2e file (all but the desktop gui_* files) once
# more under ThreadSanitizer. Reports go to files, not to stderr, because the e2e
# harness keeps the program's stderr to itself; any report fails the target and is
# printed at the end. tests/tsan.supp says what is left out and why. GCC 12's TSan
# cannot map its shadow memory under the larger address randomisation of newer
# kernels, so the runs go without ASLR where the machine allows it (setarch -R),
# unchanged where it does not.
# local_engine.test.js is left to the plain build: under TSan one answer of the model
# takes minutes; the engine's locking is checked under TSan by its unit tests
# (TinyModel.*), which run the same model calls from several threads.
TSAN_E2E ?= $(filter-out tests/e2e/gui_% tests/e2e/local_engine.test.js,$(wildcard tests/e2e/*.test.js))
TSAN_REPORTS = $(CURDIR)/$(TSAN_BUILD)/tsan-reports
# Timing bounds that a TSan build is too slow to keep (they run in the plain build).
# Thread leaks are not reported: the process ends through _exit by design, leaving
# the threads that outlive start-up (the lore index's first build) unjoined.
TSAN_SKIP ?= HeadlessHostTest.IdleConnectionsNeedNoThreads
# The e2e files go a few at a time: a TSan program needs several times the CPU of a
# plain one, and as many of them side by side as node runs files at once load the
# machine until the waits the tests allow a busy machine run out.
TSAN_E2E_AT_ONCE ?= 5
NO_ASLR = $(shell setarch $$(uname -m) -R true 2>/dev/null && echo setarch $$(uname -m) -R)
tsan:
	cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKARVELT_WERROR=ON -DKARVELT_TSAN=ON \
	      -DKARVELT_BUILD_GUI=OFF -DKARVELT_BUILD_BENCH=OFF
	cmake --build $(TSAN_BUILD) -j$(JOBS) --target karvelt karvelt_unit_tests
	@rm -rf $(TSAN_REPORTS) && mkdir -p $(TSAN_REPORTS)
	@export TSAN_OPTIONS="log_path=$(TSAN_REPORTS)/report second_deadlock_stack=1 report_thread_leaks=0 suppressions=$(CURDIR)/tests/tsan.supp"; \
	  status=0; \
	  (cd $(TSAN_BUILD) && $(NO_ASLR) ctest --output-on-failure -j$(JOBS) -E '$(TSAN_SKIP)') || status=1; \
	  printf '%s\n' $(TSAN_E2E) | KARVELT_BUILD_DIR=$(CURDIR)/$(TSAN_BUILD) \
	    xargs -n $(TSAN_E2E_AT_ONCE) $(NO_ASLR) node --test || status=1; \
	  if [ -n "$$(ls -A $(TSAN_REPORTS))" ]; then cat $(TSAN_REPORTS)/*; \
	    echo "ThreadSanitizer reports: $$(ls $(TSAN_REPORTS) | wc -l) (in $(TSAN_REPORTS))"; status=1; fi; \
	  exit $$status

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

# The ThreadSanitizer run stays a target of its own for now: its e2e part still
# reports threads that outlive start-up by design and races inside the
# uninstrumented llama.cpp build, which need their suppressions settled first.
test: format-check unit asan e2e tsan

bench: build
	cmake --build $(BUILD) -j$(JOBS) --target karvelt_bench_model
	./$(BUILD)/local_engine_bench
	BUILD=$(BUILD) bench/floor.sh || true
	./$(BUILD)/deflate_choice || true
	node bench/desktop_memory.mjs || true
	./$(BUILD)/http_download_bench || true
	./$(BUILD)/update_bench || true
	node bench/bridge_roundtrip.mjs --transport http
	node bench/bridge_roundtrip.mjs --transport native
	node bench/lobby_bench.mjs

format-check:
	clang-format --dry-run --Werror $$(git ls-files 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' 'bench/*.cpp')

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD)
