#!/usr/bin/env bash
# libmikmod for the web build: the source of the very version the desktop links (Debian's source
# package), compiled by emscripten into a static library with no output driver and no threads
# (the page's host feeds the library's software mixer through the program's own two cards).
#   web/mikmod.sh BUILD_WEB      (makes BUILD_WEB/mikmod/{src,build,install}; nothing if done)
# The source comes through scripts/mikmod-source.sh, with an APT configuration of its own.
set -euo pipefail

out=$(mkdir -p "$1/mikmod" && cd "$1/mikmod" && pwd)
install="$out/install"
[ -e "$install/lib/libmikmod.a" ] && [ -e "$install/include/mikmod.h" ] && exit 0

src="$out/src"
"$(dirname "$0")/../scripts/mikmod-source.sh" "$out"

# The library, by emscripten: every output driver and the threads off.
echo "web/mikmod.sh: building libmikmod with emscripten"
export NODE_PATH=/usr/share/nodejs
emcmake cmake -S "$src" -B "$out/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$install" \
  -DENABLE_STATIC=OFF -DENABLE_THREADS=OFF -DENABLE_DL=OFF -DENABLE_RPATH=OFF \
  -DENABLE_ALSA=OFF -DENABLE_PULSE=OFF -DENABLE_OSS=OFF -DENABLE_SDL=OFF -DENABLE_OPENAL=OFF \
  -DENABLE_ESD=OFF -DENABLE_NAS=OFF -DENABLE_AF=OFF -DENABLE_SNDIO=OFF -DENABLE_STDOUT=OFF -DENABLE_PIPE=OFF \
  -DENABLE_AIFF=OFF -DENABLE_WAV=OFF -DENABLE_RAW=OFF -Wno-dev \
  -DENABLE_SIMD=OFF > "$out/configure.log" 2>&1 ||
  { tail -n 20 "$out/configure.log" >&2; echo "web/mikmod.sh: configuring libmikmod failed ($out/configure.log)" >&2; exit 1; }
cmake --build "$out/build" --target mikmod > "$out/build.log" 2>&1 ||
  { tail -n 20 "$out/build.log" >&2; echo "web/mikmod.sh: building libmikmod failed ($out/build.log)" >&2; exit 1; }
mkdir -p "$install/lib" "$install/include"
cp "$out/build/libmikmod.a" "$install/lib/"
cp "$src/include/mikmod.h" "$install/include/"
[ -e "$install/lib/libmikmod.a" ] || { echo "web/mikmod.sh: no libmikmod.a in $install/lib" >&2; exit 1; }
