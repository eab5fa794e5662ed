#!/usr/bin/env bash
# The animated picture of the intro's last scene for the README: the rail sliding in, the title,
# the buttons flying in, recorded on the simulated PC as a GIF in the card's own colours.
#   scripts/clip.sh [BUILD]      (default build; writes BUILD/clip/intro.gif and docs/intro.gif)
# The scene is found from the run's event log: the title's slide-in sets the volume, the rail
# begins two seconds before it, and the buttons are in place 4.6 s after it.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-build}" && pwd)
disk="$build/disk"
out="$build/clip"
[ -e "$disk/quillmar-sim" ] || { echo "clip: $disk/quillmar-sim is missing (run make build first)" >&2; exit 1; }
mkdir -p "$out"

status=0
(cd "$disk" && ./quillmar-sim --keys 0.5:1 --until 40 --log "$out/intro.log" > /dev/null) || status=$?
[ "$status" -eq 3 ] || { echo "clip: the intro's run ended with status $status" >&2; exit 1; }
line=$(awk '/"mode":"unchained"/ { planar = 1 } planar && /"event":"volume"/ { print; exit }' "$out/intro.log")
[ -n "$line" ] || { echo "clip: the run's log has no title slide-in" >&2; exit 1; }
slide_ms=$(sed -E 's/.*"t":([0-9.]+).*/\1/' <<< "$line")
from=$(awk -v ms="$slide_ms" 'BEGIN { printf "%.3f", ms / 1000 - 2.0 }')
until=$(awk -v ms="$slide_ms" 'BEGIN { printf "%.3f", ms / 1000 + 5.1 }')

status=0
(cd "$disk" && ./quillmar-sim --keys 0.5:1 --until "$until" --video "$out/intro.gif" --video-from "$from" \
  --video-size 640x480 --video-fps 20 > /dev/null) || status=$?
[ "$status" -eq 3 ] || { echo "clip: the recording ended with status $status" >&2; exit 1; }
cp "$out/intro.gif" "$root/docs/intro.gif"
echo "clip: $from s to $until s, $(stat -c %s "$out/intro.gif") bytes, in $out/intro.gif and docs/intro.gif"
