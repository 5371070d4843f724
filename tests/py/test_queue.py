"""The message queue as Python sees it: messages, statistics, configuration
records, the backend type, and the module with its manager."""
import threading

import pytest

import zelk

BT = zelk.ZELKQueueBackendType


# --- messages and statistics -------------------------------------------------

@pytest.mark.parametrize("payload, text", [
    (b"hi", "hi"),
    (bytearray(b"hi"), "hi"),
    ([104, 105], "hi"),
    ((0x41,), "A"),
    (b"", ""),
    (b"\xffA", "\ufffdA"),
])
def test_message_payloads(payload, text):
    m = zelk.ZELKQueueMessage(payload)
    assert m.get_payload_string() == text
    assert m.get_payload_string() == zelk.ZELKQueueMessage(payload=payload).get_payload_string()


def test_message_refuses_text_and_out_of_range_bytes():
    with pytest.raises(TypeError, match="argument 'payload'"):
        zelk.ZELKQueueMessage("hi")
    with pytest.raises(OverflowError):
        zelk.ZELKQueueMessage([256])
    with pytest.raises(OverflowError):
        zelk.ZELKQueueMessage([-1])
    with pytest.raises(TypeError):
        zelk.ZELKQueueMessage()
    with pytest.raises(TypeError, match="argument 'payload'"):
        zelk.ZELKQueueMessage.py_new_with_string(b"hi")


def test_message_ids_and_text_payloads():
    a, b = zelk.ZELKQueueMessage(b"x"), zelk.ZELKQueueMessage(b"x")
    assert a.get_id() != b.get_id()
    assert len(a.get_id()) == 36 and a.get_id()[14] == "4"
    m = zelk.ZELKQueueMessage.py_new_with_string("héllo 😀")
    assert m.get_payload_string() == "héllo 😀"
    assert zelk.ZELKQueueMessage.py_new_with_string("").get_payload_string() == ""


def test_message_and_stats_faces_are_exactly_the_listed_members():
    m = zelk.ZELKQueueMessage(b"x")
    for name in ("id", "payload", "headers", "timestamp", "retry_count", "max_retries"):
        assert not hasattr(m, name), name
    assert zelk.ZELKQueueMessage.__text_signature__ == "(payload)"
    assert zelk.ZELKQueueMessage.py_new_with_string.__text_signature__ == "(payload)"
    s = zelk.ZELKQueueStats("orders")
    assert zelk.ZELKQueueStats.__text_signature__ == "(queue_name)"
    assert [n for n in dir(s) if not n.startswith("_")] == []
    with pytest.raises(TypeError, match="argument 'queue_name'"):
        zelk.ZELKQueueStats(1)


# --- configuration -----------------------------------------------------------

CONFIG_DOCS = {
    "enabled": "Whether the queue system is enabled",
    "backend_type": "The type of queue backend to use",
    "connection_string": "Connection string for the queue backend",
    "max_connections": "Maximum number of connections to the queue backend",
    "message_max_size": "Maximum size of messages in bytes",
    "consumer_timeout_ms": "Timeout for consumer operations in milliseconds",
    "producer_timeout_ms": "Timeout for producer operations in milliseconds",
    "retry_policy": "Configuration for message retry behavior",
    "dead_letter_config": "Configuration for dead letter queue functionality",
}
POLICY_DOCS = {
    "max_retries": "Maximum number of retry attempts for a failed message",
    "initial_delay_ms": "Initial delay in milliseconds before the first retry",
    "max_delay_ms": "Maximum delay in milliseconds between retries",
    "backoff_multiplier": "Multiplier for exponential backoff (e.g., 2.0 for doubling delay each retry)",
}
DEAD_LETTER_DOCS = {
    "enabled": "Whether dead letter queue functionality is enabled",
    "max_retry_count": "Maximum number of retry attempts before a message is sent to the dead letter queue",
    "dead_letter_queue_name": "Name of the dead letter queue",
    "ttl_hours": "Time-to-live for messages in the dead letter queue in hours",
}


