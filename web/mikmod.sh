#!/usr/bin/env bash
# libmikmod for the web build: the source of the very version the desktop links (Debian's source
# package), compiled by emscripten into a static library with no output driver and no threads
# (the page's host feeds the library's software mixer through the program's own two cards).
#   web/mikmod.sh BUILD_WEB      (makes BUILD_WEB/mikmod/{src,build,install}; nothing if done)
# The source comes through an APT configuration of its own (a deb-src line for the machine's
# Debian suite), so the machine's own package sources are left as they are.
set -euo pipefail

out=$(mkdir -p "$1/mikmod" && cd "$1/mikmod" && pwd)
install="$out/install"
[ -e "$install/lib/libmikmod.a" ] && [ -e "$install/include/mikmod.h" ] && exit 0

version=$(dpkg-query -W -f '${source:Version}' libmikmod-dev 2>/dev/null || true)
[ -n "$version" ] || { echo "web/mikmod.sh: libmikmod-dev is not installed (run scripts/setup.sh)" >&2; exit 1; }
. /etc/os-release
suite=${VERSION_CODENAME:?web/mikmod.sh: /etc/os-release names no Debian suite}
mirror=http://deb.debian.org/debian

# 1. The source package, through APT files of our own.
apt_dir="$out/apt"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/parts"
echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror $suite main" > "$apt_dir/sources.list"
apt_options=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=$apt_dir/parts"
             -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache" -o Debug::NoLocking=1
             -o APT::Sandbox::User=root)
src="$out/src"
if [ ! -e "$src/CMakeLists.txt" ]; then
  echo "web/mikmod.sh: fetching the source of libmikmod $version ($suite)"
  apt-get -qq "${apt_options[@]}" update
  rm -rf "$out/fetch" && mkdir -p "$out/fetch"
  (cd "$out/fetch" && apt-get -qq "${apt_options[@]}" source "libmikmod=$version" > /dev/null)
  unpacked=$(find "$out/fetch" -mindepth 1 -maxdepth 1 -type d -name 'libmikmod-*' | head -n 1)
  [ -n "$unpacked" ] && [ -e "$unpacked/CMakeLists.txt" ] ||
    { echo "web/mikmod.sh: the source package did not unpack into a CMake tree" >&2; exit 1; }
  rm -rf "$src" && mv "$unpacked" "$src"
fi

# 2. The library, by emscripten: every output driver and the threads off.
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
