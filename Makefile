# The two commands: `make run` and `make test`. Both install what is missing, configure, build
# and make the disk's data first.
BUILD    ?= build
JOBS     ?= $(shell nproc)
# Warnings are errors in every build the Makefile makes (gcc 12 gives none).
CMAKE_ARGS ?= -DQUILLMAR_WERROR=ON

.PHONY: all setup configure build run test test-asan test-tsan bench screenshots bench-realtime clean fuzz

all: build

setup:
	@scripts/setup.sh

configure: setup
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS) > /dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	cd $(BUILD)/disk && ./quillmar

# `make test`: the suite in $(BUILD), then the same suite built with ASan and UBSan (LeakSanitizer
# at every exit) in $(ASAN_BUILD), then the tests of the card that mixes in SDL's audio thread
# under TSan in $(TSAN_BUILD). Every part runs; any failure fails the whole.
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
# Left out under ASan: the fuzz targets' short runs (they are built with ASan and UBSan in every
# build already) and the CPU share of a wait (it would measure the sanitizer's own cost; the
# plain build checks it).
ASAN_SKIP ?= ^(resource_fuzz_short|module_fuzz_short|WindowTest\.WaitingCostsAlmostNoCpu)$$
# Under TSan: the desktop cards and the desktop program, the only code with a second thread.
TSAN_TARGETS ?= music_desktop_test reliability_desktop_tests
TSAN_TESTS ?= ^(DesktopCards|DesktopProgram|BothCards/SigtermMidIntro)\.

test: build
	@status=0; \
	(cd $(BUILD) && ctest --output-on-failure -j $(JOBS)) || status=1; \
	$(MAKE) --no-print-directory test-asan || status=1; \
	$(MAKE) --no-print-directory test-tsan || status=1; \
	exit $$status

test-asan: setup
	@cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLMAR_SANITIZE=ON $(CMAKE_ARGS) > /dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ctest --output-on-failure -j $(JOBS) -E '$(ASAN_SKIP)'

test-tsan: setup
	@cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLMAR_TSAN=ON $(CMAKE_ARGS) > /dev/null
	@cmake --build $(TSAN_BUILD) -j $(JOBS) --target $(TSAN_TARGETS)
	cd $(TSAN_BUILD) && ctest --output-on-failure -j $(JOBS) -R '$(TSAN_TESTS)'

screenshots: build
	scripts/screenshots.sh $(BUILD)

bench: build
	$(BUILD)/bench/quillmar-bench

# The desktop program measured in real time under a virtual X server, with SDL's dummy audio:
# CPU share, memory, frames and underruns over a minute of the menu on each card, two other
# players beside it, start to menu and key to sound (bench/realtime/run.sh says what each is).
bench-realtime: build
	xvfb-run -a -s "-screen 0 1280x1024x24" bench/realtime/run.sh $(BUILD)

# The fuzz targets, the resource reader then modules through the music layer, for ten minutes
# each (FUZZ_TIME seconds); crashes land in $(BUILD)/tests/fuzz/resource-crash-* and
# module-crash-*. Both run, and either failing fails the whole.
FUZZ_TIME ?= 600
fuzz: configure
	@cmake --build $(BUILD) --target resource_fuzz_target module_fuzz_target
	@status=0; \
	tests/fuzz/run_fuzz.sh $(BUILD)/tests/fuzz resource -max_total_time=$(FUZZ_TIME) || status=1; \
	tests/fuzz/run_fuzz.sh $(BUILD)/tests/fuzz module -max_total_time=$(FUZZ_TIME) || status=1; \
	exit $$status

clean:
	rm -rf $(BUILD)