@pytest.mark.parametrize("cls, docs", [
    (zelk.ZELKQueueConfig, CONFIG_DOCS),
    (zelk.ZELKRetryPolicy, POLICY_DOCS),
    (zelk.ZELKDeadLetterConfig, DEAD_LETTER_DOCS),
])
def test_record_properties_and_their_documentation(cls, docs):
    public = [n for n in dir(cls) if not n.startswith("_") and not n.startswith("py_")]
    assert sorted(public) == sorted(docs)
    for name, doc in docs.items():
        assert getattr(cls, name).__doc__ == doc
        obj = cls()
        with pytest.raises(AttributeError, match="can't delete attribute"):
            delattr(obj, name)


def policy_fields(p):
    return (p.max_retries, p.initial_delay_ms, p.max_delay_ms, p.backoff_multiplier)


def dead_letter_fields(d):
    return (d.enabled, d.max_retry_count, d.dead_letter_queue_name, d.ttl_hours)


def test_config_defaults():
    for c in (zelk.ZELKQueueConfig(), zelk.ZELKQueueConfig.py_new_with_memory_backend()):
        assert c.enabled is True
        assert c.backend_type is BT.Memory
        assert c.connection_string == "memory://localhost"
        assert c.max_connections == 10
        assert c.message_max_size == 1048576
        assert c.consumer_timeout_ms == 30000
        assert c.producer_timeout_ms == 5000
        assert policy_fields(c.retry_policy) == (3, 1000, 60000, 2.0)
        assert c.dead_letter_config is None
    assert policy_fields(zelk.ZELKRetryPolicy()) == (3, 1000, 60000, 2.0)
    assert dead_letter_fields(zelk.ZELKDeadLetterConfig()) == (False, 3, "dead_letter", 24)


def test_config_static_constructors():
    r = zelk.ZELKQueueConfig.py_new_with_redis_backend("")
    assert r.backend_type is BT.Redis and r.connection_string == ""
    r = zelk.ZELKQueueConfig.py_new_with_redis_backend(connection_string=" redis://h:1/2 ")
    assert r.connection_string == " redis://h:1/2 " and r.producer_timeout_ms == 5000
    p = zelk.ZELKRetryPolicy.py_new_with_values(0, 0, 0, -1.5)
    assert policy_fields(p) == (0, 0, 0, -1.5)
    p = zelk.ZELKRetryPolicy.py_new_with_values(max_retries=2**32 - 1, initial_delay_ms=2**64 - 1,
                                                max_delay_ms=5, backoff_multiplier=1)
    assert policy_fields(p) == (2**32 - 1, 2**64 - 1, 5, 1.0)
    with pytest.raises(OverflowError):
        zelk.ZELKRetryPolicy.py_new_with_values(2**32, 0, 0, 1.0)
    d = zelk.ZELKDeadLetterConfig.py_new_enabled("dlq", 48)
    assert dead_letter_fields(d) == (True, 3, "dlq", 48)


def test_nested_records_are_copies_both_ways():
    c = zelk.ZELKQueueConfig()
    p = c.retry_policy
    p.max_retries = 9
    assert c.retry_policy.max_retries == 3
    c.retry_policy = p
    assert c.retry_policy.max_retries == 9
    p.max_retries = 1  # the stored copy is not the object assigned
    assert c.retry_policy.max_retries == 9
    assert c.retry_policy is not c.retry_policy

    d = zelk.ZELKDeadLetterConfig.py_new_enabled("dlq", 1)
    c.dead_letter_config = d
    d.ttl_hours = 2
    assert c.dead_letter_config.ttl_hours == 1
    got = c.dead_letter_config
    got.enabled = False
    assert c.dead_letter_config.enabled is True
    c.dead_letter_config = None
    assert c.dead_letter_config is None


