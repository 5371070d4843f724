"""Scripts that end while zelk threads still run exit cleanly.

Each case is a plain script run in a child interpreter, many times over:
daemon threads inside zelk calls that wait without the interpreter lock,
releases that join threads, and servers whose Python handlers are still
being called when the script ends. Every run must exit 0 within its limit
and print no fatal error."""
import concurrent.futures
import os
import subprocess
import sys
import textwrap

import pytest

RUNS = 20
LIMIT = 60  # seconds for one run; a hang fails the case
PARALLEL = 4

HEADER = """
import socket, threading, time, zelk

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
"""

CASES = {
    # A release joins the checker's threads with the lock let go.
    "checker_release": """
def worker():
    while True:
        c = zelk.ZELKHealthChecker(30); del c
threading.Thread(target=worker, daemon=True).start()
time.sleep(0.5)
""",
    "mesh_release": """
def worker():
    while True:
        m = zelk.ZELKServiceMesh(zelk.ZELKServiceMeshConfig()); del m
threading.Thread(target=worker, daemon=True).start()
time.sleep(0.5)
""",
    # A method that waits without the lock, from four daemon threads.
    "queue_waits": """
m = zelk.ZELKQueueModule().get_manager()
def worker():
    while True:
        m.list_queues()
for _ in range(4):
    threading.Thread(target=worker, daemon=True).start()
time.sleep(0.3)
""",
    # Borrow conflicts between threads wait without the lock.
    "borrow_waits": """
c = zelk.ZELKWSServerConfig(); c.port = free_port()
s = zelk.ZELKWSServerPy(c)
def worker():
    while True:
        try:
            s.start(); s.stop()
        except RuntimeError:  # the address may not be free again yet
            pass
for _ in range(3):
    threading.Thread(target=worker, daemon=True).start()
time.sleep(0.3)
""",
    # Loggers whose release waits for the writer's last flush.
    "logger_release": """
config = zelk.ZELKLogConfig.create(file_enabled=False, console_enabled=False)
fs = zelk.ZELKFileSystem(".")
def worker():
    while True:
        l = zelk.ZELKLogger(config, fs); l.info("t", "x"); del l
threading.Thread(target=worker, daemon=True).start()
time.sleep(0.3)
""",
    # A WebSocket handler still being called when the script ends, with or
    # without a stop first.
    "ws_handler": """
import asyncio, websockets
def on_message(sid, data):
    time.sleep(0.01)
    return b"r" + data
port = free_port()
c = zelk.ZELKWSServerConfig(); c.port = port
s = zelk.ZELKWSServerPy(c, zelk.ZELKWSPythonHandler(None, None, on_message, None)); s.start()
async def flood():
    async with websockets.connect(f"ws://127.0.0.1:{port}/") as w:
        for i in range(50):
            await w.send(b"x")
        await asyncio.sleep(5)
threading.Thread(target=lambda: asyncio.run(flood()), daemon=True).start()
time.sleep(0.3)
if int(time.time() * 1000) % 2:
    s.stop()
""",
    # Clients connecting, sending and being released by daemon threads.
    "ws_client_release": """
port = free_port()
c = zelk.ZELKWSServerConfig(); c.port = port
s = zelk.ZELKWSServerPy(c); s.start()
def worker():
    while True:
        k = zelk.ZELKWSClientPy(f"ws://127.0.0.1:{port}/")
        k.connect(); k.send(b"x"); del k
for _ in range(2):
    threading.Thread(target=worker, daemon=True).start()
time.sleep(0.5)
""",
    # The request server's Python service still being called at the end.
    "request_handler": """
def slow(method, data):
    time.sleep(0.01)
    return b"ok"
registry = zelk.ZELKGrpcServiceRegistryPy(); registry.register("svc", slow)
config = zelk.ZELKGrpcConfig(); port = free_port(); config.port = port
server = zelk.ZELKGrpcServerPy(config, registry); server.start()
def flood():
    with socket.create_connection(("127.0.0.1", port)) as k:
        while True:
            k.sendall(b"POST x\\r\\n:path /svc/m\\r\\n\\r\\nbody")
            k.recv(65536)
for _ in range(3):
    threading.Thread(target=flood, daemon=True).start()
time.sleep(0.3)
""",
}


def run_once(script, cwd):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    try:
        done = subprocess.run([sys.executable, "-c", script], cwd=cwd, env=env, capture_output=True,
                              timeout=LIMIT)
    except subprocess.TimeoutExpired:
        return ("hung", b"")
    return (done.returncode, done.stderr)


@pytest.mark.parametrize("name", sorted(CASES))
def test_script_ending_with_threads_in_zelk_exits_cleanly(name, tmp_path):
    script = HEADER + textwrap.dedent(CASES[name])
    with concurrent.futures.ThreadPoolExecutor(PARALLEL) as pool:
        results = list(pool.map(lambda _: run_once(script, tmp_path), range(RUNS)))
    bad = [(code, err.decode(errors="replace")[-2000:]) for code, err in results if code != 0]
    assert not bad, f"{len(bad)} of {RUNS} runs failed; first: {bad[0]}"
    for code, err in results:
        assert b"Fatal Python error" not in err and b"terminate called" not in err, err.decode(errors="replace")
