"""The health model's Python classes."""
import pytest

import zelk

S = zelk.ZELKHealthStatus
R = zelk.ZELKHealthCheckResult


def test_status_values_and_texts():
    assert [int(s) for s in (S.Healthy, S.Degraded, S.Unhealthy, S.Unknown)] == [0, 1, 2, 3]
    assert str(S.Unknown) == "unknown"
    assert repr(S.Degraded) == "ZELKHealthStatus::degraded"
    assert S.Healthy is S.Healthy


@pytest.mark.parametrize(
    "statuses,expected",
    [
        ([], "Unknown"),
        (["Healthy", "Unknown"], "Unknown"),
        (["Unknown", "Degraded"], "Degraded"),
        (["Degraded", "Unhealthy"], "Unhealthy"),
        (["Healthy"] * 3, "Healthy"),
    ],
)
def test_merge(statuses, expected):
    merged = S.merge_statuses([getattr(S, s) for s in statuses])
    assert int(merged) == int(getattr(S, expected))
    assert merged is not getattr(S, expected)


def test_check_config():
    c = zelk.ZELKHealthCheckConfig.default_config()
    assert repr(c) == ("ZELKHealthCheckConfig { check_interval: 30, timeout: 5, failure_threshold: 3, "
                       "success_threshold: 2, enabled: true }")
    c.timeout = 10
    assert c.timeout == 10 and "timeout: 10," in repr(c)
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del c.timeout
    with pytest.raises(AttributeError):
        c.enabled = False
    with pytest.raises(OverflowError):
        c.check_interval = -1
    made = zelk.ZELKHealthCheckConfig(1, 2, 3, 4, False)
    assert (made.check_interval, made.timeout, made.failure_threshold, made.success_threshold, made.enabled) == (
        1, 2, 3, 4, False)
    with pytest.raises(TypeError):
        zelk.ZELKHealthCheckConfig(1, 2, 3, 4)


def test_results():
    r = R("db", S.Degraded, None)
    assert (r.name, int(r.status), r.message) == ("db", 1, None)
    assert str(r) == "db: degraded"
    assert repr(r) == 'ZELKHealthCheckResult { name: "db", status: Degraded }'
    assert r.status != S.Degraded and int(r.status) == int(S.Degraded)
    assert int(R.create_unhealthy("x", "down").status) == 2
    assert R.create_healthy(name="x", message="ok").message == "ok"
    with pytest.raises(TypeError):
        R.create_healthy("x")
    with pytest.raises(TypeError, match="^argument 'status': "):
        R("x", 1, None)


def test_reports():
    empty = zelk.ZELKHealthReport.from_results([])
    assert str(empty) == "ZELKHealthReport: unknown (0/0 healthy, 0 degraded, 0 unhealthy, 0 unknown)"
    assert repr(zelk.ZELKHealthReport()) == "ZELKHealthReport { overall_status: Unknown, total_components: 0 }"
    rep = zelk.ZELKHealthReport.from_results([R.create_unhealthy("a", None), R.create_healthy("a", None)])
    assert (rep.total_components, rep.healthy_count, rep.unhealthy_count) == (2, 1, 1)
    assert int(rep.overall_status) == int(S.Healthy)
    mixed = zelk.ZELKHealthReport.from_results(
        [R.create_healthy("a", None), R.create_degraded("b", None), R.create_unknown("c", None)])
    assert str(mixed) == "ZELKHealthReport: degraded (1/3 healthy, 1 degraded, 0 unhealthy, 1 unknown)"
    with pytest.raises(TypeError, match="^argument 'results': "):
        zelk.ZELKHealthReport.from_results([S.Healthy])
