#!/usr/bin/env bash
# Installs the build into a fresh prefix, then builds and runs a consumer
# program against it twice: through pkg-config and through find_package.
# Usage: check_install.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1
build_dir=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build_dir" --prefix "$prefix" >/dev/null
libdir=$(find "$prefix" -name 'liborvexpref.so' -printf '%h\n' | head -n 1)
for header in error.h mutex.h json_helpers.h json_file.h preference.h export.h version.h; do
  test -f "$prefix/include/orvex/$header" || { echo "missing header $header"; exit 1; }
done
test -f "$libdir/liborvexpref.so.1" || { echo "missing SONAME link"; exit 1; }

export QELO_PREFERENCE_ROOT=$work/preference
run() { "$@" > "$work/out"; grep -qx '50 ok' "$work/out" || { cat "$work/out"; exit 1; }; }

PKG_CONFIG_PATH=$libdir/pkgconfig
export PKG_CONFIG_PATH
# shellcheck disable=SC2046
g++ -std=c++17 "$source_dir/tests/install/consumer.cc" -o "$work/consumer-pkgconfig" \
  $(pkg-config --cflags --libs orvexpref) -Wl,-rpath,"$libdir"
run "$work/consumer-pkgconfig"

cmake -S "$source_dir/tests/install" -B "$work/build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/build" >/dev/null
run "$work/build/consumer"
echo "consumer built and ran through pkg-config and find_package"
