"""Resource requests, allocations, pool and scheduling records from Python."""
import datetime
import math
import re

import pytest

import zelk

T = zelk.ZELKDeviceType
S = zelk.ZELKDeviceStatus
Sla = zelk.ZELKRequestSlaClass
Caps = zelk.ZELKDeviceCapabilities
Req = zelk.ZELKResourceRequest
W = zelk.ZELKResourceWeights
Rules = zelk.ZELKAffinityRules
Alloc = zelk.ZELKResourceAllocation

RFC3339 = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00$")


def test_registration():
    assert zelk.ZELKResourcePoolStatus is not None and not hasattr(zelk.device, "ZELKResourcePoolStatus")
    for name in ("ZELKResourceRequest", "ZELKResourceAllocation", "ZELKRequestSlaClass", "ZELKResourceWeights",
                 "ZELKAffinityRules", "ZELKDiscoveryResult", "ZELKDeviceSchedulingConfig", "ZELKDeviceControlModule",
                 "ZELKResourcePoolConfig", "ZELKResourcePoolManager", "ZELKResourcePool",
                 "ZELKResourcePoolStatistics", "ZELKConnectionPoolStatistics", "ZELKResourceScheduler",
                 "ZELKDeviceScheduler", "ZELKSchedulingPolicy", "ZELKSchedulingRecommendationType",
                 "ZELKAllocationRequest", "ZELKAllocationRecord", "ZELKAllocationStatistics",
                 "ZELKDeviceTypeStatistics", "ZELKSchedulingRecommendation"):
        assert getattr(zelk.device, name) is getattr(zelk, name)
    for cls in (zelk.ZELKDeviceControlModule, zelk.ZELKResourcePool, zelk.ZELKConnectionPoolStatistics,
                zelk.ZELKDeviceScheduler, zelk.ZELKAllocationRequest, zelk.ZELKAllocationRecord,
                zelk.ZELKAllocationStatistics, zelk.ZELKDeviceTypeStatistics, zelk.ZELKSchedulingRecommendation,
                zelk.ZELKSchedulingPolicy, Sla):
        with pytest.raises(TypeError):
            cls()


def test_request_defaults_setters_and_copies():
    caps = Caps().with_memory_gb(8.0)
    r = Req("r1", T.GPU, caps)
    assert (r.request_id(), r.priority(), r.timeout_secs()) == ("r1", 5, 60)
    assert r.sla_class() is None and r.resource_weights() is None and r.affinity() is None
    assert r.anti_affinity() is None
    assert str(r) == "ZELKResourceRequest(id: r1, type: GPU, priority: 5, timeout: 60s)"
    caps.memory_gb = 1.0
    assert r.required_capabilities().memory_gb == 8.0
    assert int(r.device_type()) == 1 and r.device_type() != T.GPU

    r.set_priority(255)
    for bad in (256, -1):
        with pytest.raises(OverflowError):
            r.set_priority(bad)
    assert r.priority() == 255
    with pytest.raises(OverflowError):
        Req("r", T.CPU, Caps(), priority=256)
    with pytest.raises(TypeError, match="device_type"):
        Req("r", 1, Caps())
    with pytest.raises(TypeError, match="priority"):
        Req("r", T.CPU, Caps(), priority=None)

    r.set_sla_class(Sla.High)
    got = r.sla_class()
    assert int(got) == 1 and str(got) == "High" and got != Sla.High and repr(got) == "ZELKRequestSlaClass.High"
    r.set_sla_class(None)
    assert r.sla_class() is None

    w = W(compute_weight=0.5)
    r.set_resource_weights(w)
    w.set_compute_weight(9.0)
    assert r.resource_weights().compute_weight() == 0.5
    r.set_affinity(Rules())
    assert str(r.affinity()) == "ZELKAffinityRules(required: 0, preferred: 0, forbidden: 0)"
    r.set_anti_affinity(Rules.default_rules())
    r.set_affinity(None)
    assert r.affinity() is None and r.anti_affinity() is not None
    assert Req.__text_signature__ == "(request_id, device_type, required_capabilities, priority=5, timeout_secs=60)"
    assert Req.__doc__.endswith("Request structure for resource allocation.")


