"""The WebSocket classes: records, the server against python3-websockets
clients, the client against a python3-websockets server, and wss."""
import asyncio
import os
import socket
import ssl
import subprocess
import sys
import textwrap
import threading
import time

import pytest
import websockets

import zelk


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(pred, limit=10.0):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(0.01)
    return pred()


@pytest.fixture
def server_factory():
    made = []

    def make(handler=None):
        config = zelk.ZELKWSServerConfig()
        config.port = free_port()
        server = zelk.ZELKWSServerPy(config, handler) if handler else zelk.ZELKWSServerPy(config)
        server.start()
        made.append(server)
        return server, config.port

    yield make
    for s in made:
        s.stop()


def run(coro, limit=20):
    return asyncio.run(asyncio.wait_for(coro, limit))


# ---------------------------------------------------------------------------
# Records


def test_server_config_defaults_and_properties():
    c = zelk.ZELKWSServerConfig()
    assert (c.addr, c.port) == ("127.0.0.1", 8080)
    c.addr, c.port = "0.0.0.0", 0
    assert (c.addr, c.port) == ("0.0.0.0", 0)
    with pytest.raises(OverflowError):
        c.port = 65536
    with pytest.raises(OverflowError):
        c.port = -1
    assert c.port == 0
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del c.addr
    with pytest.raises(TypeError):
        c.addr = 5


def test_client_config_defaults_and_properties():
    c = zelk.ZELKWSClientConfig()
    assert (c.heartbeat_interval, c.heartbeat_timeout, c.max_message_size, c.connect_timeout,
            c.reconnect_interval, c.auto_reconnect) == (30, 60, 65536, 10, 5, False)
    c.connect_timeout = 3
    c.auto_reconnect = True
    assert (c.connect_timeout, c.auto_reconnect) == (3, True)
    with pytest.raises(OverflowError):
        c.max_message_size = -1
    with pytest.raises(OverflowError):
        c.max_message_size = 1 << 64
    assert c.max_message_size == 65536


@pytest.mark.parametrize("cls", ["ZELKWSServerStats", "ZELKWSSessionInfo", "ZELKWSClientStats", "ZELKWSEvent"])
def test_records_without_constructor(cls):
    with pytest.raises(TypeError, match="cannot create"):
        getattr(zelk, cls)()


def test_event_variants():
    E = zelk.ZELKWSEvent
    m = E.Message("s1", b"ab")
    assert type(m).__name__ == "ZELKWSEvent_Message" and isinstance(m, E)
    assert (m.session_id, m.data) == ("s1", b"ab")
    assert E.Message("s", [1, 2]).data == b"\x01\x02"
    assert E.Message("s", bytearray(b"x")).data == b"x"
    with pytest.raises(TypeError):
        E.Message("s", "text")
    assert E.Error("s", "bad").message == "bad"
    assert E.Connected.__match_args__ == ("session_id",)
    assert E.Message.__match_args__ == ("session_id", "data")
    assert E.Error.__match_args__ == ("session_id", "message")
    match E.Disconnected("gone"):
        case E.Disconnected(sid):
            assert sid == "gone"
        case _:
            pytest.fail("no match")
    with pytest.raises(AttributeError):
        m.data = b"y"


def test_session_manager_is_always_empty():
    m = zelk.ZELKWSSessionManagerPy(10)
    assert m.get_session_count() == 0
    assert m.get_all_sessions() == []
    assert m.broadcast(b"abc") == 0
    assert m.broadcast([1, 2]) == 0
    with pytest.raises(TypeError):
        m.broadcast("abc")

    async def from_a_loop():
        return m.get_session_count(), m.broadcast(b"x")

    assert run(from_a_loop()) == (0, 0)


