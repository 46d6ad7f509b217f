#!/usr/bin/env bash
# Durable Save of this tree beside Save of another revision, for a change of
# the write path: both revisions' benchmarks are built, then run in turn for
# ROUNDS rounds (default 20), the order swapped every round, so that both see
# the same disk and the same neighbours. Each run is save_disk and save_tmpfs
# once; the floor is the same code in both, which shows how far the machine
# itself drifted. Prints the medians over the rounds.
#
#   bash scripts/bench_against.sh REV [ROUNDS]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
bash scripts/deps.sh "${BENCH_PACKAGES[@]}"

rev=$(git rev-parse --short "$1")
rounds=${2:-20}
out=build/against-$rev
rm -rf "$out"
mkdir -p "$out/src"
git archive "$rev" | tar -x -C "$out/src"

build() {
  cmake -S "$1" -B "$2" -DCMAKE_BUILD_TYPE=Release -DORVEX_BUILD_BENCHMARKS=ON \
    -DORVEX_BUILD_TESTS=OFF -DORVEX_BUILD_TOOLS=OFF >/dev/null
  cmake --build "$2" -j "$(nproc)" >/dev/null
}
build "$out/src" "$out/build"
build . build/bench

run() {
  "$1/bench/preference_bench" --benchmark_filter='^save_' --benchmark_repetitions=1 \
    --benchmark_min_time=0.3 --benchmark_format=json --benchmark_out="$2" >/dev/null
}
for ((i = 0; i < rounds; i++)); do
  if ((i % 2 == 0)); then
    run "$out/build" "$out/old-$i.json"
    run build/bench "$out/new-$i.json"
  else
    run build/bench "$out/new-$i.json"
    run "$out/build" "$out/old-$i.json"
  fi
done

python3 - "$out" "$rounds" "$rev" <<'EOF'
import json
import statistics
import sys

out, rounds, rev = sys.argv[1], int(sys.argv[2]), sys.argv[3]


def load(side, i):
    runs = json.load(open(f"{out}/{side}-{i}.json"))["benchmarks"]
    return {r["run_name"]: r for r in runs if r.get("run_type") != "aggregate"}


old = [load("old", i) for i in range(rounds)]
new = [load("new", i) for i in range(rounds)]
print(f"durable Save, {rev} (old) beside this tree (new), {rounds} rounds in turn; medians")
print(f"{'benchmark':<12} {'old':>10} {'new':>10} {'new/old':>8} {'paired':>7} "
      f"{'old floor':>10} {'new floor':>10} {'old ratio':>9} {'new ratio':>9}")
for name in ("save_disk", "save_tmpfs"):
    def med(runs, field):
        return statistics.median(r[name][field] for r in runs)
    # The ratio of the two runs of one round, adjacent in time.
    paired = statistics.median(n[name]["library_ns"] / o[name]["library_ns"]
                               for o, n in zip(old, new))
    o_lib, n_lib = med(old, "library_ns"), med(new, "library_ns")
    print(f"{name:<12} {o_lib / 1e3:>7.1f} µs {n_lib / 1e3:>7.1f} µs {n_lib / o_lib:>8.3f} "
          f"{paired:>7.3f} {med(old, 'floor_ns') / 1e3:>7.1f} µs "
          f"{med(new, 'floor_ns') / 1e3:>7.1f} µs {med(old, 'ratio'):>9.3f} "
          f"{med(new, 'ratio'):>9.3f}")
EOF
