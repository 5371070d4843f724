"""The error family as Python data: factories, predicates, texts, matching."""
import pytest

import zelk

E = zelk.ZELKError

VARIANTS = [
    ("Io", ("_0",), "IO error: {}"),
    ("Serde", ("_0",), "Serialization error: {}"),
    ("Config", ("_0",), "Configuration error: {}"),
    ("Hook", ("_0",), "Hook error: {}"),
    ("Prometheus", ("_0",), "Prometheus error: {}"),
    ("ServiceMesh", ("_0",), "Service mesh error: {}"),
    ("InvalidState", ("_0",), "Invalid state: {}"),
    ("InvalidInput", ("_0",), "Invalid input: {}"),
    ("SecurityViolation", ("_0",), "Security violation: {}"),
    ("DeviceNotFound", ("device_id",), "Device not found: {}"),
    ("DeviceAllocationFailed", ("device_id", "reason"), "Device allocation failed for {}: {}"),
    ("AllocationNotFound", ("allocation_id",), "Allocation not found: {}"),
    ("ModuleNotFound", ("module_name",), "Module not found: {}"),
    ("ModuleInitFailed", ("module_name", "reason"), "Module initialization failed for {}: {}"),
    ("ModuleStartFailed", ("module_name", "reason"), "Module start failed for {}: {}"),
    ("ModuleShutdownFailed", ("module_name", "reason"), "Module shutdown failed for {}: {}"),
    ("CircularDependency", ("modules",), None),
    ("MissingDependency", ("module_name", "dependency"), "Module {} depends on missing module: {}"),
    ("Other", ("_0",), "{}"),
    ("ExternalError", ("_0",), "External error: {}"),
    ("PoolError", ("_0",), "Pool error: {}"),
    ("DeviceError", ("_0",), "Device error: {}"),
    ("RedisError", ("_0",), "Redis error: {}"),
    ("HttpClientError", ("_0",), "HTTP client error: {}"),
    ("TomlError", ("_0",), "TOML error: {}"),
    ("YamlError", ("_0",), "YAML error: {}"),
    ("Queue", ("_0",), "Queue error: {}"),
    ("FrameError", ("_0",), "Frame error: {}"),
    ("Database", ("_0",), "Database error: {}"),
]

PREDICATES = [
    "is_io", "is_serde", "is_config", "is_hook", "is_prometheus", "is_service_mesh", "is_invalid_state",
    "is_invalid_input", "is_security_violation", "is_device_not_found", "is_device_allocation_failed",
    "is_allocation_not_found", "is_module_not_found", "is_module_init_failed", "is_module_start_failed",
    "is_module_shutdown_failed", "is_circular_dependency", "is_missing_dependency", "is_other",
    "is_external_error", "is_pool_error", "is_device_error", "is_redis_error", "is_http_client_error",
    "is_toml_error", "is_yaml_error", "is_queue",
]


def test_variant_classes_stand_in_tag_order():
    names = [k for k, v in vars(E).items() if isinstance(v, type)]
    assert names == [v[0] for v in VARIANTS]
    for name, fields, _ in VARIANTS:
        cls = getattr(E, name)
        assert cls.__name__ == "ZELKError_" + name
        assert cls.__bases__ == (E,)
        assert cls.__match_args__ == fields
        assert cls.__text_signature__ == "(" + ", ".join(fields) + ")"
        assert not hasattr(zelk, cls.__name__)


@pytest.mark.parametrize("name,fields,text", VARIANTS)
def test_each_variant_builds_shows_and_reads_back(name, fields, text):
    cls = getattr(E, name)
    if name == "CircularDependency":
        value = cls(["a", "b", "c"])
        assert str(value) == "Circular dependency detected: a -> b -> c"
        assert value.modules == ["a", "b", "c"]
        assert value.modules is not value.modules
        return
    args = [f"v{i}" for i in range(len(fields))]
    value = cls(*args)
    assert isinstance(value, E)
    assert str(value) == text.format(*args)
    assert [getattr(value, f) for f in fields] == args
    # the same through keywords
    assert str(cls(**dict(zip(fields, args)))) == str(value)
    predicate = [p for p in PREDICATES if getattr(value, p)()]
    assert len(predicate) == (0 if name in ("FrameError", "Database") else 1)


