#!/usr/bin/env bash
# The source of the very libmikmod the desktop links (Debian's source package), unpacked into
# OUT/src; nothing if it is there already.
#   scripts/mikmod-source.sh OUT
# The source comes through an APT configuration of its own in OUT/apt (a deb-src line for the
# machine's Debian suite), so the machine's own package sources are left as they are.
set -euo pipefail

out=$(mkdir -p "$1" && cd "$1" && pwd)
src="$out/src"
[ -e "$src/CMakeLists.txt" ] && exit 0

version=$(dpkg-query -W -f '${source:Version}' libmikmod-dev 2>/dev/null || true)
[ -n "$version" ] || { echo "mikmod-source.sh: libmikmod-dev is not installed (run scripts/setup.sh)" >&2; exit 1; }
. /etc/os-release
suite=${VERSION_CODENAME:?mikmod-source.sh: /etc/os-release names no Debian suite}
mirror=http://deb.debian.org/debian

apt_dir="$out/apt"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/parts"
echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror $suite main" > "$apt_dir/sources.list"
apt_options=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=$apt_dir/parts"
             -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache" -o Debug::NoLocking=1
             -o APT::Sandbox::User=root)
echo "mikmod-source.sh: fetching the source of libmikmod $version ($suite)"
apt-get -qq "${apt_options[@]}" update
rm -rf "$out/fetch" && mkdir -p "$out/fetch"
(cd "$out/fetch" && apt-get -qq "${apt_options[@]}" source "libmikmod=$version" > /dev/null)
unpacked=$(find "$out/fetch" -mindepth 1 -maxdepth 1 -type d -name 'libmikmod-*' | head -n 1)
[ -n "$unpacked" ] && [ -e "$unpacked/CMakeLists.txt" ] ||
  { echo "mikmod-source.sh: the source package did not unpack into a CMake tree" >&2; exit 1; }
rm -rf "$src" && mv "$unpacked" "$src"
rm -rf "$out/fetch"
