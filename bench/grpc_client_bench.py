"""gRPC client: sequential unary calls per second and p99 from Python, ours
(ZELKGrpcClientPy) against the grpcio client (channel.unary_unary with
python3-protobuf's BytesValue serializers), both on one grpc++ echo server in
a process of its own; our client driven from C++ (grpc_client_loop) as the
limit of its Python face.

Run: PYTHONPATH=build/python /usr/bin/python3 bench/grpc_client_bench.py
"""
import os
import pathlib
import subprocess
import time

import grpc
from google.protobuf import wrappers_pb2

import ratios
import zelk

ROOT = pathlib.Path(__file__).resolve().parent.parent
SUPPORT = pathlib.Path(os.environ.get("ZELK_BENCH_SUPPORT", str(ROOT / "build" / "bench-support")))
SECONDS = float(os.environ.get("ZELK_GRPC_BENCH_SECONDS", "2"))
SIZES = (64, 4096)


def measure(call, seconds=SECONDS):
    for _ in range(200):  # warm-up
        call()
    latencies = []
    start = t = time.perf_counter()
    end = start + seconds
    while t < end:
        call()
        now = time.perf_counter()
        latencies.append(now - t)
        t = now
    latencies.sort()
    return len(latencies) / (t - start), latencies[len(latencies) * 99 // 100] * 1e6


def ours(port, payload):
    client = zelk.ZELKGrpcClientPy(f"http://127.0.0.1:{port}")
    client.connect()
    assert client.call("bench.Echo", "Echo", payload) == payload
    try:
        return measure(lambda: client.call("bench.Echo", "Echo", payload))
    finally:
        client.disconnect()


def grpcio(port, payload):
    with grpc.insecure_channel(f"127.0.0.1:{port}") as channel:
        echo = channel.unary_unary("/bench.Echo/Echo",
                                   request_serializer=wrappers_pb2.BytesValue.SerializeToString,
                                   response_deserializer=wrappers_pb2.BytesValue.FromString)
        request = wrappers_pb2.BytesValue(value=payload)
        assert echo(request).value == payload
        return measure(lambda: echo(request).value)


def cpp_loop(port, size):
    out = subprocess.run([str(SUPPORT / "grpc_client_loop"), str(port), str(size), str(SECONDS)],
                         capture_output=True, text=True, timeout=SECONDS * 10 + 30, check=True)
    rate, p99, errors = out.stdout.split()
    assert errors == "0", out.stdout
    return float(rate), float(p99)


def main():
    server = subprocess.Popen([str(SUPPORT / "grpc_echo_server")], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              text=True)
    try:
        port = int(server.stdout.readline())
        print(f"{'payload':>8} {'ours (Python)':>26} {'grpcio':>26} {'ours (C++ loop)':>26}"
              f" {'ours/grpcio':>12} {'C++/Python':>11}")
        for size in SIZES:
            payload = os.urandom(size)
            a = ours(port, payload)
            b = grpcio(port, payload)
            c = cpp_loop(port, size)
            ratios.rates(f"unary call, {size} B", "grpcio client", a[0], b[0])
            ratios.rates(f"unary call, {size} B, Python face", "our client from C++", a[0], c[0])
            row = " ".join(f"{r:12.0f}/s p99 {p:7.0f}µs" for r, p in (a, b, c))
            print(f"{size:>7}B {row} {a[0] / b[0]:11.2f}x {c[0] / a[0]:10.2f}x")
    finally:
        server.stdin.close()
        server.wait(10)


if __name__ == "__main__":
    main()
