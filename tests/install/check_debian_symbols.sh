#!/usr/bin/env bash
# The Debian symbols files against what the libraries export: the symbols
# of liborvexpref1 are the ABI list's (tests/abi/exported_symbols.txt), and
# those of the stand-in are what its built library exports. dpkg-shlibdeps
# gives each dependant its Depends from these files, and the package build
# fails on any difference too (dpkg-gensymbols -c4); this says so sooner.
# Usage: check_debian_symbols.sh SOURCE_DIR STANDIN_LIBRARY           check
#        check_debian_symbols.sh SOURCE_DIR STANDIN_LIBRARY --update  list in
#          liborvexpref1's file each symbol of the ABI list, a new one at the
#          project's version, and drop those the list no longer has
set -euo pipefail
source_dir=$1
standin=$2
version=$(sed -n 's/^project(OrvexPref VERSION \([0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")
failures=0

if [ "${3:-}" = "--update" ]; then
  symbols=$source_dir/debian/liborvexpref1.symbols
  updated=$(mktemp)
  trap 'rm -f "$updated"' EXIT
  grep -v '^ ' "$symbols" > "$updated"
  LC_ALL=C sort -u "$source_dir/tests/abi/exported_symbols.txt" | while read -r name; do
    listed=$(grep -m 1 "^ $name@Base " "$symbols" || true)
    echo "${listed:- $name@Base $version}"
  done >> "$updated"
  cp "$updated" "$symbols"
  exit 0
fi

# names SYMBOLS_FILE: the symbols a symbols file lists, sorted.
names() { sed -n 's/^ \([^@ ]*\)@Base [0-9].*$/\1/p' "$1" | LC_ALL=C sort -u; }

# compare SYMBOLS_FILE EXPECTED_NAMES_FILE WHAT
compare() {
  local difference
  difference=$(diff <(names "$1") "$2" | grep '^[<>]' || true)
  [ -z "$difference" ] && return
  echo "$1 differs from $3 (< only in the symbols file, > only exported):"
  printf '%s\n' "$difference"
  echo "If the change is meant: $0 $source_dir $standin --update"
  failures=$((failures + 1))
}

symbols=$source_dir/debian/liborvexpref1.symbols
head -n 1 "$symbols" | grep -qx 'liborvexpref.so.1 liborvexpref1 #MINVER#' ||
  { echo "$symbols: the first line is not liborvexpref1's"; failures=$((failures + 1)); }
compare "$symbols" <(LC_ALL=C sort -u "$source_dir/tests/abi/exported_symbols.txt") \
  tests/abi/exported_symbols.txt
compare "$source_dir/debian/libqelosdk-standin.symbols" \
  <(nm -D --defined-only --format=just-symbols "$standin" | LC_ALL=C sort -u) "$standin"
# No symbol may claim a version later than this one.
while read -r symbol_version; do
  dpkg --compare-versions "$symbol_version" le "$version" ||
    { echo "a symbol is listed at $symbol_version, after $version"; failures=$((failures + 1)); }
done < <(sed -n 's/^ [^ ]*@Base \([^ ]*\).*$/\1/p' "$symbols" "$source_dir/debian/libqelosdk-standin.symbols" | sort -u)

[ "$failures" -eq 0 ] || exit 1
echo "Debian symbols files: as exported"
