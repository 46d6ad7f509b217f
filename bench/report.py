"""Prints one table of a run of bench/run_all.py: every figure a row, its
median over the rounds beside its floor, the ratio with its spread over the
rounds, the goal it is held to and whether the run met it; then the run's
figures in brief. With --doc, fills the generated blocks of that markdown
file (docs/performance.md) from the same run:

  <!-- figures: brief -->            the figures in brief
  <!-- figures: REGEX -->            the rows whose names match REGEX
  <!-- figures: rest -->             the rows no other block names
  ...                                (the block's old text)
  <!-- end figures -->

Usage: report.py RESULTS [--doc FILE]

A row's floor is the one its program measured beside it; a row of a rate on
N threads is beside the same benchmark on one thread (its ratio the speed-up);
the rows in FLOOR_ROWS are beside another row. Goals are stated here only,
in GOALS, by row name.
"""
import argparse
import json
import math
import os
import re
import statistics

# A row beside another row: the k-th round of one beside the k-th of the other.
FLOOR_ROWS = {
    r"peak_memory/opens_of_\d+/peak_growth": "peak_memory/opens_of_10/peak_growth",
}

# The goal of each row that has one: (row name, figure, test, bound). The
# figure is "ratio", "value" or "excess" (value less floor).
GOALS = [
    ("open_existing", "ratio", "<=", 1.05),
    ("unknown_account", "ratio", "<=", 1.1),
    ("get_int", "ratio", "<=", 1.5),
    ("get_bool", "ratio", "<=", 1.5),
    ("apply_data", "ratio", "<=", 1.2),
    ("save_disk", "ratio", "<=", 1.10),
    ("save_tmpfs", "ratio", "<=", 1.3),
    ("update_disk", "ratio", "<=", 1.05),
    ("open_get_system_account", "ratio", "<=", 1.15),
    ("open_threads/8_beside_1/real_time", "ratio", ">=", 5),
    ("cache_hit_vs_epoll", "ratio", "<=", 2),
    ("cache_hit_vs_memory_read", "ratio", "<=", 2),
    ("cache_hit_vs_epoll_typed", "ratio", "<=", 1.15),
    ("cache_snapshot_vs_get", "ratio", "<=", 1.10),
    ("cache_ten_fields", "ratio", "<=", 0.20),
    ("cache_get_all_data", "ratio", "<=", 1.00),
    ("cache_hit_200_users/real_time/threads:14", "ratio", ">=", 9),
    ("cache_hit_threads/8_beside_1/real_time", "ratio", ">=", 6),
    ("cache_first_reads_4000", "ratio", "<=", 1.3),
    ("cache_1000_of_4000", "ratio", "<=", 1.3),
    (r"peak_memory/opens_of_(?!10/)\d+/peak_growth", "ratio", "<=", 1.05),
    ("cache_memory/invalidate_of_1000000_never_cached/heap_growth", "value", "<=", 0),
    (r"cache_isolation/reads_.*/p99", "value", "<=", 2000),
    (r"cache_isolation/reads_.*/longest", "value", "<=", 50000),
    (r"cache_isolation/reads_.*/wrong", "value", "<=", 0),
    (r"watch_latency/.*writer_in_another_.*/p50", "value", "<=", 1000),
    (r"watch_latency/.*writer_in_another_.*/max", "value", "<=", 50000),
    (r"watch_latency/.*writer_in_another_.*/missed", "value", "<=", 0),
    ("watch_latency/updates_of_another_process/reports_per_write", "value", "==", 1),
    ("contended_update/.*/(lost|failed)", "value", "<=", 0),
    (r"admin_scale/dump_\w+", "ratio", "<=", 1.3),
    (r"admin_scale/all_users_set_(tmpfs|ext4)", "ratio", "<=", 1.3),
    (r"admin_scale/all_users_set_6_locks_held_\w+", "excess", "<=", 1000),
    (r"admin_scale/system_database_\w+_per_account_\d+", "ratio", "<=", 1.3),
    ("admin_scale/load_system_calls_an_account_jobs_1", "value", "<=", 20),
]

TIME_NS = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}


