"""The call frame's rules, through the probe module's small classes."""
import concurrent.futures
import os
import subprocess
import sys
import threading
import time

import pytest

import _zelk_frame_probe as probe
import zelk

Probe = probe.Probe


def test_matching_by_position_and_keyword():
    p = Probe("L")
    assert p.join("a") == "a|<none>"
    assert p.join("a", "b") == p.join(a="a", b="b") == p.join("a", b="b") == "a|b"
    assert p.join("a", None) == "a|<none>"
    assert Probe().label == "none" and Probe(label="x").label == "x"


@pytest.mark.parametrize(
    "call,text",
    [
        (lambda p: p.join(), r"^join\(\) missing required argument 'a'"),
        (lambda p: p.join("a", "b", "c"), r"^join\(\) takes 2 positional arguments but 3 were given$"),
        (lambda p: p.join("a", c="c"), r"^join\(\) got an unexpected keyword argument 'c'$"),
        (lambda p: p.join("a", a="a"), r"^join\(\) got multiple values for argument 'a'$"),
        (lambda p: p.boom(1), r"^boom\(\) takes no arguments \(1 given\)$"),
        (lambda p: Probe("a", "b"), r"^Probe\(\) takes 1 positional argument but 2 were given$"),
        (lambda p: Probe(lab="x"), r"^Probe\(\) got an unexpected keyword argument 'lab'$"),
    ],
)
def test_matching_errors(call, text):
    with pytest.raises(TypeError, match=text):
        call(Probe())


@pytest.mark.parametrize(
    "method,value,error,text",
    [
        ("add_i32", "1", TypeError, "^argument 'a': "),
        ("add_i32", 1.5, TypeError, "^argument 'a': "),
        ("add_i32", 2**31, OverflowError, r"^argument 'a': out of range for a signed 32-bit integer \(2147483648\)$"),
        ("echo_u8", 256, OverflowError, r"^argument 'v': out of range for an unsigned 8-bit integer \(256\)$"),
        ("echo_u8", -1, OverflowError, r"^argument 'v': out of range for an unsigned 8-bit integer \(-1\)$"),
        ("echo_u64", -1, OverflowError, r"^argument 'v': out of range for an unsigned 64-bit integer \(-1\)$"),
        ("echo_u64", 2**64, OverflowError,
         r"^argument 'v': out of range for an unsigned 64-bit integer \(18446744073709551616\)$"),
        ("echo_u64", 10**60, OverflowError, r"^argument 'v': out of range for an unsigned 64-bit integer$"),
        ("echo_bool", 1, TypeError, "^argument 'v': "),
        ("echo_list", "abc", TypeError, "^argument 'v': "),
        ("echo_list", ["a", 1], TypeError, "^argument 'v': "),
        ("echo_list", 5, TypeError, "^argument 'v': "),
        ("echo_bytes", "abc", TypeError, "^argument 'v': "),
        ("echo_bytes", [1, 256], OverflowError, r"^argument 'v': out of range for an unsigned 8-bit integer \(256\)$"),
        ("echo_map", {"a": "b"}, TypeError, "^argument 'v': "),
        ("echo_map", [("a", 1)], TypeError, "^argument 'v': "),
        ("echo_f64", "1.0", TypeError, "^argument 'v': "),
        ("peer_label", "x", TypeError, "^argument 'other': "),
    ],
)
def test_conversion_errors(method, value, error, text):
    p = Probe()
    args = (value, 1) if method == "add_i32" else (value,)
    with pytest.raises(error) as info:
        getattr(p, method)(*args)
    assert type(info.value) is error
    assert info.match(text)
    assert type(info.value.__cause__) is error


def queue_config():
    return zelk.queue.ZELKQueueConfig()


def set_attr(name, value):
    return lambda record: setattr(record, name, value)


@pytest.mark.parametrize(
    "make,change,read,text",
    [
        (zelk.ZELKDatabaseConfig.create_postgres, lambda c: c.set_port(65536), lambda c: c.get_port(),
         "argument 'port': out of range for an unsigned 16-bit integer (65536)"),
        (zelk.ZELKDatabaseConfig.create_postgres, lambda c: c.set_max_connections(-5),
         lambda c: c.get_max_connections(), "argument 'max_connections': out of range for an unsigned 32-bit integer (-5)"),
        (queue_config, set_attr("max_connections", 2**32), lambda q: q.max_connections,
         "argument 'max_connections': out of range for an unsigned 32-bit integer (4294967296)"),
        (queue_config, set_attr("message_max_size", -1), lambda q: q.message_max_size,
         "argument 'message_max_size': out of range for an unsigned 64-bit integer (-1)"),
        (lambda: zelk.ZELKPythonServiceModule("m"), set_attr("priority", 2**31), lambda m: m.priority,
         "argument 'priority': out of range for a signed 32-bit integer (2147483648)"),
        (lambda: zelk.ZELKPythonServiceModule("m"), set_attr("priority", -(2**31) - 1), lambda m: m.priority,
         "argument 'priority': out of range for a signed 32-bit integer (-2147483649)"),
        (zelk.ZELKWSServerConfig, set_attr("port", 70000), lambda c: c.port,
         "argument 'port': out of range for an unsigned 16-bit integer (70000)"),
    ],
)
def test_out_of_range_numbers_name_their_argument(make, change, read, text):
    record = make()
    before = read(record)
    with pytest.raises(OverflowError) as info:
        change(record)
    assert type(info.value) is OverflowError
    assert str(info.value) == text
    assert read(record) == before


