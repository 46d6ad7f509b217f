"""Runs the rounds of every benchmark program in one shuffled order, so that
the drift of a shared machine falls on every row alike, and writes every
figure they gave to RESULTS (JSON lines), for bench/report.py.

How a program offers its rows (bench/rounds.h; every program in bench/ does):
  PROG [--smoke] --list-rounds   prints its rounds, one a line: NAME [REPEATS]
  PROG [--smoke] --serve         runs the round named on each line of its
                                 standard input, writes each figure as a line
                                 "@row {json}" and ends the round with the
                                 line "@done NAME STATUS"
Every executable in BIN_DIR that knows --list-rounds is a program; a new
program, or a new row of one, joins the run without an edit here. Each
program serves from one process for the whole run, so that what it makes
first (worlds of accounts) is made once; a round that must have a process of
its own runs in a child of its server (bench/rounds.h).

Usage: run_all.py BIN_DIR RESULTS [--smoke] [--repetitions N] [--seed S]
The programs' own output goes to RESULTS's directory, PROG.log.
"""
import argparse
import json
import os
import random
import subprocess
import sys
import time

parser = argparse.ArgumentParser()
parser.add_argument("bin_dir")
parser.add_argument("results")
parser.add_argument("--smoke", action="store_true", help="every round once, briefly")
parser.add_argument("--repetitions", type=int, default=10)
parser.add_argument("--seed", type=int, default=None)
args = parser.parse_args()
smoke = ["--smoke"] if args.smoke else []


def programs():
    for name in sorted(os.listdir(args.bin_dir)):
        path = os.path.join(args.bin_dir, name)
        if not (os.path.isfile(path) and os.access(path, os.X_OK)):
            continue
        # A program that does not know the request would run as by hand.
        with open(path, "rb") as binary:
            if b"--list-rounds" not in binary.read():
                print(f"{name}: offers no rounds, not run", file=sys.stderr)
                continue
        yield name, path


paths = dict(programs())
rounds = []
for name, path in paths.items():
    listed = subprocess.run([path, *smoke, "--list-rounds"], stdin=subprocess.DEVNULL,
                            capture_output=True, text=True, check=True).stdout
    for line in listed.splitlines():
        fields = line.split()
        repeats = 1 if args.smoke else min(args.repetitions, int(fields[1]) if len(fields) > 1
                                           else args.repetitions)
        rounds += [(name, fields[0])] * repeats

seed = args.seed if args.seed is not None else random.randrange(1 << 32)
random.Random(seed).shuffle(rounds)
log_dir = os.path.dirname(os.path.abspath(args.results))
servers = {}


def server(name):
    if name not in servers:
        log = open(os.path.join(log_dir, f"{name}.log"), "w")
        servers[name] = (subprocess.Popen([paths[name], *smoke, "--serve"], stdin=subprocess.PIPE,
                                          stdout=subprocess.PIPE, text=True, bufsize=1), log)
    return servers[name]


failed = []
start = time.monotonic()
with open(args.results, "w") as results:
    results.write(json.dumps({"seed": seed, "smoke": args.smoke, "rounds": len(rounds),
                              "repetitions": args.repetitions}) + "\n")
    for order, (name, round_name) in enumerate(rounds):
        process, log = server(name)
        process.stdin.write(round_name + "\n")
        process.stdin.flush()
        given, status = 0, "the program ended"
        for line in process.stdout:
            if line.startswith("@row "):
                row = json.loads(line[5:])
                row.update(program=name, round=round_name, order=order)
                results.write(json.dumps(row) + "\n")
                given += 1
            elif line.startswith("@done "):
                status = line.split()[-1]
                break
            else:
                log.write(line)
        # What the report says of a round that gave no rows, or failed.
        results.write(json.dumps({"done": round_name, "program": name, "status": status,
                                  "rows": given}) + "\n")
        if status != "0":
            failed.append(f"{name} {round_name}: {status}")
        if status == "the program ended":
            break
        results.flush()
        print(f"\r{order + 1}/{len(rounds)} rounds, {time.monotonic() - start:.0f} s",
              end="", file=sys.stderr, flush=True)
print(file=sys.stderr)
for process, log in servers.values():
    process.stdin.close()
    process.wait()
    log.close()
for failure in failed:
    print(f"failed: {failure} (see its log)", file=sys.stderr)
sys.exit(1 if failed else 0)