def fmt(value, unit):
    if value is None or math.isnan(value):
        return ""
    if unit in TIME_NS:
        ns = value * TIME_NS[unit]
        for scale, name in ((1e9, "s"), (1e6, "ms"), (1e3, "µs")):
            if ns >= scale:
                return f"{ns / scale:,.{1 if ns < 100 * scale else 0}f} {name}"
        return f"{ns:,.0f} ns"
    if unit == "/s":
        return f"{value / 1e6:.2f} M/s" if value >= 1e6 else f"{value:,.0f}/s"
    if unit in ("kB", "B"):
        return f"{value:,.0f} {unit}"
    if unit == "instructions":
        return f"{value:,.0f}"
    return f"{value:,.3g}" if value != int(value) else f"{int(value):,}"


def median(values):
    values = [v for v in values if v is not None and not math.isnan(v)]
    return statistics.median(values) if values else math.nan


def load(path):
    lines = [json.loads(line) for line in open(path)]
    header, rows, silent = lines[0], {}, set()
    for figure in lines[1:]:
        if "row" in figure:
            rows.setdefault(figure["row"], []).append(figure)
        elif figure["rows"] == 0 or figure["status"] != "0":
            silent.add((figure["program"], figure["done"], figure["status"], figure["rows"]))
    header["silent"] = sorted(silent)
    return header, rows


def floor_row(name, rows):
    for pattern, other in FLOOR_ROWS.items():
        if re.fullmatch(pattern, name) and other != name:
            return other
    threads = re.fullmatch(r"(.*/threads:)(\d+)", name)
    if threads and threads.group(2) != "1" and threads.group(1) + "1" in rows:
        return threads.group(1) + "1"
    return None


def summarise(name, rows):
    """The row's medians, its ratio with the spread, and its floor's kind."""
    figures = rows[name]
    unit = figures[0]["unit"]
    values = [f["value"] for f in figures]
    floors = [f.get("floor", math.nan) for f in figures]
    ratios = [f.get("ratio", math.nan) for f in figures]
    other = floor_row(name, rows)
    if other is not None:
        floors = [f["value"] for f in rows[other]]
    if all(math.isnan(r) for r in ratios):
        ratios = [v / f if f else math.nan for v, f in zip(values, floors)]
    ratios = [r for r in ratios if not math.isnan(r)]
    floor = median(floors)
    summary = {"row": name, "unit": unit, "rounds": len(values), "value": median(values),
               "floor": floor, "floor_row": other, "ratio": median(ratios),
               "spread": (min(ratios), max(ratios)) if ratios else None}
    summary["goal"], summary["met"] = goal(summary)
    return summary


def goal(s):
    for pattern, figure, test, bound in GOALS:
        if not re.fullmatch(pattern, s["row"]):
            continue
        measured = {"ratio": s["ratio"], "value": s["value"],
                    "excess": s["value"] - s["floor"]}[figure]
        bound_text = fmt(bound, s["unit"]) if figure != "ratio" else f"{bound:g}"
        text = {"ratio": "ratio ", "value": "", "excess": ""}[figure] + \
            {"<=": "≤ ", ">=": "≥ ", "==": "= "}[test] + ("floor + " if figure == "excess" else "") + bound_text
        if math.isnan(measured):
            return text, "not measured"
        met = {"<=": measured <= bound, ">=": measured >= bound, "==": measured == bound}[test]
        return text, "met" if met else "missed"
    return "", ""


def ratio_text(s):
    if math.isnan(s["ratio"]):
        return ""
    low, high = s["spread"]
    return f"{s['ratio']:.2f} [{low:.2f}–{high:.2f}]" if s["rounds"] > 1 else f"{s['ratio']:.2f}"


def floor_text(s):
    if math.isnan(s["floor"]):
        return "no floor"
    text = fmt(s["floor"], s["unit"])
    return f"{text} ({s['floor_row']})" if s["floor_row"] else text


