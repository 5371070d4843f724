"""A small zelk application, run through its whole lifecycle on embedded
defaults: configuration from examples/config/zel.yaml, four modules with
dependencies and priorities, the built-in lifecycle observer and analytics.

Run it with scripts/demo (or PYTHONPATH=build/python /usr/bin/python3 examples/quickstart.py).
"""
import os
import pathlib
import re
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

    websocket_demo()
    return 0


if __name__ == "__main__":
    sys.exit(main())
