"""Route matching through Python: ZELKRouter.match_route against werkzeug's
routing Map, in one process.

Run: PYTHONPATH=build/python /usr/bin/python3 bench/gateway_bench.py
The table has 1200 routes: for 100 resources, a static, a one-parameter and
a two-parameter pattern under each of four methods. Lookups cycle through
hit paths of all three kinds and through miss paths. Prints ns per lookup
and the ratio werkzeug / zelk (higher is better for zelk; the target is 10x
on hits). A Starlette-style router (a scan of compiled route regexes) on the
same table is listed for information, as is building the table.
"""
import random
import sys
import time
import timeit

from starlette.routing import Match, Route, Router
from werkzeug.exceptions import MethodNotAllowed, NotFound
from werkzeug.routing import Map, Rule

import ratios
import zelk

RESOURCES = 100
METHODS = ["GET", "POST", "PUT", "DELETE"]
LOOKUPS = 2000
REPEAT = 5


def patterns():
    for i in range(RESOURCES):
        yield f"/api/v1/res{i}/list", f"/api/v1/res{i}/list"
        yield f"/api/v1/res{i}/:id", f"/api/v1/res{i}/<id>"
        yield f"/api/v1/res{i}/:id/items/:item", f"/api/v1/res{i}/<id>/items/<item>"


TABLE = [(m, z, w) for m in METHODS for z, w in patterns()]


def build_zelk():
    r = zelk.ZELKRouter()
    for method, z, _ in TABLE:
        r.add_custom_route(method, z)
    return r


def build_werkzeug():
    m = Map([Rule(w, methods=[method], endpoint=f"{method} {w}") for method, _, w in TABLE])
    adapter = m.bind("example.com")
    adapter.match("/api/v1/res0/list", method="GET")  # compiles the matcher
    return adapter


def endpoint(request):
    return None


def build_starlette():
    routes = [Route(w.replace("<", "{").replace(">", "}"), endpoint, methods=[method]) for method, _, w in TABLE]
    return Router(routes=routes).routes


def werkzeug_match(adapter, method, path):
    try:
        return adapter.match(path, method=method)
    except (NotFound, MethodNotAllowed):
        return None


def starlette_match(routes, method, path):
    scope = {"type": "http", "path": path, "method": method}
    for route in routes:
        match, child = route.matches(scope)
        if match == Match.FULL:
            return route, child["path_params"]
    return None


# The timed loops: each calls its router's own lookup as a user would.
def run_zelk(router, cases):
    match = router.match_route
    for method, path in cases:
        match(method, path)


def run_werkzeug(adapter, cases):
    match = adapter.match
    for method, path in cases:
        try:
            match(path, method=method)
        except (NotFound, MethodNotAllowed):
            pass


def run_starlette(routes, cases):
    for method, path in cases:
        starlette_match(routes, method, path)


def lookups(seed, hit):
    rnd = random.Random(seed)
    out = []
    for _ in range(LOOKUPS):
        method = rnd.choice(METHODS)
        i = rnd.randrange(RESOURCES)
        if hit:
            out.append((method, rnd.choice([f"/api/v1/res{i}/list", f"/api/v1/res{i}/{rnd.randrange(10**6)}",
                                            f"/api/v1/res{i}/{rnd.randrange(100)}/items/x{rnd.randrange(100)}"])))
        else:
            out.append((method, rnd.choice([f"/api/v1/nope{i}/list", f"/api/v1/res{i}/1/other/2",
                                            f"/api/v2/res{i}", "/"])))
    return out


def per_call(run, router, cases, number):
    best = min(timeit.repeat(lambda: run(router, cases), number=number, repeat=REPEAT))
    return best / (number * len(cases)) * 1e9


def build_time(build, number=3):
    best = float("inf")
    for _ in range(number):
        t = time.perf_counter()
        build()
        best = min(best, time.perf_counter() - t)
    return best * 1e3


def main():
    z, w, s = build_zelk(), build_werkzeug(), build_starlette()
    # The three agree on every hit and miss before anything is timed.
    for hit in (True, False):
        for method, path in lookups(1, hit)[:300]:
            zm, wm = z.match_route(method, path), werkzeug_match(w, method, path)
            assert (zm is None) == (wm is None) == (starlette_match(s, method, path) is None), (method, path)
            if zm:
                assert f"{method} {zm[0].replace(':id', '<id>').replace(':item', '<item>')}" == wm[0]
                assert zm[1] == wm[1]

    print(f"{len(TABLE)} routes; ns per lookup (best of {REPEAT})")
    print(f"{'case':34} {'zelk':>9} {'werkzeug':>10} {'x':>7} {'starlette':>10} {'x':>7}")
    for label, hit in (("hits (static, 1 and 2 params)", True), ("misses", False)):
        cases = lookups(2, hit)
        tz = per_call(run_zelk, z, cases, 20)
        tw = per_call(run_werkzeug, w, cases, 2)
        ts = per_call(run_starlette, s, cases[:200], 1)
        print(f"{label:34} {tz:9.0f} {tw:10.0f} {tw / tz:7.1f} {ts:10.0f} {ts / tz:7.1f}")
        ratios.times(f"match_route {label}", "werkzeug", tz, tw)
        ratios.times(f"match_route {label}", "Starlette-style regex scan", tz, ts)
    bz, bw = build_time(build_zelk), build_time(build_werkzeug)
    print(f"{'build the table (ms)':34} {bz:9.2f} {bw:10.2f} {bw / bz:7.1f}")
    ratios.times(f"register {len(TABLE)} routes", "werkzeug Map", bz, bw)
    return 0


if __name__ == "__main__":
    sys.exit(main())
