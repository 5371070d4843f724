"""Cost of a call through the zelk call frame against dict.get, in one process.

Run: PYTHONPATH=build/python /usr/bin/python3 bench/frame_bench.py
Prints each case's time per call and its ratio to dict.get (lower is better).
"""
import sys
import timeit

import _zelk_frame_probe as probe
import ratios
import zelk

N = 2_000_000
REPEAT = 7

d = {"a": "1"}
p = probe.Probe()
e = zelk.ZELKError.io("x")

cases = [
    ("dict.get(key)", "d.get('a')"),
    ("frame: one-argument method (Probe.get)", "p.get('a')"),
    ("frame: one-argument method by keyword", "p.get(key='a')"),
    ("frame: predicate without arguments (ZELKError.is_io)", "e.is_io()"),
    ("frame: property read (ZELKError._0)", "e._0"),
    ("frame: two ints (Probe.add_i32)", "p.add_i32(1, 2)"),
]

env = {"d": d, "p": p, "e": e}
base = None
print(f"{'case':58} {'ns/call':>9} {'x dict.get':>11}")
for label, stmt in cases:
    best = min(timeit.repeat(stmt, globals=env, number=N, repeat=REPEAT)) / N * 1e9
    if base is None:
        base = best
    print(f"{label:58} {best:9.1f} {best / base:11.2f}")
    if stmt != cases[0][1]:
        ratios.times(label, "dict.get", best, base)
sys.exit(0)
