"""Messages per second through a queue: zelk against what a Python program
would otherwise use, on the same machine.

Run: scripts/bench, or PYTHONPATH=build/python /usr/bin/python3 bench/queue_bench.py
The queues have no Python face, so zelk's side is the C++ program
build/bench/queue_bench (C++); the peers run in Python in this process.

In-process case: 100,000 messages of 100 bytes, each built, sent, then
received and acknowledged on one consumer.
  - zelk (C++): ZELKMemoryQueue through the manager, ZELKQueueMessage::create
  - kombu (Python): the memory transport's SimpleQueue put, get, ack
    (20,000 messages: it is slow enough that the rate is steady long before)
  - queue.Queue (Python): put and get of the same payload
Ratios are zelk's rate over the peer's (higher is better for zelk).
"""
import json
import pathlib
import queue
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
PROGRAM = ROOT / "build" / "bench" / "queue_bench"
PAYLOAD = b"x" * 100
REPEAT = 3


def zelk_rates(pattern):
    """items/s of each C++ benchmark matching `pattern`, by name."""
    out = subprocess.run([str(PROGRAM), f"--benchmark_filter={pattern}", "--benchmark_format=json"],
                         check=True, capture_output=True, text=True, timeout=600).stdout
    return {b["name"]: b["items_per_second"] for b in json.loads(out)["benchmarks"]}


def best_rate(run, n):
    return max(n / run(n) for _ in range(REPEAT))


def kombu_memory(n):
    from kombu import Connection
    with Connection("memory://") as conn:
        q = conn.SimpleQueue(f"bench-{time.monotonic_ns()}")
        t0 = time.perf_counter()
        for _ in range(n):
            q.put(PAYLOAD)
        for _ in range(n):
            q.get(block=False).ack()
        elapsed = time.perf_counter() - t0
        q.close()
    return elapsed


def queue_queue(n):
    q = queue.Queue()
    t0 = time.perf_counter()
    for _ in range(n):
        q.put(PAYLOAD)
    for _ in range(n):
        q.get()
    return time.perf_counter() - t0


def report(title, zelk_rate, peers):
    print(title)
    print(f"  {'side':42} {'msgs/s':>12} {'zelk x':>8}")
    print(f"  {'zelk (C++)':42} {zelk_rate:12,.0f}")
    for label, rate in peers:
        print(f"  {label:42} {rate:12,.0f} {zelk_rate / rate:8.1f}")


def main():
    if not PROGRAM.exists():
        sys.exit(f"queue_bench: {PROGRAM} is missing; build first (scripts/bench)")
    memory = zelk_rates("BM_MemoryQueue")["BM_MemoryQueue/min_time:0.500"]
    report("in-process queue: 100-byte messages, send then receive + ack", memory, [
        ("kombu memory transport (Python)", best_rate(kombu_memory, 20_000)),
        ("queue.Queue put/get (Python)", best_rate(queue_queue, 100_000)),
    ])
    return 0


if __name__ == "__main__":
    sys.exit(main())
