"""Scripts that end while zelk threads still run exit cleanly.

Each case is a plain script run in a child interpreter, many times over:
daemon threads inside zelk calls that wait without the interpreter lock,
releases that join threads or run Python finalizers, servers whose Python
handlers are still being called (or wait for a daemon thread) when the
script ends, forked children and sub-interpreters. Every run must end with
the status the script asked for, within its limit, and print no fatal
error."""
import concurrent.futures
import os
import resource
import subprocess
import sys
import textwrap

import pytest

from http_peer import HttpPeer

# Twenty runs each in the plain pass; the sanitizer pass, whose interpreters
# start several times slower, repeats each case a few times only.
SANITIZER = "libasan" in os.environ.get("LD_PRELOAD", "")
RUNS = 5 if SANITIZER else 20
LIMIT = 60  # seconds for one run; a hang fails the case
PARALLEL = 4

# What every script starts with but zelk itself: a script whose exit hooks
# must run after zelk's (atexit runs the last registered first) imports zelk
# itself ("prelude").
PRELUDE = """
import os, socket, sys, threading, time

HTTPS_URL = os.environ.get("EXIT_TEST_HTTPS_URL", "")

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]

# The exit status of a forked child; 99 when it does not end in time.
from child_wait import wait_child

# Ends the process with `status`, the outcome on stderr, unless `call`
# raises a RuntimeError whose text holds `text`.
def exit_unless_refused(call, text, status):
    try:
        call(); outcome = "returned"
    except RuntimeError as e:
        outcome = str(e)
    if text not in outcome:
        sys.stderr.write(outcome + "\\n"); sys.stderr.flush()
        os._exit(status)
"""
HEADER = PRELUDE + "import zelk\n"

# A WebSocket handler and a daemon thread that loops on a backend's connect
# both need one thing (HANDLER_NEEDS, BACKGROUND_HOLDS).
WAITING_THREAD_HOLDS = """
srv = socket.socket(); srv.bind(("127.0.0.1", 0)); srv.listen(8)
threading.Thread(target=lambda: [srv.accept() for _ in range(99)], daemon=True).start()
backend = zelk.ZELKGrpcClientPy("http://127.0.0.1:%d" % srv.getsockname()[1]); backend.with_timeout(1)
state_lock = threading.Lock()
def on_message(sid, data):
    HANDLER_NEEDS
        return b"r" + data
def background():
    while True:
        BACKGROUND_HOLDS
            try: backend.connect()
            except RuntimeError: pass
port = free_port()
c = zelk.ZELKWSServerConfig(); c.port = port
s = zelk.ZELKWSServerPy(c, zelk.ZELKWSPythonHandler(None, None, on_message, None)); s.start()
def sender():
    cl = zelk.ZELKWSClientPy(f"ws://127.0.0.1:{port}/"); cl.connect()
    while True: cl.send(b"x")
threading.Thread(target=sender, daemon=True).start()
threading.Thread(target=background, daemon=True).start()
time.sleep(0.5)
"""

# HTTPS probes (libcrypto) started while the script ends.
HTTPS_PROBES_STARTER = """
c = zelk.ZELKHealthChecker(1)
for i in range(300): c.start_health_check("s1", HTTPS_URL)
def starter():
    while True:
        c.start_health_check("s1", HTTPS_URL); time.sleep(0.005)
threading.Thread(target=starter, daemon=True).start()
time.sleep(1.5)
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
    # A release on a daemon thread drops the last reference to an object
    # whose finalizer runs Python code (and lets the lock go for its I/O).
    "finalizer_in_release": """
import sys
class Conn:
    def on_message(self, sid, data): return data
    def __del__(self): sys.stderr.write("handler dropped\\n")
def worker():
    while True:
        h = zelk.ZELKWSPythonHandler(None, None, Conn().on_message, None); del h
threading.Thread(target=worker, daemon=True).start()
time.sleep(0.3)
""",
    "finalizer_in_registry_release": """
import sys
class Svc:
    def __call__(self, method, data): return data
    def __del__(self): sys.stderr.write("service dropped\\n")
def worker():
    while True:
        r = zelk.ZELKGrpcServiceRegistryPy(); r.register("svc", Svc()); del r
