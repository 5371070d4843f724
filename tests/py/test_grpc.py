"""The request server's Python classes: settings, registry, and the server
answering Python handlers over raw sockets."""
import socket
import threading
import time

import pytest

import zelk

HEAD = b"HTTP/2.0 200 OK\r\ncontent-type: application/grpc\r\n\r\n"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def ask(sock, path, body=b""):
    sock.sendall(b"POST x\r\n:path " + path + b"\r\n\r\n" + body)
    data = b""
    sock.settimeout(10)
    while not data.endswith(b"\r\n\r\n") or len(data) <= len(HEAD):
        chunk = sock.recv(65536)
        if not chunk:
            break
        data += chunk
    return data


def payload_of(reply):
    assert reply.startswith(HEAD)
    if reply[51:53] == b"\r\n":
        return ("error", reply[len(HEAD) + 32:-4].decode())
    n = int.from_bytes(reply[52:55], "big")
    assert reply[55 + n:] == b"\r\ngrpc-status: 0\r\n\r\n"
    return ("ok", reply[55:55 + n])


def test_config_faces():
    c = zelk.ZELKGrpcConfig()
    assert (c.addr, c.port, c.max_concurrent_requests, c.enable_tls, c.cert_path, c.key_path) == (
        "127.0.0.1", 50051, 100, False, None, None)
    c.cert_path = "/tmp/c.pem"
    assert c.cert_path == "/tmp/c.pem"
    c.cert_path = None
    assert c.cert_path is None
    with pytest.raises(OverflowError):
        c.port = 65536
    assert c.port == 50051
    with pytest.raises(OverflowError):
        c.max_concurrent_requests = -1
    with pytest.raises(TypeError):
        c.enable_tls = 1
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del c.port
    with pytest.raises(TypeError, match="cannot create"):
        zelk.ZELKGrpcStats()


def test_registry_faces():
    r = zelk.ZELKGrpcServiceRegistryPy()
    assert r.list_services() == []
    r.register("calc", lambda m, d: b"1")
    r.register(service_name="calc", handler=lambda m, d: b"2")
    r.register("not callable", 5)
    assert sorted(r.list_services()) == ["calc", "not callable"]
    with pytest.raises(TypeError):
        r.register(5, lambda m, d: b"")


@pytest.fixture
def served():
    registry = zelk.ZELKGrpcServiceRegistryPy()
    config = zelk.ZELKGrpcConfig()
    port = free_port()
    config.port = port
    server = zelk.ZELKGrpcServerPy(config, registry)
    config.port = 1  # a copy was taken
    yield server, registry, port
    server.stop()


def test_python_handlers(served):
    server, registry, port = served
    calls = []

    def echo(method, data):
        calls.append((method, data))
        return b"ok:" + data

    def raising(method, data):
        raise ValueError("bad input\r\ngrpc-status: 0")

    def registers(method, data):
        registry.register("late", lambda m, d: b"late")
        return [104, 105]

    registry.register("echo", echo)
    registry.register("ints", lambda m, d: [104, 105])
    registry.register("text", lambda m, d: "a str")
    registry.register("raise", raising)
    registry.register("notcallable", 5)
    registry.register("registers", registers)
    server.start()
    assert server.is_running()
    assert "echo" in server.list_services()
    with socket.create_connection(("127.0.0.1", port)) as s:
        assert payload_of(ask(s, b"/echo/m", b"\x00\xffab")) == ("ok", b"ok:\x00\xffab")
        assert calls == [("m", b"\x00\xffab")]
        assert payload_of(ask(s, b"/ints/m")) == ("ok", b"hi")
        kind, text = payload_of(ask(s, b"/text/m"))
        assert kind == "error" and text.startswith("Failed to extract response bytes: ")
        kind, text = payload_of(ask(s, b"/raise/m"))
        assert (kind, text) == ("error", "Python handler error: ValueError: bad input%0D%0Agrpc-status: 0")
        kind, text = payload_of(ask(s, b"/notcallable/m"))
        assert kind == "error" and text.startswith("Python handler error: TypeError: ")
        assert payload_of(ask(s, b"/registers/m")) == ("ok", b"hi")
        assert payload_of(ask(s, b"/late/m")) == ("ok", b"late")
        assert payload_of(ask(s, b"/missing/m")) == ("error", "Service not found: missing")
    st = server.get_stats()
    assert st.requests_received == 7
    assert st.requests_completed == 4
    assert st.requests_failed == 4
    seen = []
    t = threading.Thread(target=lambda: seen.append(server.is_running()))
    t.start()
    t.join()
    assert seen == [True]


def test_request_without_body_reaches_the_handler_as_empty_bytes(served):
    server, registry, port = served
    seen = []

    def size(method, data):
        seen.append(data)
        return b"len:%d" % len(data)

    registry.register("size", size)
    server.start()
    with socket.create_connection(("127.0.0.1", port)) as s:
        assert payload_of(ask(s, b"/size/m")) == ("ok", b"len:0")
        assert payload_of(ask(s, b"/size/m", b"ab")) == ("ok", b"len:2")
    assert seen == [b"", b"ab"]


def test_default_server_listens_on_50051():
    with socket.socket() as probe:
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            probe.bind(("127.0.0.1", 50051))
        except OSError:
            pytest.fail("port 50051 is taken on 127.0.0.1: the default server test needs it free")
    server = zelk.ZELKGrpcServerPy()
    assert not server.is_running()
    assert server.list_services() == []
    server.start()
    try:
        with socket.create_connection(("127.0.0.1", 50051)) as s:
            assert payload_of(ask(s, b"/calc/add", b"abc")) == ("error", "Service not found: calc")
    finally:
        server.stop()
    assert not server.is_running()
    with pytest.raises(TypeError, match="config"):
        zelk.ZELKGrpcServerPy("127.0.0.1:1")
    bad = zelk.ZELKGrpcConfig()
    bad.addr = "localhost"
    with pytest.raises(RuntimeError, match="^gRPC error: Server error: Invalid address: "):
        zelk.ZELKGrpcServerPy(bad).start()
