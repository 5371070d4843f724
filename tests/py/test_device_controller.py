"""The device controller from Python."""
import pytest

import zelk

C = zelk.ZELKDeviceController
T = zelk.ZELKDeviceType
S = zelk.ZELKDeviceStatus
Caps = zelk.ZELKDeviceCapabilities


def test_empty_controller():
    c = C.default_controller()
    assert c.device_count() == 0
    assert c.get_all_devices() == [] and c.perform_health_checks() == [] and c.get_all_device_health() == {}
    assert c.find_suitable_device(T.CPU, Caps()) is None
    assert c.get_devices_by_type(T.GPU) == []
    assert c.discover_system_devices(zelk.ZELKDeviceControlConfig()) is None
    assert c.start_health_checks(5) == "Health check task started with interval 5 seconds"
    c.release_all_devices()
    assert C.__doc__.endswith("Device controller - manages device lifecycle and state")


def test_error_messages():
    c = C()
    with pytest.raises(RuntimeError, match=r"^Device allocation failed: Device not found: X$"):
        c.allocate_device("X", "a")
    with pytest.raises(RuntimeError, match=r"^Device release failed: Allocation not found: a$"):
        c.release_device_by_allocation("a")
    with pytest.raises(RuntimeError, match=r"^Failed to get device health: Device not found: X$"):
        c.get_device_health(device_id="X")
    with pytest.raises(TypeError, match="device_type"):
        c.find_suitable_device(0, Caps())
    with pytest.raises(TypeError, match="requirements"):
        c.find_suitable_device(T.CPU, None)
    with pytest.raises(TypeError, match="config"):
        c.discover_system_devices(zelk.ZELKDeviceConfig())
    with pytest.raises(OverflowError):
        c.start_health_checks(-1)


def test_discover_allocate_release():
    c = C()
    # About one pass in twenty adopts a placeholder; 400 passes miss one with
    # probability 0.95**400, about 1e-9.
    placeholder = None
    for _ in range(400):
        result = c.discover_devices()
        assert result.total_devices_impl() == c.device_count()
        found = result.discovered_devices_impl()
        if found:
            placeholder = found[0]
            break
    assert placeholder is not None, "no placeholder device in 400 discovery passes"
    assert int(placeholder.status()) == int(S.Unknown)
    kind = placeholder.device_type()
    name = placeholder.name()
    assert name.split("-")[0] == str(kind)
    assert c.find_suitable_device(kind, Caps()) is None, "an Unknown device is not selected"

    result = c.discover_devices()
    assert placeholder.id() in [d.id() for d in result.updated_devices_impl()]
    chosen = c.find_suitable_device(kind, Caps())
    assert chosen is not None and int(chosen.status()) == int(S.Available)
    c.allocate_device(chosen.id(), "job-1")
    with pytest.raises(RuntimeError, match=r"^Device allocation failed: Device allocation failed for .*: "
                                           r"Device not available$"):
        c.allocate_device(chosen.id(), "job-2")
    held = [d for d in c.get_devices_by_type(kind) if d.id() == chosen.id()][0]
    assert int(held.status()) == int(S.Busy) and held.get_allocation_id() == "job-1"
    c.release_device_by_allocation("job-1")
    again = [d for d in c.get_all_devices() if d.id() == chosen.id()][0]
    assert int(again.status()) == int(S.Available) and again.get_allocation_id() is None

    health = c.get_all_device_health()
    assert chosen.id() in health
    checks = c.perform_health_checks()
    assert all(isinstance(i, str) and 0 <= s <= 100 for i, s in checks)
    assert c.get_device_health(chosen.id()).uptime_seconds == 30


def test_returned_devices_are_copies():
    c = C()
    for _ in range(400):
        if c.discover_devices().discovered_devices_impl():
            break
    devices = c.get_all_devices()
    assert devices, "no placeholder device in 400 discovery passes"
    devices[0].set_status(S.Error)
    assert int(c.get_all_devices()[0].status()) == int(S.Unknown)
