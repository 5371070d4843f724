"""Device scores and the fingerprint engine from Python against plain Python.

Run: PYTHONPATH=build/python /usr/bin/python3 bench/device_bench.py
The plain versions do the same arithmetic over a dataclass (the scores) and,
for the engine, the same dict lookups, str.lower() and `in` tests, a device
object with a fresh UUID per match and a bounded history record per scan
result, as the engine does; each line
prints time per call and the ratio plain / zelk (above 1: zelk is faster).
"""
import collections
import dataclasses
import time
import timeit
import uuid

import ratios
import zelk

REPEAT = 5
T = zelk.ZELKDeviceType
S = zelk.ZELKDeviceStatus

BASE = {0: 0, 1: 100, 2: 80, 3: 10, 4: 20, 5: 60, 6: 40, 7: 80}


@dataclasses.dataclass
class Metrics:
    cpu_usage_percent: float = 0.0
    memory_usage_percent: float = 0.0
    temperature_celsius: float = 0.0
    error_count: int = 0
    throughput: int = 0
    network_latency_ms: float = 0.0
    disk_iops: int = 0
    battery_level_percent: float = 0.0
    response_time_ms: float = 0.0
    uptime_seconds: int = 0


@dataclasses.dataclass
class Device:
    status: int
    device_type: int


@dataclasses.dataclass
class Caps:
    compute_units: int = None
    memory_gb: float = None
    storage_gb: float = None
    bandwidth_gbps: float = None
    custom_capabilities: dict = dataclasses.field(default_factory=dict)


def plain_score(d, m):
    s = float(BASE[d.status])
    s -= m.cpu_usage_percent / 100 * 20
    s -= m.memory_usage_percent / 100 * 15
    if m.temperature_celsius > 80:
        s -= (m.temperature_celsius - 80) * 2
    s -= m.error_count * 5
    if d.device_type == 3 and m.disk_iops < 100:
        s -= (100 - m.disk_iops) * 0.3
    elif d.device_type == 4 and m.network_latency_ms > 100:
        s -= (m.network_latency_ms - 100) * 0.5
    if m.battery_level_percent < 20:
        s -= (20 - m.battery_level_percent) * 2
    if m.response_time_ms > 50:
        s -= m.response_time_ms - 50
    if s != s:
        return 0
    return int(min(max(s, 0.0), 100.0))


def plain_meets(offer, req):
    for name in ("compute_units", "memory_gb", "storage_gb", "bandwidth_gbps"):
        need = getattr(req, name)
        if need is None:
            continue
        have = getattr(offer, name)
        if have is None or have < need:
            return False
    for k, v in req.custom_capabilities.items():
        if offer.custom_capabilities.get(k) != v:
            return False
    return True


FINGERPRINTS = [
    ("gpu", [("device_name", "nvidia", 0.4), ("driver", "cuda", 0.6)], 1,
     {"compute_units": 512, "memory_gb": 16.0, "storage_gb": 500.0, "bandwidth_gbps": 900.0,
      "custom": {"cuda_support": "true", "tensor_cores": "true"}}),
    ("tpu", [("device_name", "tpu", 0.8), ("vendor", "google", 0.2)], 7,
     {"compute_units": 128, "memory_gb": 32.0, "storage_gb": 1000.0, "bandwidth_gbps": 1200.0,
      "custom": {"tpu_support": "true", "ml_accelerator": "true"}}),
]


@dataclasses.dataclass
class PlainDevice:
    id: str
    name: str
    device_type: int
    capabilities: dict
    status: int = 0
    last_seen: float = dataclasses.field(default_factory=time.time)


HISTORY = collections.deque(maxlen=1000)


def plain_discover(scans, threshold=0.7):
    """The same work as the engine: score, make a device per match, record every scan."""
    found = []
    for device_id, name, info in scans:
        best, best_score = None, 0.0
        for fp in FINGERPRINTS:
            patterns = fp[1]
            if not info:
                score = 0.0
            else:
                matched = total = 0.0
                for field, pattern, weight in patterns:
                    total += weight
                    value = info.get(field)
                    if value is not None and pattern in value.lower():
                        matched += weight
                score = matched / total if total > 0 else 0.0
            if score > threshold and (best is None or score > best_score):
                best, best_score = fp, score
        if best is None:
            HISTORY.append((device_id, info, int(time.time()), 0.0, None))
            continue
        caps = dict(best[3], custom=dict(best[3]["custom"]))
        found.append(PlainDevice(str(uuid.uuid4()), name, best[2], caps))
        HISTORY.append((device_id, info, int(time.time()), best_score, best[2]))
    return found


def per_call(fn, number):
    return min(timeit.repeat(fn, number=number, repeat=REPEAT)) / number * 1e9


def line(title, plain_ns, zelk_ns):
    print(f"{title:<40} plain {plain_ns:10.0f} ns  zelk {zelk_ns:10.0f} ns  plain/zelk {plain_ns / zelk_ns:5.1f}x")
    ratios.times(title, "plain Python", zelk_ns, plain_ns)


def main():
    m = zelk.ZELKDeviceHealthMetrics()
    m.cpu_usage_percent, m.memory_usage_percent, m.temperature_celsius = 50.0, 40.0, 90.0
    m.error_count, m.response_time_ms, m.battery_level_percent = 2, 70.0, 15.0
    d = zelk.ZELKDevice("cpu0", T.CPU)
    d.set_status(S.Available)
    pm = Metrics(50.0, 40.0, 90.0, 2, 0, 0.0, 0, 15.0, 70.0, 0)
    pd = Device(1, 0)
    assert d.dynamic_health_score(m) == plain_score(pd, pm) == 24
    line("dynamic_health_score", per_call(lambda: plain_score(pd, pm), 200_000),
         per_call(lambda: d.dynamic_health_score(m), 200_000))

    offer = zelk.ZELKDeviceCapabilities().with_compute_units(8).with_memory_gb(16.0).with_custom_capability(
        "gpu", "cuda")
    need = zelk.ZELKDeviceCapabilities().with_memory_gb(8.0).with_custom_capability("gpu", "cuda")
    poffer = Caps(8, 16.0, None, None, {"gpu": "cuda"})
    pneed = Caps(None, 8.0, None, None, {"gpu": "cuda"})
    assert offer.meets_requirements(need) and plain_meets(poffer, pneed)
    line("meets_requirements", per_call(lambda: plain_meets(poffer, pneed), 200_000),
         per_call(lambda: offer.meets_requirements(need), 200_000))

    infos = [
        {"device_name": "NVIDIA GeForce RTX 4090", "driver": "CUDA 12.2", "vendor": "nvidia"},
        {"device_name": "Cloud TPU v4", "driver": "libtpu", "vendor": "Google"},
        {"device_name": "Intel UHD", "driver": "i915", "vendor": "intel"},
        {"device_name": "Generic sensor"},
    ]
    plain_scans = [(f"s{i}", f"dev{i}", infos[i % 4]) for i in range(1000)]
    engine = zelk.ZELKDeviceDiscoveryEngine()
    zelk_scans = [engine.scan_result(i, n, info) for i, n, info in plain_scans]
    assert len(engine.discover_devices(zelk_scans)) == len(plain_discover(plain_scans)) == 500
    line("discover_devices (1,000 scan results)", per_call(lambda: plain_discover(plain_scans), 30),
         per_call(lambda: engine.discover_devices(zelk_scans), 30))


if __name__ == "__main__":
    main()