def test_new_server_and_client_state():
    s = zelk.ZELKWSServerPy(zelk.ZELKWSServerConfig())
    assert not s.is_running()
    assert s.get_active_session_count() == 0
    st = s.get_stats()
    assert [st.total_connections, st.active_connections, st.total_messages_sent, st.total_messages_received,
            st.total_bytes_sent, st.total_bytes_received, st.connection_errors, st.message_errors] == [0] * 8
    s.stop()
    s.stop()
    assert not s.is_running()
    with pytest.raises(TypeError, match="config"):
        zelk.ZELKWSServerPy("127.0.0.1:80")
    with pytest.raises(TypeError, match="handler"):
        zelk.ZELKWSServerPy(zelk.ZELKWSServerConfig(), handler=5)

    c = zelk.ZELKWSClientPy("ws://127.0.0.1:1")
    assert not c.is_connected()
    cs = c.get_stats()
    assert cs.total_connections == 0 and cs.last_connected_at is None
    with pytest.raises(RuntimeError, match="^WebSocket error: Connection error: Not connected to WebSocket server$"):
        c.send(b"x")
    with pytest.raises(RuntimeError, match="Not connected"):
        c.send_text("x")
    with pytest.raises(TypeError):
        c.send("text")
    c.close()


@pytest.mark.parametrize("addr", ["localhost", "::1", "127.0.0.1:80"])
def test_start_refuses_what_is_not_an_ip_literal(addr):
    c = zelk.ZELKWSServerConfig()
    c.addr = addr
    s = zelk.ZELKWSServerPy(c)
    with pytest.raises(RuntimeError, match="^WebSocket error: Server error: Invalid address: "):
        s.start()
    assert not s.is_running()


def test_bind_failure(server_factory):
    _, port = server_factory()
    c = zelk.ZELKWSServerConfig()
    c.port = port
    s = zelk.ZELKWSServerPy(c)
    with pytest.raises(RuntimeError, match="^WebSocket error: Server error: Failed to bind: "):
        s.start()


# ---------------------------------------------------------------------------
# Server against python3-websockets clients


def test_server_echoes_counts_and_broadcasts(server_factory):
    server, port = server_factory()
    url = f"ws://127.0.0.1:{port}"

    async def scenario():
        async with websockets.connect(url) as a, websockets.connect(url) as b:
            await a.send(b"abc")
            assert await a.recv() == b"abc"
            await a.send("not echoed")
            pong = await a.ping(b"hi")
            await pong
            assert await a.recv() == b"hi"  # the ping's payload, as binary
            # broadcast runs on a plain thread while this loop keeps reading
            count = await asyncio.get_running_loop().run_in_executor(None, server.broadcast, b"all")
            assert count == 2
            assert await a.recv() == b"all"
            assert await b.recv() == b"all"
            assert server.get_active_session_count() == 2
            assert await asyncio.get_running_loop().run_in_executor(None, server.is_running)

    run(scenario())
    assert wait_for(lambda: server.get_active_session_count() == 0)
    st = server.get_stats()
    assert st.total_connections == 2
    assert st.active_connections == 0
    assert st.total_messages_received == 2
    assert st.total_bytes_received == 3 + len("not echoed")
    assert st.total_messages_sent == 3
    assert st.total_bytes_sent == 3 + 6
    assert st.message_errors == 0
    with pytest.raises(TypeError):
        server.broadcast("text")


def test_stop_sends_a_close_and_start_works_again(server_factory):
    server, port = server_factory()

    async def scenario():
        async with websockets.connect(f"ws://127.0.0.1:{port}") as ws:
            await asyncio.get_running_loop().run_in_executor(None, server.stop)
            with pytest.raises(websockets.ConnectionClosed):
                await ws.recv()

    run(scenario())
    assert not server.is_running()
    assert wait_for(lambda: server.get_stats().active_connections == 0)
    server.start()
    assert server.is_running()

    async def again():
        async with websockets.connect(f"ws://127.0.0.1:{port}") as ws:
            await ws.send(b"x")
            return await ws.recv()

    assert run(again()) == b"x"