def test_weights_and_rules():
    assert str(W()) == "ZELKResourceWeights(compute: 1, memory: 1, storage: 1, bandwidth: 1)"
    with pytest.raises(TypeError, match="memory_weight"):
        W(memory_weight=None)
    w = W.default_weights()
    w.set_compute_weight(0.5)
    w.set_memory_weight(math.nan)
    w.set_storage_weight(-2)
    assert str(w) == "ZELKResourceWeights(compute: 0.5, memory: NaN, storage: -2, bandwidth: 1)"
    assert w.storage_weight() == -2.0
    rules = Rules()
    assert rules.required_labels() == {} and rules.preferred_labels() == {} and rules.forbidden_labels() == {}


def split_time(text):
    """The whole seconds as a datetime and the fraction's digits of an RFC 3339 text."""
    main, _, fraction = text[: -len("+00:00")].partition(".")
    return datetime.datetime.strptime(main, "%Y-%m-%dT%H:%M:%S"), fraction


def test_allocation_times():
    req = Req("r1", T.CPU, Caps(), timeout_secs=60)
    a = Alloc("a1", "d1", "cpu0", req)
    assert RFC3339.match(a.allocated_at()) and RFC3339.match(a.expires_at())
    (t0, f0), (t1, f1) = split_time(a.allocated_at()), split_time(a.expires_at())
    assert (t1 - t0).total_seconds() == 60 and f0 == f1
    assert a.remaining_time() in (59, 60) and not a.is_expired()
    req.set_timeout_secs(5)
    assert a.request().timeout_secs() == 60
    text = str(a)
    assert text.startswith("ZELKResourceAllocation(id: a1, device: cpu0 (d1), expires: ") and text.endswith(" UTC)")
    assert (a.allocation_id(), a.device_id(), a.device_name()) == ("a1", "d1", "cpu0")

    zero = Alloc("a2", "d", "n", Req("r", T.CPU, Caps(), timeout_secs=0))
    assert zero.allocated_at() == zero.expires_at()
    assert zero.remaining_time() in (0, -1)

    with pytest.raises(OverflowError, match="^allocation expiry is out of range$"):
        Alloc("a3", "d", "n", Req("r", T.CPU, Caps(), timeout_secs=2**64 - 1))
    with pytest.raises(TypeError, match="request"):
        Alloc("a", "d", "n", None)


def test_pool_status_result_and_module_records():
    s = zelk.ZELKResourcePoolStatus()
    assert str(s) == "ZELKResourcePoolStatus(total: 0, available: 0, allocated: 0, utilization: 0.00%)"
    s = zelk.ZELKResourcePoolStatus(10, 4, 6, pending_requests=3, utilization_rate=0.756)
    assert str(s) == "ZELKResourcePoolStatus(total: 10, available: 4, allocated: 6, utilization: 0.76%)"
    assert (s.total_capacity(), s.pending_requests(), s.utilization_rate()) == (10, 3, 0.756)
    assert str(zelk.ZELKResourcePoolStatus.default_status()).endswith("0.00%)")
    with pytest.raises(OverflowError):
        zelk.ZELKResourcePoolStatus(total_capacity=-1)
    with pytest.raises(TypeError, match="utilization_rate"):
        zelk.ZELKResourcePoolStatus(utilization_rate=None)

    for r in (zelk.ZELKDiscoveryResult(), zelk.ZELKDiscoveryResult.default_result()):
        assert str(r) == "ZELKDiscoveryResult(discovered: 0, updated: 0, removed: 0, total: 0)"
        assert r.discovered_devices_impl() == [] and r.updated_devices_impl() == []
        assert r.removed_devices_impl() == [] and r.total_devices_impl() == 0

    cfg = zelk.ZELKDeviceSchedulingConfig.default_config()
    assert not [n for n in dir(cfg) if not n.startswith("_") and n != "default_config"]
    assert zelk.ZELKDeviceControlModule.__doc__ == "Main device control module for ZELK."


