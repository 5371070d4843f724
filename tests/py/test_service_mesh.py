"""The service_mesh submodule: mesh, discovery records, health checker, traffic manager."""
import http.server
import socket
import threading
import time

import pytest

import zelk
from wait_until import wait_until

sm = zelk.service_mesh


def mesh(**kw):
    kw.setdefault("enable_health_check", False)
    return sm.ZELKServiceMesh(sm.ZELKServiceMeshConfig(**kw))


def names(endpoints):
    return [e.endpoint for e in endpoints]


def test_mesh_flow_without_probes():
    m = mesh()
    m.register_service("api", "127.0.0.1:1", 5)
    m.register_service("api", "127.0.0.1:2", 1)
    m.register_service("api", "127.0.0.1:1", 1)  # listed twice
    with pytest.raises(RuntimeError) as e:
        m.discover_service("api")
    assert str(e.value) == ("Failed to discover service: Service mesh error: "
                            "No healthy endpoints for service 'api'")
    assert m.update_service_health("api", "127.0.0.1:1", True) is None
    m.update_service_health(service_name="api", endpoint="127.0.0.1:2", is_healthy=True)
    m.update_service_health("ghost", "x", True)
    found = m.discover_service("api")
    assert names(found) == ["127.0.0.1:1", "127.0.0.1:2"]
    first = found[0]
    assert (first.service_name, first.weight, int(first.health_status)) == ("api", 5, 0)
    assert first.health_status is not first.health_status
    assert repr(first.health_status) == "ZELKServiceHealthStatus.Healthy"
    # Cached for 30 s: a later change is not seen yet.
    m.update_service_health("api", "127.0.0.1:1", False)
    assert names(m.discover_service("api")) == ["127.0.0.1:1", "127.0.0.1:2"]
    assert m.discover_service("api") is not found


@pytest.mark.parametrize(
    "args,text",
    [
        (("", "", 0), "Service name cannot be empty"),
        (("s", "", 0), "Endpoint cannot be empty"),
        (("s", "e", 0), "Weight must be greater than zero"),
    ],
)
def test_register_errors(args, text):
    with pytest.raises(RuntimeError) as e:
        mesh().register_service(*args)
    assert str(e.value) == f"Failed to register service: Service mesh error: {text}"


def test_discovery_errors():
    with pytest.raises(RuntimeError) as e:
        mesh().discover_service("none")
    assert str(e.value) == "Failed to discover service: Service mesh error: Service 'none' not found"
    m = mesh(enable_service_discovery=False)
    m.register_service("s", "e", 1)
    m.update_service_health("s", "e", True)
    with pytest.raises(RuntimeError) as e:
        m.discover_service("s")
    assert str(e.value) == "Failed to discover service: Service mesh error: Service discovery is disabled"


def test_mesh_config_and_argument_errors():
    c = sm.ZELKServiceMeshConfig(health_check_interval=None, load_balancer_strategy=zelk.ZELKLoadBalancerStrategy.Random,
                                 circuit_breaker_config=zelk.ZELKCircuitBreakerConfig())
    assert [n for n in dir(c) if not n.startswith("__")] == []
    m = sm.ZELKServiceMesh(c)
    assert m.get_config() is not m.get_config()
    assert isinstance(m.get_config(), sm.ZELKServiceMeshConfig)
    with pytest.raises(RuntimeError, match="^Invalid input: check interval must be greater than zero$"):
        sm.ZELKServiceMeshConfig(health_check_interval=0)
    with pytest.raises(TypeError, match="circuit_breaker_config"):
        sm.ZELKServiceMeshConfig(circuit_breaker_config=zelk.ZELKRateLimitConfig())
    with pytest.raises(TypeError, match="config"):
        sm.ZELKServiceMesh(zelk.ZELKGatewayConfig())
    with pytest.raises(OverflowError):
        mesh().register_service("s", "e", 2**32)
    with pytest.raises(OverflowError):
        sm.ZELKServiceMeshConfig(max_retries=-1)


