#!/usr/bin/env bash
# libmikmod for the module fuzz target: Debian's source of the version the desktop links, built
# by clang with the fuzzer's coverage and ASan into a static library, so the fuzzer steers by the
# loader's and the player's own branches and ASan sees their reads and writes.
#   tests/fuzz/mikmod.sh OUT     (makes OUT/{src,build,install}; nothing if done)
# Every output driver and the threads are off: the fuzz target plays through the program's own
# cards on the simulated PC, on one thread.
set -euo pipefail

out=$(mkdir -p "$1" && cd "$1" && pwd)
install="$out/install"
[ -e "$install/lib/libmikmod.a" ] && [ -e "$install/include/mikmod.h" ] && exit 0
here=$(cd "$(dirname "$0")" && pwd)
"$here/../../scripts/mikmod-source.sh" "$out"

echo "tests/fuzz/mikmod.sh: building libmikmod with clang, coverage and ASan"
flags="-O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address"
CC=clang cmake -S "$out/src" -B "$out/build" -G Ninja -DCMAKE_BUILD_TYPE=None \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_INSTALL_PREFIX="$install" \
  -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DENABLE_THREADS=OFF -DENABLE_DL=OFF -DENABLE_RPATH=OFF \
  -DENABLE_ALSA=OFF -DENABLE_PULSE=OFF -DENABLE_OSS=OFF -DENABLE_SDL=OFF -DENABLE_OPENAL=OFF \
  -DENABLE_ESD=OFF -DENABLE_NAS=OFF -DENABLE_AF=OFF -DENABLE_SNDIO=OFF -DENABLE_STDOUT=OFF -DENABLE_PIPE=OFF \
  -DENABLE_AIFF=OFF -DENABLE_WAV=OFF -DENABLE_RAW=OFF -DENABLE_SIMD=OFF -Wno-dev > "$out/configure.log" 2>&1 ||
  { tail -n 20 "$out/configure.log" >&2; echo "tests/fuzz/mikmod.sh: configuring libmikmod failed ($out/configure.log)" >&2; exit 1; }
cmake --build "$out/build" --target mikmod-static > "$out/build.log" 2>&1 ||
  { tail -n 20 "$out/build.log" >&2; echo "tests/fuzz/mikmod.sh: building libmikmod failed ($out/build.log)" >&2; exit 1; }
mkdir -p "$install/lib" "$install/include"
cp "$out/build/libmikmod.a" "$install/lib/"
cp "$out/src/include/mikmod.h" "$install/include/"
