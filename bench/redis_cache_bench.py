"""The Redis cache backend from Python against redis-py (with the hiredis
parser) on the same server, keys and values, in one process.

Run (scripts/bench starts the server): PYTHONPATH=build/python /usr/bin/python3 bench/redis_cache_bench.py
The backend is reached through a bench-only module (_zelk_redis_probe) that
releases the interpreter lock for the round trip; zelk itself exposes the
Redis backend only through ZELKCacheModule. Prints time per operation
sequentially and the throughput of 8 threads (higher is better).
"""
import os
import sys
import threading
import time

import redis

import _zelk_redis_probe
import ratios

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "py"))
import services  # noqa: E402

N = 20_000
THREADS = 8
VALUE = "a typical cached value of some sixty characters, with a quote in it"


def sequential(get, put):
    start = time.perf_counter()
    for i in range(N):
        put("bench:k", VALUE)
        get("bench:k")
    return (time.perf_counter() - start) / (2 * N) * 1e9


def threaded(make_ops):
    def run(t):
        get, put = make_ops()
        key = f"bench:t{t}"
        for _ in range(N // THREADS):
            put(key, VALUE)
            get(key)

    threads = [threading.Thread(target=run, args=(t,)) for t in range(THREADS)]
    start = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return 2 * (N // THREADS) * THREADS / (time.perf_counter() - start)


def main():
    found, message = services.find_server("redis")
    if found is None:
        print(message)
        return 1
    db = 62  # far from the numbers the tests take first
    url = f"redis://:{found.password}@127.0.0.1:{found.port}/{db}"
    ours = _zelk_redis_probe.RedisBackend(url)
    theirs = redis.Redis(host="127.0.0.1", port=found.port, password=found.password, db=db)
    pool = redis.Redis(connection_pool=redis.BlockingConnectionPool(
        host="127.0.0.1", port=found.port, password=found.password, db=db, max_connections=THREADS))

    t_ours = sequential(ours.get, ours.set)
    t_theirs = sequential(theirs.get, theirs.set)
    print(f"sequential, ns/op: zelk {t_ours:.0f}, redis-py {t_theirs:.0f} -> zelk {t_theirs / t_ours:.2f}x faster")
    ratios.times("Redis cache get + set, sequential", "redis-py", t_ours, t_theirs)
    q_ours = threaded(lambda: (ours.get, ours.set))
    q_theirs = threaded(lambda: (pool.get, pool.set))
    print(f"{THREADS} threads, ops/s: zelk {q_ours:.0f} (one connection), redis-py {q_theirs:.0f} "
          f"(pool of {THREADS}) -> zelk {q_ours / q_theirs:.2f}x")
    ratios.rates(f"Redis cache get + set, {THREADS} threads", f"redis-py, pool of {THREADS}", q_ours, q_theirs)
    return 0


if __name__ == "__main__":
    sys.exit(main())
