"""Configuration lookup through Python against dict.get, in one process.

Run: PYTHONPATH=build/python /usr/bin/python3 bench/config_bench.py
Prints each case's time per call and its ratio to dict.get on the same keys
(lower is better). The manager's get takes a copy of the configuration per
call; it is listed for information (a manager made from Python is empty).
"""
import sys
import timeit

import ratios
import zelk

N = 1_000_000
REPEAT = 7
KEYS = 200

pairs = {f"section{i % 10}.key{i}": str(i) for i in range(KEYS)}
d = dict(pairs)
c = zelk.ZELKConfig()
for k, v in pairs.items():
    c.set(k, v)
m = zelk.ZELKConfigManager()
hit = "section7.key117"
miss = "section7.missing"

cases = [
    ("dict.get(key), present", "d.get(hit)", None),
    ("ZELKConfig.get(key), present", "c.get(hit)", 0),
    ("dict.get(key), absent", "d.get(miss)", None),
    ("ZELKConfig.get(key), absent", "c.get(miss)", 2),
    ("ZELKConfig.get_f64(key), present", "c.get_f64(hit)", 0),
    ("ZELKConfigManager.get(key) (copy per call)", "m.get(hit)", 0),
]

env = {"d": d, "c": c, "m": m, "hit": hit, "miss": miss}
times = []
print(f"{'case':48} {'ns/call':>9} {'x dict.get':>11}")
for label, stmt, base_index in cases:
    best = min(timeit.repeat(stmt, globals=env, number=N, repeat=REPEAT)) / N * 1e9
    times.append(best)
    ratio = "" if base_index is None else f"{best / times[base_index]:11.2f}"
    if base_index is not None:
        ratios.times(label, "dict.get", best, times[base_index])
    print(f"{label:48} {best:9.1f} {ratio:>11}")
sys.exit(0)
