#!/usr/bin/env bash
# The desktop program's real-time figures, one name=value line each (make bench-realtime runs
# this under xvfb-run, with SDL's dummy audio driver):
#   cpu_share_device1/2   CPU share of one core (percent) over MEASURE_S seconds of the menu with
#                         the intro's music playing, on each card
#   peak_rss_mb           the larger peak resident memory of those two runs
#   frames, drawn_frames, late_frames
#                         the retraces of the 70 Hz schedule while the window shows a picture, in
#                         those runs (from the window's first picture to the end of the
#                         measurement); those at which the card's picture may differ from the one
#                         on screen (something was written since it was shown); and those of the
#                         drawn ones that were late: the host took the retrace (latched its start
#                         address and took its picture) more than 2 ms after it began, or never.
#                         A frame with nothing new to show cannot be late: the screen already
#                         shows it.
#   frames_loaded, drawn_frames_loaded, late_frames_loaded, underruns_loaded
#                         the same from the window's first picture to the menu, with the program
#                         pinned on two cores (LOADED_CORES, the last two by default) and four busy
#                         processes pinned on the same two, LOADED_RUNS=3 runs on each card (the
#                         intro draws about 427 frames a run)
#   underruns             times the software-mixed card's ring ran dry in the unloaded runs
#   longest_gap_ms_device1/2
#                         the longest run of digital silence (both samples zero) in what each card
#                         played, from its first sound to the menu (SDL's disk audio driver into a
#                         FIFO)
#   longest_gap_ms_module the same in the intro module's own render over the same span: the
#                         program's mix on the simulated PC, where time waits for the mixer
#   cpu_share_openmpt123, cpu_share_xmp
#                         the same share for two other players playing the same module from the
#                         same point, their sound taken at the card's pace
#   cpu_share_floor       the same for a bare program (realtime-floor) that wakes on an absolute
#                         70.086 Hz clock and mixes the same module through libmikmod each wake
#   cpu_share_shape_device1/2
#                         the same bare program woken as the disk's menu is on each card, doing
#                         nothing else: every 10 ms (the menu's pass), mixing what that time
#                         plays, and a second thread that wakes once a piece of the card's sound
#                         device (1024 frames on card 1, 2048 on card 2) and copies it
#   wakeups_per_s_device1/2, wakeups_per_s_floor, wakeups_per_s_shape_device1/2
#                         wake-ups a second over the same measurement, summed over the process's
#                         threads (voluntary and involuntary context switches)
#   start_to_menu_ms      from exec to the device menu on the terminal (the slowest of the
#                         menu runs and the medians of the sound runs)
#   key_to_sound_ms       from the device key to the first sound the card plays (SDL's disk
#                         audio driver into a FIFO): the median of SOUND_RUNS=5 runs, the slower card
# Usage: bench/realtime/run.sh [BUILD]   (MEASURE_S=60 by default)
set -euo pipefail

build=${1:-build}
measure_s=${MEASURE_S:-60}
disk="$build/disk"
drive="$build/bench/realtime/realtime-drive"
floor="$build/bench/realtime/realtime-floor"
for f in quillmar quillmar-sim quillmar.dat quillmar.xm; do
  [ -e "$disk/$f" ] || { echo "bench-realtime: $disk/$f is missing (make build first)" >&2; exit 1; }
done
[ -x "$drive" ] || { echo "bench-realtime: $drive is missing (make build first)" >&2; exit 1; }
[ -x "$floor" ] || { echo "bench-realtime: $floor is missing (make build first)" >&2; exit 1; }
for p in openmpt123 xmp; do
  command -v "$p" > /dev/null || { echo "bench-realtime: $p is not installed (scripts/setup.sh)" >&2; exit 1; }