def test_config_fields_assign_and_check_types():
    c = zelk.ZELKQueueConfig()
    c.enabled = False
    c.backend_type = BT.Kafka
    c.connection_string = "127.0.0.1:9092"
    c.max_connections = 2**32 - 1
    c.message_max_size = 2**64 - 1
    assert (c.enabled, c.backend_type, c.connection_string, c.max_connections, c.message_max_size) == (
        False, BT.Kafka, "127.0.0.1:9092", 2**32 - 1, 2**64 - 1)
    bad = [
        ("enabled", 1, TypeError),
        ("backend_type", 2, TypeError),
        ("connection_string", None, TypeError),
        ("max_connections", "10", TypeError),
        ("max_connections", 2**32, OverflowError),
        ("max_connections", -1, OverflowError),
        ("message_max_size", 2**64, OverflowError),
        ("retry_policy", None, TypeError),
        ("retry_policy", zelk.ZELKDeadLetterConfig(), TypeError),
        ("dead_letter_config", zelk.ZELKRetryPolicy(), TypeError),
    ]
    for name, value, exc in bad:
        with pytest.raises(exc) as info:
            setattr(c, name, value)
        if exc is TypeError:
            assert f"argument '{name}'" in str(info.value)
    p = zelk.ZELKRetryPolicy()
    with pytest.raises(TypeError, match="argument 'backoff_multiplier'"):
        p.backoff_multiplier = "2"
    d = zelk.ZELKDeadLetterConfig()
    with pytest.raises(OverflowError):
        d.ttl_hours = 2**32


# --- backend type ------------------------------------------------------------

@pytest.mark.parametrize("text, expected", [
    ("memory", BT.Memory),
    ("KAFKA", BT.Kafka),
    ("\u212Aafka", BT.Kafka),  # Kelvin sign lower-cases to "k"
    ("RabbitMQ", BT.RabbitMQ),
    ("Redis", BT.Redis),
    ("rabbit", BT.Memory),
    ("", BT.Memory),
    (" redis", BT.Memory),
    ("kafka\n", BT.Memory),
])
def test_backend_type_from_string(text, expected):
    assert BT.from_string(text) is expected
    assert BT.from_string(s=text) == expected


def test_backend_type_values():
    for name, value in [("Memory", 0), ("RabbitMQ", 1), ("Kafka", 2), ("Redis", 3)]:
        t = getattr(BT, name)
        assert int(t) == value
        assert repr(t) == f"ZELKQueueBackendType.{name}"
    # Handed-out values are the class attributes themselves.
    c = zelk.ZELKQueueConfig.py_new_with_redis_backend("redis://h")
    assert c.backend_type is BT.Redis and c.backend_type == BT.Redis
    assert c.backend_type is not BT.Kafka and c.backend_type != BT.Kafka
    with pytest.raises(TypeError):
        BT()
    with pytest.raises(TypeError):
        BT.from_string(1)


# --- module and manager ------------------------------------------------------

def test_module_constructor_takes_no_argument():
    assert zelk.ZELKQueueModule() is not None
    with pytest.raises(TypeError):
        zelk.ZELKQueueModule(zelk.ZELKQueueConfig())
    with pytest.raises(TypeError):
        zelk.ZELKQueueModule(config=None)
    with pytest.raises(TypeError, match="cannot create"):
        zelk.ZELKQueueManager()


def test_manager_create_get_list_delete():
    module = zelk.ZELKQueueModule()
    manager = module.get_manager()
    assert manager.list_queues() == []
    assert manager.create_queue("orders") == "orders"
    assert manager.create_queue(name="orders") == "orders"
    assert manager.create_queue("") == ""
    assert manager.get_queue("orders") == ()
    assert manager.get_queue(name="missing") is None
    # Every manager of one module shares the registry.
    other = module.get_manager()
    assert sorted(other.list_queues()) == ["", "orders"]
    assert other.delete_queue("orders") is None
    assert manager.get_queue("orders") is None
    assert manager.delete_queue("orders") is None  # unknown names are fine
    assert manager.list_queues() == [""]
    # Another module has a registry of its own.
    assert zelk.ZELKQueueModule().get_manager().list_queues() == []
    with pytest.raises(TypeError, match="argument 'name'"):
        manager.create_queue(1)
    with pytest.raises(TypeError):
        manager.list_queues("x")
    assert "is not None" in zelk.ZELKQueueManager.get_queue.__doc__


def test_manager_calls_from_many_threads():
    manager = zelk.ZELKQueueModule().get_manager()
    errors = []

    def work(k):
        try:
            for i in range(200):
                name = f"q{i % 7}"
                manager.create_queue(name)
                manager.get_queue(name)
                manager.list_queues()
                if i % 5 == k:
                    manager.delete_queue(name)
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=30)
    assert not any(t.is_alive() for t in threads)
    assert errors == []
    assert set(manager.list_queues()) <= {f"q{i}" for i in range(7)}
