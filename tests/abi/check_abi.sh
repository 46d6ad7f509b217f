#!/usr/bin/env bash
# Compares the binary interface of a library (built with debug information)
# with the committed baseline, using libabigail. An incompatible change fails
# unless the SONAME changed with it; a compatible one (an addition) passes and
# asks for the baseline to be brought up to date.
# Usage: check_abi.sh SOURCE_DIR LIBRARY BASELINE           check
#        check_abi.sh SOURCE_DIR LIBRARY BASELINE --update  rewrite BASELINE
set -euo pipefail
source_dir=$(cd "$1" && pwd)
library=$2
baseline=$3
if ! command -v abidw >/dev/null || ! command -v abidiff >/dev/null; then
  echo "abigail-tools is not installed: ABI check skipped"
  exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The public headers decide which types count; paths of this checkout are
# dropped so that the baseline is the same on every machine.
abidw --no-corpus-path --no-show-locs --no-comp-dir-path --drop-undefined-syms \
  --headers-dir "$source_dir/src/include/orvex" --drop-private-types "$library" |
  sed "s|path='$source_dir/|path='|g" >"$work/current.abi"

if [ "${4:-}" = "--update" ]; then
  cp "$work/current.abi" "$baseline"
  exit 0
fi

soname() { sed -n "s/.*<abi-corpus[^>]* soname='\([^']*\)'.*/\1/p" "$1" | head -n 1; }
set +e
abidiff --no-added-syms "$baseline" "$work/current.abi" >"$work/report"
status=$?
set -e
if (( status & 3 )); then
  cat "$work/report"
  echo "abidiff could not compare the interfaces"
  exit 1
fi
if (( status & 8 )); then
  if [ "$(soname "$baseline")" != "$(soname "$work/current.abi")" ]; then
    echo "incompatible ABI change with a new SONAME ($(soname "$work/current.abi")): update the baseline"
    exit 0
  fi
  cat "$work/report"
  echo "Incompatible ABI change under the same SONAME $(soname "$baseline")."
  echo "Restore the interface, or raise the SONAME and run: $0 $* --update"
  exit 1
fi
if (( status & 4 )); then
  echo "compatible ABI change; to record it, run: $0 $* --update"
fi
echo "ABI compatible with $(basename "$baseline") ($(soname "$baseline"))"
