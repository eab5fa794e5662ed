#!/usr/bin/env bash
# Screenshots of every screen of the disk, taken on the simulated PC: the two zooms at their
# start and end, the menu as it builds, the finished menu, a highlighted button, a song playing,
# the info and credits panels and the black between panel fades, and a contact sheet of them all.
#   scripts/screenshots.sh [BUILD]      (default build; writes BUILD/screenshots/)
# The frames are found from the run's event log, not from fixed frame numbers: the program is
# run three times in the same virtual time (the simulated PC repeats itself exactly), first to
# find when the intro ends, then with keys pressed after it to find when they are read, then to
# capture the chosen retraces.
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
disk="$build/disk"
out="$build/screenshots"
sheet_tool="$build/bin/quillmar-sheet"
font="$(cd "$(dirname "$0")/.." && pwd)/assets/art/small_font.txt"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for f in "$disk/quillmar-sim" "$disk/quillmar.dat" "$sheet_tool"; do
  [ -e "$f" ] || { echo "screenshots: $f is missing (run make build first)" >&2; exit 1; }
done

me=screenshots
. "$(dirname "$0")/sim-log.sh"

# 1. The intro on its own.
sim --keys "0.5:1" --until 60 --log "$work/intro.log"
log="$work/intro.log"
line=$(nth_after "$log" 0 '"mode":"13h"' 1); need "$line" "switch to mode 13h"
zoom1=$(( $(field retrace "$line") + 1 ))              # the first zoom's first frame
line=$(nth_after "$log" "$zoom1" '"event":"row","position":1,"row":31[,}]' 1)
need "$line" "song point (1, 31)"
zoom2=$(( $(field retrace "$line") + 1 ))
line=$(nth_after "$log" "$zoom2" '"mode":"unchained"' 1); need "$line" "switch to the planar mode"
planar=$(field retrace "$line")
line=$(nth_after "$log" "$planar" '"event":"start_address","value":16240[,}]' 1)
need "$line" "footer drop"
drop=$(( $(field retrace "$line") + 1 ))               # half-way down; latched at the next retrace
line=$(nth_after "$log" "$planar" '"event":"start_address","value":0[,}]' 1)
need "$line" "end of the footer drop"
fade=$(( $(field retrace "$line") + 50 ))               # the panel colours half risen
line=$(nth_after "$log" "$planar" '"event":"volume"' 1); need "$line" "title slide-in"
slide=$(field retrace "$line")
divider=$(( slide - 60 ))                                # the rail still sliding in
flyin=$(( slide + 28 + 150 ))                            # the buttons half-way in
# the title slides in over 28 flips, then the fly-in shows 295 frames
line=$(nth_after "$log" "$slide" '"event":"start_address"' 323); need "$line" "end of the button fly-in"
built_ms=$(field t "$line")

# 2. Keys after the intro: highlight the first song, play it, open the info panel, the credits.
keys="0.5:1,$(at 1):down,$(at 2):enter,$(at 5):space,$(at 7.5):c,$(at 10):esc"
sim --keys "$keys" --until "$(at 11)" --log "$work/keys.log"
log="$work/keys.log"
key_retrace() {  # key_retrace BYTE: when the program read that key after the intro
  local l
  l=$(nth_after "$log" "$slide" "\"event\":\"key\",\"byte\":$1[,}]" 1); need "$l" "key $1"
  field retrace "$l"
}
down=$(key_retrace 80); enter=$(key_retrace 13); space=$(key_retrace 32); credits=$(key_retrace 99)

shots=(
  "zoom one: start=$(( zoom1 + 16 ))"       "zoom one: end=$(( zoom1 + 127 ))"
  "zoom two: start=$(( zoom2 + 16 ))"       "zoom two: end=$(( zoom2 + 127 ))"
  "the footer drops=$drop"                 "the panel fades in=$fade"
  "the rail slides in=$divider"            "the buttons fly in=$flyin"
  "the finished menu=$(( down - 2 ))"      "a highlighted button=$(( down + 2 ))"
  "your eyes playing=$(( enter + 100 ))"   "panel faded out=$(( space + 25 ))"
  "the info panel=$(( space + 70 ))"       "credits: bar swapped out=$(( credits + 28 ))"
  "the credits panel=$(( credits + 70 ))"
)
frames=""
for s in "${shots[@]}"; do frames="$frames${frames:+,}${s##*=}"; done

# 3. The captures.
sim --keys "$keys" --until "$(at 11)" --frames "$frames" --out "$work/frames"
rm -rf "$out"
mkdir -p "$out"
sheet_args=()
n=0
for s in "${shots[@]}"; do
  n=$(( n + 1 ))
  label=${s%=*}
  frame=$(printf "%s/frames/frame-%06d.png" "$work" "${s##*=}")
  [ -e "$frame" ] || { echo "screenshots: no capture of retrace ${s##*=} ($label)" >&2; exit 1; }
  name=$(printf "%02d-%s.png" "$n" "$(tr -cs 'a-z' '-' <<< "$label" | sed 's/-$//')")
  cp "$frame" "$out/$name"
  sheet_args+=("$label=$out/$name")
done
"$sheet_tool" "$font" "$out/contact-sheet.png" 3 "${sheet_args[@]}"
echo "screenshots: $n pictures and contact-sheet.png in $out"
