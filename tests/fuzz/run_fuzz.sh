#!/usr/bin/env bash
# Runs a fuzz target: run_fuzz.sh FUZZ_BUILD_DIR resource|module|module-deep [libFuzzer options...]
#   [--findings=FOLDER] [more seed folders...]
# module plays through the system's libmikmod, module-deep through the instrumented one.
# New inputs go to a fresh folder of this run (removed at the end), what fails the target to
# FUZZ_BUILD_DIR/TARGET-KIND-SHA1 (kept; KIND is libFuzzer's: crash, leak, timeout, oom). With
# --findings, each such input of this run is also copied into FOLDER as KIND-SHA1.xm (modules) or
# .dat (resource files), where the tests replay it.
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
options=() seeds=() findings=""
for a in "$@"; do
  case "$a" in --findings=*) findings=${a#--findings=} ;; -*) options+=("$a") ;; *) seeds+=("$a") ;; esac
done
if [ -n "$findings" ] && [ ! -d "$findings" ]; then
  echo "run_fuzz.sh: the findings folder $findings does not exist" >&2
  exit 2
fi
work=$(mktemp -d "$dir/work.XXXXXX")
trap 'rm -rf "$work"' EXIT
touch "$work/.started"  # what fails from here on is this run's
status=0
"$dir/$fuzzer" -seed=1 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$dir/$target-" "${options[@]}" \
  "$work" "$seed" "${seeds[@]}" || status=$?
if [ -n "$findings" ]; then
  case "$target" in resource) ext=dat ;; *) ext=xm ;; esac
  while IFS= read -r -d '' found; do
    name=${found##*/$target-}
    case "$name" in crash-* | leak-* | timeout-* | oom-*) ;; *) continue ;; esac
    cp "$found" "$findings/$name.$ext"
    echo "run_fuzz.sh: $found kept as $findings/$name.$ext (the tests replay it)" >&2
  done < <(find "$dir" -maxdepth 1 -type f -name "$target-*" -newer "$work/.started" -print0)
fi
exit $status