def test_pool_config_and_manager():
    c = zelk.ZELKResourcePoolConfig()
    assert (c.name, int(c.device_type), c.max_concurrent_allocations, c.allocation_timeout_secs,
            c.health_check_interval_secs) == ("default_pool", 0, 10, 60, 30)
    g = zelk.ZELKResourcePoolConfig.py_new_with_name("", T.GPU)
    assert g.name == "" and int(g.device_type) == 1 and g.max_concurrent_allocations == 10
    assert g.device_type is not g.device_type and g.device_type != T.GPU
    for value in (0, 2**64 - 1):
        g.max_concurrent_allocations = value
        assert g.max_concurrent_allocations == value
    for bad in (-1, 2**64):
        with pytest.raises(OverflowError):
            g.max_concurrent_allocations = bad
    assert g.max_concurrent_allocations == 2**64 - 1
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del g.name
    assert g.name == ""
    assert type(c).name.__doc__ == "Name of the resource pool"
    assert zelk.ZELKResourcePoolConfig.__doc__.endswith(
        "This struct defines the configuration options for creating a resource pool, including\n"
        "name, device type, and various operational parameters.")
    with pytest.raises(TypeError):
        zelk.ZELKResourcePoolConfig.py_new_with_name("x")
    m = zelk.ZELKResourcePoolManager()
    assert not [n for n in dir(m) if not n.startswith("_")]
    with pytest.raises(TypeError):
        zelk.ZELKResourcePoolManager(1)


def test_pool_statistics():
    s = zelk.ZELKResourcePoolStatistics()
    assert s.total_devices == 0 and s.utilization_rate == 0.0 and int(s.device_type) == 0
    assert s.connection_pool_stats is None and s.status_distribution == {}
    s.total_error_count = 2**32 - 1
    with pytest.raises(OverflowError):
        s.total_error_count = 2**32
    assert s.total_error_count == 2**32 - 1
    s.utilization_rate = 1.5
    s.average_health_score = -3.0
    s.average_disk_iops = math.nan
    s.total_memory_gb = 16
    assert s.utilization_rate == 1.5 and s.average_health_score == -3.0 and math.isnan(s.average_disk_iops)
    assert s.total_memory_gb == 16.0 and isinstance(s.total_memory_gb, float)
    s.connection_pool_stats = None
    with pytest.raises(TypeError):
        s.connection_pool_stats = 5

    s.status_distribution = {S.Available: 3, S.Busy: 1}
    got = s.status_distribution
    assert sorted((int(k), v) for k, v in got.items()) == [(1, 3), (2, 1)]
    assert S.Available not in got
    got[S.Error] = 9
    assert len(s.status_distribution) == 2
    other = zelk.ZELKDeviceType.new_cpu()  # not a status
    for bad in ({S.Error: -1}, {"Available": 1}, {S.Error: 1, other: 2}, [S.Error]):
        with pytest.raises((TypeError, OverflowError)):
            s.status_distribution = bad
        assert sorted(int(k) for k in s.status_distribution) == [1, 2]
    a1, a2 = zelk.ZELKDevice("x", T.CPU).status(), zelk.ZELKDevice("y", T.CPU).status()
    s.status_distribution = {a1: 1, a2: 7}
    assert list(s.status_distribution.values()) == [7]
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del s.status_distribution
    assert zelk.ZELKResourcePoolStatistics.total_error_count.__doc__ == "Total error count across all devices"


def test_scheduling_records():
    P = zelk.ZELKSchedulingPolicy
    R = zelk.ZELKSchedulingRecommendationType
    assert int(P.RoundRobin) == 3 and repr(P.RoundRobin) == str(P.RoundRobin) == "ZELKSchedulingPolicy.RoundRobin"
    assert int(R.Prioritize) == 6
    names = [n for n in vars(R) if not n.startswith("_")]
    assert names == ["UseDefaultPolicy", "ContinueCurrentPolicy", "ConsiderPolicyChange", "OptimizeForLongRunning",
                     "OptimizeForShortRunning", "LoadBalance", "Prioritize"]
    assert P.BestFit is P.BestFit and P.BestFit != P.WorstFit
    sched = zelk.ZELKResourceScheduler()
    assert not [n for n in dir(sched) if not n.startswith("_")]
    with pytest.raises(TypeError):
        zelk.ZELKResourceScheduler(1)
    assert P.__doc__.startswith("Scheduling policy enum - defines different algorithms for device selection\n\n")
    assert zelk.ZELKDeviceScheduler.__doc__.endswith(
        "Device scheduler - manages device resource allocation and scheduling\n\n"
        "This struct implements a comprehensive device scheduling system that manages\n"
        "resource allocation using various scheduling algorithms. It works closely with\n"
        "the resource pool manager to access available devices and implements multiple\n"
        "scheduling policies per device type.")
    assert zelk.ZELKAllocationRecord.__doc__.startswith("Allocation record - details of a device allocation\n\n")
