"""A small zelk application, run through its whole lifecycle on embedded
defaults: configuration from examples/config/zel.yaml and the environment,
four modules with dependencies and priorities, the built-in lifecycle observer
and analytics, the application's logger, metrics and a trace; then a tour of
the areas that need no outside server: a SQLite table through the database
pool and repository, the memory cache, the gateway's router, the service
mesh, the in-process queue, JWT, sessions and roles, devices, a WebSocket
server and client, and the request server, all on loopback.

Run it with scripts/demo (or PYTHONPATH=build/python /usr/bin/python3 examples/quickstart.py).
"""
import http.server
import json
import os
import pathlib
import re
import sqlite3
import socket
import sys
import tempfile
import threading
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
    # Every ZELK_ variable is a configuration key: "__" separates its parts.
    os.environ["ZELK_APP__REGION"] = "eu-west"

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

    configuration_section(context)
    observability_section(runtime, context, data_root)
    sqlite_section(work)
    cache_section()
    gateway_section()
    mesh_section()
    queue_section()
    auth_section()
    device_section()
    websocket_demo()
    rpc_section()
    return 0


def configuration_section(context):
    """The layered configuration: the YAML file, then the ZELK_ variables over it."""
    config = context.config()
    print("\nconfiguration:")
    for key in ("app.name", "app.region", "log.level", "log.file_name", "fs.app_data_root"):
        print(f"  {key:18} = {config.get(key)!r}")
    print(f"  {'app.missing':18} = {config.get('app.missing')!r}")


def observability_section(runtime, context, data_root):
    """The application's logger, a histogram in its metrics registry, and a trace."""
    runtime.logger().info("quickstart", "orders served: 4")
    path = data_root / "logs" / "quickstart.log"
    line = [l for l in wait_for_line(path, "orders served").splitlines() if "orders served" in l][-1]
    print("\nlogging: the application's logger wrote")
    print(f"  {line}")

    registry = context.metrics_registry()
    latency = zelk.ZELKMetric(zelk.ZELKMetricConfig(
        "request_seconds", zelk.ZELKMetricType.Histogram, "time per request"))
    registry.register(latency)
    for seconds in (0.012, 0.020, 0.031, 0.250):
        latency.record(seconds)
    print(f"\nmetrics: {registry.get_metric_count()} registered; Prometheus text:")
    for text in registry.export_prometheus().splitlines():
        if text and "_p9" not in text:  # p90, p95 and p99 left out
            print(f"  {text}")

    tracer = zelk.ZELKTracer(1.0)  # every trace sampled
    trace = tracer.start_trace("GET /orders/42")
    span = tracer.start_span_from_context("SELECT orders", "Client")
    tracer.span_set_attribute(span, "db.system", "sqlite")
    tracer.span_add_event(span, "rows read", {"count": "1"})
    tracer.end_span(span, "Ok")
    root = tracer.export_traces()[trace][0]["parent_span_id"]
    tracer.end_span(root, "Ok")
    print(f"\ntracing: trace {trace[:8]}")
    for s in tracer.export_traces()[trace]:
        print(f"  span {s['name']!r} ({s['kind']}, {s['status']}, {s['end_time'] - s['start_time']} us, "
              f"attributes {s['attributes']}, {s['events']} event(s))")


def cache_section():
    cache = zelk.ZELKCacheManager()  # over a memory backend of its own
    cache.set("greeting", "hello, cache", None)
    cache.set("fleeting", "gone at once", 0)
    print("\ncache (memory):")
    print(f"  get('greeting')    -> {cache.get('greeting')!r}")
    print(f"  get('fleeting')    -> {cache.get('fleeting')!r} (TTL 0)")
    print(f"  exists('greeting') -> {cache.exists('greeting')}")
    print(f"  delete('greeting') -> {cache.delete('greeting')}")
    print(f"  get('greeting')    -> {cache.get('greeting')!r}")
    stats = cache.stats()
    print(f"  hits={stats.hits} misses={stats.misses} hit rate={stats.avg_hit_rate:.2f}")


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