threading.Thread(target=worker, daemon=True).start()
time.sleep(0.3)
""",
    # A handler in flight needs a Python lock that a daemon thread holds
    # while it waits in zelk (a backend that never answers): the exit must
    # let that thread give the lock back, not park it first.
    "handler_needs_lock_of_waiting_thread": WAITING_THREAD_HOLDS
    .replace("HANDLER_NEEDS", "with state_lock:")
    .replace("BACKGROUND_HOLDS", "with state_lock:"),
    # The same with a zelk borrow (of the backend) instead of a Python lock.
    "handler_needs_borrow_of_waiting_thread": WAITING_THREAD_HOLDS
    .replace("HANDLER_NEEDS", "backend.is_connected()\n    if True:")
    .replace("BACKGROUND_HOLDS", "if True:"),
    # HTTPS probes (libcrypto) still running, and started, while the script
    # ends: the checker's threads must be gone before exit() tears OpenSSL
    # down.
    "https_probes_reader": """
c = zelk.ZELKHealthChecker(1)
for i in range(300): c.start_health_check("s1", HTTPS_URL)
def reader():
    while True:
        c.get_health_status("s1"); time.sleep(0.005)
threading.Thread(target=reader, daemon=True).start()
time.sleep(1.5)
""",
    "https_probes_starter": HTTPS_PROBES_STARTER,
    # A forked child ends with its own status while the parent's threads
    # (which do not exist in the child) were inside zelk at the fork.
    "fork_with_threads_in_calls": ("""
import os, sys
m = zelk.ZELKQueueModule().get_manager()
def worker():
    while True:
        m.list_queues()
for _ in range(4):
    threading.Thread(target=worker, daemon=True).start()
time.sleep(0.1)
pid = os.fork()
if pid == 0:
    cache = zelk.ZELKCacheManager(); cache.set("k", "v", None)
    sys.exit(3)
sys.exit(wait_child(pid))
""", 3),
    "fork_with_server": ("""
import os, sys
c = zelk.ZELKWSServerConfig(); c.port = free_port()
s = zelk.ZELKWSServerPy(c); s.start()
pid = os.fork()
if pid == 0:
    sys.exit(3)
sys.exit(wait_child(pid))
""", 3),
    # The child's own log lines are written, without waiting for the
    # parent's writer.
    "fork_with_logger": ("""
import os, sys
fs = zelk.ZELKFileSystem(".")
log = zelk.ZELKLogger(zelk.ZELKLogConfig.create(file_enabled=True, console_enabled=False,
                                                file_name="fork.log"), fs)
log.info("t", "parent")
time.sleep(0.05)
pid = os.fork()
if pid == 0:
    start = time.monotonic()
    log.info("t", "child")
    del log
    sys.exit(3 if time.monotonic() - start < 3 else 4)
status = wait_child(pid)
del log
with open(".zel/logs/fork.log") as f:
    text = f.read()
sys.exit(status if '"child"' in text and '"parent"' in text else 5)
""", 3),
    # What a forked child goes on using of what its parent made: a cache, an
    # SQLite repository, a checker's results, a mesh's registry; and pools
    # whose workers are forked, served by a fork server or spawned use zelk.
    "fork_keeps_what_works_in_the_child": ("""
import multiprocessing, sqlite3
with open("pool_work.py", "w") as f:
    f.write("import zelk\\ndef use(x):\\n    c = zelk.ZELKCacheManager(); c.set('k', str(x), None)\\n"
            "    return c.get('k')\\n")
sys.path.insert(0, os.getcwd())
import pool_work
cache = zelk.ZELKCacheManager(); cache.set("k", "v", None)
db = sqlite3.connect("colors.db")
db.executescript("CREATE TABLE colors (id INTEGER PRIMARY KEY, name TEXT); INSERT INTO colors VALUES (1, 'red');")
db.commit(); db.close()
cfg = zelk.ZELKDatabaseConfig.create_sqlite(); cfg.set_database(os.path.abspath("colors.db"))
repo = zelk.ZELKPyORMRepository(zelk.ZELKDatabasePool(cfg), "colors")
listener = socket.socket(); listener.bind(("127.0.0.1", 0)); listener.listen(64)
checker = zelk.ZELKHealthChecker(1)
checker.start_health_check("s1", "127.0.0.1:%d" % listener.getsockname()[1])
mesh = zelk.ZELKServiceMesh(zelk.ZELKServiceMeshConfig(enable_health_check=False))
mesh.register_service("svc", "127.0.0.1:1", 1); mesh.update_service_health("svc", "127.0.0.1:1", True)
end = time.monotonic() + 20
while not checker.get_health_status("s1") and time.monotonic() < end:
    time.sleep(0.01)