class Counted:
    """An object whose __index__ gives `value` and counts its calls."""

    def __init__(self, value):
        self.value, self.calls = value, 0

    def __index__(self):
        self.calls += 1
        return self.value


@pytest.mark.parametrize(
    "value,text",
    [
        (2**70, "argument 'port': out of range for an unsigned 16-bit integer (1180591620717411303424)"),
        (-3, "argument 'port': out of range for an unsigned 16-bit integer (-3)"),
        (10**45, "argument 'port': out of range for an unsigned 16-bit integer"),
    ],
)
def test_index_is_read_once_and_its_value_shown(value, text):
    config = zelk.ZELKDatabaseConfig.create_postgres()
    number = Counted(value)
    with pytest.raises(OverflowError) as info:
        config.set_port(number)
    assert str(info.value) == text
    assert number.calls == 1
    good = Counted(8080)
    config.set_port(good)
    assert (config.get_port(), good.calls) == (8080, 1)


def test_conversions_accept_their_types():
    p = Probe("me")
    assert p.add_i32(-(2**31), 2**31 - 1) == -1
    assert p.add_i32(True, 1) == 2
    assert p.echo_u8(255) == 255
    assert p.echo_u64(2**64 - 1) == 2**64 - 1
    assert p.echo_bool(False) is False
    assert p.echo_f64(3) == 3.0
    assert p.echo_list(("a", "b")) == ["a", "b"]
    assert p.echo_bytes(b"\x00\xff") == [0, 255]
    assert p.echo_bytes(bytearray(b"ab")) == [97, 98]
    assert p.echo_bytes([1, 2]) == [1, 2]
    assert p.echo_map({"a": 1}) == {"a": 1}
    assert p.peer_label(Probe("other")) == "other"
    assert p.peer_label(p) == "me"
    assert p.get("a") == "1" and p.get("missing") is None
    assert Probe.version() == "probe-1"


def test_results_and_faults():
    p = Probe()
    with pytest.raises(RuntimeError) as info:
        p.fail("went wrong")
    assert type(info.value) is RuntimeError
    assert info.value.args == ("went wrong",)
    with pytest.raises(BaseException) as fault:
        p.boom()
    assert not isinstance(fault.value, Exception)
    assert type(fault.value) is probe.fault_type
    assert "invariant broken" in str(fault.value)


def test_properties():
    p = Probe("a")
    p.label = "b"
    assert p.label == "b"
    with pytest.raises(TypeError, match="^argument 'label': "):
        p.label = 3
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del p.label
    with pytest.raises(AttributeError):
        p.count = 3
    with pytest.raises(AttributeError):
        p.unknown = 1


def test_reentry_raises_borrow_errors():
    p = Probe()
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        p.call_exclusive(lambda: p.put("k", "v"))
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        p.call_exclusive(lambda: p.get("a"))
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        p.call_shared(lambda: p.put("k", "v"))
    assert p.call_shared(lambda: p.get("a")) == "1"
    # a setter converts first, then borrows
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        p.call_shared(lambda: setattr(p, "label", "x"))
    with pytest.raises(TypeError):
        p.call_shared(lambda: setattr(p, "label", 1))
    # an argument object is borrowed shared too
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        p.call_exclusive(lambda: Probe().peer_label(p))
    # every borrow ended: the object is usable again
    p.put("k", "v")
    assert p.get("k") == "v"


def test_conflict_with_another_thread_waits():
    p = Probe()
    started = threading.Event()
    results = []

    def holder():
        results.append(("hold", p.hold(0.3, started.set)))

    t = threading.Thread(target=holder)
    t.start()
    assert started.wait(10)  # the holder has its borrow and is about to release the lock
    begun = time.monotonic()
    results.append(("put", p.put("k", "v")))
    waited = time.monotonic() - begun
    t.join()
    assert [r[0] for r in results] == ["hold", "put"]
    assert waited > 0.1
    assert p.count == 2


FORKED_BORROWS = """
import os, sys, threading, time
import _zelk_frame_probe as probe
p = probe.Probe()
held = threading.Event()
threading.Thread(target=lambda: p.hold(30, held.set), daemon=True).start()
held.wait(10)
threading.Thread(target=lambda: p.put("k", "v"), daemon=True).start()  # waits for that borrow
time.sleep(0.2)
pid = os.fork()
if pid == 0:
    begun = time.monotonic()
    try:
        p.get("a")
        outcome = "returned"
    except RuntimeError as e:
        outcome = str(e)
    took = time.monotonic() - begun
    # A borrow of the child's own wakes the call waiting for it.
    q = probe.Probe()
    started = threading.Event()
    t = threading.Thread(target=lambda: q.hold(0.2, started.set))
    t.start()
    started.wait(10)
    q.put("k", "v")
    t.join()
    sys.stdout.write("%s|%.2f|%s\\n" % (outcome, took, q.get("k")))
    sys.stdout.flush()
    os._exit(0)
from child_wait import wait_child
sys.exit(wait_child(pid, 20))
"""


