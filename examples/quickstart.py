"""A small zelk application, run through its whole lifecycle on embedded
defaults: configuration from examples/config/zel.yaml, four modules with
dependencies and priorities, the built-in lifecycle observer and analytics;
then a SQLite table read and changed through the database pool and repository.

Run it with scripts/demo (or PYTHONPATH=build/python /usr/bin/python3 examples/quickstart.py).
"""
import json
import os
import pathlib
import re
import sqlite3
import socket
import sys
import tempfile
import time

import zelk

HERE = pathlib.Path(__file__).resolve().parent


def wait_for_line(path, needle, timeout=10.0):
    """The logger writes from its own thread: wait until `needle` is on disk."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if path.exists():
            text = path.read_text()
            if needle in text:
                return text
        time.sleep(0.05)
    raise SystemExit(f"quickstart: {needle!r} never reached {path}")


def module(cls, name, priority=0, dependencies=(), critical=True):
    m = cls(name)
    m.priority = priority
    m.dependencies = list(dependencies)
    m.is_critical = critical
    return m


def queue_section():
    """Message queues on the in-process backend, through the queue module's manager."""
    manager = zelk.ZELKQueueModule().get_manager()
    for name in ("orders", "emails"):
        manager.create_queue(name)
    print("\nqueues:", sorted(manager.list_queues()))
    print("  get_queue('orders') is registered:", manager.get_queue("orders") is not None)
    print("  get_queue('missing') is registered:", manager.get_queue("missing") is not None)
    manager.delete_queue("emails")
    print("  after deleting 'emails':", manager.list_queues())
    message = zelk.ZELKQueueMessage.py_new_with_string("order #1 placed")
    print(f"  message {message.get_id()}: {message.get_payload_string()!r}")


def rpc_section():
    """The request server answering one raw-socket request from a Python service."""
    import socket

    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    registry = zelk.ZELKGrpcServiceRegistryPy()
    registry.register("calc", lambda method, data: f"{method}({data.decode()}) = {sum(map(int, data.split(b','))) }".encode())
    config = zelk.ZELKGrpcConfig()
    config.port = port
    server = zelk.ZELKGrpcServerPy(config, registry)
    server.start()
    print(f"\nrequest server on 127.0.0.1:{port}, services {server.list_services()}")
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(b"POST /calc/add HTTP/2.0\r\n:path /calc/add\r\n\r\n2,3,4")
        reply = b""
        while not reply.endswith(b"grpc-status: 0\r\n\r\n"):
            chunk = s.recv(65536)
            if not chunk:
                break
            reply += chunk
    n = int.from_bytes(reply[52:55], "big")
    print(f"  reply of {len(reply)} bytes, payload {reply[55:55 + n].decode()!r}")
    st = server.get_stats()
    print(f"  stats: received={st.requests_received} completed={st.requests_completed} "
          f"failed={st.requests_failed} bytes in={st.bytes_received} out={st.bytes_sent}")
    server.stop()

    manager = zelk.ZELKProtocolManager()
    response = json.loads(manager.send_message("inventory", b"restock 12"))
    record = json.loads(bytes(response["response_data"]))
    stats = manager.stats_py
    print(f"  protocol manager: sequence {response['sequence_number']}, frame of {stats.bytes_sent} bytes, "
          f"delivery {record['status']} via {' -> '.join(record['delivery']['route'])} ({record['protocol']})")


def websocket_demo():
    """A WebSocket server with a Python handler, and our client talking to it."""
    import socket

    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    arrived, ended = [], []

    def on_message(session_id, data):
        arrived.append(data)
        print(f"  server got {data!r} from session {session_id[:8]}")
        return b"thanks for " + data

    handler = zelk.ZELKWSPythonHandler(
        lambda sid: print(f"  session {sid[:8]} connected"),
        lambda sid: (print(f"  session {sid[:8]} ended"), ended.append(sid)),
        on_message,
        lambda sid, message: print(f"  session {sid[:8]} failed: {message}"),
    )
    config = zelk.ZELKWSServerConfig()
    config.port = port
    server = zelk.ZELKWSServerPy(config, handler)
    server.start()
    print(f"\nWebSocket server on 127.0.0.1:{port}")

    client = zelk.ZELKWSClientPy(f"ws://127.0.0.1:{port}/demo")
    client.connect()
    client.send_text("hello over text")
    client.send(b"\x01\x02 binary")
    deadline = time.monotonic() + 5
    while len(arrived) < 2 and time.monotonic() < deadline:
        time.sleep(0.01)
    print(f"  broadcast reached {server.broadcast(b'to everyone')} session(s)")
    deadline = time.monotonic() + 5
    while client.get_stats().total_messages_received < 3 and time.monotonic() < deadline:
        time.sleep(0.01)

    s = server.get_stats()
    print(f"  server stats: connections={s.total_connections} received={s.total_messages_received} "
          f"({s.total_bytes_received} bytes) sent={s.total_messages_sent} ({s.total_bytes_sent} bytes)")
    c = client.get_stats()
    print(f"  client stats: sent={c.total_messages_sent} ({c.total_bytes_sent} bytes) "
          f"received={c.total_messages_received} ({c.total_bytes_received} bytes)")
    client.close()
    deadline = time.monotonic() + 5
    while not ended and time.monotonic() < deadline:
        time.sleep(0.01)
    server.stop()
    print(f"  stopped; running={server.is_running()}")


