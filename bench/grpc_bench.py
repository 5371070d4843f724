"""Request server: unary echo requests per second and p99 from one C++ load
client (build/bench/grpc_load) at 1 and 16 connections.

Run: PYTHONPATH=build/python /usr/bin/python3 bench/grpc_bench.py
Servers: ours with a Python echo handler (this process), a python3-grpcio
server (thread pool, generic echo handler, own process) driven through the
grpc++ generic stub, and ours with a C++ echo service (own process; the
limit).
"""
import os
import pathlib
import subprocess
import sys
import textwrap

import ratios
import zelk
from support.peers import free_port, spawn, stop

ROOT = pathlib.Path(__file__).resolve().parent.parent
LOAD = os.environ.get("ZELK_GRPC_LOAD", str(ROOT / "build" / "bench" / "grpc_load"))
SECONDS = float(os.environ.get("ZELK_GRPC_BENCH_SECONDS", "2"))
WORKERS = 16

GRPCIO_SERVER = textwrap.dedent("""
    import sys
    from concurrent import futures
    import grpc
    echo = grpc.unary_unary_rpc_method_handler(lambda request, context: request)
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=int(sys.argv[1])))
    server.add_generic_rpc_handlers((grpc.method_handlers_generic_handler("echo.Echo", {"Echo": echo}),))
    port = server.add_insecure_port("127.0.0.1:0")
    server.start()
    print(port, flush=True)
    sys.stdin.read()
    server.stop(None)
""")


def load(mode, port, conns, size):
    out = subprocess.run([LOAD, mode, str(port), str(conns), str(size), str(SECONDS)],
                         capture_output=True, text=True, timeout=SECONDS * 10 + 30)
    rate, p99, errors = out.stdout.split()
    if int(errors):
        raise RuntimeError(f"{mode} on {port}: {errors} errors")
    return float(rate), float(p99)


def main():
    registry = zelk.ZELKGrpcServiceRegistryPy()
    registry.register("echo.Echo", lambda method, data: data)
    config = zelk.ZELKGrpcConfig()
    config.port = free_port()
    ours = zelk.ZELKGrpcServerPy(config, registry)
    ours.start()
    grpcio, grpcio_port = spawn([sys.executable, "-c", GRPCIO_SERVER, str(WORKERS)])
    limit, limit_port = spawn([LOAD, "cpp-echo"])
    cases = {
        "ours, Python echo handler": ("client", config.port),
        f"grpcio ({WORKERS} workers)": ("grpc-client", grpcio_port),
        "ours, C++ echo service": ("client", limit_port),
    }
    try:
        print(f"{'case':18} " + " ".join(f"{name:>30}" for name in cases))
        for conns in (1, 16):
            for size in (64, 4096):
                results = {name: load(mode, port, conns, size) for name, (mode, port) in cases.items()}
                row = " ".join(f"{r:13.0f}/s p99 {p:7.0f}µs" for r, p in results.values())
                print(f"{conns:>2} conn {size:>4} B echo {row}")
                handler, theirs, cpp = (r for r, _ in results.values())
                case = f"request server echo, {conns} connection(s), {size} B"
                ratios.rates(f"{case}, Python handler", "grpcio server", handler, theirs)
                ratios.rates(f"{case}, C++ service", "grpcio server", cpp, theirs)
                print(f"    ratios: Python handler/grpcio {handler / theirs:.2f}x (target >= 5), "
                      f"C++ service/grpcio {cpp / theirs:.2f}x, C++ service/Python handler {cpp / handler:.2f}x")
    finally:
        ours.stop()
        stop(grpcio)
        stop(limit)
    return 0


if __name__ == "__main__":
    sys.exit(main())
