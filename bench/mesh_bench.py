"""Service discovery on a cache hit through Python: ZELKServiceMesh against a
plain-Python TTL cache, in one process.

Run: PYTHONPATH=build/python /usr/bin/python3 bench/mesh_bench.py
A service of three healthy endpoints is discovered once, then looked up
again while its cache entry lives. The Python cache does what the mesh does
on a hit: a dict lookup, an expiry check against the clock, and a new list
of copies of small endpoint objects. Prints ns per call and the ratio
python / zelk (the target is 3x); a bare dict lookup is listed for reference.
"""
import copy
import sys
import time
import timeit

import ratios
import zelk

N = 200_000
REPEAT = 7
TTL = 30.0


class Endpoint:
    __slots__ = ("service_name", "endpoint", "weight", "health_status")

    def __init__(self, service_name, endpoint, weight, health_status):
        self.service_name = service_name
        self.endpoint = endpoint
        self.weight = weight
        self.health_status = health_status

    def copy(self):
        return Endpoint(self.service_name, self.endpoint, self.weight, self.health_status)


class TtlCache:
    def __init__(self):
        self.entries = {}

    def put(self, name, endpoints):
        self.entries[name] = (time.time() + TTL, endpoints)

    def get(self, name):
        entry = self.entries.get(name)
        if entry is not None and time.time() < entry[0]:
            return [e.copy() for e in entry[1]]
        return None


def main():
    mesh = zelk.ZELKServiceMesh(zelk.ZELKServiceMeshConfig(enable_health_check=False))
    hosts = [f"10.0.0.{i}:8080" for i in range(1, 4)]
    for h in hosts:
        mesh.register_service("orders", h, 1)
        mesh.update_service_health("orders", h, True)
    assert len(mesh.discover_service("orders")) == 3

    cache = TtlCache()
    cache.put("orders", [Endpoint("orders", h, 1, "Healthy") for h in hosts])
    assert len(cache.get("orders")) == 3
    plain = {"orders": cache.entries["orders"][1]}

    env = {"mesh": mesh, "cache": cache, "plain": plain}
    cases = [
        ("ZELKServiceMesh.discover_service (cache hit)", "mesh.discover_service('orders')"),
        ("Python TTL cache, copies", "cache.get('orders')"),
        ("bare dict lookup", "plain.get('orders')"),
    ]
    times = []
    print(f"{'case':46} {'ns/call':>9} {'x zelk':>8}")
    for label, stmt in cases:
        best = min(timeit.repeat(stmt, globals=env, number=N, repeat=REPEAT)) / N * 1e9
        times.append(best)
        print(f"{label:46} {best:9.1f} {best / times[0]:8.2f}")
        if label.startswith("Python"):  # the bare dict is the floor, not a peer
            ratios.times(cases[0][0], label, times[0], best)
    return 0


if __name__ == "__main__":
    sys.exit(main())
