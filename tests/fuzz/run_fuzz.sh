#!/usr/bin/env bash
# Runs a fuzz target: run_fuzz.sh FUZZ_BUILD_DIR resource|module|module-deep [libFuzzer options...]
#   [more seed folders...]
# module plays through the system's libmikmod, module-deep through the instrumented one.
# New inputs go to a fresh folder of this run (removed at the end), crashes to
# FUZZ_BUILD_DIR/crash-* (kept).
set -euo pipefail
dir=$1
target=$2
shift 2
here=$(dirname "$0")
case "$target" in
  resource) fuzzer=resource_fuzzer seed="$dir/seed"
            set -- -max_len=210000 -dict="$here/resources.dict" "$@" ;;
  module|module-deep)
          fuzzer=module_fuzzer seed="$dir/module-seed"
          [ "$target" = module ] || fuzzer=module_fuzzer_deep
          set -- -max_len=65536 -timeout=20 "$@" ;;
  *) echo "run_fuzz.sh: no fuzz target \"$target\" (resource, module or module-deep)" >&2; exit 2 ;;
esac
[ -x "$dir/$fuzzer" ] || { echo "run_fuzz.sh: no $dir/$fuzzer (is clang++ installed?)" >&2; exit 1; }
# Options first, then the folders: the first folder is where new inputs go (this run's own).
options=() seeds=()
for a in "$@"; do
  case "$a" in -*) options+=("$a") ;; *) seeds+=("$a") ;; esac
done
work=$(mktemp -d "$dir/work.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$dir/$fuzzer" -seed=1 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$dir/$target-" "${options[@]}" \
  "$work" "$seed" "${seeds[@]}"