done
[ -n "${DISPLAY:-}" ] || { echo "bench-realtime: no X display (run it under xvfb-run)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$disk/quillmar.dat" "$disk"/*.xm "$work/"
drive=$(realpath "$drive")
floor=$(realpath "$floor")
program=$(realpath "$disk/quillmar")
sim=$(realpath "$disk/quillmar-sim")

# The same timeline on the simulated PC: when the menu takes its first key (the intro's end),
# when the intro's music ends, and where that music stands when the measurement begins.
(cd "$work" && "$sim" --keys 0.1:2,0.2:x --until 900 --log timeline.log > /dev/null) || true
t_of() { sed 's/.*"t":\([0-9.]*\).*/\1/' | cut -d. -f1; }
menu_ms=$(grep '"event":"key","byte":120' "$work/timeline.log" | head -1 | t_of)
music_end_ms=$(grep '"event":"module_load"' "$work/timeline.log" | sed -n 2p | t_of)
[ -n "$menu_ms" ] && [ -n "$music_end_ms" ] || { echo "bench-realtime: no menu in the simulated run" >&2; exit 1; }
from_ms=$((menu_ms + 2500))
if [ $((from_ms + measure_s * 1000 + 1000)) -gt "$music_end_ms" ]; then
  echo "bench-realtime: the intro's music ends $(((music_end_ms - menu_ms) / 1000)) s into the menu," \
       "too soon for a measurement of $measure_s s (set MEASURE_S)" >&2
  exit 1
fi
order=$(awk -v t="$from_ms" -F'"t":' '/"event":"row"/ { split($2, a, ","); if (a[1] + 0 > t) exit;
         match($0, /"position":[0-9]+/); p = substr($0, RSTART + 11, RLENGTH - 11) } END { print p + 0 }' \
         "$work/timeline.log")

value() { grep "^$1=" "$2" | cut -d= -f2; }
max() { printf '%s\n' "$@" | sort -g | tail -1; }

median() { printf '%s\n' "$@" | sort -g | sed -n "$(( ($# + 1) / 2 ))p"; }
sound_runs=${SOUND_RUNS:-5}

for d in 1 2; do
  SDL_AUDIODRIVER=dummy "$drive" menu "$program" "$work" "$d" "$from_ms" "$measure_s" > "$work/menu$d.txt"
  # the first sound, several times: SDL's 23 ms buffers make a single run jump
  : > "$work/sound$d.all"
  for _ in $(seq "$sound_runs"); do "$drive" sound "$program" "$work" "$d" >> "$work/sound$d.all"; done
  { echo "key_to_sound_ms=$(median $(grep '^key_to_sound_ms=' "$work/sound$d.all" | cut -d= -f2))"
    echo "start_to_menu_ms=$(median $(grep '^start_to_menu_ms=' "$work/sound$d.all" | cut -d= -f2))"; } > "$work/sound$d.txt"
done
# The two players at once: each takes a small share of one core of many.
(cd "$work" && "$drive" player "$measure_s" openmpt123 --batch --quiet --stdout --samplerate 44100 --channels 2 \
   --no-float --seek "$(((from_ms - 100) / 1000))" quillmar.xm) > "$work/openmpt123.txt" &
(cd "$work" && "$drive" player "$measure_s" xmp --quiet --nocmd -c -f 44100 -s "$order" quillmar.xm) > "$work/xmp.txt" &
(cd "$work" && "$drive" idle "$measure_s" "$floor" quillmar.xm "$order") > "$work/floor.txt"
wait
# The disk's own way of waking, bare: each card's pass and sound device pieces (us).
(cd "$work" && "$drive" idle "$measure_s" "$floor" quillmar.xm "$order" 10000 23220) > "$work/shape1.txt" &
(cd "$work" && "$drive" idle "$measure_s" "$floor" quillmar.xm "$order" 10000 46440) > "$work/shape2.txt"
wait

# The same intro under load: the program and four busy processes on the same two cores.
last_core=$(($(nproc) - 1))
cores=${LOADED_CORES:-$((last_core > 0 ? last_core - 1 : 0)),$last_core}
busy=()
trap 'for p in "${busy[@]}"; do kill "$p" 2> /dev/null; done; rm -rf "$work"' EXIT
for _ in 1 2 3 4; do taskset -c "$cores" sh -c 'while :; do :; done' & busy+=($!); done
loaded_runs=${LOADED_RUNS:-3}
for d in 1 2; do
  for r in $(seq "$loaded_runs"); do
    SDL_AUDIODRIVER=dummy taskset -c "$cores" "$drive" menu "$program" "$work" "$d" "$menu_ms" 1 > "$work/loaded$d.$r.txt"
  done
  # the runs summed, field by field
  for field in frames drawn_frames late_frames underruns; do
    echo "$field=$(cat "$work"/loaded"$d".*.txt | grep "^$field=" | cut -d= -f2 | awk '{ s += $1 } END { print s + 0 }')"
  done > "$work/loaded$d.txt"
done
for p in "${busy[@]}"; do kill "$p"; done
busy=()

# What each card plays from the key to the menu, and the module's own render of that span.
span_s=$(awk -v m="$menu_ms" 'BEGIN { printf "%.1f", (m - 100) / 1000 - 0.5 }')
for d in 1 2; do
  "$drive" record "$program" "$work" "$d" "$(awk -v s="$span_s" 'BEGIN { print s + 1 }')" "$work/card$d.raw"
  "$drive" silence "$work/card$d.raw" "$span_s" > "$work/gap$d.txt"
done
(cd "$work" && "$sim" --keys 0.1:2 --until "$(((menu_ms + 1000) / 1000))" --wav module.wav > /dev/null) || true
"$drive" silence "$work/module.wav" "$span_s" > "$work/gap_module.txt"

m1="$work/menu1.txt" m2="$work/menu2.txt" s1="$work/sound1.txt" s2="$work/sound2.txt"
echo "cpu_share_device1=$(value cpu_share "$m1")"
echo "cpu_share_device2=$(value cpu_share "$m2")"
echo "peak_rss_mb=$(max "$(value peak_rss_mb "$m1")" "$(value peak_rss_mb "$m2")")"
echo "late_frames=$(($(value late_frames "$m1") + $(value late_frames "$m2")))"
echo "drawn_frames=$(($(value drawn_frames "$m1") + $(value drawn_frames "$m2")))"
echo "frames=$(($(value frames "$m1") + $(value frames "$m2")))"
echo "underruns=$(($(value underruns "$m1") + $(value underruns "$m2")))"
l1="$work/loaded1.txt" l2="$work/loaded2.txt"
echo "late_frames_loaded=$(($(value late_frames "$l1") + $(value late_frames "$l2")))"
echo "drawn_frames_loaded=$(($(value drawn_frames "$l1") + $(value drawn_frames "$l2")))"
echo "frames_loaded=$(($(value frames "$l1") + $(value frames "$l2")))"
echo "underruns_loaded=$(($(value underruns "$l1") + $(value underruns "$l2")))"
echo "longest_gap_ms_device1=$(value longest_gap_ms "$work/gap1.txt")"
echo "longest_gap_ms_device2=$(value longest_gap_ms "$work/gap2.txt")"
echo "longest_gap_ms_module=$(value longest_gap_ms "$work/gap_module.txt")"
echo "cpu_share_openmpt123=$(value cpu_share "$work/openmpt123.txt")"
echo "cpu_share_xmp=$(value cpu_share "$work/xmp.txt")"
echo "cpu_share_floor=$(value cpu_share "$work/floor.txt")"
echo "wakeups_per_s_device1=$(value wakeups_per_s "$m1")"
echo "wakeups_per_s_device2=$(value wakeups_per_s "$m2")"
echo "wakeups_per_s_floor=$(value wakeups_per_s "$work/floor.txt")"
echo "cpu_share_shape_device1=$(value cpu_share "$work/shape1.txt")"
echo "cpu_share_shape_device2=$(value cpu_share "$work/shape2.txt")"
echo "wakeups_per_s_shape_device1=$(value wakeups_per_s "$work/shape1.txt")"
echo "wakeups_per_s_shape_device2=$(value wakeups_per_s "$work/shape2.txt")"
echo "start_to_menu_ms=$(max "$(value start_to_menu_ms "$m1")" "$(value start_to_menu_ms "$m2")" \
       "$(value start_to_menu_ms "$s1")" "$(value start_to_menu_ms "$s2")")"
echo "key_to_sound_ms=$(max "$(value key_to_sound_ms "$s1")" "$(value key_to_sound_ms "$s2")")"
# the same, card by card
for d in 1 2; do
  echo "late_frames_device$d=$(value late_frames "$work/menu$d.txt") drawn_frames_device$d=$(value drawn_frames "$work/menu$d.txt")" \
       "frames_device$d=$(value frames "$work/menu$d.txt") late_frames_loaded_device$d=$(value late_frames "$work/loaded$d.txt")" \
       "drawn_frames_loaded_device$d=$(value drawn_frames "$work/loaded$d.txt")" \
       "underruns_device$d=$(value underruns "$work/menu$d.txt") peak_rss_mb_device$d=$(value peak_rss_mb "$work/menu$d.txt")" \
       "key_to_sound_ms_device$d=$(value key_to_sound_ms "$work/sound$d.txt")" | tr ' ' '\n'
done
