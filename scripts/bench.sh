#!/usr/bin/env bash
# Every benchmark of the project in one run: the rounds of every row of every
# program in bench/ in one shuffled order (bench/run_all.py), then one table
# of every figure beside its floor and its goal (bench/report.py).
#
#   bash scripts/bench.sh            the full run (about 15 minutes)
#   bash scripts/bench.sh --smoke    every round once, briefly (CI)
#   bash scripts/bench.sh --doc      the full run, then docs/performance.md's
#                                    figures filled from it
#
# Durable writes go to ORVEX_BENCH_DIR (default /var/tmp, a disk) and to
# /dev/shm (memory). ORVEX_BENCH_REPETITIONS (default 10) is the most rounds a
# row gets.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
bash scripts/deps.sh "${BENCH_PACKAGES[@]}"

mode=${1:-full}
build=build/bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DORVEX_BUILD_BENCHMARKS=ON \
  -DORVEX_BUILD_TESTS=OFF -DORVEX_BUILD_TOOLS=ON >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
results=$build/results.jsonl

run=(python3 bench/run_all.py "$build/bench" "$results")
if [ "$mode" = "--smoke" ]; then
  run+=(--smoke)
else
  run+=(--repetitions "${ORVEX_BENCH_REPETITIONS:-10}")
fi
status=0
"${run[@]}" || status=$?
report=(python3 bench/report.py "$results")
# A page's figures come only from a run whose every round ran.
if [ "$mode" = "--doc" ] && [ "$status" = 0 ]; then
  report+=(--doc docs/performance.md)
fi
"${report[@]}"
exit "$status"
