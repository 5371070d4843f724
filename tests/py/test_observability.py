"""Metrics, tracer, host snapshot and observability settings from Python."""
import math
import socket
import threading

import pytest

import zelk

o = zelk.observability

NAMES = [
    "ZELKObservabilityModule", "ZELKObservabilityConfig", "ZELKObservabilityData", "ZELKMetricsRegistry",
    "ZELKTracer", "ZELKMetricType", "ZELKMetricConfig", "ZELKMetricSample", "ZELKMetric",
    "ZELKSystemMetricsCollector", "ZELKSystemMetrics", "ZELKCPUMetrics", "ZELKMemoryMetrics",
    "ZELKDiskMetrics", "ZELKNetworkMetrics",
]


def test_classes_are_shared_by_top_level_and_submodule():
    assert o.__all__ == NAMES
    for name in NAMES:
        assert getattr(zelk, name) is getattr(o, name)


@pytest.mark.parametrize("cls", ["ZELKMetricSample", "ZELKSystemMetrics", "ZELKCPUMetrics", "ZELKMemoryMetrics",
                                 "ZELKDiskMetrics", "ZELKNetworkMetrics", "ZELKObservabilityModule"])
def test_classes_without_constructor(cls):
    with pytest.raises(TypeError, match="cannot create"):
        getattr(o, cls)()


def histogram(name="latency", help="Request latency"):
    return o.ZELKMetric(o.ZELKMetricConfig(name, o.ZELKMetricType.Histogram, help))


def test_export_of_worked_example_and_shared_registration():
    registry = o.ZELKMetricsRegistry()
    m = histogram()
    registry.register(m)
    for v in (1, 2, 3.0, 4):
        m.record(v)
    assert registry.export_prometheus() == (
        "# HELP latency Request latency\n# TYPE latency histogram\nlatency_count 4\nlatency_sum 10\n"
        "latency_min 1\nlatency_max 4\nlatency_avg 2.5\nlatency_p50 2.5\nlatency_p90 3.7\n"
        "latency_p95 3.8499999999999996\nlatency_p99 3.9699999999999998\n\n")
    assert registry.get_metric_value("latency") == 4.0
    assert m.get_value() == 4.0 and m.get_total_count() == 4
    assert registry.get_metric_value("other") is None

    counter = o.ZELKMetric(o.ZELKMetricConfig("latency", o.ZELKMetricType.Counter))
    registry.register(counter)
    assert registry.get_metric_count() == 1
    assert registry.get_all_metric_names() == ["latency"]
    assert registry.export_prometheus() == "# HELP latency \n# TYPE latency counter\nlatency 0\n\n"


def test_metric_shared_by_two_registries_and_nan_tolerated():
    a, b = o.ZELKMetricsRegistry(), o.ZELKMetricsRegistry()
    m = histogram("x", "")
    a.register(m)
    b.register(m)
    m.record(float("nan"))
    m.record(1.0)
    assert a.get_metric_value("x") == b.get_metric_value("x") == 2.0
    assert "x_count 2\n" in b.export_prometheus()


def test_help_and_name_cannot_forge_lines():
    registry = o.ZELKMetricsRegistry()
    registry.register(o.ZELKMetric(o.ZELKMetricConfig("a\nb", o.ZELKMetricType.Gauge, "x\ny_total 9")))
    assert registry.export_prometheus() == "# HELP a_b x\\ny_total 9\n# TYPE a_b gauge\na_b 0\n\n"


@pytest.mark.parametrize("call, arg", [
    (lambda: o.ZELKMetricConfig("n", o.ZELKMetricType.Gauge, buckets="1,2"), "buckets"),
    (lambda: o.ZELKMetricConfig("n", 1), "metric_type"),
    (lambda: histogram().record("x"), "value"),
    (lambda: o.ZELKMetricsRegistry().register("m"), "metric"),
    (lambda: o.ZELKTracer("1"), "sampling_rate"),
    (lambda: o.ZELKTracer(1.0).span_add_event("s", "e", {"a": 1}), "attributes"),
])
def test_argument_errors_name_the_parameter(call, arg):
    with pytest.raises(TypeError, match=f"^argument '{arg}': "):
        call()


def test_metric_type_values_and_docstrings():
    assert [int(getattr(o.ZELKMetricType, n)) for n in ("Counter", "Gauge", "Histogram", "Summary")] == [0, 1, 2, 3]
    assert repr(o.ZELKMetricType.Summary) == "ZELKMetricType.Summary"
    assert o.ZELKMetric.__doc__ == "A single metric with sliding window aggregation"
    assert o.ZELKMetricsRegistry.__doc__ == "Metrics registry to manage multiple metrics"
    assert o.ZELKMetricConfig.__doc__ == "Metric configuration"
    assert o.ZELKMetricSample.__doc__ == "A single metric sample"
    assert o.ZELKTracer.__doc__ == "Distributed tracer"
    assert o.ZELKMetricsRegistry.register.__doc__ == "Register a metric from Python"
    assert o.ZELKTracer.start_span_from_context.__doc__ == "Start a new span from Python using current context"