pid = os.fork()
if pid == 0:
    ok = (cache.get("k") == "v" and repo.count() == 1 and repo.find_by_id("1")["name"] == "red"
          and len(checker.get_health_status("s1")) >= 1
          and checker.get_service_health_summary("s1").get_total_checks() >= 1
          and len(mesh.discover_service("svc")) == 1)
    os._exit(3 if ok else 4)
status = wait_child(pid)
if status != 3:
    sys.exit(status)
for method in ("fork", "forkserver", "spawn"):
    with multiprocessing.get_context(method).Pool(2) as pool:
        if pool.map(pool_work.use, [1, 2]) != ["1", "2"]:
            sys.exit(6)
sys.exit(3)
""", 3, None, LIMIT, 8),
    # zelk imported first by a sub-interpreter: the script's own status
    # stands, whichever interpreter registered the exit callback.
    "first_import_in_subinterpreter": ("""
import _xxsubinterpreters as si, sys
iid = si.create(); si.run_string(iid, "import zelk")
sys.exit(5)
""", 5, "bare"),
    "first_import_in_subinterpreter_raises": ("""
import _xxsubinterpreters as si
iid = si.create(); si.run_string(iid, "import zelk")
raise ValueError("uncaught")
""", 1, "bare"),
    # A daemon thread in a long connect to a peer that never answers: the
    # exit cuts it, instead of waiting out the client's limit.
    "ws_client_long_connect": ("""
srv = socket.socket(); srv.bind(("127.0.0.1", 0)); srv.listen(8)
cfg = zelk.ZELKWSClientConfig(); cfg.connect_timeout = 90
client = zelk.ZELKWSClientPy.with_config("ws://127.0.0.1:%d/" % srv.getsockname()[1], cfg)
def worker():
    try: client.connect()
    except RuntimeError: pass
threading.Thread(target=worker, daemon=True).start()
time.sleep(0.5)
""", 0, None, 20),
    # Eight servers whose halts cannot end (their handlers sleep past the
    # bound) and a checker starting HTTPS probes: the checker is halted all
    # the same, its transfers cut, before exit() tears OpenSSL down.
    "https_checker_beside_stuck_halts": ("""
def slow(sid, data):
    time.sleep(60)
    return b"r"
servers = []
for _ in range(8):
    c = zelk.ZELKWSServerConfig(); c.port = free_port()
    s = zelk.ZELKWSServerPy(c, zelk.ZELKWSPythonHandler(None, None, slow, None)); s.start()
    servers.append((s, c.port))
def poke(port):
    k = zelk.ZELKWSClientPy(f"ws://127.0.0.1:{port}/"); k.connect(); k.send(b"x"); time.sleep(100)
for s, p in servers:
    threading.Thread(target=poke, args=(p,), daemon=True).start()
""" + HTTPS_PROBES_STARTER, 0, None, LIMIT, 8),
    # No thread can be made for the halts (a process limit reached) while a
    # halt cannot end: the exit keeps its bound. Run as an unprivileged user,
    # whom the limit binds (it does not bind root); status 7 says a thread
    # could still be made, so the case would prove nothing.
    "exit_without_threads_for_halts": ("""
import resource
entered = threading.Event(); never = threading.Event()
def on_message(sid, data):
    entered.set(); never.wait()
    return b"r"
port = free_port()
c = zelk.ZELKWSServerConfig(); c.port = port
s = zelk.ZELKWSServerPy(c, zelk.ZELKWSPythonHandler(None, None, on_message, None)); s.start()
k = zelk.ZELKWSClientPy(f"ws://127.0.0.1:{port}/"); k.connect(); k.send(b"x")
if not entered.wait(20):
    sys.exit(8)
if os.getuid() == 0:
    os.setgroups([]); os.setgid(65534); os.setuid(65534)
resource.setrlimit(resource.RLIMIT_NPROC, (1, resource.getrlimit(resource.RLIMIT_NPROC)[1]))
try:
    threading.Thread(target=lambda: None).start()
    sys.exit(7)
except RuntimeError:
    pass
