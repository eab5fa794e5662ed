#!/bin/sh
# Runs the resource reader's fuzz target: run_fuzz.sh FUZZ_BUILD_DIR [libFuzzer options...]
# New inputs go to a fresh folder of this run (removed at the end), crashes to
# FUZZ_BUILD_DIR/crash-* (kept).
set -eu
dir=$1
shift
[ -x "$dir/resource_fuzzer" ] || { echo "run_fuzz.sh: no $dir/resource_fuzzer (is clang++ installed?)" >&2; exit 1; }
work=$(mktemp -d "$dir/work.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$dir/resource_fuzzer" -seed=1 -max_len=210000 -rss_limit_mb=2048 -print_final_stats=1 \
  -dict="$(dirname "$0")/resources.dict" -artifact_prefix="$dir/" "$@" "$work" "$dir/seed"
