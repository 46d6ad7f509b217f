#!/usr/bin/env bash
# Benchmarks of the library beside their floors, in one run with random
# interleaving, then instruction counts under callgrind, peak memory and
# updates of one user by four processes at once, the cache's memory per user,
# the watcher's latency and cost at 10,000 users, the tool's verbs over
# every account of a world of 10,000, and one server's cost of a farm's users
# on a network file system.
#
#   bash scripts/bench.sh            the full run (a few minutes)
#   bash scripts/bench.sh --smoke    every benchmark once, briefly (CI)
#
# Durable writes go to ORVEX_BENCH_DIR (default /var/tmp, a disk) and to
# /dev/shm (memory).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
bash scripts/deps.sh "${BENCH_PACKAGES[@]}"

mode=${1:-full}
build=build/bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DORVEX_BUILD_BENCHMARKS=ON \
  -DORVEX_BUILD_TESTS=OFF -DORVEX_BUILD_TOOLS=ON >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
bin=$build/bench
results=$build/results.json

if [ "$mode" = "--smoke" ]; then
  "$bin/preference_bench" --benchmark_min_time=0.001 --benchmark_repetitions=1 \
    --benchmark_format=json --benchmark_out="$results" >/dev/null
  repetitions=1
else
  repetitions=${ORVEX_BENCH_REPETITIONS:-10}
  "$bin/preference_bench" --benchmark_enable_random_interleaving=true \
    --benchmark_repetitions="$repetitions" --benchmark_min_time=0.3 \
    --benchmark_format=json --benchmark_out="$results" >/dev/null
fi

# Instructions per operation: each program runs its operation 1000 times
# inside Measured*(), the only code callgrind counts.
instructions() {
  local mode=$1 out
  out=$(mktemp)
  valgrind --tool=callgrind --callgrind-out-file="$out" --toggle-collect='*Measured*' \
    "$bin/instruction_count" "$mode" >/dev/null 2>&1
  awk '/^summary:|^totals:/ {print int($2 / 1000); exit}' "$out"
  rm -f "$out"
}
counts=$build/instructions.txt
: >"$counts"
for op in open open-system get apply; do
  echo "$op $(instructions "$op") $(instructions "$op-floor")" >>"$counts"
done

python3 bench/report.py "$results" "$counts" "$repetitions"
echo
"$bin/peak_memory"
echo
"$bin/cache_memory"
echo
# Other users' reads under one user's flood; the cache's watches and instances.
"$bin/cache_isolation"
echo
if [ "$mode" = "--smoke" ]; then
  "$bin/watch_latency" --smoke
else
  "$bin/watch_latency"
fi
echo
# Four processes updating one user; it fails when an update was lost.
if [ "$mode" = "--smoke" ]; then
  "$bin/contended_update" --smoke
else
  "$bin/contended_update"
fi
echo
# The tool's dump and --all-users set over 10,000 accounts, beside their floors.
if [ "$mode" = "--smoke" ]; then
  "$bin/admin_scale" --smoke
else
  "$bin/admin_scale"
fi
echo
# One server's looks and reads of users on the FUSE view that stands for a
# network file system, beside their floors.
if [ "$mode" = "--smoke" ]; then
  "$bin/farm_cost" --smoke
else
  "$bin/farm_cost"
fi
