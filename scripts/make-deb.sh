#!/usr/bin/env bash
# make deb: the disk as a Debian package, quillmar_VERSION_ARCH.deb in BUILD/, built with Debian's
# own compiler and linker flags (hardening included) in a build folder of its own, its
# dependencies worked out from the programs by dpkg-shlibdeps, then checked by lintian (an error
# fails; warnings are shown).
#   scripts/make-deb.sh BUILD JOBS
set -euo pipefail
build=${1:-build-deb}
jobs=${2:-4}
top=$(cd "$(dirname "$0")/.." && pwd)

export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cppflags=$(dpkg-buildflags --get CPPFLAGS)
cflags="$(dpkg-buildflags --get CFLAGS) $cppflags"
cxxflags="$(dpkg-buildflags --get CXXFLAGS) $cppflags"
ldflags=$(dpkg-buildflags --get LDFLAGS)
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
  -DCMAKE_C_FLAGS="$cflags" -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" > /dev/null
# Only what the package holds: the programs, the disk's data, the icons, the manual pages.
cmake --build "$build" -j "$jobs" --target quillmar quillmar-sim quillmar-dat disk_data icons package_docs
rm -f "$build"/quillmar_*.deb
(cd "$build" && cpack -G DEB > cpack.log 2>&1) || { tail -n 30 "$build/cpack.log" >&2; exit 1; }
deb=$(ls "$build"/quillmar_*.deb)
echo "make deb: $deb"
dpkg-deb --field "$deb" Package Version Architecture Installed-Size Depends
echo "make deb: lintian:"
lintian --fail-on error --info "$deb"
echo "make deb: lintian found no error"
