#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 14 under AddressSanitizer and
# UndefinedBehaviorSanitizer, replays the committed corpus, then fuzzes each
# target for SECONDS (default 120). New inputs go to build/fuzz/corpus, never
# to the committed seeds. A crash stops the run and names the input: add it to
# fuzz/corpus/<target>/ as a regression case once it is fixed.
#
#   bash scripts/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-120}

source scripts/packages.sh
bash scripts/deps.sh "${FUZZ_PACKAGES[@]}"

cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DORVEX_BUILD_FUZZERS=ON -DORVEX_BUILD_TESTS=OFF -DORVEX_BUILD_TOOLS=OFF \
  -DORVEX_SANITIZE=address,undefined >/dev/null
cmake --build build/fuzz -j "$(nproc)" --target preference_file_fuzzer json_changes_fuzzer \
  json_round_trip_fuzzer >/dev/null

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
for target in preference_file json_changes json_round_trip; do
  fuzzer=build/fuzz/fuzz/${target}_fuzzer
  seeds=fuzz/corpus/$target
  work=build/fuzz/corpus/$target
  artifacts=build/fuzz/artifacts/$target/
  mkdir -p "$work" "$artifacts"
  log=build/fuzz/$target.log

  echo "== $target: replaying $(ls "$seeds" | wc -l) committed inputs"
  "$fuzzer" -runs=0 "$seeds" >"$log" 2>&1 || { tail -40 "$log"; exit 1; }

  echo "== $target: fuzzing for ${seconds}s"
  if ! "$fuzzer" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
       -print_final_stats=1 -artifact_prefix="$artifacts" "$work" "$seeds" >"$log" 2>&1; then
    tail -60 "$log"
    echo "$target: the fuzzer failed; the input is in $artifacts" >&2
    exit 1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  corpus=$(grep -E '^#[0-9]+.*(DONE|pulse|REDUCE|NEW)' "$log" | tail -1 | sed -n 's/.*corp: \([0-9]*\)\/\([^ ]*\).*/\1 inputs (\2)/p')
  coverage=$(grep -E '^#[0-9]+.*DONE' "$log" | sed -n 's/.*cov: \([0-9]*\).*/\1/p')
  echo "$target: $runs executions in ${seconds}s, corpus $corpus, $coverage coverage points, no failure"
done
