"""A TLS-terminating proxy in front of the PostgreSQL server of
scripts/services, for cases about how TLS records fall.

`PgTlsRelay(server_port, record)` listens on 127.0.0.1 (`port`), takes each
client's request for TLS itself (with a certificate made at start with the
openssl command-line tool), talks to the server in the clear, and writes
each answer of the server (what it sends before it pauses) in records of
`record` bytes counted from the answer's end: the last record of an answer
is always whole, the odd bytes go first, as a proxy that reads large buffers
writes a large answer. `stop()` shuts every connection down, which ends what
waits on them on both sides.
"""
import select
import socket
import ssl
import struct
import subprocess
import tempfile
import threading

SSL_REQUEST, GSSENC_REQUEST = 80877103, 80877104


class PgTlsRelay:
    def __init__(self, server_port, record=16384):
        self.server_port, self.record = server_port, record
        self._tmp = tempfile.TemporaryDirectory(prefix="zelk-pg-relay-")
        key, cert = f"{self._tmp.name}/key.pem", f"{self._tmp.name}/cert.pem"
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1"],
                       check=True, capture_output=True)
        self._ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self._ctx.load_cert_chain(cert, key)
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.port = self._listener.getsockname()[1]
        self._socks, self._threads, self._stopping = [], [], False
        self._lock = threading.Lock()
        self._acceptor = threading.Thread(target=self._accept, daemon=True)
        self._acceptor.start()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def stop(self):
        with self._lock:
            if self._stopping:
                return
            self._stopping = True
            for s in self._socks:
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
        try:
            self._listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._listener.close()
        self._acceptor.join(10)
        for t in self._threads:
            t.join(10)
        for s in self._socks:
            s.close()
        self._tmp.cleanup()

    def _keep(self, s):
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        with self._lock:
            self._socks.append(s)
            if self._stopping:
                s.shutdown(socket.SHUT_RDWR)
        return s

    def _accept(self):
        while True:
            try:
                client, _ = self._listener.accept()
            except OSError:
                return
            self._keep(client)
            t = threading.Thread(target=self._serve, args=(client,), daemon=True)
            self._threads.append(t)
            t.start()

    def _serve(self, client):
        server = None
        try:
            server = self._keep(socket.create_connection(("127.0.0.1", self.server_port)))
            while True:
                first = self._read_exactly(client, 8)
                length, code = struct.unpack("!II", first)
                if length != 8 or code != GSSENC_REQUEST:
                    break
                client.sendall(b"N")
            if code != SSL_REQUEST:
                raise ConnectionError("the relay serves TLS clients only")
            client.sendall(b"S")
            # (the TLS socket takes the client's descriptor over)
            client = self._keep(self._ctx.wrap_socket(client, server_side=True))
            self._relay(client, server)
        except (OSError, ValueError, ConnectionError, struct.error):
            pass
        finally:
            for s in (client, server):
                if s is not None:
                    try:
                        s.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass

    @staticmethod
    def _read_exactly(s, n):
        data = b""
        while len(data) < n:
            chunk = s.recv(n - len(data))
            if not chunk:
                raise ConnectionError("closed")
            data += chunk
        return data

    def _relay(self, tls, server):
        while not self._stopping:
            if tls.pending():
                ready = [tls]
            else:
                ready, _, _ = select.select([tls, server], [], [], 0.1)
            if tls in ready:
                data = tls.recv(65536)
                if not data:
                    return
                server.sendall(data)
            if server in ready:
                answer = bytearray()
                while True:
                    chunk = server.recv(65536)
                    if not chunk:
                        return
                    answer += chunk
                    if not select.select([server], [], [], 0.005)[0]:
                        break
                part = len(answer) % self.record or self.record
                at = 0
                while at < len(answer):
                    tls.sendall(answer[at:at + part])
                    at, part = at + part, self.record
