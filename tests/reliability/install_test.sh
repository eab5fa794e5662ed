#!/usr/bin/env bash
# The installed copy: `cmake --install` into a scratch prefix puts the programs, the disk's data,
# the desktop entry, the icons, the manual pages and the metadata where a Linux user expects them,
# and the installed quillmar-sim plays the whole disk from a folder that holds none of its files,
# to the closing text.
set -euo pipefail
build=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/prefix
cmake --install "$build" --prefix "$prefix" > /dev/null

fail() { echo "install test: $*" >&2; exit 1; }
for f in bin/quillmar bin/quillmar-sim bin/quillmar-dat share/quillmar/quillmar.dat share/quillmar/quillmar.xm \
         share/quillmar/youreyes.xm share/quillmar/eastern.xm share/quillmar/onthengt.xm share/quillmar/weeping.xm \
         share/quillmar/shadows.xm share/quillmar/images.xm share/applications/quillmar.desktop \
         share/icons/hicolor/48x48/apps/quillmar.png share/icons/hicolor/256x256/apps/quillmar.png \
         share/man/man6/quillmar.6.gz share/man/man6/quillmar-sim.6.gz share/man/man1/quillmar-dat.1.gz \
         share/metainfo/quillmar.metainfo.xml; do
  [ -e "$prefix/$f" ] || fail "$f is not installed"
done
grep -qx 'Terminal=true' "$prefix/share/applications/quillmar.desktop" || fail "the desktop entry does not ask for a terminal"

mkdir "$scratch/elsewhere"
cd "$scratch/elsewhere"
status=0
"$prefix/bin/quillmar-sim" --keys 0.5:1 > out.bin 2> err.txt || status=$?
[ "$status" -eq 0 ] || fail "quillmar-sim ended with status $status: $(cat err.txt)"
grep -q "Gravis Ultra Sound Initialized" out.bin || fail "no greeting"
grep -q "by Zelkhamora, MMXXVI." out.bin || fail "no closing text"
grep -q "cannot open\|could not load" out.bin && fail "a file was not found: $(cat out.bin)"
echo "install test: installed into $prefix; the whole disk played from another folder"
