"""TLS-terminating peers on loopback for the database cases. Each makes its
certificate at start with the openssl command-line tool: self-signed, for
127.0.0.1 (`cert`, the file a case names as the CA to trust it). Each
listens on 127.0.0.1 (`port`) and serves every connection on a thread of its
own; `stop()` shuts every connection down, which ends what waits on them on
both sides.

`PgTlsRelay(server_port, record)`, in front of the PostgreSQL server of
scripts/services, takes each client's request for TLS itself, talks to the
server in the clear, and writes each answer of the server (what it sends
before it pauses) in records of `record` bytes counted from the answer's
end: the last record of an answer is always whole, the odd bytes go first,
as a proxy that reads large buffers writes a large answer.

`UnansweredAfterTls(engine, server_port)` ("postgres" or "mariadb") sets
TLS up when asked and never answers the login that follows, over TLS or in
the clear, as a TLS-terminating proxy whose back end has gone: for MariaDB
the greeting of the server at `server_port` is passed on first.
"""
import select
import socket
import ssl
import struct
import subprocess
import tempfile
import threading

SSL_REQUEST, GSSENC_REQUEST = 80877103, 80877104


class TlsRelay:
    def __init__(self, server_port):
        self.server_port = server_port
        self._tmp = tempfile.TemporaryDirectory(prefix="zelk-tls-relay-")
        key, self.cert = f"{self._tmp.name}/key.pem", f"{self._tmp.name}/cert.pem"
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-keyout", key, "-out", self.cert, "-days", "2", "-subj", "/CN=127.0.0.1",
                        "-addext", "subjectAltName=IP:127.0.0.1"],
                       check=True, capture_output=True)
        self._ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self._ctx.load_cert_chain(self.cert, key)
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
        opened = [client]
        try:
            self._serve_on(client, opened)
        except (OSError, ValueError, ConnectionError, struct.error):
            pass
        finally:
            for s in opened:
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def _serve_on(self, client, opened):
        """Serves one connection; what it opens (the server's side, the
        client's TLS socket) goes into `opened`, shut when it ends."""
        raise NotImplementedError

    def _server(self, opened):
        opened.append(self._keep(socket.create_connection(("127.0.0.1", self.server_port))))
        return opened[-1]

    def _tls(self, client, opened):
        # (the TLS socket takes the client's descriptor over)
        opened.append(self._keep(self._ctx.wrap_socket(client, server_side=True)))
        return opened[-1]

    def _first_pg_request(self, client):
        """The first message of a PostgreSQL client that is no request for
        GSSAPI encryption (each refused), and its code."""
        while True:
            first = self._read_exactly(client, 8)
            length, code = struct.unpack("!II", first)
            if length != 8 or code != GSSENC_REQUEST:
                return first, code
            client.sendall(b"N")

    def _never_answer(self, client):
        while not self._stopping:
            if not (isinstance(client, ssl.SSLSocket) and client.pending()):
                if not select.select([client], [], [], 0.1)[0]:
                    continue
            if not client.recv(4096):
                return

    @staticmethod
    def _read_exactly(s, n):
        data = b""
        while len(data) < n:
            chunk = s.recv(n - len(data))
            if not chunk:
                raise ConnectionError("closed")
            data += chunk
        return data


class PgTlsRelay(TlsRelay):
    def __init__(self, server_port, record=16384):
        self.record = record
        super().__init__(server_port)

    def _serve_on(self, client, opened):
        server = self._server(opened)
        _, code = self._first_pg_request(client)
        if code != SSL_REQUEST:
            raise ConnectionError("the relay serves TLS clients only")
        client.sendall(b"S")
        self._relay(self._tls(client, opened), server)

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


class UnansweredAfterTls(TlsRelay):
    def __init__(self, engine, server_port):
        self.engine = engine
        super().__init__(server_port)

    def _serve_on(self, client, opened):
        if self.engine == "postgres":
            _, code = self._first_pg_request(client)
            if code == SSL_REQUEST:
                client.sendall(b"S")
                client = self._tls(client, opened)
        else:
            client.sendall(self._mariadb_packet(self._server(opened)))
            first = self._mariadb_packet(client)
            if len(first) == 4 + 32 and first[5] & 0x08:  # a request for TLS (0x0800 of the capabilities)
                client = self._tls(client, opened)
        self._never_answer(client)

    def _mariadb_packet(self, s):
        header = self._read_exactly(s, 4)
        return header + self._read_exactly(s, int.from_bytes(header[:3], "little"))
