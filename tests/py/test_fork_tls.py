"""Children forked while zelk's own threads are inside TLS (a checker's HTTPS
probes, wss:// clients connecting, OAuth exchanges) make their own checker,
client and exchange, and each reaches its peer.

OpenSSL keeps process-wide locks of its own and has no fork handling for
them: a child forked while another thread held one would wait on it for
good. Each case is a script run in a child interpreter a few times over; its
children are forked every few milliseconds from the start, while the
parent's first TLS set-ups run, and every child must end with its peers
reached within its bound (a hung child is killed and counted)."""
import asyncio
import concurrent.futures
import os
import ssl
import subprocess
import sys
import threading

import pytest
import websockets

from http_peer import Answer, HttpPeer

SANITIZER = "libasan" in os.environ.get("LD_PRELOAD", "")
RUNS = 3
PARALLEL = 3
LIMIT = 240  # seconds for one run (a hung child is killed at its bound, within it)

SCRIPT = r"""
import os, sys, threading, time
import zelk
from child_wait import wait_child

HTTPS_URL, WSS_URL = os.environ["FORK_TEST_HTTPS_URL"], os.environ["FORK_TEST_WSS_URL"]
kind, children, gap = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
every_part = kind == "every_part"

def oauth_manager():
    m = zelk.ZELKOAuthManager()
    m.register_provider(zelk.ZELKOAuthProvider("g", "Google", "c1", "s3cret", "https://idp.example/authorize",
                                               HTTPS_URL + "/token", HTTPS_URL + "/me", ["openid"], True, None))
    return m

# The exit status of a child, 99 when it has not ended by `end` (killed).
def status_by(pid, end):
    return wait_child(pid, max(0.0, end - time.monotonic()))

# A probe runs every second within a limit of its own (5 s), a connection
# or an exchange within its own (10 s): on a busy machine one may time out,
# a wait, and a later one reaches the peer. A child stuck on a lock its
# parent's threads held never has one end at all.
PROBE_BOUND = 30

# `call()`, again after a failure, until it succeeds or PROBE_BOUND passes.
def reached(call):
    end = time.monotonic() + PROBE_BOUND
    while True:
        try:
            return call()
        except RuntimeError:
            if time.monotonic() > end:
                raise
            time.sleep(0.1)

def probe_reaches_its_peer():
    checker = zelk.ZELKHealthChecker(1)
    checker.start_health_check("c", HTTPS_URL + "/h")
    end = time.monotonic() + PROBE_BOUND
    while True:
        got = checker.get_health_status("c")
        if any(r.get_is_healthy() for r in got):
            return checker
        if time.monotonic() > end:
            why = "; ".join(r.get_error_message() or "" for r in got) or "no result"
            sys.stderr.write("probe: %s\n" % why); sys.stderr.flush()
            os._exit(1)
        time.sleep(0.02)

# Exits 0 once every one of its own objects reached its peer; 1 (with why
# on stderr) otherwise. With every part, it then forks a child of its own
# beside its checker, which must reach the peer too.
def child():
    if every_part:
        def wss():
            k = zelk.ZELKWSClientPy(WSS_URL)
            k.connect(); k.send(b"child"); k.close()
        reached(wss)
        token = reached(lambda: oauth_manager().exchange_code_for_token("g", "code", "r"))
        assert token.access_token == "t", token.access_token
    checker = probe_reaches_its_peer()  # still probing at the next fork
    if every_part:
        pid = os.fork()
        if pid == 0:
            probe_reaches_its_peer()
            os._exit(0)
        if status_by(pid, time.monotonic() + PROBE_BOUND + 15):
            sys.stderr.write("grandchild failed\n"); sys.stderr.flush()
            os._exit(1)
    os._exit(0)

def forever(step):
    def run():
        while True:
            try:
                step()
            except RuntimeError:
                pass
    threading.Thread(target=run, daemon=True).start()

def wss_client():
    k = zelk.ZELKWSClientPy(WSS_URL); k.connect(); k.send(b"parent"); k.close()

checker = zelk.ZELKHealthChecker(1)
for i in range(40 if every_part else 20):
    checker.start_health_check("s", HTTPS_URL + "/h")
if every_part:
    for _ in range(3):
        forever(wss_client)
    manager = oauth_manager()
    forever(lambda: manager.exchange_code_for_token("g", "code", "r"))

kids = []
for i in range(children):
    pid = os.fork()
    if pid == 0:
        try:
            child()
        except BaseException as e:
            sys.stderr.write("child: %r\n" % (e,)); sys.stderr.flush()
        os._exit(1)
    kids.append(pid)
    time.sleep(gap)

failed, hung = 0, 0
end = time.monotonic() + 6 * PROBE_BOUND
for pid in kids:
    status = status_by(pid, end)
    failed += status not in (0, 99)
    hung += status == 99
sys.stderr.write("%d of %d children failed, %d of them hung\n" % (failed + hung, children, hung)); sys.stderr.flush()
os._exit(0 if failed + hung == 0 else 5)
"""