def test_python_handler(server_factory):
    events = []
    holder = {}

    def on_message(sid, data):
        events.append(("message", data))
        if data == b"none":
            return None
        if data == b"raise":
            raise ValueError("handler failed")
        if data == b"str":
            return "not bytes"
        if data == b"stats":
            return str(holder["server"].get_stats().total_messages_received).encode()
        return b"re:" + data

    handler = zelk.ZELKWSPythonHandler(
        lambda sid: events.append(("connect", sid)),
        lambda sid: events.append(("disconnect", sid)),
        on_message,
        None,
    )
    server, port = server_factory(handler)
    holder["server"] = server
    unraisable = []
    old_hook = sys.unraisablehook
    sys.unraisablehook = lambda u: unraisable.append(u)
    try:
        async def scenario():
            async with websockets.connect(f"ws://127.0.0.1:{port}") as ws:
                await ws.send("hello")
                assert await ws.recv() == b"re:hello"  # text: its UTF-8 bytes, the reply as binary
                for quiet in (b"none", b"raise", b"str"):
                    await ws.send(quiet)
                await ws.send(b"stats")
                assert await ws.recv() == b"5"
                await ws.send(b"bin")
                assert await ws.recv() == b"re:bin"

        run(scenario())
        assert wait_for(lambda: ("disconnect", events[0][1]) in events)
    finally:
        sys.unraisablehook = old_hook
    assert events[0][0] == "connect"
    assert [e for e in events if e[0] == "message"] == [
        ("message", b"hello"), ("message", b"none"), ("message", b"raise"), ("message", b"str"),
        ("message", b"stats"), ("message", b"bin")]
    assert len(unraisable) == 2
    assert isinstance(unraisable[0].exc_value, ValueError)
    assert isinstance(unraisable[1].exc_value, TypeError)
    st = server.get_stats()
    # Replies to text are sent but not counted; replies to binary are.
    assert st.total_messages_sent == 2
    assert st.total_bytes_sent == len(b"5") + len(b"re:bin")


def test_empty_messages_reach_the_handler_as_empty_bytes(server_factory):
    seen = []

    def on_message(sid, data):
        seen.append(data)
        return b"len:%d" % len(data)

    server, port = server_factory(zelk.ZELKWSPythonHandler(None, None, on_message, None))

    async def scenario():
        async with websockets.connect(f"ws://127.0.0.1:{port}") as ws:
            await ws.send(b"")
            assert await ws.recv() == b"len:0"
            await ws.send("")
            assert await ws.recv() == b"len:0"

    run(scenario())
    assert seen == [b"", b""]


# ---------------------------------------------------------------------------
# Client against a python3-websockets server


class Peer:
    """A python3-websockets server on its own thread and loop."""

    def __init__(self, ssl_context=None):
        self.received = []
        self.closed_codes = []
        self.connections = []
        self.ready = threading.Event()
        self.loop = asyncio.new_event_loop()
        self.ssl_context = ssl_context
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()
        assert self.ready.wait(10)

    async def _handler(self, ws, path=None):
        self.connections.append(ws)
        try:
            async for message in ws:
                self.received.append(message)
                if message == "push":
                    await ws.send(b"pushed")
                    await ws.send("pushed text")
                if message == "ping me":
                    await asyncio.wait_for(await ws.ping(b"p"), 5)
                    await ws.send("pong seen")
        except websockets.ConnectionClosed:
            pass
        self.closed_codes.append(ws.close_code)

    def _run(self):
        asyncio.set_event_loop(self.loop)

        async def main():
            self.stop_event = asyncio.Event()
            async with websockets.serve(self._handler, "127.0.0.1", 0, ssl=self.ssl_context) as srv:
                self.port = srv.sockets[0].getsockname()[1]
                self.ready.set()
                await self.stop_event.wait()

        self.loop.run_until_complete(main())

    def stop(self):
        self.loop.call_soon_threadsafe(self.stop_event.set)
        self.thread.join(10)


