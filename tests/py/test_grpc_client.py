"""The gRPC client from Python against an in-process grpcio server (our calls
let the interpreter lock go, so its handlers run meanwhile)."""
import collections
import socket
import threading
from concurrent import futures

import grpc
import pytest
from google.protobuf import wrappers_pb2

import zelk


class Handlers(grpc.GenericRpcHandler):
    """Echo, Greet (value + b" world"), NotFound, Unavailable, Flaky
    (UNAVAILABLE once per value, then Echo)."""

    def __init__(self):
        self.calls = collections.Counter()
        self.lock = threading.Lock()

    def service(self, details):
        name = details.method.rsplit("/", 1)[-1]

        def unary(request, context):
            with self.lock:
                self.calls[name] += 1
                n = self.calls[name]
            if name == "Echo" or (name == "Flaky" and n > 1):
                return wrappers_pb2.BytesValue(value=request.value)
            if name == "Greet":
                return wrappers_pb2.BytesValue(value=request.value + b" world")
            if name == "NotFound":
                context.abort(grpc.StatusCode.NOT_FOUND, "no such thing")
            context.abort(grpc.StatusCode.UNAVAILABLE, "down for now")

        return grpc.unary_unary_rpc_method_handler(
            unary,
            request_deserializer=wrappers_pb2.BytesValue.FromString,
            response_serializer=wrappers_pb2.BytesValue.SerializeToString)


@pytest.fixture(scope="module")
def peer():
    handlers = Handlers()
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=4), handlers=[handlers])
    port = server.add_insecure_port("127.0.0.1:0")
    server.start()
    yield handlers, port
    server.stop(None)


@pytest.fixture
def client(peer):
    handlers, port = peer
    handlers.calls.clear()
    c = zelk.ZELKGrpcClientPy(f"http://127.0.0.1:{port}")
    c.with_retry(3, 10)
    c.connect()
    yield c
    c.disconnect()


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def counters(c):
    s = c.get_stats()
    return (s.requests_received, s.requests_completed, s.requests_failed, s.bytes_received, s.bytes_sent,
            s.active_connections)


def test_new_client_and_refused_connects():
    c = zelk.ZELKGrpcClientPy("http://127.0.0.1:1")
    assert not c.is_connected()
    assert c.get_endpoint() == "http://127.0.0.1:1"
    assert counters(c) == (0, 0, 0, 0, 0, 0)
    with pytest.raises(RuntimeError, match="^gRPC error: Client error: Not connected to gRPC server$"):
        c.call("s", "m", b"x")
    assert counters(c) == (0, 0, 0, 0, 0, 0)
    assert c.disconnect() is None  # never connected: nothing to release

    port = closed_port()
    cases = [
        ("http://127.0.0.1 :1", "Connection failed: Invalid endpoint: invalid URI"),
        (f"http://127.0.0.1:{port}", "Connection failed: Connection failed: transport error"),
        (f"127.0.0.1:{port}", "Connection failed: Connection failed: transport error"),
        (f"https://127.0.0.1:{port}", "Connection failed: Connection failed: TLS (https) is not supported"),
    ]
    for endpoint, text in cases:
        c = zelk.ZELKGrpcClientPy(endpoint)
        with pytest.raises(RuntimeError) as e:
            c.connect()
        assert str(e.value) == "gRPC error: " + text, endpoint
        assert not c.is_connected()


def test_calls_and_counters(client, peer):
    assert client.is_connected()
    assert client.call("test.Svc", "Greet", b"hello") == b"hello world"
    assert counters(client) == (1, 1, 0, 5, 11, 0)
    before = client.get_stats()
    assert client.call(service_name="test.Svc", method="Echo", data=bytearray(b"ab")) == b"ab"
    assert client.call("test.Svc", "Echo", [104, 105]) == b"hi"
    assert client.call("test.Svc", "Echo", b"") == b""
    assert before.requests_completed == 1  # a copy
    with pytest.raises(TypeError, match="argument 'data'"):
        client.call("test.Svc", "Echo", "text")
    with pytest.raises(RuntimeError, match="^gRPC error: Client error: Invalid path: invalid uri character$"):
        client.call("test Svc", "Echo", b"x")
    assert counters(client)[2] == 1


@pytest.mark.parametrize("retry, attempts", [(None, 4), ((0, 100), 1), ((2, 0), 3)])
def test_retries(client, peer, retry, attempts):
    handlers, _ = peer
    if retry is None:
        client.with_retry()  # the defaults: 3 retries, 100 ms apart
    else:
        client.with_retry(*retry)
    with pytest.raises(RuntimeError) as e:
        client.call("test.Svc", "Unavailable", b"x")
    assert str(e.value).startswith("gRPC error: Client error: RPC call failed: status: UNAVAILABLE, "
                                   "message: \"down for now\"")
    assert handlers.calls["Unavailable"] == attempts
    assert counters(client)[2] == attempts


def test_not_retried_and_recovered(client, peer):
    handlers, _ = peer
    with pytest.raises(RuntimeError, match="status: NOT_FOUND, message: \"no such thing\""):
        client.call("test.Svc", "NotFound", b"x")
    assert handlers.calls["NotFound"] == 1
    assert client.call("test.Svc", "Flaky", b"ok") == b"ok"
    assert handlers.calls["Flaky"] == 2
    assert counters(client)[:3] == (1, 1, 2)


def test_connection_states(peer):
    handlers, port = peer
    c = zelk.ZELKGrpcClientPy(f"http://127.0.0.1:{port}")
    c.connect()
    c.connect()  # replaces the connection
    assert c.call("test.Svc", "Echo", b"a") == b"a"
    c.disconnect()
    assert not c.is_connected()
    with pytest.raises(RuntimeError, match="^gRPC error: Client error: Not connected to gRPC server$"):
        c.call("test.Svc", "Echo", b"a")
    c.connect()
    assert c.call("test.Svc", "Echo", b"b") == b"b"
    del c  # release disconnects


def test_failed_connect_keeps_the_connection():
    handlers = Handlers()
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=2), handlers=[handlers])
    port = server.add_insecure_port("127.0.0.1:0")
    server.start()
    c = zelk.ZELKGrpcClientPy(f"http://127.0.0.1:{port}")
    c.connect()
    server.stop(None)
    with pytest.raises(RuntimeError, match="transport error"):
        c.connect()
    assert c.is_connected()


def test_settings_arguments():
    c = zelk.ZELKGrpcClientPy("http://127.0.0.1:1")
    assert c.with_retry(count=5, delay_ms=1) is None
    assert c.with_timeout(timeout_secs=2**64 - 1) is None  # saturates
    assert c.with_timeout() is None
    for bad in ({"count": -1}, {"count": 2**32}, {"delay_ms": -1}):
        with pytest.raises(OverflowError):
            c.with_retry(**bad)
    with pytest.raises(OverflowError):
        c.with_timeout(-1)
    with pytest.raises(TypeError):
        c.with_retry(count="3")
    with pytest.raises(TypeError):
        zelk.ZELKGrpcClientPy()
    assert zelk.grpc.ZELKGrpcClientPy is zelk.ZELKGrpcClientPy
