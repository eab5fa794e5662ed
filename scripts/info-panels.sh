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

me=info-panels
. "$(dirname "$0")/sim-log.sh"

# When the intro has built the menu: the title's slide-in, then the buttons' fly-in.
sim --keys "0.5:1" --until 60 --log "$work/intro.log"
line=$(nth_after "$work/intro.log" 0 '"mode":"unchained"' 1); need "$line" "switch to the planar mode"
planar=$(field retrace "$line")
line=$(nth_after "$work/intro.log" "$planar" '"event":"volume"' 1); need "$line" "title slide-in"
slide=$(field retrace "$line")
line=$(nth_after "$work/intro.log" "$slide" '"event":"start_address"' 323); need "$line" "end of the button fly-in"
built_ms=$(field t "$line")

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