def device_section():
    """Devices: scores, capability matching, the fingerprint engine and a controller."""
    print("\ndevices:")
    T, S = zelk.ZELKDeviceType, zelk.ZELKDeviceStatus
    cpu = zelk.ZELKDevice("cpu0", T.CPU)
    cpu.set_status(S.Available)
    m = zelk.ZELKDeviceHealthMetrics()
    m.cpu_usage_percent, m.memory_usage_percent, m.temperature_celsius = 50.0, 40.0, 90.0
    m.error_count, m.response_time_ms, m.battery_level_percent = 2, 70.0, 100.0
    print(f"  score of a loaded CPU: {cpu.dynamic_health_score(m)} (base {cpu.health_score()})")

    offer = zelk.ZELKDeviceCapabilities().with_memory_gb(16.0).with_custom_capability("gpu", "cuda")
    print(f"  16 GB meets 16 GB: {offer.meets_requirements(zelk.ZELKDeviceCapabilities().with_memory_gb(16.0))}, "
          f"meets 32 GB: {offer.meets_requirements(zelk.ZELKDeviceCapabilities().with_memory_gb(32.0))}")

    engine = zelk.ZELKDeviceDiscoveryEngine()
    scans = [
        engine.scan_result("pci-01", "rtx", {"device_name": "NVIDIA RTX 4090", "driver": "CUDA 12"}),
        engine.scan_result("pci-02", "tpu", {"device_name": "Cloud TPU v4", "vendor": "Google"}),
        engine.scan_result("usb-07", "mouse", {"device_name": "USB mouse"}),
    ]
    for d in engine.discover_devices(scans):
        print(f"  identified {d.name()}: {d.device_type()} with {d.capabilities().compute_units} compute units")
    stats = engine.get_discovery_stats()
    print(f"  engine: {stats.successful_identifications} of {stats.total_attempts} identified, "
          f"average confidence {stats.average_confidence:.2f}")

    controller = zelk.ZELKDeviceController()
    placeholder = None
    for attempt in range(1, 401):  # about one pass in twenty adopts a placeholder device
        found = controller.discover_devices().discovered_devices_impl()
        if found:
            placeholder = found[0]
            break
    if placeholder is None:
        print("  controller: no placeholder device appeared in 400 passes")
        return
    print(f"  controller adopted {placeholder.name()} after {attempt} discovery passes")
    controller.discover_devices()  # the next pass makes it Available
    device = controller.find_suitable_device(placeholder.device_type(), zelk.ZELKDeviceCapabilities())
    controller.allocate_device(device.id(), "job-1")
    request = zelk.ZELKResourceRequest("req-1", device.device_type(), zelk.ZELKDeviceCapabilities(), timeout_secs=60)
    allocation = zelk.ZELKResourceAllocation("job-1", device.id(), device.name(), request)
    print(f"  {request}")
    print(f"  {allocation}")
    controller.release_device_by_allocation("job-1")
    released = [d for d in controller.get_all_devices() if d.id() == device.id()][0]
    print(f"  released: {released.status()}")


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


class FakeProvider(http.server.BaseHTTPRequestHandler):
    """A stand-in identity provider: token, user-information and revocation endpoints."""

    def log_message(self, *args):
        pass

    def reply(self, status, document=None):
        body = json.dumps(document).encode() if document is not None else b""
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        form = self.rfile.read(int(self.headers.get("Content-Length") or 0)).decode()
        if self.path == "/token":
            ok = "code=demo-code" in form and "client_secret=demo-secret" in form
            self.reply(200, {"access_token": "demo-access", "token_type": "Bearer", "expires_in": 3600,
                             "refresh_token": "demo-refresh", "scope": "openid email"} if ok else None)
        elif self.path == "/token/revoke":
            self.reply(200 if "token=demo-access" in form else 400)
        else:
            self.reply(404)

    def do_GET(self):
        if self.path == "/userinfo" and self.headers.get("Authorization") == "Bearer demo-access":
            self.reply(200, {"id": "42", "email": "ada@example.org", "name": "Ada"})
        else:
            self.reply(401)


def auth_section():
    print("\nauth:")
    config = zelk.ZELKAuthConfig()
    print(f"  configuration: secret of {len(config.jwt_secret)} characters, tokens live {config.jwt_expiry_secs} s")
    module = zelk.ZELKAuthModule(config)
    token = module.generate_test_token("ada", ["user"], ["read:profile"])
    header, payload, signature = token.split(".")
    altered = ".".join([header, payload[:-2] + ("A" if payload[-2] != "A" else "B") + payload[-1], signature])
    print(f"  test token validates: {module.validate_jwt_token(token)}; "
          f"altered token: {module.validate_jwt_token(altered)}")

    permissions = zelk.ZELKPermissionManager()
    permissions.assign_role_to_user("ada", "user")
    print(f"  ada may read:profile: {permissions.has_permission('ada', 'read:profile')}, "
          f"delete:users: {permissions.has_permission('ada', 'delete:users')}")

    sessions = zelk.ZELKSessionManager(config.session_timeout_secs)
    sid = sessions.create_session("ada", "127.0.0.1", "quickstart")
    print(f"  session for {sessions.get_session(sid).user_id} created; destroyed: {sessions.destroy_session(sid)}, "
          f"then found: {sessions.get_session(sid) is not None}")

    revoked = zelk.ZELKJWTRevocationList()
    revoked.revoke_token(token, "ada", "logout", config.jwt_expiry_secs)
    print(f"  token revoked: {revoked.is_revoked(token)}")

    print("  OAuth with a local provider:")
    # The provider is on loopback: no proxy of the environment applies to it.
    for name in ("http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"):
        os.environ.pop(name, None)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), FakeProvider)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    base = f"http://127.0.0.1:{server.server_address[1]}"
    try:
        oauth = zelk.ZELKOAuthManager()
        oauth.register_provider(zelk.ZELKOAuthProvider(
            "demo", "Demo provider", "demo-client", "demo-secret", f"{base}/authorize", f"{base}/token",
            f"{base}/userinfo", ["openid", "email"], True, None))
        print("  authorization URL:", oauth.get_auth_url("demo", "state-123"))
        token = oauth.exchange_code_for_token("demo", "demo-code", "http://localhost:8080/auth/callback")
        print(f"  token: type={token.token_type} expires_in={token.expires_in} scope={token.scope!r}")
        user = oauth.get_user_info("demo", token.access_token)
        print(f"  user: id={user.id} email={user.email} name={user.name} provider={user.provider}")
        print("  token revoked:", oauth.revoke_token("demo", token.access_token))
    finally:
        server.shutdown()
        server.server_close()


if __name__ == "__main__":
    sys.exit(main())
