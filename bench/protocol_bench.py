"""Protocol manager send_message against a plain Python version built on
json.dumps that produces the same bytes, in one process.

Run: PYTHONPATH=build/python /usr/bin/python3 bench/protocol_bench.py
Prints sends per second for 64-byte and 4 KiB payloads and the ratio.
"""
import itertools
import json
import sys
import threading
import time
import timeit

import ratios
import zelk

REPEAT = 5


def dumps(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode()


class PlainProtocolManager:
    """What a user would write: the frame, the delivery record and the reply
    as dictionaries, encoded by json.dumps, counters under a lock."""

    def __init__(self, clock=None):
        self._sequence = itertools.count()
        self._lock = threading.Lock()
        self._clock = clock or (lambda: max(0, time.time_ns() // 1_000_000))
        self.messages_sent = self.bytes_sent = 0
        self.messages_received = self.bytes_received = 0

    def send_message(self, target, data):
        timestamp = self._clock()
        sequence = next(self._sequence)
        frame = {"header": {"version": 1, "frame_type": "Data", "sequence_number": sequence,
                            "length": len(data), "timestamp": timestamp, "flags": 0, "auth_tag_offset": 0},
                 "payload": list(data), "source_id": "protocol_manager", "target_id": target}
        encoded = dumps(frame)
        with self._lock:
            self.messages_sent += 1
            self.bytes_sent += len(encoded)
        record = dumps({"status": "delivered", "target": target, "source": "protocol_manager",
                        "sequence": sequence, "timestamp": timestamp, "frame_type": "Data",
                        "payload_size": len(data), "protocol": "Global",
                        "delivery": {"delivered_at": timestamp, "hops": 1,
                                     "route": ["protocol_manager", target]}})
        with self._lock:
            self.messages_received += 1
            self.bytes_received += len(record)
        return dumps({"success": True, "sequence_number": sequence, "target_id": target,
                      "response_data": list(record), "timestamp": timestamp})


def same_bytes(target, data):
    """Ours and the plain version give the same bytes for the same clock."""
    ours = zelk.ZELKProtocolManager().send_message(target, data)
    stamp = json.loads(ours)["timestamp"]
    plain = PlainProtocolManager(clock=lambda: stamp).send_message(target, data)
    ok = ours == plain
    ours_stats = zelk.ZELKProtocolManager()
    ours_stats.send_message(target, data)
    check = PlainProtocolManager()
    check.send_message(target, data)
    s = ours_stats.stats_py
    return ok and (s.bytes_sent, s.bytes_received) == (check.bytes_sent, check.bytes_received)


def per_second(fn, target, data):
    n = 2000 if len(data) > 1000 else 20000
    best = min(timeit.repeat(lambda: fn(target, data), number=n, repeat=REPEAT)) / n
    return 1 / best


def main():
    target = "service.example/inbox"
    print(f"{'case':26} {'ours sends/s':>14} {'json.dumps sends/s':>19} {'ratio':>8}")
    for size in (64, 4096):
        data = bytes(i % 256 for i in range(size))
        if not same_bytes(target, data) or not same_bytes('q"\\\x01\x7fé', data):
            print(f"{size} B: the plain version's bytes differ from ours")
            return 1
        ours = per_second(zelk.ZELKProtocolManager().send_message, target, data)
        plain = per_second(PlainProtocolManager().send_message, target, data)
        ratios.rates(f"send_message, {size} B payload", "json.dumps version", ours, plain)
        print(f"send_message {size:>5} B      {ours:14.0f} {plain:19.0f} {ours / plain:7.2f}x (target >= 5)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