# A child forked while threads of the parent held and waited for borrows: a
# call there on the object they held fails at once naming the parent
# process (their calls never end in the child), and borrows of the child's
# own objects wake their waiters.
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the address sanitizer's allocator is not fork-safe")
def test_a_forked_child_never_waits_for_a_borrow_of_the_parent():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))

    def run(_):
        try:
            return subprocess.run([sys.executable, "-c", FORKED_BORROWS], env=env, capture_output=True, timeout=60)
        except subprocess.TimeoutExpired:
            return None

    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        runs = list(pool.map(run, range(12)))
    for r in runs:
        assert r is not None and r.returncode == 0, r
        outcome, took, value = r.stdout.decode().strip().split("|")
        assert outcome.startswith("This object was in use by a thread of the parent process"), outcome
        assert float(took) < 5 and value == "v"


def test_classes_shape():
    assert Probe.__module__ == "builtins"
    assert Probe.__name__ == Probe.__qualname__ == "Probe"
    assert Probe.__text_signature__ == "(label=None)"
    assert Probe.get.__text_signature__ == "($self, key)"
    with pytest.raises(TypeError, match="not an acceptable base type"):
        type("Sub", (Probe,), {})
    with pytest.raises(TypeError, match=r"^cannot create 'builtins.Sealed' instances$"):
        probe.Sealed()
    a = Probe()
    assert a == a and a != Probe()
    with pytest.raises(TypeError):
        Probe.get(object(), "a")
    with pytest.raises(TypeError):
        a < a


def test_enumeration_without_data():
    Color = probe.Color
    assert Color.Red is Color.Red
    assert int(Color.Green) == 1
    assert repr(Color.Blue) == "Color.Blue"
    p = Probe()
    painted = p.paint(Color.Green)
    assert painted is not Color.Green and int(painted) == 1 and repr(painted) == "Color.Green"
    assert Color.Red != painted and Color.Red == Color.Red
    with pytest.raises(TypeError, match="^argument 'c': "):
        p.paint(1)
    with pytest.raises(TypeError, match="^cannot create"):
        Color()


def test_second_interpreter_is_refused():
    _testcapi = pytest.importorskip("_testcapi")
    r, w = os.pipe()
    code = (
        "import os\n"
        "try:\n"
        "    import zelk\n"
        "    msg = b'imported'\n"
        "except ImportError as e:\n"
        "    msg = ('ImportError: ' + str(e)).encode()\n"
        f"os.write({w}, msg)\n"
    )
    _testcapi.run_in_subinterp(code)
    os.close(w)
    with os.fdopen(r, "rb") as f:
        text = f.read().decode()
    assert text.startswith("ImportError: ") and "sub-interpreters" in text
    assert zelk.ZELKError.io("x") is not None


OUT_OF_MEMORY_IMPORT = """
import ctypes, importlib.util, resource, sys
ctypes.CDLL(importlib.util.find_spec("zelk").origin)  # loaded, not yet initialised

def vm_size():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024

soft, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (vm_size() + int(sys.argv[1]), hard))
try:
    import zelk
    outcome = "imported"
except MemoryError:
    outcome = "MemoryError"
resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
import zelk  # after a failure, a later import tries again
zelk.ZELKCacheManager().set("k", "v", None)
print(outcome)
"""


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer's shadow memory does not fit under an address-space limit")
def test_import_out_of_memory_raises_memory_error_and_a_later_import_works():
    # Only the module's folder on the path: where in the import the limit
    # strikes depends on what the interpreter has made before it, and a
    # short path is what a plain script has.
    env = dict(os.environ, PYTHONPATH=os.path.dirname(zelk.__file__))

    def run(extra):
        return subprocess.run([sys.executable, "-c", OUT_OF_MEMORY_IMPORT, str(extra)], env=env,
                              capture_output=True, timeout=60)

    # Limits from just above the process's size up to where the import fits,
    # in steps of a page.
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        runs = list(pool.map(run, range(0, 1536 * 1024, 4 * 1024)))
    # The dynamic loader allocates a loaded library's thread-local storage on
    # its first use and ends the process itself (status 127, this line) when
    # that allocation fails, with nothing returned that a caller could catch.
    # Under some limits the import meets that first, whatever the library does.
    loader = (127, "cannot allocate memory for thread-local data: ABORT\n")
    ended = [(r.returncode, r.stderr.decode(errors="replace")[-1500:]) for r in runs]
    bad = [e for e in ended if e[0] != 0 and e != loader]
    assert not bad, f"{len(bad)} of {len(runs)} failed; first: {bad[0]}"
    outcomes = [r.stdout.decode().strip() for r in runs if r.returncode == 0]
    assert "MemoryError" in outcomes and "imported" in outcomes, outcomes
