"""The ratios a benchmark reports for the one table of scripts/bench.

A benchmark calls `times(case, peer, zelk, other)` when lower is better
(seconds, ns per call) or `rates(case, peer, zelk, other)` when higher is
better (calls or messages per second), once per comparison it prints. When
ZELK_BENCH_RATIOS names a file (scripts/bench sets it), each call appends one
JSON line there: the benchmark's name, the case, the peer and how many times
better zelk did (above 1: zelk is faster). Run alone, a benchmark only prints
its own report.
"""
import json
import os
import pathlib
import sys


def _write(case, peer, ratio):
    path = os.environ.get("ZELK_BENCH_RATIOS")
    if not path:
        return
    row = {"bench": pathlib.Path(sys.argv[0]).stem, "case": case, "peer": peer, "ratio": ratio}
    with open(path, "a", encoding="utf-8") as f:
        f.write(json.dumps(row) + "\n")


def times(case, peer, zelk, other):
    """Lower is better: the ratio is other / zelk."""
    if zelk > 0 and other > 0:
        _write(case, peer, other / zelk)


def rates(case, peer, zelk, other):
    """Higher is better: the ratio is zelk / other."""
    if zelk > 0 and other > 0:
        _write(case, peer, zelk / other)


# ---------------------------------------------------------------------------
# The table: `python3 bench/ratios.py RATIOS OUTPUT_DIR` prints, in Markdown,
# the rows the Python benchmarks appended to RATIOS, then the pairs found in
# the Google Benchmark JSON files of OUTPUT_DIR (<driver>.json). A C++
# benchmark takes part by its name: "<case> [zelk]" for zelk's side,
# "<case> [<peer>]" for a peer's, with the same case (arguments and thread
# counts are part of it). Rates (items per second) are compared when both
# sides report one, else times: real time for runs measured in real time
# ("/real_time" in the name), CPU time for the others, as the run itself was
# timed (the time a run measured itself, "/manual_time", is its real time).
# Runs without a peer are listed with their time. A run repeated
# (--benchmark_repetitions) counts by its median. A zelk case run at several
# thread counts ("/threads:N") is also compared with its own 1-thread run:
# peer "zelk, threads: 1", the ratio being how many times the items per
# second grow with the threads.
# OUTPUT_DIR also holds <bench>.out, the output of each Python benchmark: one
# that recorded no ratio shows its lines that print one ("1.23x").

import re  # noqa: E402

# A C++ driver's case name: "<case> [<side>]<Google Benchmark suffixes>".
SIDE = re.compile(r"^(.*?) \[([^\]]+)\](.*)$")
_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def _real(run):
    return "/real_time" in run["name"] or "/manual_time" in run["name"]


def _time_ns(run):
    return run["real_time" if _real(run) else "cpu_time"] * _NS[run["time_unit"]]


def _runs(path):
    """The runs of a driver: the median of a repeated run, else the run."""
    benchmarks = json.loads(path.read_text()).get("benchmarks", [])
    medians = {r["run_name"]: dict(r, name=r["run_name"]) for r in benchmarks
               if r.get("run_type") == "aggregate" and r.get("aggregate_name") == "median"}
    runs = [r for r in benchmarks if r.get("run_type") == "iteration" and r.get("run_name", r["name"]) not in medians]
    return runs + list(medians.values())


def _scaling(sides):
    """(case, "zelk, threads: 1", rate at N threads / rate at 1) for each zelk
    case measured at 1 and N > 1 threads."""
    rates = {}
    for case, by_side in sides.items():
        m = re.match(r"^(.*), threads: (\d+)$", case)
        ours = by_side.get("zelk")
        if m and ours and ours.get("items_per_second"):
            rates.setdefault(m.group(1), {})[int(m.group(2))] = (case, ours["items_per_second"])
    rows = []
    for by_threads in rates.values():
        if 1 not in by_threads:
            continue
        one = by_threads[1][1]
        rows.extend((case, "zelk, threads: 1", rate / one) for n, (case, rate) in sorted(by_threads.items()) if n > 1)
    return rows


def _cxx_rows(path):
    runs = _runs(path)
    sides, single, skipped = {}, [], []
    for r in runs:
        name = r["name"]
        if r.get("error_occurred"):
            skipped.append((name, r.get("error_message", "")))
            continue
        m = SIDE.match(name)
        if m:
            rest = re.sub(r"/repeats:\d+", "", m.group(3).replace("/real_time", ""))
            case = m.group(1) + re.sub(r"/threads:(\d+)", r", threads: \1", rest)
            sides.setdefault(case, {})[m.group(2)] = r
        else:
            single.append(r)
    scaling = _scaling(sides)
    pairs = []
    for case, by_side in sides.items():
        ours = by_side.pop("zelk", None)
        if ours is None or not by_side:
            single.extend(([ours] if ours else []) + list(by_side.values()))
            continue
        for peer, theirs in by_side.items():
            if ours.get("items_per_second") and theirs.get("items_per_second"):
                ratio = ours["items_per_second"] / theirs["items_per_second"]
            else:
                ratio = _time_ns(theirs) / _time_ns(ours)
            pairs.append((case, peer, ratio))
    pairs.sort(key=_case_order)
    return pairs + scaling, single, skipped


def _case_order(row):
    """Cases by name, then by thread count (the runs may come shuffled)."""
    m = re.match(r"^(.*), threads: (\d+)$", row[0])
    return (m.group(1), int(m.group(2)), row[1]) if m else (row[0], 0, row[1])


def table(ratios_path, out_dir):
    out_dir = pathlib.Path(out_dir)
    rows = []
    if pathlib.Path(ratios_path).exists():
        for text in pathlib.Path(ratios_path).read_text().splitlines():
            r = json.loads(text)
            rows.append((r["bench"] + ".py", r["case"], r["peer"], f"{r['ratio']:.2f}"))
    alone, skipped_all = [], []
    for path in sorted(out_dir.glob("*.json")):
        pairs, single, skipped = _cxx_rows(path)
        rows.extend((path.stem, case, peer, f"{ratio:.2f}") for case, peer, ratio in pairs)
        alone.extend((path.stem, r["name"].replace("/real_time", ""),
                      f"{_time_ns(r):,.0f} ns " + ("real" if _real(r) else "CPU")) for r in single)
        skipped_all.extend((path.stem, name, why) for name, why in skipped)
    recorded = {row[0] for row in rows}
    for out in sorted(out_dir.glob("*.out")):
        if out.stem + ".py" in recorded:
            continue
        for text in out.read_text(errors="replace").splitlines():
            if re.search(r"\d\.?\d*x\b", text):
                rows.append((out.stem + ".py", text.strip(), "(as printed)", ""))

    print("| benchmark | case | peer | zelk x |")
    print("| --- | --- | --- | ---: |")
    for bench, case, peer, ratio in rows:
        print(f"| {bench} | {case} | {peer} | {ratio} |")
    print("\nzelk x: how many times faster zelk is than the peer (below 1: slower).")
    if alone:
        print("\nWithout a peer (time per iteration, as each run was timed):\n")
        print("| driver | case | time |")
        print("| --- | --- | ---: |")
        for driver, name, t in alone:
            print(f"| {driver} | {name} | {t} |")
    for driver, name, why in skipped_all:
        print(f"\nskipped: {driver} {name}: {why}")


if __name__ == "__main__":
    table(sys.argv[1], sys.argv[2])
