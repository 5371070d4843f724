"""A scripted HTTP peer on 127.0.0.1 for client tests.

`HttpPeer` runs a ThreadingHTTPServer on an ephemeral port. Every request is
recorded (method, path, headers, body) and answered from `answer`: a status,
headers and a body, a body generator (sent without a length, so it can be
endless), or a delay before answering. `https=True` serves TLS with a
self-signed certificate made at start with the openssl command-line tool
(`cert_file`, which a client can take as its trust store, and `key_file`).
`SilentPeer` accepts connections and never answers.
"""
import http.server
import socket
import ssl
import subprocess
import tempfile
import threading
import time
from dataclasses import dataclass, field


@dataclass
class Recorded:
    method: str
    path: str
    headers: dict
    header_names: list
    body: bytes


@dataclass
class Answer:
    status: int = 200
    body: bytes = b""
    headers: dict = field(default_factory=dict)
    # Chunks written after the head without a Content-Length (connection closes).
    stream: object = None
    delay: float = 0.0


class _Server(http.server.ThreadingHTTPServer):
    # Many clients connect at once (a checker's probes, forked children's):
    # past a short listen queue their SYNs are dropped, and each connect then
    # waits out the retransmissions (1, 3, 7 s ...) to its time limit.
    request_queue_size = 128


class HttpPeer:
    def __init__(self, answer=None, https=False):
        self.answer = answer or Answer()
        self.requests = []
        self._lock = threading.Lock()
        peer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _serve(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                with peer._lock:
                    peer.requests.append(
                        Recorded(self.command, self.path, dict(self.headers.items()),
                                 [k for k, _ in self.headers.items()], body))
                a = peer.answer(self) if callable(peer.answer) else peer.answer
                if a.delay:
                    time.sleep(a.delay)
                try:
                    self.send_response(a.status)
                    for k, v in a.headers.items():
                        self.send_header(k, v)
                    if a.stream is None:
                        self.send_header("Content-Length", str(len(a.body)))
                        self.send_header("Connection", "close")
                        self.end_headers()
                        self.wfile.write(a.body)
                    else:
                        self.send_header("Connection", "close")
                        self.end_headers()
                        for chunk in a.stream:
                            self.wfile.write(chunk)
                except (BrokenPipeError, ConnectionResetError):
                    pass
                self.close_connection = True

            do_GET = do_POST = do_PUT = do_DELETE = _serve

        self.server = _Server(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self._tmp = None
        self.cert_file = self.key_file = None
        if https:
            self._tmp = tempfile.TemporaryDirectory()
            key, cert = f"{self._tmp.name}/key.pem", f"{self._tmp.name}/cert.pem"
            subprocess.run(
                ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                 "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
                check=True, capture_output=True, timeout=60)
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(cert, key)
            # Each connection's handshake on its own handler thread, not in the
            # accepting one, where a client that stops half way would hold
            # up every other.
            self.server.socket = ctx.wrap_socket(self.server.socket, server_side=True,
                                                 do_handshake_on_connect=False)
            self.cert_file, self.key_file = cert, key
        self.port = self.server.server_address[1]
        self.scheme = "https" if https else "http"
        self._thread = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.05},
                                        daemon=True)
        self._thread.start()

    def url(self, path="/"):
        return f"{self.scheme}://127.0.0.1:{self.port}{path}"

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        self._thread.join(timeout=5)
        if self._tmp:
            self._tmp.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class SilentPeer:
    """Accepts connections (the kernel completes them) and never answers."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]

    def url(self, path="/"):
        return f"http://127.0.0.1:{self.port}{path}"

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def closed_port():
    """A loopback port with nothing listening on it."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port