def test_factories():
    cases = [(E.from_str, E.Other, "x"), (E.io, E.Io, "IO error: x"), (E.serde, E.Serde, "Serialization error: x"),
             (E.config, E.Config, "Configuration error: x"), (E.hook, E.Hook, "Hook error: x")]
    for factory, cls, text in cases:
        value = factory("x")
        assert type(value) is cls
        assert str(value) == text
        assert str(factory(message="x")) == text
    assert E.from_str.__text_signature__ == "(message)"
    assert E.is_io.__text_signature__ == "($self)"


def test_other_from_str_edge_case():
    value = E.from_str("x")
    assert isinstance(value, E.Other) and isinstance(value, E)
    assert (str(value), repr(value)) == ("x", 'Other("x")')
    assert value.is_other() and not value.is_io()
    assert value._0 == "x" and len(value) == 1 and value[0] == "x"
    assert str(E.from_str("")) == ""


def test_repr_forms():
    assert repr(E.io("x")) == 'Io("x")'
    assert repr(E.MissingDependency("a", "b")) == 'MissingDependency { module_name: "a", dependency: "b" }'
    assert repr(E.CircularDependency(("a", "b", "c"))).endswith('["a", "b", "c"] }')
    assert repr(E.CircularDependency([])) == "CircularDependency { modules: [] }"
    assert repr(E.from_str('q"\\\n')) == 'Other("q\\"\\\\\\n")'
    assert repr(E.from_str("it's café\u0301\u200b\0\t")) == 'Other("it\'s café\\u{301}\\u{200b}\\0\\t")'


def test_tuple_protocol():
    value = E.Io("x")
    assert value[0] == "x"
    with pytest.raises(IndexError, match="^tuple index out of range$"):
        value[1]
    with pytest.raises(OverflowError):
        value[-1]
    with pytest.raises(TypeError, match="^argument 'idx': "):
        value["0"]
    field = E.MissingDependency("a", "b")
    with pytest.raises(TypeError):
        len(field)
    with pytest.raises(TypeError):
        field[0]


def test_pattern_matching():
    def kind(value):
        match value:
            case E.Io(text):
                return f"io {text}"
            case E.MissingDependency(module, dependency):
                return f"missing {module} {dependency}"
            case E.ModuleInitFailed(module_name=m, reason=r):
                return f"init {m} {r}"
            case E.CircularDependency(mods):
                return f"cycle {len(mods)}"
        return "other"

    assert kind(E.io("x")) == "io x"
    assert kind(E.MissingDependency("api", "db")) == "missing api db"
    assert kind(E.ModuleInitFailed("m", "r")) == "init m r"
    assert kind(E.CircularDependency(["a"])) == "cycle 1"
    assert kind(E.from_str("x")) == "other"


def test_refusals():
    with pytest.raises(TypeError, match=r"^cannot create '.*ZELKError' instances$"):
        E()
    with pytest.raises(TypeError, match="not an acceptable base type"):
        type("Sub", (E.Io,), {})
    with pytest.raises(TypeError) as info:
        E.CircularDependency("abc")
    assert str(info.value).startswith("argument 'modules': ")
    assert isinstance(info.value.__cause__, TypeError)
    with pytest.raises(TypeError, match="^argument 'message': "):
        E.io(1)
    with pytest.raises(TypeError, match="^argument 'device_id': "):
        E.DeviceNotFound(None)
    with pytest.raises(TypeError):
        E.MissingDependency("a")
    with pytest.raises(AttributeError):
        E.is_frame_error
    with pytest.raises(AttributeError):
        E.is_database
    with pytest.raises(AttributeError):
        E.io("x")._0 = "y"
    with pytest.raises(TypeError):
        raise E.io("x")


def test_identity_equality_and_hash():
    a, b = E.io("x"), E.io("x")
    assert a != b and a == a
    assert hash(a) != hash(b) or a is b
    assert {a: 1}[a] == 1