def test_trace_with_child_exports_in_key_order():
    t = o.ZELKTracer(1.0)
    trace = t.start_trace("request")
    assert len(trace) == 36 and t.active_trace_count() == 1 and t.active_span_count() == 1
    child = t.start_span_from_context("db", "Client")
    t.span_set_attribute(child, "k", "v")
    t.span_add_event(child, "one", {})
    t.span_add_event(child, "two", {"a": "b"})
    t.end_span(child, "Ok")
    root = t.export_traces()[trace][0]["parent_span_id"]
    t.end_span(root, "Error")
    assert t.start_span_from_context("late", "Client") is None
    spans = t.export_traces()[trace]
    assert list(spans[0]) == ["trace_id", "span_id", "parent_span_id", "name", "kind", "start_time", "end_time",
                              "attributes", "events", "status"]
    assert spans[0]["kind"] == "Client" and spans[0]["status"] == "Ok" and spans[0]["events"] == 2
    assert spans[0]["attributes"] == {"k": "v"}
    assert "parent_span_id" not in spans[1]
    assert spans[1]["kind"] == "Server" and spans[1]["status"] == 'Error("Python error")'
    assert spans[1]["end_time"] >= spans[1]["start_time"] > 0
    assert t.active_trace_count() == 1 and t.active_span_count() == 0


def test_tracer_failures_and_unsampled():
    t = o.ZELKTracer(-1)
    assert t.start_trace("x") is None and t.active_trace_count() == 0
    assert o.ZELKTracer(1.0).end_span("nope", "Ok") is None
    with pytest.raises(RuntimeError, match="^Failed to set attribute: Span not found$"):
        t.span_set_attribute("nope", "k", "v")
    with pytest.raises(RuntimeError, match="^Failed to add event: Span not found$"):
        t.span_add_event("nope", "e", {})


def test_tracing_context_is_per_thread():
    t = o.ZELKTracer(1.0)
    t.start_trace("root")
    seen = []
    th = threading.Thread(target=lambda: seen.append(t.start_span_from_context("x", "Client")))
    th.start()
    th.join()
    assert seen == [None]
    assert o.ZELKTracer(1.0).start_span_from_context("x", "Client") is None
    assert t.start_span_from_context("x", "Client") is not None


def test_observability_config():
    c = o.ZELKObservabilityConfig()
    assert (c.get_tracing_enabled(), c.get_metrics_enabled(), c.get_tracing_sampling_rate(),
            c.get_tracing_sampling_strategy(), c.get_metrics_window_size_secs(),
            c.get_metrics_bucket_size_secs()) == (True, True, 0.1, "rate", 300, 10)
    c.set_tracing_enabled(tracing_enabled=False)
    c.set_tracing_sampling_strategy("adaptive")
    c.set_metrics_window_size_secs(60)
    c.set_metrics_bucket_size_secs(metrics_bucket_size_secs=5)
    for ok in (0.0, 1.0):
        c.set_tracing_sampling_rate(ok)
    for bad in (-0.01, 1.01):
        with pytest.raises(ValueError, match="^Tracing sampling rate must be between 0.0 and 1.0$"):
            c.set_tracing_sampling_rate(bad)
    assert c.get_tracing_sampling_rate() == 1.0
    c.set_tracing_sampling_rate(float("nan"))
    assert math.isnan(c.get_tracing_sampling_rate())
    assert (c.get_tracing_enabled(), c.get_tracing_sampling_strategy(), c.get_metrics_window_size_secs(),
            c.get_metrics_bucket_size_secs()) == (False, "adaptive", 60, 5)
    with pytest.raises(OverflowError):
        c.set_metrics_window_size_secs(-1)


def test_observability_data():
    d = o.ZELKObservabilityData("page", active_traces=3, active_spans=4)
    assert (d.get_metrics(), d.get_active_traces(), d.get_active_spans()) == ("page", 3, 4)


def loopback_traffic(nbytes):
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(1)
    client = socket.create_connection(server.getsockname())
    peer, _ = server.accept()
    client.sendall(b"x" * nbytes)
    got = 0
    while got < nbytes:
        got += len(peer.recv(65536))
    for s in (client, peer, server):
        s.close()


def test_system_snapshot_invariants_and_rates():
    c = o.ZELKSystemMetricsCollector()
    first = c.collect()
    loopback_traffic(500_000)
    c.refresh()  # does not move the rates' reference point
    s = c.collect()
    mem, disk, net, cpu = s.memory(), s.disk(), s.network(), s.cpu()
    assert 0 < mem.used_bytes <= mem.total_bytes
    assert mem.swap_used_bytes == mem.swap_total_bytes - mem.swap_free_bytes
    if mem.swap_total_bytes == 0:
        assert mem.swap_usage_percent == 0.0
    assert disk.used_bytes + disk.free_bytes == disk.total_bytes
    assert (disk.read_bytes, disk.write_bytes, disk.read_count, disk.write_count) == (0, 0, 0, 0)
    assert cpu.context_switches == 0 and cpu.interrupts == 0
    assert all(0.0 <= u <= 100.0 for u in cpu.per_core_usage) and cpu.per_core_usage
    assert s.timestamp() >= first.timestamp()
    # Loopback counts each byte once received; the short gap divides by one second.
    assert net.total_received_bytes - first.network().total_received_bytes >= 500_000
    assert net.received_bytes_per_sec >= 500_000
    assert net.received_packets_per_sec > 0
