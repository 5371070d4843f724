"""WebSocket echo servers and clients, one C++ load client against each.

Run: PYTHONPATH=build/python /usr/bin/python3 bench/ws_bench.py
Servers: ours with its built-in echo and with a Python echo handler, the
python3-websockets echo server (own process), a bare Beast echo server (the
limit). Clients: send/send_text per second from Python, ours against the
python3-websockets client, on one python3-websockets server that only reads.
"""
import asyncio
import os
import pathlib
import subprocess
import sys
import textwrap
import time

import websockets

import ratios
import zelk
from support.peers import free_port, spawn, stop

ROOT = pathlib.Path(__file__).resolve().parent.parent
LOAD = os.environ.get("ZELK_WS_LOAD", str(ROOT / "build" / "bench" / "ws_load"))
SECONDS = float(os.environ.get("ZELK_WS_BENCH_SECONDS", "2"))

ECHO_SERVER = textwrap.dedent("""
    import asyncio, sys, websockets
    async def echo(ws, path=None):
        async for m in ws:
            await ws.send(m)
    async def sink(ws, path=None):
        async for m in ws:
            pass
    async def main():
        async with websockets.serve(echo if sys.argv[1] == "echo" else sink, "127.0.0.1", 0,
                                    max_size=None, compression=None) as s:
            print(s.sockets[0].getsockname()[1], flush=True)
            await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)
    asyncio.run(main())
""")


def load(port, conns, size):
    out = subprocess.run([LOAD, "client", str(port), str(conns), str(size), str(SECONDS)],
                         capture_output=True, text=True, timeout=SECONDS * 10 + 30)
    rate, p99, errors = out.stdout.split()
    return float(rate), float(p99)


def ours(handler=None):
    config = zelk.ZELKWSServerConfig()
    config.port = free_port()
    server = zelk.ZELKWSServerPy(config, handler) if handler else zelk.ZELKWSServerPy(config)
    server.start()
    return server, config.port


def servers():
    builtin, builtin_port = ours()
    echo = zelk.ZELKWSPythonHandler(None, None, lambda sid, data: data, None)
    handled, handled_port = ours(echo)
    ws_proc, ws_port = spawn([sys.executable, "-c", ECHO_SERVER, "echo"])
    beast_proc, beast_port = spawn([LOAD, "beast-echo"])
    return {
        "ours (built-in echo)": builtin_port,
        "ours (Python echo handler)": handled_port,
        "websockets echo": ws_port,
        "bare Beast echo": beast_port,
    }, (builtin, handled, ws_proc, beast_proc)


def echo_table():
    ports, keep = servers()
    try:
        print(f"{'case':30} " + " ".join(f"{name:>28}" for name in ports))
        for conns in (1, 64):
            for size in (64, 4096):
                results = {name: load(port, conns, size) for name, port in ports.items()}
                row = " ".join(f"{r:12.0f}/s p99 {p:7.0f}µs" for r, p in results.values())
                print(f"{conns:>2} conn {size:>4} B binary       {row}")
                ws = results["websockets echo"][0]
                b = results["bare Beast echo"][0]
                o = results["ours (built-in echo)"][0]
                h = results["ours (Python echo handler)"][0]
                case = f"echo, {conns} connection(s), {size} B"
                ratios.rates(f"{case}, built-in echo", "websockets echo server", o, ws)
                ratios.rates(f"{case}, Python handler", "websockets echo server", h, ws)
                ratios.rates(f"{case}, built-in echo", "bare Beast echo server", o, b)
                print(f"    ratios: built-in/websockets {o / ws:.2f}x (target >= 5), Beast/built-in {b / o:.2f}x "
                      f"(target <= 1.5), handler/websockets {h / ws:.2f}x (target >= 2)")
    finally:
        keep[0].stop()
        keep[1].stop()
        stop(keep[2])
        stop(keep[3])


def client_rates():
    proc, port = spawn([sys.executable, "-c", ECHO_SERVER, "sink"])
    url = f"ws://127.0.0.1:{port}/"
    n = 20000
    try:
        c = zelk.ZELKWSClientPy(url)
        c.connect()
        payload = b"x" * 64
        t0 = time.perf_counter()
        for _ in range(n):
            c.send(payload)
        ours_send = n / (time.perf_counter() - t0)
        text = "x" * 64
        t0 = time.perf_counter()
        for _ in range(n):
            c.send_text(text)
        ours_text = n / (time.perf_counter() - t0)
        c.close()

        async def theirs(message):
            async with websockets.connect(url, compression=None) as ws:
                t0 = time.perf_counter()
                for _ in range(n):
                    await ws.send(message)
                return n / (time.perf_counter() - t0)

        ws_send = asyncio.run(theirs(payload))
        ws_text = asyncio.run(theirs(text))
    finally:
        stop(proc)
    ratios.rates("client send (64 B binary)", "websockets", ours_send, ws_send)
    ratios.rates("client send_text (64 B)", "websockets", ours_text, ws_text)
    print(f"client send (64 B binary): ours {ours_send:10.0f}/s websockets {ws_send:10.0f}/s "
          f"ratio {ours_send / ws_send:.2f}x (target >= 2)")
    print(f"client send_text (64 B):   ours {ours_text:10.0f}/s websockets {ws_text:10.0f}/s "
          f"ratio {ours_text / ws_text:.2f}x (target >= 2)")


if __name__ == "__main__":
    echo_table()
    client_rates()
    sys.exit(0)