def test_client_against_websockets_server():
    peer = Peer()
    try:
        url = f"ws://127.0.0.1:{peer.port}/path"
        c = zelk.ZELKWSClientPy(url)
        c.connect()
        c.connect()
        assert c.is_connected()
        seen = []
        t = threading.Thread(target=lambda: seen.append(c.is_connected()))
        t.start()
        t.join()
        assert seen == [True]
        c.send(b"\x00\x01")
        c.send([104, 105])
        c.send_text("héllo")
        c.send_text("push")
        c.send_text("ping me")
        assert wait_for(lambda: c.get_stats().total_messages_received == 3)
        st = c.get_stats()
        assert st.total_connections == 1
        assert st.total_messages_sent == 5
        assert st.total_bytes_sent == 2 + 2 + len("héllo".encode()) + 4 + 7
        assert st.last_connected_at is not None and st.last_connected_at > 1_600_000_000
        assert wait_for(lambda: len(peer.received) == 5)
        assert peer.received[:3] == [b"\x00\x01", b"hi", "héllo"]
        c.close()
        assert not c.is_connected()
        assert wait_for(lambda: peer.closed_codes == [1000])
        with pytest.raises(RuntimeError, match="Not connected"):
            c.send(b"x")
        c.connect()
        assert c.get_stats().total_connections == 2
        c.close()

        cfg = zelk.ZELKWSClientConfig()
        cfg.max_message_size = 4
        small = zelk.ZELKWSClientPy.with_config(url, cfg)
        cfg.max_message_size = 1000
        small.connect()
        with pytest.raises(RuntimeError, match=r"^WebSocket error: Message too large: 5 bytes \(max: 4\)$"):
            small.send(b"12345")
        small.close()
    finally:
        peer.stop()


@pytest.mark.parametrize("url", ["ws://127.0.0.1:1/a b", "http://127.0.0.1:1/", "ws:///x"])
def test_client_connect_failures(url):
    c = zelk.ZELKWSClientPy(url)
    with pytest.raises(RuntimeError, match="^WebSocket error: Connection error: (Invalid WebSocket URL|Failed to connect)"):
        c.connect()
    assert not c.is_connected()
    assert c.get_stats().total_connections == 0


# ---------------------------------------------------------------------------
# wss


@pytest.fixture(scope="module")
def certificates(tmp_path_factory):
    d = tmp_path_factory.mktemp("certs")

    def sh(*args):
        subprocess.run(args, check=True, capture_output=True, cwd=d)

    sh("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=zelk test CA",
       "-keyout", "ca.key", "-out", "ca.pem", "-addext", "basicConstraints=critical,CA:TRUE",
       "-addext", "keyUsage=critical,keyCertSign")
    sh("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", "server.key",
       "-out", "server.csr")
    (d / "ext.cnf").write_text("subjectAltName=IP:127.0.0.1\n")
    sh("openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
       "-days", "2", "-out", "server.pem", "-extfile", "ext.cnf")
    return d


def tls_peer(certs):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(certs / "server.pem", certs / "server.key")
    return Peer(ctx)


CHILD = textwrap.dedent("""
    import sys, zelk
    c = zelk.ZELKWSClientPy(sys.argv[1])
    try:
        c.connect()
        c.send_text("over tls")
        c.close()
        print("ok")
    except RuntimeError as e:
        print(e)
""")


def child(url, cert_file=None):
    env = dict(os.environ)
    env.pop("SSL_CERT_FILE", None)
    if cert_file:
        env["SSL_CERT_FILE"] = str(cert_file)
    out = subprocess.run([sys.executable, "-c", CHILD, url], env=env, capture_output=True, text=True, timeout=60)
    return out.stdout.strip()


def test_wss_trusts_the_system_store(certificates):
    peer = tls_peer(certificates)
    try:
        assert child(f"wss://127.0.0.1:{peer.port}/", certificates / "ca.pem") == "ok"
        assert wait_for(lambda: peer.received == ["over tls"])
        # Not in the trust store: refused.
        text = child(f"wss://127.0.0.1:{peer.port}/")
        assert text.startswith("WebSocket error: Connection error: Failed to connect to WebSocket server: "), text
        # Trusted, but issued for another name.
        text = child(f"wss://localhost:{peer.port}/", certificates / "ca.pem")
        assert text.startswith("WebSocket error: Connection error: Failed to connect to WebSocket server: "), text
    finally:
        peer.stop()
