#!/usr/bin/env bash
# Compares the dynamic symbols a library defines with the committed list, so
# that nothing of the implementation (or of jsoncpp or the standard library)
# leaks out and nothing of the interface disappears.
# Usage: check_symbols.sh LIBRARY LIST          check
#        check_symbols.sh LIBRARY LIST --update rewrite LIST
set -euo pipefail
library=$1
list=$2
actual=$(nm -D --defined-only --format=just-symbols "$library" | LC_ALL=C sort -u)
if [ "${3:-}" = "--update" ]; then
  printf '%s\n' "$actual" > "$list"
  exit 0
fi
if ! diff -u <(LC_ALL=C sort -u "$list") <(printf '%s\n' "$actual") > /dev/null; then
  echo "The exported symbols differ from $list (- expected, + exported):"
  diff -u <(LC_ALL=C sort -u "$list") <(printf '%s\n' "$actual") | tail -n +3 | grep '^[-+]' |
    while read -r line; do echo "${line:0:1} $(echo "${line:1}" | c++filt)"; done
  echo "If the change is meant, run: $0 $library $list --update"
  exit 1
fi
echo "$(printf '%s\n' "$actual" | wc -l) exported symbols, as listed"
