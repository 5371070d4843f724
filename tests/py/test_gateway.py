"""The gateway submodule: configuration, gateway, router and the protection records."""
import pytest

import zelk

g = zelk.gateway

CONFIG_DEFAULTS = [
    ("listen_address", "0.0.0.0", "Address to listen on"),
    ("listen_port", 8080, "Port to listen on"),
    ("max_connections", 10000, "Maximum number of concurrent connections"),
    ("request_timeout_seconds", 30, "Request timeout in seconds"),
    ("enable_rate_limiting", True, "Whether to enable rate limiting"),
    ("enable_circuit_breaker", True, "Whether to enable circuit breaker"),
    ("enable_load_balancing", True, "Whether to enable load balancing"),
    ("cors_enabled", True, "Whether to enable CORS"),
    ("cors_origins", ["*"], "Allowed CORS origins"),
    ("cors_methods", ["GET", "POST", "PUT", "DELETE", "OPTIONS"], "Allowed CORS methods"),
    ("cors_headers", ["Content-Type", "Authorization", "X-Requested-With"], "Allowed CORS headers"),
    ("enable_logging", True, "Whether to enable logging"),
    ("log_level", "info", "Log level for gateway operations"),
]


def test_gateway_config_defaults_and_docs():
    c = g.ZELKGatewayConfig()
    for name, value, doc in CONFIG_DEFAULTS:
        assert getattr(c, name) == value, name
        assert getattr(g.ZELKGatewayConfig, name).__doc__ == doc


def test_new_with_address_sets_only_the_two_fields():
    c = g.ZELKGatewayConfig.py_new_with_address("::1", 0)
    assert (c.listen_address, c.listen_port) == ("::1", 0)
    for name, value, _ in CONFIG_DEFAULTS[2:]:
        assert getattr(c, name) == value
    c = g.ZELKGatewayConfig.py_new_with_address(listen_port=65535, listen_address="")
    assert (c.listen_address, c.listen_port) == ("", 65535)
    for bad in (65536, -1):
        with pytest.raises(OverflowError):
            g.ZELKGatewayConfig.py_new_with_address("a", bad)


def test_gateway_config_properties():
    c = g.ZELKGatewayConfig()
    c.listen_port = 0
    assert c.listen_port == 0
    for bad in (70000, -1):
        with pytest.raises(OverflowError):
            c.listen_port = bad
        assert c.listen_port == 0
    c.cors_methods = []
    assert c.cors_methods == []
    c.cors_origins = ("https://a", "ü")
    assert c.cors_origins == ["https://a", "ü"]
    c.max_connections = 2**64 - 1
    assert c.max_connections == 2**64 - 1
    c.log_level = "anything at all"
    c.enable_logging = False
    assert (c.log_level, c.enable_logging) == ("anything at all", False)
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del c.listen_address
    with pytest.raises(TypeError, match="cors_headers"):
        c.cors_headers = "Content-Type"
    with pytest.raises(TypeError, match="cors_headers"):
        c.cors_headers = ["ok", 1]
    with pytest.raises(TypeError, match="listen_address"):
        c.listen_address = 5
    with pytest.raises(TypeError, match="enable_logging"):
        c.enable_logging = 1
    assert c.cors_headers == ["Content-Type", "Authorization", "X-Requested-With"]


def test_gateway_has_nothing_but_a_constructor():
    gw = g.ZELKGateway()
    assert [n for n in dir(gw) if not n.startswith("__")] == []
    with pytest.raises(TypeError):
        g.ZELKGateway(1)


def test_router_counts_and_clears():
    r = g.ZELKRouter()
    for add in (r.add_get_route, r.add_post_route, r.add_put_route, r.add_delete_route, r.add_patch_route,
                r.add_options_route):
        assert add("/x") is None
    assert r.add_custom_route("get", "/x") is None
    r.add_get_route(path="/x")  # a duplicate is kept
    assert r.get_route_count() == 8
    assert r.match_route("get", "/x") == ("/x", {})
    assert r.clear_all_routes() is None
    assert r.get_route_count() == 0
    assert r.match_route("GET", "/x") is None
    with pytest.raises(TypeError, match="argument 'path'"):
        r.add_get_route(3)
    with pytest.raises(TypeError, match="argument 'method'"):
        r.add_custom_route(None, "/x")


@pytest.mark.parametrize(
    "method,path,expected",
    [
        ("GET", "/users/me", ("/users/me", {})),
        ("GET", "/users/42", ("/users/:id", {"id": "42"})),
        ("GET", "/users/42/posts", ("/users/:name/posts", {"name": "42"})),
        ("GET", "/files/a/b%20c", ("/files/*path", {"path": "a/b%20c"})),
        ("GET", "/files", None),
        ("GET", "//users//me//", ("/users/me", {})),
        ("GET", "/", ("/", {})),
        ("POST", "/users/42", None),
        ("get", "/users/me", None),
    ],
)
def test_match_route(method, path, expected):
    r = g.ZELKRouter()
    for p in ("/", "/users/me", "/users/:id", "/users/:name/posts", "/files/*path"):
        r.add_get_route(p)
    assert r.match_route(method, path) == expected
    assert r.match_route(method=method, path=path) == expected