def test_records_and_enums():
    e = sm.ZELKServiceEndpoint("", "", 0)
    assert (e.service_name, e.endpoint, e.weight, int(e.health_status)) == ("", "", 0, 2)
    with pytest.raises(AttributeError):
        e.weight = 3
    s = sm.ZELKServiceMeshStats()
    assert (s.total_services, s.total_endpoints, s.healthy_endpoints, s.unhealthy_endpoints) == (0, 0, 0, 0)
    i = sm.ZELKServiceInstance("id", "svc", "h", 65535)
    assert (i.id, i.service_name, i.host, i.port) == ("id", "svc", "h", 65535)
    assert repr(i.status) == "ZELKServiceStatus.Starting" and i.status is not i.status
    with pytest.raises(OverflowError):
        sm.ZELKServiceInstance("id", "svc", "h", 65536)
    S = sm.ZELKServiceStatus
    assert [int(getattr(S, n)) for n in ("Starting", "Running", "Stopping", "Stopped", "Unhealthy")] == [0, 1, 2, 3, 4]
    H = sm.ZELKServiceHealthStatus
    assert [int(H.Healthy), int(H.Unhealthy), int(H.Unknown)] == [0, 1, 2]
    T = sm.ZELKHealthCheckType
    assert int(T.Grpc) == 2 and repr(T.Custom) == "ZELKHealthCheckType.Custom"
    for cls in (sm.ZELKServiceDiscovery, sm.ZELKHealthSummary, S, H):
        with pytest.raises(TypeError, match="cannot create"):
            cls()


def listening_socket():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(8)
    return s


def test_health_checker_against_a_tcp_listener():
    with listening_socket() as s:
        port = s.getsockname()[1]
        checker = sm.ZELKHealthChecker(1)
        checker.start_health_check("db", f"127.0.0.1:{port}")
        checker.start_health_check(service_name="db", endpoint=f"grpc://127.0.0.1:{port}")
        assert wait_until(lambda: len(checker.get_health_status("db")) >= 2)
        results = checker.get_health_status("db")
        for r in results:
            assert r.get_is_healthy() and r.get_status_code() is None and r.get_error_message() is None
            assert r.get_service_name() == "unknown"
            assert r.get_response_time_ms() >= 0
        assert sorted(r.get_endpoint() for r in results[:2]) == [f"127.0.0.1:{port}", f"grpc://127.0.0.1:{port}"]
        assert type(results[0]).__name__ == "ZELKHealthCheckResult"
        assert type(results[0]) is not zelk.ZELKHealthCheckResult
        summary = checker.get_service_health_summary("db")
        assert summary.get_overall_status() == "Healthy"
        assert summary.get_success_rate() == 100.0
        assert summary.get_total_checks() == summary.get_healthy_checks() >= 2
        checker.stop_health_check("db", "anything")
        assert len(checker.get_health_status("db")) <= 2
        del checker


def test_health_checker_refused_and_unknown():
    s = listening_socket()
    port = s.getsockname()[1]
    s.close()
    checker = sm.ZELKHealthChecker(check_interval=3600)
    checker.start_health_check("db", f"127.0.0.1:{port}")
    assert wait_until(lambda: checker.get_health_status("db"))
    r = checker.get_health_status("db")[0]
    assert not r.get_is_healthy()
    assert r.get_error_message() == "Connection refused (os error 111)"
    empty = checker.get_service_health_summary("never")
    assert (empty.get_service_name(), empty.get_total_checks(), empty.get_success_rate(),
            empty.get_average_response_time_ms(), empty.get_overall_status()) == ("never", 0, 0.0, 0, "Unknown")
    assert checker.get_health_status("never") == []
    with pytest.raises(RuntimeError, match="^Invalid input: check interval must be greater than zero$"):
        sm.ZELKHealthChecker(0)
    with pytest.raises(OverflowError):
        sm.ZELKHealthChecker(-1)
    sm.ZELKHealthChecker(2**64 - 1)  # capped, not an overflow


