#!/usr/bin/env bash
# Checks that every C++ source of the tree is as clang-format writes it by
# the tree's .clang-format; with --fix, formats them in place.
#
#   bash scripts/check_format.sh          check (CI)
#   bash scripts/check_format.sh --fix    format
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
bash scripts/deps.sh "${FORMAT_PACKAGES[@]}"

mapfile -t sources < <(git ls-files '*.cc' '*.h')
if [ "${1:-}" = "--fix" ]; then
  clang-format-14 -i "${sources[@]}"
  exit 0
fi
if ! clang-format-14 --dry-run --Werror "${sources[@]}"; then
  echo "Not formatted: run bash scripts/check_format.sh --fix" >&2
  exit 1
fi
echo "${#sources[@]} sources formatted as .clang-format says"
