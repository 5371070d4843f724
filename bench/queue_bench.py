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

AMQP case (on the RabbitMQ of scripts/services): 10,000 messages of 100 bytes
sent to a durable queue, then received and acknowledged one by one. Every
side publishes persistent messages, so all do the same broker work.
  - zelk (C++): ZELKRabbitMQQueue (the message's JSON form as the body)
  - rabbitmq-c (C++): the same loop on one thread without the backend's I/O
    thread: the bound for what zelk can reach
  - pika (Python): BlockingConnection, basic_publish with delivery_mode=2,
    consume with basic_ack; bodies are the same JSON form, made with json
  - kombu (Python): SimpleQueue over its AMQP transport (persistent by
    default), put of the same record and get + ack
Redis case (on the redis-server of scripts/services, database 62): 10,000
messages of 100 bytes pushed onto a list, then popped and acknowledged one
by one.
  - zelk (C++): ZELKRedisQueue (RPUSH, BLPOP of the message's JSON form)
  - hiredis (C++): the same commands and JSON texts on one plain connection:
    the limit for what zelk can reach (target: within 1.25x)
  - redis-py (Python, with hiredis as its reply parser): RPUSH and BLPOP of
    the same JSON form, made with json (target: zelk at least 1.5x)
  - kombu (Python): SimpleQueue over its Redis transport, put of the same
    record and get + ack (target: zelk at least 4x)
Ratios are zelk's rate over the peer's (higher is better for zelk). The AMQP
case shows two: messages per second, which the broker bounds when it is the
slowest part, and messages per CPU second of the client process, which is
the client's own cost.
"""
import json
import os
import pathlib
import queue
import subprocess
import sys
import time
import uuid

import ratios

ROOT = pathlib.Path(__file__).resolve().parent.parent
PROGRAM = ROOT / "build" / "bench" / "queue_bench"
PAYLOAD = b"x" * 100
REPEAT = 3
AMQP_MESSAGES = 10_000
REDIS_MESSAGES = 10_000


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


def amqp_uri():
    """The broker of scripts/services, or None (with the reason printed)."""
    sys.path.insert(0, str(ROOT / "tests" / "py"))
    import services
    found, message = services.find_server("rabbitmq")
    if found is None:
        print(f"AMQP case skipped: {message}")
        return None
    return found.vars.get("AMQP_URL") or (
        f"amqp://{found.user}:{found.password}@{found.host}:{found.port}/%2f")


def message_record():
    """What zelk writes for a message, built as a Python program would."""
    now = time.time_ns()
    return {"id": str(uuid.uuid4()), "payload": list(PAYLOAD), "headers": {},
            "timestamp": {"secs_since_epoch": now // 1_000_000_000, "nanos_since_epoch": now % 1_000_000_000},
            "retry_count": 0, "max_retries": 3}


def pika_amqp(uri, n):
    import pika
    name = f"zelk_bench_pika_{os.getpid()}_{time.monotonic_ns()}"
    conn = pika.BlockingConnection(pika.URLParameters(uri))
    try:
        ch = conn.channel()
        ch.queue_declare(name, durable=True)
        persistent = pika.BasicProperties(delivery_mode=2)
        t0, c0 = time.perf_counter(), time.process_time()
        for _ in range(n):
            body = json.dumps(message_record(), separators=(",", ":"))
            ch.basic_publish("", name, body, persistent)
        received = 0
        for method, _props, body in ch.consume(name, inactivity_timeout=30):
            if method is None:
                raise RuntimeError("pika: no delivery for 30 s")
            json.loads(body)
            ch.basic_ack(method.delivery_tag)
            received += 1
            if received == n:
                break
        elapsed = time.perf_counter() - t0, time.process_time() - c0
        ch.cancel()
        ch.queue_delete(name)
    finally:
        conn.close()
    return elapsed


def kombu_broker(uri, n):
    """kombu's SimpleQueue over the transport the URI names (AMQP or Redis)."""
    from kombu import Connection
    name = f"zelk_bench_kombu_{os.getpid()}_{time.monotonic_ns()}"
    with Connection(uri) as conn:
        q = conn.SimpleQueue(name)
        t0, c0 = time.perf_counter(), time.process_time()
        for _ in range(n):
            q.put(message_record())
        for _ in range(n):
            q.get(block=True, timeout=30).ack()
        elapsed = time.perf_counter() - t0, time.process_time() - c0
        q.close()
        # Deleted after the consumer is gone, on a channel of its own.
        with conn.channel() as ch:
            q.queue(ch).delete()
            q.queue.exchange(ch).delete()
    return elapsed


def wall_and_cpu_rates(run, n):
    """(messages per second, messages per CPU second) of the best of REPEAT runs."""
    wall, cpu = min(run(n) for _ in range(REPEAT))
    return n / wall, n / cpu


def zelk_server_rates(pattern, variable, address, n):
    """The same two rates of the C++ sides (CPU: the whole process, any I/O thread included), by name."""
    out = subprocess.run([str(PROGRAM), f"--benchmark_filter={pattern}", "--benchmark_format=json"],
                         check=True, capture_output=True, text=True, timeout=600,
                         env={**os.environ, variable: address}).stdout
    rates = {}
    for b in json.loads(out)["benchmarks"]:
        if "error_occurred" in b:
            sys.exit(f"queue_bench: {b['run_name']}: {b.get('error_message')}")
        unit = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b["time_unit"]]
        rates[b["run_name"].split("/")[0]] = (b["items_per_second"], n / (b["cpu_time"] * unit))
    return rates


def redis_url():
    """Database 62 of the redis-server of scripts/services, or None (with the reason printed)."""
    sys.path.insert(0, str(ROOT / "tests" / "py"))
    import services
    found, message = services.find_server("redis")
    if found is None:
        print(f"Redis case skipped: {message}")
        return None
    return f"redis://:{found.password}@{found.host}:{found.port}/62"


def redis_py(url, n):
    import redis
    name = f"zelk_bench_redispy_{os.getpid()}_{time.monotonic_ns()}"
    r = redis.Redis.from_url(url)
    try:
        t0, c0 = time.perf_counter(), time.process_time()
        for _ in range(n):
            r.rpush(name, json.dumps(message_record(), separators=(",", ":")))
        for _ in range(n):
            popped = r.blpop(name, timeout=5)
            if popped is None:
                raise RuntimeError("redis-py: BLPOP came back empty")
            json.loads(popped[1])
        elapsed = time.perf_counter() - t0, time.process_time() - c0
        r.delete(name)
    finally:
        r.close()
    return elapsed


def report_wall_and_cpu(title, zelk, peers):
    print(title)
    print(f"  {'side':34} {'msgs/s':>9} {'zelk x':>7} {'msgs/CPU-s':>11} {'zelk x':>7}")
    print(f"  {'zelk (C++)':34} {zelk[0]:9,.0f} {'':7} {zelk[1]:11,.0f}")
    for label, (rate, cpu_rate) in peers:
        print(f"  {label:34} {rate:9,.0f} {zelk[0] / rate:7.2f} {cpu_rate:11,.0f} {zelk[1] / cpu_rate:7.2f}")
        ratios.rates(title, label, zelk[0], rate)


def report(title, zelk_rate, peers):
    print(title)
    print(f"  {'side':42} {'msgs/s':>12} {'zelk x':>8}")
    print(f"  {'zelk (C++)':42} {zelk_rate:12,.0f}")
    for label, rate in peers:
        print(f"  {label:42} {rate:12,.0f} {zelk_rate / rate:8.1f}")
        ratios.rates(title, label, zelk_rate, rate)


def main():
    if not PROGRAM.exists():
        sys.exit(f"queue_bench: {PROGRAM} is missing; build first (scripts/bench)")
    memory = zelk_rates("BM_MemoryQueue")["BM_MemoryQueue"]
    report("in-process queue: 100-byte messages, send then receive + ack", memory, [
        ("kombu memory transport (Python)", best_rate(kombu_memory, 20_000)),
        ("queue.Queue put/get (Python)", best_rate(queue_queue, 100_000)),
    ])
    kafka_cases()
    uri = amqp_uri()
    if uri is not None:
        rates = zelk_server_rates("BM_RabbitMQ", "ZELK_BENCH_AMQP_URI", uri, AMQP_MESSAGES)
        report_wall_and_cpu("AMQP queue: 10,000 persistent 100-byte messages, send then receive + ack",
                    rates["BM_RabbitMQQueue"], [
                        ("rabbitmq-c, one thread (C++)", rates["BM_RabbitMQRaw"]),
                        ("pika BlockingConnection (Python)", wall_and_cpu_rates(lambda n: pika_amqp(uri, n), AMQP_MESSAGES)),
                        ("kombu AMQP transport (Python)", wall_and_cpu_rates(lambda n: kombu_broker(uri, n), AMQP_MESSAGES)),
                    ])
    url = redis_url()
    if url is not None:
        rates = zelk_server_rates("BM_Redis", "ZELK_BENCH_REDIS_URL", url, REDIS_MESSAGES)
        report_wall_and_cpu("Redis list queue: 10,000 100-byte messages, send then receive + ack",
                    rates["BM_RedisQueue"], [
                        ("hiredis, one connection (C++)", rates["BM_RedisRaw"]),
                        ("redis-py + hiredis parser (Python)", wall_and_cpu_rates(lambda n: redis_py(url, n), REDIS_MESSAGES)),
                        ("kombu Redis transport (Python)", wall_and_cpu_rates(lambda n: kombu_broker(url, n), REDIS_MESSAGES)),
                    ])
    return 0


if __name__ == "__main__":
    sys.exit(main())
