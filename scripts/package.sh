#!/usr/bin/env bash
# Builds the Debian packages with dpkg-buildpackage and debhelper (debian/).
#
#   bash scripts/package.sh            the binary packages, into build/package:
#                                      liborvexpref1, liborvexpref-dev, orvex-pref,
#                                      libqelosdk-standin, libqelosdk-standin-dev
#                                      and their -dbgsym packages (also *.deb),
#                                      beside the .changes and .buildinfo
#   bash scripts/package.sh --source   the source package of the commit checked
#                                      out, into build/source: the .dsc, the
#                                      upstream tarball and the debian/ tarball
#
# Install the binary packages with: apt-get install ./build/package/*.deb
#
# The binary packages are built from a copy of the working tree, since
# dpkg-buildpackage writes into the source tree and its results beside it.
# The test suite is not run again here (nocheck): scripts/test.sh runs it.
#
# The source package is of format 3.0 (quilt), whose Debian revision lets the
# packaging change without a new upstream release. Its upstream tarball is
# made from the commit with `git archive`, without debian/, so that the same
# commit always gives the same tarball and a distribution may put its own
# debian/ beside it; changes not yet committed are not in it.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh

if [ "${1:-}" = "--source" ]; then
  bash scripts/deps.sh "${PACKAGE_PACKAGES[@]}" git
  source=$(dpkg-parsechangelog -S Source)
  upstream=$(dpkg-parsechangelog -S Version | sed 's/-[^-]*$//')
  out=build/source
  rm -rf "$out"
  mkdir -p "$out"
  [ -z "$(git status --porcelain --untracked-files=no)" ] ||
    echo "note: the source package is of $(git rev-parse --short HEAD); changes not committed are left out" >&2
  git archive --format=tar --prefix="$source-$upstream/" HEAD -- . ':(exclude)debian' |
    gzip -9n >"$out/${source}_$upstream.orig.tar.gz"
  tar -C "$out" -xzf "$out/${source}_$upstream.orig.tar.gz"
  git archive --format=tar HEAD debian | tar -C "$out/$source-$upstream" -xf -
  (
    cd "$out/$source-$upstream"
    dpkg-buildpackage --build=source --no-sign --build-profiles=nocheck >../build.log 2>&1 ||
      { tail -n 40 ../build.log; exit 1; }
  )
  rm -rf "${out:?}/$source-$upstream"
  ls "$out"/*.dsc
  exit 0
fi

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
