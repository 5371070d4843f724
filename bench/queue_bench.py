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

Kafka cases, against a librdkafka mock cluster in a helper process
(build/bench-support/kafka_mock_cluster), each side on topics of its own:
  - a send with its delivery awaited: zelk's send (C++) against
    confluent-kafka's produce + flush per message (Python);
  - receiving 10,000 records after assign, timed from the first record's
    arrival: zelk's receive (C++) against confluent-kafka's poll (Python);
  - both beside the raw librdkafka loops in C++ (producev + flush;
    consumer_poll), which zelk should stay within 1.2x of;
  - for information, send_batch of 1,000 against confluent-kafka producing
    1,000 and flushing once.
Ratios are zelk's rate over the peer's (higher is better for zelk).
"""
import json
import os
import pathlib
import queue
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
PROGRAM = ROOT / "build" / "bench" / "queue_bench"
PAYLOAD = b"x" * 100
REPEAT = 3


MOCK = ROOT / "build" / "bench-support" / "kafka_mock_cluster"
ZELK_TOPICS = ["bench-zelk-send", "bench-zelk-batch", "bench-zelk-recv", "bench-raw-send", "bench-raw-recv"]
PEER_TOPICS = ["bench-peer-send", "bench-peer-batch", "bench-peer-recv"]
RECEIVED = 10_000


def zelk_rates(pattern, env=None):
    """items/s of each C++ benchmark matching `pattern`, by name without its arguments."""
    out = subprocess.run([str(PROGRAM), f"--benchmark_filter={pattern}", "--benchmark_format=json"],
                         check=True, capture_output=True, text=True, timeout=600, env=env).stdout
    return {b["name"].split("/")[0]: b["items_per_second"] for b in json.loads(out)["benchmarks"]}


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


def confluent_produce(bootstrap, topic, n, flush_each):
    """produce n records, flushing after each or once at the end."""
    from confluent_kafka import Producer
    p = Producer({"bootstrap.servers": bootstrap})
    p.produce(topic, value=PAYLOAD, key="warm-up")  # connection and leader, as for zelk
    p.flush()
    t0 = time.perf_counter()
    for i in range(n):
        p.produce(topic, value=PAYLOAD, key=str(i))
        if flush_each:
            p.flush()
    p.flush()
    return time.perf_counter() - t0


def confluent_receive(bootstrap, n):
    from confluent_kafka import Consumer, Producer, TopicPartition
    p = Producer({"bootstrap.servers": bootstrap})
    for i in range(n + 1):
        p.produce("bench-peer-recv", value=PAYLOAD, key=str(i))
    p.flush()
    c = Consumer({"bootstrap.servers": bootstrap, "group.id": "bench-peer", "auto.offset.reset": "earliest",
                  "enable.auto.commit": False})
    c.assign([TopicPartition("bench-peer-recv", 0)])
    if c.poll(5.0) is None:  # the fetch has started, as for zelk
        raise SystemExit("queue_bench: confluent-kafka poll came back empty")
    t0 = time.perf_counter()
    got = 0
    while got < n:
        m = c.poll(5.0)
        if m is None:
            raise SystemExit("queue_bench: confluent-kafka poll came back empty")
        if m.error() is None:
            got += 1
    elapsed = time.perf_counter() - t0
    c.commit(asynchronous=False)
    c.close()
    return elapsed


def kafka_cases():
    if not MOCK.exists():
        sys.exit(f"queue_bench: {MOCK} is missing; build first (scripts/bench)")
    mock = subprocess.Popen([str(MOCK), *ZELK_TOPICS, *PEER_TOPICS], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            text=True)
    try:
        bootstrap = mock.stdout.readline().strip()
        env = dict(os.environ, ZELK_KAFKA_BOOTSTRAP=bootstrap)
        zelk = zelk_rates("Kafka", env)
        report("Kafka (mock cluster): a send with its delivery awaited", zelk["BM_KafkaSend"], [
            ("confluent-kafka produce + flush (Python)", best_rate(lambda n: confluent_produce(bootstrap, "bench-peer-send", n, True), 300)),
            ("raw librdkafka producev + flush (C++)", zelk["BM_KafkaRawSend"]),
        ])
        report(f"Kafka (mock cluster): {RECEIVED:,} records received after assign", zelk["BM_KafkaReceive"], [
            ("confluent-kafka poll (Python)", best_rate(lambda n: confluent_receive(bootstrap, n), RECEIVED)),
            ("raw librdkafka consumer_poll (C++)", zelk["BM_KafkaRawReceive"]),
        ])
        report("Kafka (mock cluster): 1,000 records, no target", zelk["BM_KafkaSendBatch"], [
            ("confluent-kafka 1,000 produce + one flush (Python)",
             best_rate(lambda n: confluent_produce(bootstrap, "bench-peer-batch", n, False), 1000)),
        ])
    finally:
        mock.stdin.close()
        mock.wait(timeout=30)


def report(title, zelk_rate, peers):
    print(title)
    print(f"  {'side':42} {'msgs/s':>12} {'zelk x':>8}")
    print(f"  {'zelk (C++)':42} {zelk_rate:12,.0f}")
    for label, rate in peers:
        print(f"  {label:42} {rate:12,.0f} {zelk_rate / rate:8.1f}")


def main():
    if not PROGRAM.exists():
        sys.exit(f"queue_bench: {PROGRAM} is missing; build first (scripts/bench)")
    memory = zelk_rates("BM_MemoryQueue")["BM_MemoryQueue"]
    report("in-process queue: 100-byte messages, send then receive + ack", memory, [
        ("kombu memory transport (Python)", best_rate(kombu_memory, 20_000)),
        ("queue.Queue put/get (Python)", best_rate(queue_queue, 100_000)),
    ])
    kafka_cases()
    return 0


if __name__ == "__main__":
    sys.exit(main())