sys.exit(3)
""", 3, None, LIMIT, 8),
    # Children forked while the exit callback waits for a handler in flight
    # are not exiting: each serves its own server's handler. Status 6: a
    # child's message was dropped (or the child failed); 7: no child was
    # forked during the callback, so the case would prove nothing.
    "fork_during_exit_callback": ("""
import atexit
state = {"exiting": False, "during": 0, "failed": []}
stop = threading.Event(); forker_done = threading.Event()
def judge():  # after zelk's exit callback
    stop.set(); forker_done.wait(30)
    if state["failed"]:
        sys.stderr.write("children failed: %r\\n" % state["failed"]); sys.stderr.flush(); os._exit(6)
    if not state["during"]:
        os._exit(7)
atexit.register(judge)
import zelk
atexit.register(lambda: state.update(exiting=True))  # before zelk's exit callback
def child():
    got = threading.Event()
    def on_message(sid, data):
        got.set()
        return b"r"
    port = free_port()
    c = zelk.ZELKWSServerConfig(); c.port = port
    s = zelk.ZELKWSServerPy(c, zelk.ZELKWSPythonHandler(None, None, on_message, None)); s.start()
    k = zelk.ZELKWSClientPy(f"ws://127.0.0.1:{port}/"); k.connect(); k.send(b"x")
    os._exit(0 if got.wait(10) else 1)
def forker():
    while not stop.is_set():
        during = state["exiting"]
        pid = os.fork()
        if pid == 0:
            try:
                child()
            finally:
                os._exit(2)
        code = wait_child(pid, 20)
        if code:
            state["failed"].append(code)
        elif during:
            state["during"] += 1
        time.sleep(0.15)
    forker_done.set()
entered = threading.Event()
def slow(sid, data):
    entered.set(); time.sleep(3)
    return b"r"
port = free_port()
c = zelk.ZELKWSServerConfig(); c.port = port
s = zelk.ZELKWSServerPy(c, zelk.ZELKWSPythonHandler(None, None, slow, None)); s.start()
k = zelk.ZELKWSClientPy(f"ws://127.0.0.1:{port}/"); k.connect(); k.send(b"x")
entered.wait(20)
threading.Thread(target=forker, daemon=True).start()
""", 0, "prelude", LIMIT, 8),
    # A child forked while a thread of the parent waited for a borrow: the
    # borrows of the child's own objects wake their waiters.
    "fork_borrow_wakeup": ("""
srv = socket.socket(); srv.bind(("127.0.0.1", 0)); srv.listen(64)
threading.Thread(target=lambda: [srv.accept() for _ in range(999)], daemon=True).start()
peer = srv.getsockname()[1]
g = zelk.ZELKGrpcClientPy(f"http://127.0.0.1:{peer}"); g.with_timeout(30)
def holder():
    while True:
        try: g.connect()  # an exclusive borrow for 30 s
        except RuntimeError: pass
def waiter():
    while True: g.is_connected()  # waits for that borrow
threading.Thread(target=holder, daemon=True).start(); time.sleep(0.2)
threading.Thread(target=waiter, daemon=True).start(); time.sleep(0.3)
pid = os.fork()
if pid == 0:
    x = zelk.ZELKGrpcClientPy(f"http://127.0.0.1:{peer}"); x.with_timeout(1)
    def c1():
        while True:
            try: x.connect()
            except RuntimeError: pass
    def c2():
        while True: x.with_retry(1, 1)
    threading.Thread(target=c1, daemon=True).start(); threading.Thread(target=c2, daemon=True).start()
    time.sleep(2)
    os._exit(0)
sys.exit(wait_child(pid))
""", 0, None, LIMIT, 8),
    # A forked child calls objects made by the parent, some in use by the
    # parent's threads at the fork, some idle: each call returns or fails
    # at once naming the parent process. Status 5 (with the calls that did
    # not) otherwise.
    "fork_calls_on_parent_objects": ("""
