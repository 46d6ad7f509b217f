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

# Where the preferences live is the platform's to say. This build runs on
# the platform SDK stand-in (platform/qelosdk/qelosdk.h documents its
# settings), whose preference root belongs to root: an ordinary user gets one
# of their own, as the stand-in's setting, never the tool's. `show` and the
# other read verbs write nothing.
if [ "$(id -u)" -ne 0 ] && [ -z "${QELO_PREFERENCE_ROOT:-}" ]; then
  export QELO_PREFERENCE_ROOT="${XDG_STATE_HOME:-$HOME/.local/state}/orvex-pref"
  echo "note: not root, so the SDK stand-in keeps preferences under $QELO_PREFERENCE_ROOT" >&2
fi
if [ $# -eq 0 ]; then set -- show; fi
exec "$prefix/bin/orvex-pref" "$@"