@pytest.fixture(scope="module")
def https_peer():
    def answer(handler):
        if handler.command == "POST":
            return Answer(200, b'{"access_token": "t", "token_type": "Bearer", "expires_in": 60}',
                          {"Content-Type": "application/json"})
        return Answer()

    with HttpPeer(answer, https=True) as peer:
        yield peer


@pytest.fixture(scope="module")
def wss_peer(https_peer):
    """A python3-websockets server over TLS with the HTTPS peer's certificate,
    on its own thread and loop; it reads and drops what it is sent."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(https_peer.cert_file, https_peer.key_file)
    loop = asyncio.new_event_loop()
    ready = threading.Event()
    port = []

    async def drain(ws, path=None):
        try:
            async for _ in ws:
                pass
        except websockets.ConnectionClosed:
            pass

    async def main():
        stop = asyncio.Event()
        loop.stop_serving = stop.set
        async with websockets.serve(drain, "127.0.0.1", 0, ssl=ctx) as server:
            port.append(server.sockets[0].getsockname()[1])
            ready.set()
            await stop.wait()

    thread = threading.Thread(target=loop.run_until_complete, args=(main(),), daemon=True)
    thread.start()
    assert ready.wait(10)
    yield f"wss://127.0.0.1:{port[0]}/"
    loop.call_soon_threadsafe(loop.stop_serving)
    thread.join(10)


def run_once(args, env):
    try:
        done = subprocess.run([sys.executable, "-c", SCRIPT, *args], env=env, capture_output=True, timeout=LIMIT)
    except subprocess.TimeoutExpired:
        return ("hung", b"")
    return (done.returncode, done.stderr)


# kind, children, seconds between two forks
CASES = {
    # A checker's first HTTPS probes only, a child every 2 ms.
    "checker": ("checker", 25, 0.002),
    # Beside them wss:// clients connecting on three threads and OAuth
    # exchanges on a fourth; each child also connects a client of its own
    # and makes an exchange of its own, then forks a grandchild beside its
    # own checker.
    "every_part": ("every_part", 30, 0.01),
}


@pytest.mark.parametrize("name", sorted(CASES))
def test_children_forked_beside_tls_reach_their_peers(name, https_peer, wss_peer):
    # That sanitizer's allocator is not fork-safe (see test_interpreter_exit).
    if SANITIZER:
        pytest.skip("the address sanitizer's allocator is not fork-safe")
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    env["SSL_CERT_FILE"] = https_peer.cert_file
    env["FORK_TEST_HTTPS_URL"] = https_peer.url("")
    env["FORK_TEST_WSS_URL"] = wss_peer
    for var in ("http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"):
        env.pop(var, None)
    args = [str(a) for a in CASES[name]]
    with concurrent.futures.ThreadPoolExecutor(PARALLEL) as pool:
        results = list(pool.map(lambda _: run_once(args, env), range(RUNS)))
    bad = [(code, err.decode(errors="replace")[-2000:]) for code, err in results if code != 0]
    assert not bad, f"{len(bad)} of {RUNS} runs failed; first: {bad[0]}"
