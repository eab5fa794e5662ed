# Sourced by scripts/screenshots.sh and scripts/info-panels.sh: the disk run on the simulated PC,
# and moments found in a run's event log. The script that sources it sets `me` (its name in
# messages), `disk` (the disk's folder) and `work` (a scratch folder of its own) first.

# sim ARGS...: quillmar-sim in the disk's folder, its console text dropped; --until ending the
# run (status 3) is the normal way out. Runs may go on side by side.
sim() {
  local status=0 errors
  errors=$(mktemp -p "$work")
  (cd "$disk" && ./quillmar-sim "$@" > /dev/null 2> "$errors") || status=$?
  if [ "$status" -ne 0 ] && [ "$status" -ne 3 ]; then
    echo "$me: quillmar-sim $* failed with status $status:" >&2
    cat "$errors" >&2
    exit 1
  fi
}

# field FIELD LINE: a number field of one JSON log line
field() { sed -E "s/.*\"$1\":([0-9.]+).*/\1/" <<< "$2"; }

# nth_after LOG RETRACE PATTERN N: the N-th log line matching PATTERN at or after RETRACE
nth_after() {
  awk -v from="$2" -v pat="$3" -v n="$4" '
    { r = $0; sub(/.*"retrace":/, "", r); sub(/[,}].*/, "", r) }
    r + 0 >= from + 0 && $0 ~ pat { if (++seen == n) { print; exit } }' "$1"
}

need() {  # need LINE WHAT
  [ -n "$1" ] || { echo "$me: the run's log has no $2" >&2; exit 1; }
}

# at SECONDS: the virtual time SECONDS after the menu is built (built_ms, set by the script)
at() { awk -v ms="$built_ms" -v s="$1" 'BEGIN { printf "%.3f", ms / 1000 + s }'; }
