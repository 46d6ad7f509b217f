#!/usr/bin/env bash
# The main job: builds orvex-pref and runs it, `show` for the calling user
# unless other arguments are given (scripts/run.sh set max_history_num=50).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
bash scripts/deps.sh "${BUILD_PACKAGES[@]}"

build=build/release
prefix=$PWD/.local
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DORVEX_BUILD_TESTS=OFF \
    -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null
fi
cmake --build "$build" -j "$(nproc)" >/dev/null
cmake --install "$build" >/dev/null

# Where the preferences live is the platform's to say, never this script's:
# the platform SDK stand-in documents its own settings in
# platform/qelosdk/qelosdk.h. `show` and the other read verbs write nothing.
if [ $# -eq 0 ]; then set -- show; fi
exec "$prefix/bin/orvex-pref" "$@"
