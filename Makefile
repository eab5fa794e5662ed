# The two commands: `make run` and `make test`. Both install what is missing, configure, build
# and make the disk's data first.
BUILD    ?= build
JOBS     ?= $(shell nproc)
# Warnings are errors in every build the Makefile makes (gcc 12 gives none).
CMAKE_ARGS ?= -DQUILLMAR_WERROR=ON

.PHONY: all setup configure build run test test-asan test-tsan bench screenshots bench-realtime clean fuzz video clip \
        web web-serve test-web bench-web deb format format-check

all: build

setup:
	@scripts/setup.sh

configure: setup
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS) > /dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	cd $(BUILD)/disk && ./quillmar

# `make test`: the format check (format-check), the suite in $(BUILD), then the same suite built
# with ASan and UBSan (LeakSanitizer at every exit) in $(ASAN_BUILD), then the tests of the card
# that mixes in SDL's audio thread under TSan in $(TSAN_BUILD). Every part runs; any failure fails
# the whole.
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
# Left out under ASan: the fuzz targets' short runs (they are built with ASan and UBSan in every
# build already), the CPU share of a wait and the sound server's recording without gaps (they
# would measure the sanitizer's own cost; the plain build checks them).
ASAN_SKIP ?= ^(resource_fuzz_short|module_fuzz_short|WindowTest\.WaitingCostsAlmostNoCpu|BothCards/ThroughASoundServer\..*)$$
# Under TSan: the desktop cards and the desktop program, the only code with a second thread.
TSAN_TARGETS ?= music_desktop_test reliability_desktop_tests
TSAN_TESTS ?= ^(DesktopCards|DesktopProgram|BothCards/SigtermMidIntro)\.

test: build
	@status=0; \
	$(MAKE) --no-print-directory format-check || status=1; \
	(cd $(BUILD) && ctest --output-on-failure -j $(JOBS)) || status=1; \
	$(MAKE) --no-print-directory test-asan || status=1; \
	$(MAKE) --no-print-directory test-tsan || status=1; \
	$(MAKE) --no-print-directory test-web || status=1; \
	exit $$status

test-asan: setup
	@cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLMAR_SANITIZE=ON $(CMAKE_ARGS) > /dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ctest --output-on-failure -j $(JOBS) -E '$(ASAN_SKIP)'

test-tsan: setup
	@cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLMAR_TSAN=ON $(CMAKE_ARGS) > /dev/null
	@cmake --build $(TSAN_BUILD) -j $(JOBS) --target $(TSAN_TARGETS)
	cd $(TSAN_BUILD) && ctest --output-on-failure -j $(JOBS) -R '$(TSAN_TESTS)'

# The tracked C and C++ files against .clang-format: `make format-check` names each line the
# formatter would change (FILE:LINE:COL) and fails on any; `make format` formats them in place
# (scripts/format.sh).
format-check: setup
	@scripts/format.sh --check

format: setup
	@scripts/format.sh

screenshots: build
	scripts/screenshots.sh $(BUILD)

bench: build
	$(BUILD)/bench/quillmar-bench

# The whole disk as a video, every screen in it: the device menu and the greeting, the intro (both
# zooms, the rail, the title, the buttons flying in), the first song started by key with its info
# panel and the credits over it, a song changed by key, the others in turn, the exit fade and the
# closing text.
VIDEO_KEYS ?= 0.5:1,40:down,41:enter,48:space,56:space,60:c,68:c,76:down,77:enter
# The picture is encoded in segments by half as many processes as there are cores.
VIDEO_JOBS ?= $(shell n=$$(nproc); echo $$(( n > 1 ? n / 2 : 1 )))
video: build
	@mkdir -p $(BUILD)/video
	cd $(BUILD)/disk && ./quillmar-sim --keys "$(VIDEO_KEYS)" --video-jobs $(VIDEO_JOBS) \
	  --video "$(abspath $(BUILD))/video/quillmar.mp4" \
	  > "$(abspath $(BUILD))/video/console.txt"
	@ls -l $(BUILD)/video/quillmar.mp4