import base64, hashlib
# A WebSocket peer that opens and then never reads.
mute = socket.socket(); mute.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
mute.bind(("127.0.0.1", 0)); mute.listen(8)
def serve_mute():
    held = []
    while True:
        conn, _ = mute.accept(); held.append(conn)
        head = b""
        while b"\\r\\n\\r\\n" not in head: head += conn.recv(4096)
        key = [l.split(b":", 1)[1].strip() for l in head.split(b"\\r\\n") if l.lower().startswith(b"sec-websocket-key:")][0]
        accept = base64.b64encode(hashlib.sha1(key + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest())
        conn.sendall(b"HTTP/1.1 101 Switching Protocols\\r\\nUpgrade: websocket\\r\\nConnection: Upgrade\\r\\n"
                     b"Sec-WebSocket-Accept: " + accept + b"\\r\\n\\r\\n")
threading.Thread(target=serve_mute, daemon=True).start()
silent = socket.socket(); silent.bind(("127.0.0.1", 0)); silent.listen(8)
threading.Thread(target=lambda: [silent.accept() for _ in range(99)], daemon=True).start()
# In use at the fork: a connect to a silent peer, a send that never ends.
g = zelk.ZELKGrpcClientPy("http://127.0.0.1:%d" % silent.getsockname()[1]); g.with_timeout(30)
def connecting():
    while True:
        try: g.connect()
        except RuntimeError: pass
cfg = zelk.ZELKWSClientConfig(); cfg.connect_timeout = 60; cfg.max_message_size = 8 << 20
busy = zelk.ZELKWSClientPy.with_config("ws://127.0.0.1:%d/" % mute.getsockname()[1], cfg); busy.connect()
def sending():
    while True:
        try: busy.send(b"x" * (4 << 20))
        except RuntimeError: pass
# Idle at the fork: a server with a handler and a client connected to it.
port = free_port()
c = zelk.ZELKWSServerConfig(); c.port = port
s = zelk.ZELKWSServerPy(c, zelk.ZELKWSPythonHandler(None, None, lambda sid, data: data, None)); s.start()
idle = zelk.ZELKWSClientPy(f"ws://127.0.0.1:{port}/"); idle.connect(); idle.send(b"x")
threading.Thread(target=connecting, daemon=True).start()
threading.Thread(target=sending, daemon=True).start()
time.sleep(0.5)
pid = os.fork()
if pid == 0:
    bad = []
    for name, call in [("grpc in use", g.is_connected), ("ws send in use", lambda: busy.send(b"x")),
                       ("server stop", s.stop), ("server running", s.is_running),
                       ("ws send idle", lambda: idle.send(b"x")), ("ws close idle", idle.close),
                       ("grpc connect", g.connect)]:
        begun = time.monotonic()
        try:
            call(); outcome = "returned"
        except RuntimeError as e:
            outcome = str(e)
        took = time.monotonic() - begun
        if took > 2 or (outcome != "returned" and "parent process" not in outcome):
            bad.append((name, outcome, round(took, 2)))
    if bad:
        sys.stderr.write("%r\\n" % bad); sys.stderr.flush()
    os._exit(5 if bad else 0)
sys.exit(wait_child(pid))
""", 0),
    # A forked child of a parent thread that holds more borrows than fit in
    # place (nested calls through a conversion that runs Python code), the
    # innermost an exclusive borrow of a client waiting on a silent peer:
    # the child's call on that client fails at once, naming the parent.
    # Status 5: it returned or failed otherwise; 99: it hung.
    "fork_deep_borrows": ("""
srv = socket.socket(); srv.bind(("127.0.0.1", 0)); srv.listen(64)
threading.Thread(target=lambda: [srv.accept() for _ in range(999)], daemon=True).start()
g = zelk.ZELKGrpcClientPy("http://127.0.0.1:%d" % srv.getsockname()[1]); g.with_timeout(30)
k = zelk.ZELKWSClientPy("ws://127.0.0.1:1/")
inside = threading.Event()
class Nest:
    def __init__(self, depth): self.depth = depth
    def __len__(self): return 0
    def __getitem__(self, i): raise IndexError
    def __iter__(self):
        if self.depth == 0:
            inside.set()
            try: g.connect()  # exclusive borrow, 30 s
            except RuntimeError: pass
        else:
            try: k.send(Nest(self.depth - 1))  # a shared borrow of k, then its argument converts
            except RuntimeError: pass
        return iter([])
threading.Thread(target=lambda: k.send(Nest(150)), daemon=True).start()
if not inside.wait(20):
    sys.exit(8)
time.sleep(0.3)
pid = os.fork()
if pid == 0:
    exit_unless_refused(g.is_connected, "parent process", 5)
    os._exit(0)
sys.exit(wait_child(pid))
""", 0, None, LIMIT, 8),
    # Daemon threads connecting WSS clients (each builds a TLS context on
    # the calling thread) while the script ends: none is inside OpenSSL
    # when exit() tears it down.
    "wss_connects_on_daemon_threads": """
def loop():
    while True:
        k = zelk.ZELKWSClientPy("wss://127.0.0.1:9/")
        try: k.connect()
        except RuntimeError: pass
for _ in range(4):
    threading.Thread(target=loop, daemon=True).start()
time.sleep(1.0)
""",
    # Checkers with HTTPS probes made and released in a loop on daemon
    # threads: one released there while the process exits is halted by the
    # exit, never destroyed on that thread.
    "https_checkers_released_on_daemon_threads": """
def loop():
    while True:
        ch = zelk.ZELKHealthChecker(1)
        for _ in range(20): ch.start_health_check("b", HTTPS_URL)
        time.sleep(0.002)
        del ch
for _ in range(2):
    threading.Thread(target=loop, daemon=True).start()
time.sleep(1.0)
""",
    # The same, kept: checkers made while the exit callback runs start
    # nothing, and those made before are all halted within the bound.
    "https_checkers_made_during_exit": """
keep = []
def loop():
    while True:
        ch = zelk.ZELKHealthChecker(1)
        for _ in range(20): ch.start_health_check("b", HTTPS_URL)
        time.sleep(0.002)
        keep.append(ch)
for _ in range(2):
    threading.Thread(target=loop, daemon=True).start()
time.sleep(1.0)
""",
    # Finalizers that run on the exiting thread after zelk's exit callback
    # (a daemon thread's thread-local state, cleared by finalization) make a
    # client and call it: the call fails at once, saying why, instead of
    # waiting out the client's limit. The first such call ends the process
    # with status 3 (none ran: 0); status 5: another outcome.
    "calls_from_finalizers_after_exit_callback": ("""
silent = socket.socket(); silent.bind(("127.0.0.1", 0)); silent.listen(64)
threading.Thread(target=lambda: [silent.accept() for _ in range(999)], daemon=True).start()
class AtEnd:
    def __del__(self):
        g = zelk.ZELKGrpcClientPy("http://127.0.0.1:%d" % silent.getsockname()[1]); g.with_timeout(20)
        exit_unless_refused(g.connect, "process is exiting", 5)
        os._exit(3)
local = threading.local()
def worker():
    local.x = AtEnd()
    time.sleep(1000)
for _ in range(3):
    threading.Thread(target=worker, daemon=True).start()
time.sleep(0.3)
""", 3),
    # zelk first imported by an exit hook (a shutdown report that uses it
    # lazily): its own exit callback comes too late to run. What the hook
    # made, a handler call in flight, is released by finalization's
    # collection of a cycle: the objects go to the late halt instead of
    # being halted without a bound behind the parked handler.
    "objects_made_by_an_exit_hook_in_a_cycle": ("""
import atexit, socket, time
def hook():
    import zelk
    with socket.socket() as t:
        t.bind(("127.0.0.1", 0)); port = t.getsockname()[1]
    def slow(sid, data):
        time.sleep(1.0)
        return data
    c = zelk.ZELKWSServerConfig(); c.port = port
    s = zelk.ZELKWSServerPy(c, zelk.ZELKWSPythonHandler(None, None, slow, None)); s.start()
    k = zelk.ZELKWSClientPy("ws://127.0.0.1:%d/" % port); k.connect(); k.send(b"x")
    time.sleep(0.2)
    cycle = [s, k]; cycle.append(cycle)
atexit.register(hook)
""", 0, "bare"),
    # A child forked by an exit hook that runs after zelk's callback is not
    # exiting: its own server handles its client's message; it then returns
    # into the rest of the exit, its objects in a cycle with a handler call
    # in flight, and ends like the parent (status 0 from both; 4: the child
    # hung, 5: its handler was not called).
    "fork_in_an_exit_hook_after_zelks_callback": ("""
import atexit, os, socket, sys, time
parent = os.getpid()
kid = []
def report():  # registered first: runs last
    if os.getpid() == parent and kid:
        status = wait_child(kid[0])
        if status != 0:
            os._exit(4 if status == 99 else status)
atexit.register(report)
def forker():  # registered before zelk's callback: runs after it
    pid = os.fork()
    if pid:
        kid.append(pid)
        return
    got = []
    def slow(sid, data):
        got.append(1); time.sleep(1.0)
        return data
    c = zelk.ZELKWSServerConfig(); c.port = free_port()
    s = zelk.ZELKWSServerPy(c, zelk.ZELKWSPythonHandler(None, None, slow, None)); s.start()
    k = zelk.ZELKWSClientPy("ws://127.0.0.1:%d/" % c.port); k.connect(); k.send(b"x"); k.send(b"y")
    time.sleep(0.3)
    if not got:
        os._exit(5)
    cycle = [s, k]; cycle.append(cycle)
atexit.register(forker)
import zelk
""", 0, "prelude"),
    # The same child releases its server and client in the rest of the exit
    # (the hook's frame ends), a handler call that never returns in flight:
    # those releases are the exit's, within its bound, and the child ends
    # with the status the exit asked for (4: it hung).
    "fork_in_an_exit_hook_releases_within_the_bound": ("""
import atexit, os, socket, sys, threading, time
HOOKS = []
atexit.register(lambda: [f() for f in HOOKS])  # registered before zelk's callback: runs after it
import zelk
def hook():
    pid = os.fork()
    if pid == 0:
        stuck = threading.Event()
        def slow(sid, data):
            stuck.wait()
            return b"r"
        c = zelk.ZELKWSServerConfig(); c.port = free_port()
        s = zelk.ZELKWSServerPy(c, zelk.ZELKWSPythonHandler(None, None, slow, None)); s.start()
        k = zelk.ZELKWSClientPy("ws://127.0.0.1:%d/" % c.port); k.connect(); k.send(b"x")
        time.sleep(0.3)
        return
    status = wait_child(pid, 20)
    if status != 3:
        os._exit(4 if status == 99 else status)
HOOKS.append(hook)
sys.exit(3)
""", 3, "prelude", LIMIT, 4),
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


def run_once(script, cwd, env, limit):
    cwd.mkdir()
    try:
        done = subprocess.run([sys.executable, "-c", script], cwd=cwd, env=env, capture_output=True,
                              timeout=limit)
    except subprocess.TimeoutExpired:
        return ("hung", b"")
    return (done.returncode, done.stderr)


@pytest.fixture(scope="module")
def https_peer():
    with HttpPeer(https=True) as peer:
        yield peer


# A case is a script, or (script, status, header, limit, runs): the status
# the script asks for, "bare" for a script that imports what it needs itself
# (zelk first in a sub-interpreter), "prelude" for one that imports only
# zelk itself, its limit in seconds, and how many runs at most (fewer for a
# script whose every run waits out the exit's bound).
def case_parts(case):
    if isinstance(case, str):
        case = (case,)
    script, status, header, limit, runs = case + (0, None, LIMIT, RUNS)[len(case) - 1:]
    return script, status, header, limit, min(runs, RUNS)


@pytest.mark.parametrize("name", sorted(CASES))
def test_script_ending_with_threads_in_zelk_exits_cleanly(name, tmp_path, request):
    # That sanitizer's allocator is not fork-safe: a child forked while
    # another thread holds one of its locks hangs in its first allocation
    # (seen in the server's case, in the child's exit), whatever the library
    # does. The plain pass runs these.
    if SANITIZER and name.startswith("fork_"):
        pytest.skip("the address sanitizer's allocator is not fork-safe")
    script, status, header, limit, runs = case_parts(CASES[name])
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    if "HTTPS_URL" in script:
        env["EXIT_TEST_HTTPS_URL"] = request.getfixturevalue("https_peer").url("/h")
    preamble = {"bare": "", "prelude": PRELUDE}.get(header, HEADER)
    script = preamble + textwrap.dedent(script)
    with concurrent.futures.ThreadPoolExecutor(PARALLEL) as pool:
        results = list(pool.map(lambda i: run_once(script, tmp_path / str(i), env, limit), range(runs)))
    bad = [(code, err.decode(errors="replace")[-2000:]) for code, err in results if code != status]
    assert not bad, f"{len(bad)} of {runs} runs failed; first: {bad[0]}"
    for code, err in results:
        assert b"Fatal Python error" not in err and b"terminate called" not in err, err.decode(errors="replace")
