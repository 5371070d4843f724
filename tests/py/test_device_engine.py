"""The fingerprint engine from Python."""
import math

import pytest

import zelk

E = zelk.ZELKDeviceDiscoveryEngine
T = zelk.ZELKDeviceType


def scan(i, info, name="dev"):
    return E.scan_result(f"s{i}", name, info)


def test_class_texts_and_registration():
    assert zelk.device.ZELKDeviceDiscoveryEngine is E
    assert E.__text_signature__ == "()"
    assert E.__doc__.endswith("Advanced device discovery algorithm using machine learning and heuristics")
    stats_cls = type(E().get_discovery_stats())
    scan_cls = type(scan(0, {}))
    for cls in (stats_cls, scan_cls):
        assert not hasattr(zelk, cls.__name__) and not hasattr(zelk.device, cls.__name__)
        with pytest.raises(TypeError):
            cls()


def test_identifies_gpu_and_tpu():
    engine = E()
    devices = engine.discover_devices([
        scan(1, {"device_name": "NVIDIA GeForce", "driver": "CUDA 12"}, "my-gpu"),
        scan(2, {"driver": "cuda"}),
        scan(3, {"device_name": "cloud tpu"}, "my-tpu"),
        scan(4, {}, "nvidia tpu"),
    ])
    assert [d.name() for d in devices] == ["my-gpu", "my-tpu"]
    gpu, tpu = devices
    assert int(gpu.device_type()) == int(T.GPU) and int(tpu.device_type()) == int(T.Custom)
    caps = gpu.capabilities()
    assert (caps.compute_units, caps.memory_gb, caps.storage_gb, caps.bandwidth_gbps) == (512, 16.0, 500.0, 900.0)
    assert caps.custom_capabilities == {"cuda_support": "true", "tensor_cores": "true"}
    assert tpu.capabilities().compute_units == 128
    s = engine.get_discovery_stats()
    assert (s.total_attempts, s.successful_identifications, s.success_rate) == (4, 2, 0.5)
    assert s.average_confidence == pytest.approx(1.8 / 4)


@pytest.mark.parametrize("threshold,expected", [(1.0, 0), (0.6, 0), (-1.0, 1), (math.nan, 0), (2.5, 0)])
def test_thresholds(threshold, expected):
    engine = E()
    engine.set_confidence_threshold(threshold)
    got = engine.get_confidence_threshold()
    assert got == threshold or (math.isnan(got) and math.isnan(threshold))
    info = {} if threshold < 0 else {"driver": "cuda"}
    assert len(engine.discover_devices((scan(0, info),))) == expected


def test_fresh_engine_and_history_limit():
    engine = E()
    s = engine.get_discovery_stats()
    assert (s.total_attempts, s.successful_identifications, s.success_rate, s.average_confidence) == (0, 0, 0.0, 0.0)
    assert engine.discover_devices([]) == []
    engine.discover_devices([scan(i, {"driver": "none"}) for i in range(1001)])
    assert engine.get_discovery_stats().total_attempts == 1000


def test_argument_errors_change_nothing():
    engine = E()
    for bad in ("text", 5, [scan(0, {}), "x"], [None]):
        with pytest.raises(TypeError, match="scan_results"):
            engine.discover_devices(bad)
    assert engine.get_discovery_stats().total_attempts == 0
    with pytest.raises(TypeError, match="threshold"):
        engine.set_confidence_threshold("high")
    with pytest.raises(TypeError, match="device_info"):
        E.scan_result("a", "b", {"k": 1})
