"""The device model, capabilities and health metrics from Python."""
import math

import pytest

import zelk

T = zelk.ZELKDeviceType
S = zelk.ZELKDeviceStatus
Caps = zelk.ZELKDeviceCapabilities
Metrics = zelk.ZELKDeviceHealthMetrics
Device = zelk.ZELKDevice

TYPES = ["CPU", "GPU", "Memory", "Storage", "Network", "Sensor", "Actuator", "Custom"]
STATUSES = ["Unknown", "Available", "Busy", "Error", "Offline", "Maintenance", "Degraded", "Allocated"]


def test_registered_in_device_submodule_and_top_level():
    for name in ("ZELKDevice", "ZELKDeviceType", "ZELKDeviceStatus", "ZELKDeviceCapabilities",
                 "ZELKDeviceHealthMetrics", "ZELKDeviceControlConfig", "ZELKDeviceConfig", "ZELKNetworkDeviceInfo"):
        assert getattr(zelk.device, name) is getattr(zelk, name)


def test_enumerations():
    for i, name in enumerate(TYPES):
        v = getattr(T, name)
        assert int(v) == i and str(v) == name and repr(v) == f"ZELKDeviceType.{name}"
        made = getattr(T, "new_" + name.lower())()
        assert int(made) == i and made is not v and made != v
    for i, name in enumerate(STATUSES):
        v = getattr(S, name)
        assert int(v) == i and repr(v) == str(v) == f"ZELKDeviceStatus.{name}"
    assert T.GPU is T.GPU
    d = Device("cpu0", T.CPU)
    assert d.device_type() != T.CPU and int(d.device_type()) == 0
    assert d.status() is not d.status()
    assert T.__doc__ == "Device type enumeration" and S.__doc__ == "Device status enumeration"


def test_device_basics_and_copies():
    d = Device("gpu0", T.GPU)
    e = Device.default_device(name="gpu0", device_type=T.GPU)
    assert d.id() != e.id() and len(d.id()) == 36 and d.name() == "gpu0"
    assert int(d.status()) == int(S.Unknown)
    assert not d.allocate("a") and not d.is_available()
    d.set_status(S.Available)
    assert d.is_available() and d.allocate("a") and int(d.status()) == int(S.Busy)
    assert not d.allocate("b") and d.get_allocation_id() == "a"
    d.release()
    assert int(d.status()) == int(S.Available) and d.get_allocation_id() is None

    d.add_tag("x")
    d.add_tag("x")
    tags = d.tags()
    tags.append("y")
    assert d.tags() == ["x"] and d.has_tag("x") and not d.has_tag("X")
    assert d.remove_tag("x") and not d.remove_tag("x")
    d.add_metadata("k", "v")
    m = d.metadata()
    m["k2"] = "v2"
    assert d.metadata() == {"k": "v"}
    d.set_group("g")
    assert d.group() == "g"
    d.set_group(None)
    assert d.group() is None
    with pytest.raises(TypeError, match="location"):
        d.set_location(None)

    copy = d.with_capabilities(Caps().with_compute_units(4))
    assert copy.id() == d.id() and copy.capabilities().compute_units == 4
    assert d.capabilities().compute_units is None
    caps = d.capabilities()
    caps.memory_gb = 1.0
    assert d.capabilities().memory_gb is None


def test_device_argument_errors():
    with pytest.raises(TypeError, match="device_type"):
        Device("x", 1)
    with pytest.raises(TypeError, match="name"):
        Device(1, T.CPU)
    d = Device("x", T.CPU)
    with pytest.raises(OverflowError):
        d.update_throughput(-1)
    with pytest.raises(OverflowError):
        d.update_throughput(2**64)
    d.update_throughput(2**64 - 1)
    assert d.health_metrics().throughput == 2**64 - 1


def test_responsiveness_and_health():
    d = Device("x", T.CPU)
    d.update_last_seen()
    assert not d.is_responsive(0) and d.is_responsive(1)
    good = Metrics()
    good.battery_level_percent = 100.0
    d.set_status(S.Available)
    assert d.health_score() == 100 and d.dynamic_health_score(good) == 100
    assert d.dynamic_health_score(Metrics.default_metrics()) == 60
    assert d.is_healthy(good, 10) and not d.is_healthy(good, 0)
    for bad in (S.Error, S.Offline):
        d.set_status(bad)
        assert not d.is_healthy(good, 10)


