#!/usr/bin/env bash
# The info panel of each of the six songs as the simulated PC shows it: the song started from
# its button, Space pressed, the panel's picture once its colours are back.
#   scripts/info-panels.sh [BUILD [OUT]]   (default build, build/screenshots/info-panels)
# Writes OUT/info-panel-1.png .. info-panel-6.png, one a song in the menu's order. The frames are
# found from each run's event log, as scripts/screenshots.sh finds its own.
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
disk="$build/disk"
out="${2:-$build/screenshots/info-panels}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for f in "$disk/quillmar-sim" "$disk/quillmar.dat"; do
  [ -e "$f" ] || { echo "info-panels: $f is missing (run make build first)" >&2; exit 1; }
done

# run the disk on the simulated PC; --until ending the run (status 3) is the normal way out
sim() {
  local status=0 errors
  errors=$(mktemp -p "$work")
  (cd "$disk" && ./quillmar-sim "$@" > /dev/null 2> "$errors") || status=$?
  if [ "$status" -ne 0 ] && [ "$status" -ne 3 ]; then
    echo "info-panels: quillmar-sim $* failed with status $status:" >&2
    cat "$errors" >&2
    exit 1
  fi
}
field() { sed -E "s/.*\"$1\":([0-9.]+).*/\1/" <<< "$2"; }
nth_after() {
  awk -v from="$2" -v pat="$3" -v n="$4" '
    { r = $0; sub(/.*"retrace":/, "", r); sub(/[,}].*/, "", r) }
    r + 0 >= from + 0 && $0 ~ pat { if (++seen == n) { print; exit } }' "$1"
}
need() { [ -n "$1" ] || { echo "info-panels: the run's log has no $2" >&2; exit 1; }; }

# When the intro has built the menu: the title's slide-in, then the buttons' fly-in.
sim --keys "0.5:1" --until 60 --log "$work/intro.log"
line=$(nth_after "$work/intro.log" 0 '"mode":"unchained"' 1); need "$line" "switch to the planar mode"
planar=$(field retrace "$line")
line=$(nth_after "$work/intro.log" "$planar" '"event":"volume"' 1); need "$line" "title slide-in"
slide=$(field retrace "$line")
line=$(nth_after "$work/intro.log" "$slide" '"event":"start_address"' 323); need "$line" "end of the button fly-in"
built_ms=$(field t "$line")
at() { awk -v ms="$built_ms" -v s="$1" 'BEGIN { printf "%.3f", ms / 1000 + s }'; }

mkdir -p "$out"
panel() {  # panel SONG (1..6): down SONG times, Enter, Space
  local song=$1 keys="0.5:1" k log="$work/song$1.log"
  for (( k = 0; k < song; k++ )); do keys="$keys,$(at "1.$k"):down"; done
  keys="$keys,$(at 3):enter,$(at 6):space"
  sim --keys "$keys" --until "$(at 9)" --log "$log"
  line=$(nth_after "$log" "$slide" '"event":"key","byte":32[,}]' 1); need "$line" "the Space key"
  local frame=$(( $(field retrace "$line") + 70 ))
  sim --keys "$keys" --until "$(at 9)" --frames "$frame" --out "$work/frames$song"
  cp "$(printf "%s/frames%d/frame-%06d.png" "$work" "$song" "$frame")" "$out/info-panel-$song.png"
}
pids=()
for song in 1 2 3 4 5 6; do panel "$song" & pids+=($!); done
status=0
for p in "${pids[@]}"; do wait "$p" || status=1; done
[ "$status" -eq 0 ] || exit 1
echo "info-panels: six panels in $out"