def brief(rows, get):
    def value(name, unit=None):
        return fmt(get(name)["value"], unit or get(name)["unit"]) if name in rows else "not measured"

    lines = [
        ("a fresh open of a user's preferences", value("open_existing"), "open_existing"),
        ("a cached read, one thread", value("cache_hit"), "cache_hit"),
        ("cached reads on 8 threads", value("cache_hit_threads/real_time/threads:8"),
         "cache_hit_threads/real_time/threads:8"),
        ("a durable `Update` on ext4", value("update_disk"), "update_disk"),
        ("a watcher hears of a change, writer a thread on tmpfs (p99)",
         value("watch_latency/tmpfs_writer_in_another_thread/p99"),
         "watch_latency/tmpfs_writer_in_another_thread/p99"),
        ("`dump` of 10,000 accounts, tmpfs", value("admin_scale/dump_tmpfs"),
         "admin_scale/dump_tmpfs"),
    ]
    return lines


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("results")
    parser.add_argument("--doc")
    args = parser.parse_args()
    header, rows = load(args.results)
    cache = {}

    def get(name):
        if name not in cache:
            cache[name] = summarise(name, rows)
        return cache[name]

    # In the order the programs and their rounds first gave them.
    names = sorted(rows, key=lambda n: (rows[n][0]["program"], n))
    table = [get(n) for n in names]
    columns = ("row", "rounds", "median", "floor", "ratio [spread]", "goal", "")
    cells = [(s["row"], str(s["rounds"]), fmt(s["value"], s["unit"]), floor_text(s),
              ratio_text(s), s["goal"], s["met"]) for s in table]
    widths = [max(len(c[i]) for c in cells + [columns]) for i in range(len(columns))]
    for line in [columns] + cells:
        print("  ".join(cell.ljust(width) for cell, width in zip(line, widths)).rstrip())
    missed = [s["row"] for s in table if s["met"] == "missed"]
    kind = "a smoke run, every round once" if header["smoke"] else \
        f"up to {header['repetitions']} rounds a row"
    print(f"\n{len(table)} rows from {header['rounds']} rounds in one shuffled order "
          f"(seed {header['seed']}, {kind}); goals missed: {len(missed)}")
    for program, round_name, status, given in header["silent"]:
        print(f"round {round_name} of {program}: status {status}, {given} rows; "
              f"it said: {last_words(args.results, program)}")
    print("\nIn brief:")
    for what, figure, _ in brief(rows, get):
        print(f"  {what}: {figure}")
    if args.doc:
        fill(args.doc, header, rows, get, names)


def last_words(results, program):
    """The last line of what a program printed, in its log beside the results."""
    try:
        lines = [line.strip() for line in open(os.path.join(os.path.dirname(results),
                                                            f"{program}.log"))]
    except OSError:
        return "(no log)"
    lines = [line for line in lines if line]
    return lines[-1] if lines else "(nothing)"


def markdown_rows(matching, get):
    out = ["| row | rounds | median | floor | ratio [spread] | goal | |",
           "|---|---|---|---|---|---|---|"]
    for name in matching:
        s = get(name)
        out.append(f"| `{name}` | {s['rounds']} | {fmt(s['value'], s['unit'])} | {floor_text(s)} | "
                   f"{ratio_text(s)} | {s['goal']} | {s['met']} |")
    return out


def fill(path, header, rows, get, names):
    text = open(path).read()
    block = re.compile(r"(<!-- figures: (.*?) -->\n).*?(<!-- end figures -->)", re.S)

    # Rows that no block of their own names, for the block "rest".
    patterns = [m.group(2) for m in block.finditer(text) if m.group(2) not in ("brief", "rest")]
    rest = [n for n in names if not any(re.fullmatch(p, n) for p in patterns)]

    def replace(match):
        what = match.group(2)
        if what == "rest":
            body = markdown_rows(rest, get) if rest else ["(none: every row is in a table above)"]
        elif what == "brief":
            body = ["| what | figure | row |", "|---|---|---|"]
            body += [f"| {w} | {f} | `{r}` |" for w, f, r in brief(rows, get)]
        else:
            matching = [n for n in names if re.fullmatch(what, n)]
            body = markdown_rows(matching, get) if matching else ["(no rows in this run)"]
        return match.group(1) + "\n".join(body) + "\n" + match.group(3)

    open(path, "w").write(block.sub(replace, text))


main()
