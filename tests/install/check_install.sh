#!/usr/bin/env bash
# Builds and runs a consumer program of the installed library twice: through
# pkg-config and through find_package(OrvexPref); compiles the README's C++
# samples against it; runs the installed tool.
#
#   check_install.sh SOURCE_DIR BUILD_DIR   installs the build first: a
#                                           relocatable one into a fresh
#                                           prefix, any other staged under
#                                           a root of its own (DESTDIR)
#   check_install.sh SOURCE_DIR --installed uses what the Debian packages put
#                                           on the system
set -euo pipefail
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The consumer and the tool meet a root and a policy path of the check's own,
# never what this machine has installed.
export QELO_PREFERENCE_ROOT=$work/preference
export ORVEX_PREFERENCE_POLICY=$work/preference-policy.json
unset QELO_PASSWD_FILE

cached() { sed -n "s/^$1:[A-Z]*=//p" "$2/CMakeCache.txt"; }
if [ "$2" = "--installed" ]; then
  prefix=/usr
  configured=/usr
  relocatable=OFF
  tool=$(command -v orvex-pref)
  libdir=$(pkg-config --variable=libdir orvexpref)
  flags=$(pkg-config --cflags --libs orvexpref)
  rpath=()
else
  relocatable=$(cached ORVEX_RELOCATABLE "$2")
  if [ "$relocatable" = OFF ]; then
    # Staged as a distribution stages it, for the prefix it was built for,
    # whose pkg-config file names that prefix and not the stage: the
    # consumers take the stage's directories by hand, and the tool its
    # library through the loader's path.
    configured=$(cached CMAKE_INSTALL_PREFIX "$2")
    DESTDIR=$work/stage cmake --install "$2" >/dev/null
    prefix=$work/stage$configured
    libdir=$(find "$prefix" -name 'liborvexpref.so' -printf '%h\n' | head -n 1)
    flags="-I$prefix/include -L$libdir -lorvexpref $(pkg-config --cflags --libs jsoncpp)"
    export LD_LIBRARY_PATH=$libdir
  else
    prefix=$work/prefix
    cmake --install "$2" --prefix "$prefix" >/dev/null
    libdir=$(find "$prefix" -name 'liborvexpref.so' -printf '%h\n' | head -n 1)
    flags=$(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --cflags --libs orvexpref)
  fi
  tool=$prefix/bin/orvex-pref
  rpath=(-Wl,-rpath,"$libdir")
fi

for header in error.h failure_check.h mutex.h json_helpers.h json_file.h preference.h export.h \
  version.h; do
  test -f "$prefix/include/orvex/$header" || { echo "missing header $header"; exit 1; }
done
test -f "$libdir/liborvexpref.so.1" || { echo "missing SONAME link in $libdir"; exit 1; }
# Log lines name the library's sources as the tree does, whatever directory
# it was built in and with whatever flags ("src/pref/policy.cc:434 ...").
strings -a "$libdir/liborvexpref.so.1" | grep -x 'src/pref/policy.cc' >/dev/null ||
  { echo "the library's log lines do not name its sources as src/..."; exit 1; }
# The tool's manual pages and completion, where man and bash-completion look
# (compressed in the Debian package, as Debian installs manual pages).
if [ -x "$tool" ]; then
  for page in man1/orvex-pref.1 man5/orvex-preference-policy.5; do
    [ -f "$prefix/share/man/$page" ] || [ -f "$prefix/share/man/$page.gz" ] ||
      { echo "missing manual page $page"; exit 1; }
  done
  cmp -s <("$tool" completion) "$prefix/share/bash-completion/completions/orvex-pref" ||
    { echo "the bash completion is missing or not the tool's own"; exit 1; }
fi

run() { "$@" >"$work/out"; grep -qx '50 ok' "$work/out" || { cat "$work/out"; exit 1; }; }

# shellcheck disable=SC2086
g++ -std=c++17 "$source_dir/tests/install/consumer.cc" -o "$work/consumer-pkgconfig" \
  $flags "${rpath[@]}"
run "$work/consumer-pkgconfig"

cmake -S "$source_dir/tests/install" -B "$work/build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/build" >/dev/null
run "$work/build/consumer"

# The account helper is the package's header beside the library's sources,
# not installed: a program of the package builds it against what is
# installed, with the sources' private headers out of reach, and its failure
# check reports through the installed library (802 while the platform gives
# no directory: the user's is a file for a moment).
# shellcheck disable=SC2086
g++ -std=c++17 -Wall -Wextra -Werror "$source_dir/tests/install/account_helper.cc" \
  -o "$work/account-helper" $flags -I"$source_dir/src/include" -lqelosdk "${rpath[@]}"
own_dir=$QELO_PREFERENCE_ROOT/$(id -un)
[ "$("$work/account-helper")" = "$own_dir" ] || { echo "the account helper gave no $own_dir"; exit 1; }
mv "$own_dir" "$own_dir.kept" && touch "$own_dir"
helper_out=$("$work/account-helper")
[ "$helper_out" = "error 802" ] || { echo "the account helper gave '$helper_out', no 802"; exit 1; }
rm "$own_dir" && mv "$own_dir.kept" "$own_dir"

# Samples are code people copy: each C++ block of the README compiles
# cleanly and links against the library alone (they have no main()).
awk -v dir="$work" '/^```cpp$/ { n++; out = dir "/sample" n ".cc"; next }
  /^```$/ { out = ""; next } out { print > out }' "$source_dir/README.md"
samples=("$work"/sample*.cc)
[ -f "${samples[0]}" ] || { echo "the README has no C++ sample"; exit 1; }
for sample in "${samples[@]}"; do
  # shellcheck disable=SC2086
  g++ -std=c++17 -Wall -Wextra -Werror -fPIC -shared -Wl,--no-undefined "$sample" \
    -o "${sample%.cc}.so" $flags ||
    { echo "a C++ sample of the README does not build:"; cat -n "$sample"; exit 1; }
done

if [ -x "$tool" ]; then
  "$tool" get max_history_num | grep -qx 50 || { echo "the installed tool failed"; exit 1; }
fi
if [ "$relocatable" = OFF ]; then
  # The system's own directories: no RUNPATH to override the loader's search,
  # and a literal prefix, which pkg-config filters and puts under a sysroot.
  for binary in "$tool" "$libdir"/liborvexpref.so.1 "$libdir"/libqelosdk.so.1; do
    if [ -e "$binary" ] && readelf -d "$binary" | grep -Eq '\((RUNPATH|RPATH)\)'; then
      echo "$binary has a RUNPATH: $(readelf -d "$binary" | grep -E 'RUNPATH|RPATH')"
      exit 1
    fi
  done
  grep -qx "prefix=$configured" "$libdir/pkgconfig/orvexpref.pc" ||
    { echo "orvexpref.pc does not say prefix=$configured"; exit 1; }
elif [ -x "$tool" ]; then
  # The tool finds its library relative to itself ($ORIGIN), wherever it lies.
  readelf -d "$tool" | grep -q 'RUNPATH.*\$ORIGIN' || { echo "the tool has no relative RUNPATH"; exit 1; }
fi
echo "consumer built and ran through pkg-config and find_package against $prefix"