def test_route_is_opaque():
    route = g.ZELKRoute("GET", "/x")
    assert [n for n in dir(route) if not n.startswith("__")] == []
    with pytest.raises(TypeError, match="argument 'path'"):
        g.ZELKRoute("GET", b"/x")
    with pytest.raises(TypeError):
        g.ZELKRouter().add_get_route(route)


def test_rate_limit_records():
    c = g.ZELKRateLimitConfig()
    assert (c.get_requests_per_second(), c.get_burst_size(), c.get_window_seconds()) == (10, 20, 60)
    c = g.ZELKRateLimitConfig.py_new_with_values(1, 2, 2**64 - 1)
    assert (c.get_requests_per_second(), c.get_burst_size(), c.get_window_seconds()) == (1, 2, 2**64 - 1)
    assert c.set_requests_per_second(0) is None
    c.set_burst_size(value=2**32 - 1)
    c.set_window_seconds(7)
    assert (c.get_requests_per_second(), c.get_burst_size(), c.get_window_seconds()) == (0, 2**32 - 1, 7)
    with pytest.raises(OverflowError):
        c.set_burst_size(2**32)
    with pytest.raises(OverflowError):
        c.set_window_seconds(-1)
    assert (c.get_burst_size(), c.get_window_seconds()) == (2**32 - 1, 7)
    with pytest.raises(TypeError, match="argument 'value'"):
        c.set_burst_size("3")

    s = g.ZELKRateLimitStats(5, 9)
    assert (s.current_tokens, s.total_requests, s.get_current_tokens(), s.get_total_requests()) == (5, 9, 5, 9)
    s.current_tokens = 0
    assert s.get_current_tokens() == 0
    with pytest.raises(OverflowError):
        s.total_requests = -3
    assert s.total_requests == 9
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del s.total_requests
    assert g.ZELKRateLimitStats.current_tokens.__doc__ == "Current number of available tokens in the bucket"
    assert g.ZELKRateLimitStats.total_requests.__doc__ == "Total number of requests processed by the bucket"
    with pytest.raises(TypeError):
        g.ZELKRateLimitStats()


def test_circuit_breaker_records():
    c = g.ZELKCircuitBreakerConfig()
    read = lambda: (c.get_failure_threshold(), c.get_success_threshold(), c.get_timeout_seconds(),
                    c.get_monitoring_period_seconds())
    assert read() == (5, 3, 60, 30)
    c.set_failure_threshold(0)
    assert c.get_failure_threshold() == 0
    with pytest.raises(OverflowError):
        c.set_failure_threshold(-1)
    assert c.get_failure_threshold() == 0
    c.set_success_threshold(1)
    c.set_timeout_seconds(2)
    c.set_monitoring_period_seconds(3)
    assert read() == (0, 1, 2, 3)
    v = g.ZELKCircuitBreakerConfig.py_new_with_values(1, 2, 3, 4)
    assert (v.get_failure_threshold(), v.get_monitoring_period_seconds()) == (1, 4)

    m = g.ZELKCircuitBreakerMetrics("Broken", 1, 2, 3, 4)
    assert (m.get_state(), m.get_failure_count(), m.get_success_count(), m.get_consecutive_failures(),
            m.get_consecutive_successes()) == ("Broken", 1, 2, 3, 4)
    assert not any(n.startswith("set_") for n in dir(m))


def test_backend_server_is_write_only():
    s = g.ZELKBackendServer("a", "http://a")
    assert s.set_weight(weight=3) is None
    assert s.set_max_connections(max_connections=10) is None
    assert s.set_health_check_path(path="/up") is None
    assert [n for n in dir(s) if not n.startswith("__")] == [
        "set_health_check_path", "set_max_connections", "set_weight"]
    with pytest.raises(OverflowError):
        s.set_weight(2**32)
    with pytest.raises(TypeError, match="argument 'path'"):
        s.set_health_check_path(None)


def test_enumerations():
    S = g.ZELKCircuitBreakerState
    assert [int(S.Closed), int(S.Open), int(S.HalfOpen)] == [0, 1, 2]
    assert repr(S.HalfOpen) == "ZELKCircuitBreakerState.HalfOpen"
    L = g.ZELKLoadBalancerStrategy
    names = ["RoundRobin", "WeightedRoundRobin", "LeastConnections", "Random", "IpHash", "LeastResponseTime",
             "ConsistentHash"]
    assert [int(getattr(L, n)) for n in names] == list(range(7))
    assert repr(L.IpHash) == "ZELKLoadBalancerStrategy.IpHash"
    assert L.IpHash is L.IpHash


@pytest.mark.parametrize(
    "name,doc",
    [
        ("ZELKRateLimiter", "Token bucket based rate limiter implementation."),
        ("ZELKSlidingWindowRateLimiter", "Sliding window rate limiter for fine-grained control."),
        ("ZELKCircuitBreaker", "Basic circuit breaker implementation."),
        ("ZELKLoadBalancer", "Main load balancer implementation."),
        ("ZELKLoadBalancerServerStats", "Load balancer server statistics for monitoring and reporting."),
    ],
)
def test_documentation_only_classes(name, doc):
    cls = getattr(g, name)
    assert cls is getattr(zelk, name)
    assert cls.__doc__.startswith(doc)
    with pytest.raises(TypeError, match=f"^cannot create 'builtins.{name}' instances$"):
        cls()
    assert [n for n in vars(cls) if not n.startswith("__")] == []
