"""How a threaded C++ driver of bench/ scales, on chosen cores, optionally with
other cores kept busy, for figures that can be compared across builds.

  python3 bench/support/scaling.py [--cpus 0-7] [--busy 4-7] [--rounds 3] \
      [--min-time 0.2] DRIVER [DRIVER...]

DRIVER is a Google Benchmark program whose cases come as "<case> [zelk]" and
"<case> [<peer>]" at several thread counts (sharded_lock_bench,
memory_cache_bench); LABEL=PATH names a build of it ("before=/tmp/old/
sharded_lock_bench"). Every round runs every driver once, in turn, so builds
share the machine's changes of load; within a run each case is repeated five
times, its repetitions shuffled with the other cases'. The program runs pinned
to --cpus (taskset); with --busy, one busy loop per core of that list runs
beside it (bench/support/with_busy_cores.sh). Printed per driver: the median
over the rounds of each run's median items per second per case, zelk
against each peer, and zelk at N threads against its own 1-thread run; the
load average before and after.
"""
import argparse
import json
import pathlib
import re
import statistics
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))
from ratios import SIDE  # noqa: E402  (the case names scripts/bench reads)


def loadavg():
    return " ".join(pathlib.Path("/proc/loadavg").read_text().split()[:3])


def run_once(path, args, out):
    # Five shuffled repetitions also for a build whose cases do not ask for them.
    cmd = ["taskset", "-c", args.cpus, path, f"--benchmark_min_time={args.min_time}",
           "--benchmark_repetitions=5", "--benchmark_enable_random_interleaving=true",
           f"--benchmark_out={out}", "--benchmark_out_format=json"]
    if args.busy:
        cmd = [str(HERE / "with_busy_cores.sh"), args.busy] + cmd
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    rates = {}
    for r in json.loads(pathlib.Path(out).read_text())["benchmarks"]:
        if r.get("aggregate_name") != "median" or not r.get("items_per_second"):
            continue
        m = SIDE.match(r["run_name"])
        threads = re.search(r"/threads:(\d+)", m.group(3))
        key = (m.group(1), m.group(2), int(threads.group(1)) if threads else 1)
        rates.setdefault(key, []).append(r["items_per_second"])
    return rates


def report(label, rates):
    print(f"\n## {label}\n")
    cases = sorted({c for c, _, _ in rates})
    for case in cases:
        sides = sorted({s for c, s, _ in rates if c == case}, key=lambda s: (s != "zelk", s))
        threads = sorted({t for c, _, t in rates if c == case})
        med = {(s, t): statistics.median(rates[(case, s, t)]) for s in sides for t in threads if (case, s, t) in rates}
        runs = len(rates[(case, sides[0], threads[0])])
        print(f"{case}: items per second (median of {runs} run medians, 5 repetitions each)\n")
        head = "| threads | " + " | ".join(sides) + " | " + " | ".join(f"zelk / {s}" for s in sides[1:])
        print(head + " | zelk / zelk at 1 thread |")
        print("|---:" * (1 + 2 * len(sides)) + "|")
        for t in threads:
            cells = [f"{med[(s, t)] / 1e6:.2f} M" if (s, t) in med else "" for s in sides]
            ours = med.get(("zelk", t))
            ratios = [f"{ours / med[(s, t)]:.2f}" if ours and (s, t) in med else "" for s in sides[1:]]
            own = f"{ours / med[('zelk', threads[0])]:.2f}" if ours and ("zelk", threads[0]) in med else ""
            print(f"| {t} | " + " | ".join(cells + ratios) + f" | {own} |")
        print()


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--cpus", default="0-7")
    p.add_argument("--busy", default="")
    p.add_argument("--rounds", type=int, default=1)
    p.add_argument("--min-time", default="0.2")
    p.add_argument("drivers", nargs="+")
    args = p.parse_args()
    drivers = [(d.split("=", 1) if "=" in d else (pathlib.Path(d).name, d)) for d in args.drivers]
    print(f"cpus {args.cpus}, busy loops on: {args.busy or 'none'}, rounds {args.rounds}; load before: {loadavg()}")
    found = {label: {} for label, _ in drivers}
    with tempfile.TemporaryDirectory() as tmp:
        for round_ in range(args.rounds):
            for label, path in drivers:
                for key, values in run_once(path, args, f"{tmp}/{round_}.json").items():
                    found[label].setdefault(key, []).extend(values)
    print(f"load after: {loadavg()}")
    for label, rates in found.items():
        report(label, rates)
    return 0


if __name__ == "__main__":
    sys.exit(main())
