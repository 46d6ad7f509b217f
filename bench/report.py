"""Prints the table of a benchmark run: each operation's median time beside its
floor's and the median of the pairs' ratios, the instruction counts, the scale
series and the thread series; then the run's figures in brief, the lines that
docs/performance.md quotes first and the README links to.

Usage: report.py RESULTS.json INSTRUCTIONS.txt REPETITIONS
"""
import json
import statistics
import sys

results, counts, repetitions = sys.argv[1], sys.argv[2], int(sys.argv[3])
runs = json.load(open(results))["benchmarks"]
# The repetitions of each benchmark, in whatever order the interleaving ran them.
reps = {}
for run in runs:
    if run.get("run_type") == "aggregate":
        continue
    reps.setdefault(run["run_name"], []).append(run)


def med(name, field):
    return statistics.median(r[field] for r in reps[name])


def fmt(t):
    return f"{t / 1e3:.1f} µs" if t >= 1e4 else f"{t:.0f} ns"


instr = {}
for line in open(counts):
    op, lib, floor = line.split()
    instr[op] = (int(lib), int(floor))
instr_of = {"open_existing": "open", "open_get_system_account": "open-system", "get_int": "get", "apply_data": "apply"}

print(f"{'operation':<24} {'median':>10} {'floor':>10} {'ratio':>6}   instructions (library / floor)")
for op in ["open_existing", "open_get_system_account", "open_with_policy", "account_lookup", "unknown_account",
           "open_new_user", "get_int", "get_bool", "get_locked", "get_all_data", "apply_data",
           "save_disk", "save_tmpfs", "update_disk", "update_tmpfs"]:
    text = ""
    if op in instr_of:
        lib, floor = instr[instr_of[op]]
        text = f"{lib} / {floor} = {lib / floor:.2f}"
    print(f"{op:<24} {fmt(med(op, 'library_ns')):>10} {fmt(med(op, 'floor_ns')):>10} "
          f"{med(op, 'ratio'):6.2f}   {text}")

print("(open_existing: the floor is the same SDK calls, the policy's lstat, the read and the "
      "parse; open_get_system_account: an open and a Get<int> on the system user database, the "
      "floor getpwuid_r, the lstats of the user's directory and of the policy, the read and the "
      "parse)")
print("(update_*: the floor is the library's unlocked load, ApplyData and Save of the same "
      "change; open_with_policy: the floor is the same open without a policy file; get_locked: "
      "the floor is Get<int> of the same field of an object without a policy)")

print()
print(f"{'accounts':>8} {'open':>10} {'floor':>10} {'ratio':>6} {'lookup':>10}")
for n in (10, 100, 1000, 10000):
    name = f"open_of_{n}"
    print(f"{n:>8} {fmt(med(name, 'library_ns')):>10} {fmt(med(name, 'floor_ns')):>10} "
          f"{med(name, 'ratio'):6.2f} {fmt(med(f'lookup_of_{n}', 'real_time')):>10}")

print()
print(f"{'threads':>8} {'opens/s':>10} {'speed-up':>9}")
base = None
for t in (1, 2, 4, 8):
    rate = med(f"open_threads/real_time/threads:{t}", "items_per_second")
    base = base or rate
    print(f"{t:>8} {rate:>10.0f} {rate / base:>8.2f}x")
print()
print(f"{'cache':<16} {'median':>10} {'floor':>10} {'ratio':>6}")
for op, floor_text in (("cache_hit", "read() of an inotify instance + unordered_map find"),
                       ("cache_miss", "a fresh Preference and Get<int>")):
    print(f"{op:<16} {fmt(med(op, 'library_ns')):>10} {fmt(med(op, 'floor_ns')):>10} "
          f"{med(op, 'ratio'):6.2f}   floor: {floor_text}")

print()
print(f"{'threads':>8} {'hits/s':>11} {'speed-up':>9} {'floor/s':>11} {'speed-up':>9} "
      f"{'hit / floor time':>17}")
hit_base = floor_base = None
for t in (1, 2, 4, 8):
    hit = med(f"cache_hit_threads/real_time/threads:{t}", "items_per_second")
    floor = med(f"hit_floor_threads/real_time/threads:{t}", "items_per_second")
    hit_base = hit_base or hit
    floor_base = floor_base or floor
    print(f"{t:>8} {hit:>11.0f} {hit / hit_base:>8.2f}x {floor:>11.0f} {floor / floor_base:>8.2f}x "
          f"{floor / hit:>17.2f}")
print()
print(f"{'snapshot rows':<44} {'median':>10} {'floor':>10} {'ratio':>6}   goal")
for op, text, goal in (
        ("cache_hit_vs_epoll_typed", "hit beside epoll_wait(0) + a typed lookup", "<= 1.15"),
        ("cache_snapshot_vs_get", "Snapshot on a hit beside Get<int> on a hit", "<= 1.10"),
        ("cache_ten_fields", "ten fields of one Snapshot beside ten Gets", "<= 0.20"),
        ("cache_get_all_data", "GetAllData beside a hit + the copy", "<= 1.00")):
    print(f"{text:<44} {fmt(med(op, 'library_ns')):>10} {fmt(med(op, 'floor_ns')):>10} "
          f"{med(op, 'ratio'):6.2f}   {goal}")
one = med("cache_hit_200_users/real_time/threads:1", "items_per_second")
many = med("cache_hit_200_users/real_time/threads:14", "items_per_second")
print(f"hits of 200 users a thread: {one:.0f}/s on 1 thread, {many:.0f}/s on 14, "
      f"{many / one:.2f}x (goal >= 9x)")
print(f"\n({repetitions} repetitions, interleaved at random; ratios are medians over pairs "
      "of batches, library and floor run back to back)")

# The figures a reader asks for first, from the rows above, so that every
# place that quotes them takes them from one run.
hits_8 = med("cache_hit_threads/real_time/threads:8", "items_per_second")
print(f"\nIn brief: a fresh open of a user's preferences {fmt(med('open_existing', 'library_ns'))}; "
      f"a cached read {fmt(med('cache_hit', 'library_ns'))}, {hits_8 / 1e6:.1f} million a second "
      f"on 8 threads; a durable Update on ext4 {fmt(med('update_disk', 'library_ns'))}.")