# The intro's last scene as an animated GIF for the README (docs/intro.gif).
clip: build
	scripts/clip.sh $(BUILD)

# The desktop program measured in real time under a virtual X server, with SDL's dummy audio:
# CPU share, memory, frames and underruns over a minute of the menu on each card, two other
# players beside it, start to menu and key to sound (bench/realtime/run.sh says what each is).
bench-realtime: build
	xvfb-run -a -s "-screen 0 1280x1024x24" bench/realtime/run.sh $(BUILD)

# The fuzz targets, the resource reader then modules through the music layer over a libmikmod
# built with the fuzzer's coverage and ASan (tests/fuzz/mikmod.sh), for ten minutes each
# (FUZZ_TIME seconds) in FUZZ_WORKERS processes; what fails a target lands in
# $(BUILD)/tests/fuzz/resource-KIND-* and module-deep-KIND-* (crash, leak, timeout, oom) and is
# copied into tests/resources/findings/ and tests/music/findings/ as KIND-SHA1.dat or .xm, where
# the tests replay it. Both run, and either failing fails the whole.
FUZZ_TIME ?= 600
FUZZ_WORKERS ?= 2
fuzz: configure
	@cmake --build $(BUILD) --target resource_fuzz_target module_fuzz_deep_target
	@status=0; \
	tests/fuzz/run_fuzz.sh $(BUILD)/tests/fuzz resource -max_total_time=$(FUZZ_TIME) -fork=$(FUZZ_WORKERS) \
	  --findings=tests/resources/findings || status=1; \
	tests/fuzz/run_fuzz.sh $(BUILD)/tests/fuzz module-deep -max_total_time=$(FUZZ_TIME) -fork=$(FUZZ_WORKERS) \
	  --findings=tests/music/findings tests/music/findings || status=1; \
	exit $$status

# The disk as a web page: `make web` builds it into $(WEB_BUILD)/site/ (static files: the page,
# the program as WebAssembly, the disk's data); `make web-serve` serves that folder on
# 127.0.0.1:$(WEB_PORT) and prints the address. Emscripten, Chromium and node-ws come from Debian through
# scripts/setup-web.sh, libmikmod for the page from Debian's source package (web/mikmod.sh).
WEB_BUILD ?= build-web
WEB_PORT ?= 8070
WEB_ENV = NODE_PATH=/usr/share/nodejs

web: build
	@scripts/setup-web.sh
	@$(WEB_ENV) web/mikmod.sh $(WEB_BUILD)
	@$(WEB_ENV) emcmake cmake -S . -B $(WEB_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_ARGS) \
	  -DWEB_MIKMOD_DIR=$(abspath $(WEB_BUILD))/mikmod/install -DWEB_DISK_DIR=$(abspath $(BUILD))/disk > /dev/null
	@$(WEB_ENV) cmake --build $(WEB_BUILD) -j $(JOBS)

web-serve: web
	node web/serve.mjs $(WEB_BUILD)/site $(WEB_PORT)

# The page's server, then the page in headless Chromium and Firefox against the simulated PC
# (part of `make test`).
test-web: web
	@status=0; \
	node web/test/serve_test.mjs || status=1; \
	$(WEB_ENV) node web/test/web_test.mjs --site $(WEB_BUILD)/site --disk $(BUILD)/disk || status=1; \
	exit $$status

# A minute of the menu with music in headless Chromium: frames, lateness, underruns, CPU share,
# memory, load to the device menu, bytes before it and in all (web/test/measure.mjs).
bench-web: web
	$(WEB_ENV) node web/test/measure.mjs --site $(WEB_BUILD)/site

# The disk as a Debian package, $(DEB_BUILD)/quillmar_VERSION_ARCH.deb, checked by lintian
# (scripts/make-deb.sh).
DEB_BUILD ?= build-deb
deb: setup
	@scripts/make-deb.sh $(DEB_BUILD) $(JOBS)

clean:
	rm -rf $(BUILD) $(WEB_BUILD) $(DEB_BUILD)
