#!/usr/bin/env bash
# Builds the Debian packages with dpkg-buildpackage and debhelper (debian/)
# into build/package:
#   liborvexpref1, liborvexpref-dev, orvex-pref,
#   libqelosdk-standin, libqelosdk-standin-dev
# and their -dbgsym packages (*.ddeb), beside the .changes and .buildinfo.
# Install them with: apt-get install ./build/package/*.deb
#
# The tree is built from a copy, since dpkg-buildpackage writes into the
# source tree and its results beside it. The test suite is not run again
# here (nocheck): scripts/test.sh runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
bash scripts/deps.sh "${PACKAGE_PACKAGES[@]}"

out=build/package
rm -rf "$out"
mkdir -p "$out/orvexpref"
tar -C . --exclude=./build --exclude=./.local --exclude=./.git -cf - . | tar -C "$out/orvexpref" -xf -
(
  cd "$out/orvexpref"
  DEB_BUILD_OPTIONS="nocheck parallel=${ORVEX_JOBS:-$(nproc)} ${DEB_BUILD_OPTIONS:-}" \
    dpkg-buildpackage --build=binary --no-sign --build-profiles=nocheck >../build.log 2>&1 ||
    { tail -n 40 ../build.log; exit 1; }
)
rm -rf "$out/orvexpref"
ls "$out"/*.deb
