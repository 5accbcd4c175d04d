# The two set-up commands of a fresh machine: `make run` and `make test`.
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
JOBS ?= $(shell nproc)
# Most of the suite's time goes to process tests waiting on the programs they run, so twice as many
# tests as there are processors keep them busy.
TEST_JOBS ?= $(shell echo $$((2 * $$(nproc))))

.PHONY: deps configure build test unit-test asan tsan bench run clean

deps:
	@scripts/install-deps

# Configured once; afterwards the build itself runs CMake again whenever a CMake file changed.
configure: deps $(BUILD)/build.ninja

$(BUILD)/build.ninja:
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)
	@mkdir -p bin && cp --remove-destination $(BUILD)/engine/TessarayEngine bin/TessarayEngine

# Every test of the release build. The sanitizer builds (make asan, make tsan) compile the whole
# project again, which does not fit the test run's budget on small machines.
test: unit-test

unit-test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(TEST_JOBS) --timeout 300

# Every test, the integration tests and their child programs too, under AddressSanitizer and
# UndefinedBehaviorSanitizer.
asan: deps
	@scripts/sanitizer-tests address $(ASAN_BUILD) $(JOBS)

# ThreadSanitizer over the suites of the concurrent modules; run it before closing work that
# touches threads.
tsan: deps
	@scripts/sanitizer-tests thread $(TSAN_BUILD) $(JOBS)

bench: build
	@scripts/run-benchmarks $(BUILD)

run: build
	@scripts/run $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) bin