def test_health_checker_refuses_a_nul_in_a_socket_address():
    # The resolver would read the host up to the NUL and probe the open port.
    with listening_socket() as s:
        port = s.getsockname()[1]
        checker = sm.ZELKHealthChecker(3600)
        checker.start_health_check("s", f"127.0.0.1\x00.example.invalid:{port}")
        checker.start_health_check("s", f"grpc://127.0.0.1\x00.example.invalid:{port}")
        assert wait_until(lambda: len(checker.get_health_status("s")) >= 2)
        for r in checker.get_health_status("s"):
            assert (r.get_is_healthy(), r.get_error_message()) == (False, "invalid socket address")
        del checker


DISABLED = "Service mesh error: Traffic management is disabled"


def test_traffic_manager_disabled_texts():
    t = sm.ZELKTrafficManager(False)
    route = sm.ZELKTrafficRoute("r", "a", "b")
    TM = sm.ZELKTrafficManager
    calls = [
        ("Failed to add traffic route: ", lambda: t.add_traffic_route(route)),
        ("Failed to get traffic routes: ", lambda: t.get_traffic_routes("a")),
        ("Failed to remove traffic route: ", lambda: t.remove_traffic_route("a", "r")),
        ("Failed to set rate limit config: ", lambda: t.set_rate_limit_config("a", TM.RateLimitConfig(1, 2))),
        ("Failed to set circuit breaker config: ",
         lambda: t.set_circuit_breaker_config("a", TM.CircuitBreakerConfig(5, 10.0))),
    ]
    for prefix, call in calls:
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == prefix + DISABLED


def test_traffic_manager_store():
    t = sm.ZELKTrafficManager(enabled=True)
    assert t.get_traffic_routes("a") == []
    for name, dest in (("r", "x"), ("q", "y"), ("r", "z")):
        assert t.add_traffic_route(sm.ZELKTrafficRoute(name, "a", dest)) is None
    t.add_traffic_route(sm.ZELKTrafficRoute("r", "b", "x"))
    routes = t.get_traffic_routes("a")
    assert [(r.get_name(), r.get_source_service(), r.get_destination_service()) for r in routes] == [
        ("r", "a", "x"), ("q", "a", "y"), ("r", "a", "z")]
    t.remove_traffic_route("a", "r")
    assert [r.get_name() for r in t.get_traffic_routes("a")] == ["q"]
    assert len(t.get_traffic_routes("b")) == 1
    t.remove_traffic_route("a", "q")
    t.remove_traffic_route("none", "q")
    assert t.get_traffic_routes("a") == []
    TM = sm.ZELKTrafficManager
    t.set_rate_limit_config("a", TM.RateLimitConfig(requests_per_second=5, burst_size=10))
    t.set_circuit_breaker_config(service="a", config=TM.CircuitBreakerConfig(5, 10.0))
    with pytest.raises(TypeError, match="config"):
        t.set_circuit_breaker_config("a", zelk.ZELKCircuitBreakerConfig())
    with pytest.raises(TypeError, match="config"):
        t.set_rate_limit_config("a", zelk.ZELKRateLimitConfig())
    with pytest.raises(TypeError, match="route"):
        t.add_traffic_route("r")
    assert TM.add_traffic_route.__doc__.endswith("Add traffic route from Python")
    assert TM.set_circuit_breaker_config.__doc__.endswith("Set circuit breaker config from Python")


def test_traffic_config_classes():
    TM = sm.ZELKTrafficManager
    cb = TM.CircuitBreakerConfig(5, 10.0)
    assert (cb.get_consecutive_errors(), cb.get_max_ejection_percent()) == (5, 10.0)
    assert TM.CircuitBreakerConfig.__name__ == "ZELKCircuitBreakerConfig"
    assert TM.CircuitBreakerConfig is not zelk.ZELKCircuitBreakerConfig
    assert TM.RateLimitConfig.__name__ == "ZELKRateLimitConfig"
    assert TM.RateLimitConfig is not zelk.ZELKRateLimitConfig
    rl = TM.RateLimitConfig(1, 2**32 - 1)
    assert (rl.get_requests_per_second(), rl.get_burst_size()) == (1, 2**32 - 1)
    with pytest.raises(OverflowError):
        TM.RateLimitConfig(-1, 0)
    for module in (zelk, sm):
        assert TM.CircuitBreakerConfig not in vars(module).values()
        assert TM.RateLimitConfig not in vars(module).values()


