#!/usr/bin/env bash
# Benchmarks of the library beside their floors, in one run with random
# interleaving, then instruction counts under callgrind and peak memory.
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
  -DORVEX_BUILD_TESTS=OFF -DORVEX_BUILD_TOOLS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
bin=$build/bench
results=$build/results.json

if [ "$mode" = "--smoke" ]; then
  "$bin/preference_bench" --benchmark_min_time=0.001 --benchmark_repetitions=1 \
    --benchmark_format=json --benchmark_out="$results" >/dev/null
  repetitions=1
else
  repetitions=${ORVEX_BENCH_REPETITIONS:-9}
  "$bin/preference_bench" --benchmark_enable_random_interleaving=true \
    --benchmark_repetitions="$repetitions" --benchmark_min_time=0.1 \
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
for op in open get apply; do
  echo "$op $(instructions "$op") $(instructions "$op-floor")" >>"$counts"
done

python3 - "$results" "$counts" "$repetitions" <<'PY'
import json, sys
results, counts, repetitions = sys.argv[1], sys.argv[2], int(sys.argv[3])
runs = json.load(open(results))["benchmarks"]
median = {}
for run in runs:
    if repetitions > 1 and run.get("aggregate_name") != "median":
        continue
    if run.get("run_type") == "aggregate" and repetitions == 1:
        continue
    name = run["run_name"] if "run_name" in run else run["name"]
    median[name] = run

def ns(name):
    return median[name]["real_time"] * {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[median[name]["time_unit"]]

def fmt(t):
    return f"{t / 1e3:.1f} µs" if t >= 1e4 else f"{t:.0f} ns"

instr = {}
for line in open(counts):
    op, lib, floor = line.split()
    instr[op] = (int(lib), int(floor))
instr_of = {"open_existing": "open", "get_int": "get", "apply_data": "apply"}

print(f"{'operation':<18} {'median':>10} {'floor':>10} {'ratio':>6}   instructions (library / floor)")
ops = ["open_existing", "account_lookup", "unknown_account", "open_new_user", "get_int", "get_bool",
       "get_all_data", "apply_data", "save_disk", "save_tmpfs"]
for op in ops:
    lib, floor = ns(op + "/library"), ns(op + "/floor")
    text = ""
    if op in instr_of:
        l, f = instr[instr_of[op]]
        text = f"{l} / {f} = {l / f:.2f}"
    print(f"{op:<18} {fmt(lib):>10} {fmt(floor):>10} {lib / floor:6.2f}   {text}")

print()
print(f"{'accounts':>8} {'open':>10} {'floor':>10} {'ratio':>6} {'lookup':>10}")
for n in (10, 100, 1000, 10000):
    lib, floor, lookup = ns(f"open_of_{n}/library"), ns(f"open_of_{n}/floor"), ns(f"lookup_of_{n}")
    print(f"{n:>8} {fmt(lib):>10} {fmt(floor):>10} {lib / floor:6.2f} {fmt(lookup):>10}")

print()
print(f"{'threads':>8} {'opens/s':>10} {'speed-up':>9}")
base = None
for t in (1, 2, 4, 8):
    run = median[f"open_threads/real_time/threads:{t}"]
    rate = run["items_per_second"]
    base = base or rate
    print(f"{t:>8} {rate:>10.0f} {rate / base:>8.2f}x")
PY
echo
"$bin/peak_memory"
