#!/usr/bin/env bash
# The tracked C and C++ files as .clang-format has them.
#   scripts/format.sh          formats every one of them in place
#   scripts/format.sh --check  changes nothing; names each place (FILE:LINE:COL) where the
#                              formatter would change a line, and fails when there is one
# Hand-aligned tables stand between "// clang-format off" and "// clang-format on" lines.
# clang-format comes from Debian with the set-up (scripts/setup.sh); another version of it may
# format some lines otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
check=false
case "${1:-}" in
  "") ;;
  --check) check=true ;;
  *) echo "usage: scripts/format.sh [--check]" >&2; exit 2 ;;
esac
if ! command -v clang-format > /dev/null; then
  echo "format.sh: clang-format is not installed (scripts/setup.sh installs it)" >&2
  exit 1
fi
files=()
while IFS= read -r -d '' f; do files+=("$f"); done < <(git ls-files -z -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp')
if [ ${#files[@]} -eq 0 ]; then
  echo "format.sh: git lists no C or C++ file here" >&2
  exit 1
fi
if ! $check; then
  clang-format -i --style=file "${files[@]}"
  exit 0
fi
report=$(mktemp)
trap 'rm -f "$report"' EXIT
status=0
clang-format --dry-run --Werror --style=file "${files[@]}" 2> "$report" || status=$?
if [ $status -ne 0 ]; then
  cat "$report" >&2
  places=$(grep -c 'code should be clang-formatted' "$report" || true)
  unformatted=$(grep 'code should be clang-formatted' "$report" | cut -d: -f1 | sort -u | wc -l)
  echo "format-check: $places places in $unformatted of ${#files[@]} files are not as .clang-format has them" \
    "($(clang-format --version | head -1)); scripts/format.sh formats them" >&2
  exit 1
fi
echo "format-check: ${#files[@]} files as .clang-format has them"