def test_route_action_protocol():
    A = sm.ZELKRouteAction
    D = sm.ZELKWeightedDestination
    with pytest.raises(TypeError, match="cannot create"):
        A()
    direct = A.DirectResponse(404, "gone")
    assert type(direct).__name__ == "ZELKRouteAction_DirectResponse" and isinstance(direct, A)
    assert (direct[0], direct[1], len(direct)) == (404, "gone", 2)
    assert (direct._0, direct._1) == (404, "gone")
    assert A.DirectResponse.__match_args__ == ("_0", "_1")
    with pytest.raises(IndexError, match="^tuple index out of range$"):
        direct[2]
    with pytest.raises(OverflowError):
        direct[-1]
    with pytest.raises(OverflowError):
        A.DirectResponse(70000, "x")
    redirect = A.Redirect(_0="https://example.test/")
    assert (redirect[0], len(redirect), A.Redirect.__match_args__) == ("https://example.test/", 1, ("_0",))
    dests = [D("a", 3), D("b", 0)]
    route = A.Route(dests)
    got = route._0
    assert [(d.get_service(), d.get_weight()) for d in got] == [("a", 3), ("b", 0)]
    assert route._0 is not got and route._0[0] is not got[0]
    assert len(route) == 1
    with pytest.raises(TypeError):
        A.Route("ab")
    with pytest.raises(OverflowError):
        D("a", -1)
    match direct:
        case A.DirectResponse(status, body):
            assert (status, body) == (404, "gone")
    c = sm.ZELKMatchCriteria()
    assert (c.get_method(), c.get_path_prefix()) == (None, None)


class Handler(http.server.BaseHTTPRequestHandler):
    hits = []

    def do_GET(self):
        Handler.hits.append(self.path)
        status = int(self.path.strip("/") or 200)
        self.send_response(status)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


@pytest.fixture
def http_peer():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    Handler.hits = []
    try:
        yield f"http://127.0.0.1:{server.server_address[1]}"
    finally:
        server.shutdown()
        server.server_close()


def test_health_checker_http_probes(http_peer):
    checker = sm.ZELKHealthChecker(1)
    start = time.monotonic()
    checker.start_health_check("web", f"{http_peer}/200")
    assert wait_until(lambda: len(checker.get_health_status("web")) >= 2)
    assert 0.8 < time.monotonic() - start < 5  # the second probe one period after the first
    checker.start_health_check("web", f"{http_peer}/503")
    assert wait_until(lambda: any(not r.get_is_healthy() for r in checker.get_health_status("web")))
    bad = [r for r in checker.get_health_status("web") if not r.get_is_healthy()][0]
    assert (bad.get_status_code(), bad.get_error_message()) == (503, "Expected status code 200, got 503")
    good = checker.get_health_status("web")[0]
    assert (good.get_status_code(), good.get_error_message(), good.get_endpoint()) == (200, None, f"{http_peer}/200")
    assert checker.get_service_health_summary("web").get_overall_status() in ("Healthy", "Degraded")
    del checker


def test_mesh_registration_starts_probes(http_peer):
    m = sm.ZELKServiceMesh(sm.ZELKServiceMeshConfig(health_check_interval=3600))
    m.register_service("web", f"{http_peer}/200", 1)
    m.register_service("web", f"{http_peer}/201", 1)
    assert wait_until(lambda: sorted(Handler.hits) == ["/200", "/201"])
    # Probe results never change an endpoint's state.
    with pytest.raises(RuntimeError, match="No healthy endpoints for service 'web'"):
        m.discover_service("web")
    del m
