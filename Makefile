# The two commands: `make run` and `make test`. Both install what is missing, configure, build
# and make the disk's data first.
BUILD    ?= build
JOBS     ?= $(shell nproc)
CMAKE_ARGS ?=

.PHONY: all setup configure build run test bench screenshots bench-realtime clean fuzz

all: build

setup:
	@scripts/setup.sh

configure: setup
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS) > /dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	cd $(BUILD)/disk && ./quillmar

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

screenshots: build
	scripts/screenshots.sh $(BUILD)

bench: build
	$(BUILD)/bench/quillmar-bench

# The resource reader's fuzz target for ten minutes (FUZZ_TIME seconds); crashes land in
# $(BUILD)/tests/fuzz/crash-*.
FUZZ_TIME ?= 600
fuzz: configure
	@cmake --build $(BUILD) --target resource_fuzz_target
	tests/fuzz/run_fuzz.sh $(BUILD)/tests/fuzz -max_total_time=$(FUZZ_TIME)

clean:
	rm -rf $(BUILD)