def main():
    # The application's project root is a fresh directory, so every run starts clean.
    work = pathlib.Path(tempfile.mkdtemp(prefix="zelk-quickstart-"))
    os.chdir(work)

    database = module(zelk.ZELKPythonServiceModule, "database", priority=10)
    cache = module(zelk.ZELKPythonServiceModule, "cache", dependencies=["database"])
    metrics = module(zelk.ZELKPythonServiceModule, "metrics", priority=-1, critical=False)
    api = module(zelk.ZELKPythonAsyncServiceModule, "api", dependencies=["cache", "database"])

    runtime = (
        zelk.ZELKAppBuilder()
        .py_with_config(str(HERE / "config" / "zel.yaml"))
        .py_with_modules([database, cache, metrics])
        .py_with_async_module(api)
        .py_build()
    )
    context = runtime.get_context()
    print(f"zelk quickstart: {context.config().get('app.name')} in {work}")

    runtime.py_run(lambda: print("callback: the lifecycle starts now"))

    data_root = pathlib.Path(context.fs().get_app_dir())
    log = wait_for_line(data_root / "logs" / "quickstart.log", "summary_path=")
    announcements = re.findall(r'kind=(\w+) module=([^"\s]+) phase=([^"\s]+)', log)

    # The start pass announces every module, in start order, once all inits ran.
    order = [m for kind, m, phase in announcements if kind == "BeforeModulesStart" and phase == "start"]
    print("\nmodule order:", " -> ".join(order))

    print("\nlifecycle announcements seen by the logger:")
    for kind, m, phase in announcements:
        print(f"  {kind:22} module={m:24} phase={phase}")

    summary = data_root / "observability" / "lifecycle_analytics.json"
    print(f"\nanalytics summary: {summary}")
    print(summary.read_text())

    # A module whose last shutdown step was announced went through its whole lifecycle.
    stopped = {m for kind, m, phase in announcements if phase in ("after_shutdown", "async_after_shutdown")}
    results = [
        zelk.ZELKHealthCheckResult.create_healthy(name, "started and stopped")
        if name in stopped
        else zelk.ZELKHealthCheckResult.create_degraded(name, "lifecycle incomplete")
        for name in order
    ]
    report = zelk.ZELKHealthReport.from_results(results)
    print("\nhealth:")
    for r in results:
        print(f"  {r}")
    print(f"  {report}")

    sqlite_section(work)
    gateway_section()
    mesh_section()
    queue_section()
    websocket_demo()
    rpc_section()
    return 0


def sqlite_section(work):
    """The table repository over a pooled SQLite database in the project directory."""
    path = work / "demo.db"
    con = sqlite3.connect(path)
    con.executescript("""
        CREATE TABLE colors (id INTEGER PRIMARY KEY, name TEXT, hex TEXT);
        INSERT INTO colors VALUES (1, 'red', '#ff0000'), (2, 'green', '#00ff00'), (3, 'blue', NULL);
    """)
    con.commit()
    con.close()

    config = zelk.ZELKDatabaseConfig.create_sqlite()
    config.set_database(str(path))
    pool = zelk.ZELKDatabasePool(config)
    colors = zelk.ZELKPyORMRepository(pool, "colors")
    print(f"\nSQLite table {colors.get_table_name()!r} in {path.name}:")
    print(f"  count()          -> {colors.count()}")
    print(f"  find_all()       -> {colors.find_all()}")
    print(f"  find_by_id('2')  -> {colors.find_by_id('2')}")
    print(f"  exists('3')      -> {colors.exists('3')}")
    print(f"  delete('1')      -> {colors.delete('1')}")
    print(f"  count()          -> {colors.count()}")
    print(f"  {pool.status()}")


def gateway_section():
    """A gateway configuration and a route table with two lookups."""
    config = zelk.ZELKGatewayConfig.py_new_with_address("127.0.0.1", 8080)
    print(f"\ngateway: listens on {config.listen_address}:{config.listen_port}, "
          f"CORS methods {', '.join(config.cors_methods)}")
    router = zelk.ZELKRouter()
    router.add_get_route("/health")
    router.add_get_route("/users/:id")
    router.add_post_route("/users")
    router.add_get_route("/files/*path")
    print(f"  routes registered: {router.get_route_count()}")
    for method, path in (("GET", "/health"), ("GET", "/users/42")):
        print(f"  {method} {path} -> {router.match_route(method, path)}")


def mesh_section():
    """A service registry with discovery, and a health checker probing a local listener."""
    mesh = zelk.ZELKServiceMesh(zelk.ZELKServiceMeshConfig(enable_health_check=False))
    mesh.register_service("orders", "127.0.0.1:9001", 1)
    mesh.register_service("orders", "127.0.0.1:9002", 1)
    mesh.update_service_health("orders", "127.0.0.1:9002", True)
    found = [e.endpoint for e in mesh.discover_service("orders")]
    print(f"\nservice mesh: 'orders' has 2 endpoints, healthy: {', '.join(found)}")

    with socket.create_server(("127.0.0.1", 0)) as listener:
        endpoint = f"127.0.0.1:{listener.getsockname()[1]}"
        checker = zelk.ZELKHealthChecker(1)
        checker.start_health_check("orders-db", endpoint)
        deadline = time.monotonic() + 10
        while len(checker.get_health_status("orders-db")) < 2 and time.monotonic() < deadline:
            time.sleep(0.05)
        s = checker.get_service_health_summary("orders-db")
        print(f"  health checks of {endpoint}: {s.get_healthy_checks()}/{s.get_total_checks()} healthy, "
              f"{s.get_success_rate():.0f}%, {s.get_overall_status()}")
        del checker


if __name__ == "__main__":
    sys.exit(main())