def test_capabilities_properties_and_builders():
    c = Caps()
    assert [c.compute_units, c.memory_gb, c.storage_gb, c.bandwidth_gbps] == [None] * 4
    assert c.custom_capabilities == {}
    built = c.with_memory_gb(16.0).with_compute_units(8).with_storage_gb(1.5).with_bandwidth_gbps(2.0)
    assert c.memory_gb is None
    assert (built.get_memory_gb(), built.get_compute_units(), built.get_storage_gb(),
            built.get_bandwidth_gbps()) == (16.0, 8, 1.5, 2.0)
    built.memory_gb = None
    assert built.memory_gb is None
    built.custom_capabilities = {"gpu": "cuda"}
    got = built.get_custom_capabilities()
    got["x"] = "y"
    assert built.custom_capabilities == {"gpu": "cuda"}
    more = built.with_custom_capability("fp16", "yes")
    assert more.custom_capabilities == {"gpu": "cuda", "fp16": "yes"} and "fp16" not in built.custom_capabilities
    for name in ("compute_units", "memory_gb", "custom_capabilities"):
        with pytest.raises(AttributeError, match="^can't delete attribute$"):
            delattr(c, name)
    with pytest.raises(TypeError):
        c.custom_capabilities = {"a": 1}
    with pytest.raises(OverflowError):
        c.compute_units = -1
    assert Caps.compute_units.__doc__ == "Number of compute units (e.g., CPU cores, GPU CUDA cores)"
    assert Caps.__doc__.endswith("Device capabilities structure")
    assert Caps.__text_signature__ == "()"


def test_meets_requirements():
    need = Caps().with_memory_gb(16.0)
    assert Caps().with_memory_gb(16.0).meets_requirements(need)
    assert not Caps().with_memory_gb(15.9).meets_requirements(need)
    assert not Caps().meets_requirements(need)
    assert Caps().with_memory_gb(math.nan).meets_requirements(need)
    cuda = Caps().with_custom_capability("gpu", "cuda")
    offer = Caps().with_custom_capability("gpu", "cuda").with_custom_capability("x", "y")
    assert offer.meets_requirements(requirements=cuda)
    assert not Caps().with_custom_capability("gpu", "CUDA").meets_requirements(cuda)
    assert Caps().meets_requirements(Caps())


def test_health_metrics_properties():
    m = Metrics()
    names = ["cpu_usage_percent", "memory_usage_percent", "temperature_celsius", "error_count", "throughput",
             "network_latency_ms", "disk_iops", "battery_level_percent", "response_time_ms", "uptime_seconds"]
    assert all(getattr(m, n) == 0 for n in names)
    m.error_count = 2**32 - 1
    with pytest.raises(OverflowError):
        m.error_count = 2**32
    assert m.error_count == 2**32 - 1
    with pytest.raises(TypeError):
        m.error_count = None
    with pytest.raises(TypeError):
        m.cpu_usage_percent = None
    m.cpu_usage_percent = 5
    assert m.cpu_usage_percent == 5.0 and isinstance(m.cpu_usage_percent, float)
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del m.uptime_seconds
    assert Metrics.battery_level_percent.__doc__ == "Battery level percentage (for battery-powered devices, 0-100)"


def test_settings_records():
    for cls in (zelk.ZELKDeviceControlConfig, zelk.ZELKDeviceConfig):
        assert isinstance(cls(), cls) and isinstance(cls.default_config(), cls)
        assert not [n for n in dir(cls()) if not n.startswith("_") and n != "default_config"]
    info = zelk.ZELKNetworkDeviceInfo("id", "printer", "mdns")
    assert isinstance(zelk.ZELKNetworkDeviceInfo.default_info("a", "b", "c"), zelk.ZELKNetworkDeviceInfo)
    assert not [n for n in dir(info) if not n.startswith("_") and n != "default_info"]
    assert zelk.ZELKNetworkDeviceInfo.__text_signature__ == "(id, device_type, source)"
