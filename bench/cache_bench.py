"""ZELKCacheManager.get/set from Python against the caches a Python program
would otherwise use, in one process, on the same keys and values.

Run: PYTHONPATH=build/python /usr/bin/python3 bench/cache_bench.py
Compares with cachetools.TTLCache holding json.dumps texts (json.loads on
read), a dict holding json.dumps texts, and a plain dict (the floor). Prints
time per call and how many times faster the manager is (higher is better).
"""
import json
import sys
import timeit

import cachetools

import ratios
import zelk

N = 200_000
REPEAT = 5
KEYS = [f"user:{i}:profile" for i in range(1000)]
VALUE = "a typical cached value of some sixty characters, with a quote \" in it"

manager = zelk.ZELKCacheManager()
ttl = cachetools.TTLCache(maxsize=100_000, ttl=3600)
djson = {}
plain = {}
for k in KEYS:
    manager.set(k, VALUE, 3600)
    ttl[k] = json.dumps(VALUE)
    djson[k] = json.dumps(VALUE)
    plain[k] = VALUE

HOT = "user:517:profile"
env = {"m": manager, "t": ttl, "dj": djson, "p": plain, "k": HOT, "v": VALUE, "json": json}

cases = {
    "get": {
        "ZELKCacheManager.get": "m.get(k)",
        "TTLCache + json.loads": "json.loads(t.get(k))",
        "dict + json.loads": "json.loads(dj.get(k))",
        "plain dict.get": "p.get(k)",
    },
    "set": {
        "ZELKCacheManager.set": "m.set(k, v, 3600)",
        "TTLCache + json.dumps": "t[k] = json.dumps(v)",
        "dict + json.dumps": "dj[k] = json.dumps(v)",
        "plain dict set": "p[k] = v",
    },
}

print(f"{'case':30} {'ns/call':>9} {'zelk faster by':>15}")
for op, stmts in cases.items():
    times = {label: min(timeit.repeat(stmt, globals=env, number=N, repeat=REPEAT)) / N * 1e9
             for label, stmt in stmts.items()}
    ours = times[f"ZELKCacheManager.{op}"]
    for label, t in times.items():
        ratio = "" if label.startswith("ZELK") else f"{t / ours:14.2f}x"
        if not label.startswith(("ZELK", "plain")):  # a plain dict is the floor, not a peer
            ratios.times(f"ZELKCacheManager.{op}", label, ours, t)
        print(f"{label:30} {t:9.1f} {ratio:>15}")
sys.exit(0)
