"""The cache classes from Python: records, the manager over memory, the
events, and the configuration records."""
import datetime
import threading
import time

import pytest

import services
import zelk
from heap_in_use import heap_in_use
from wait_until import wait_until
from zelk import cache as zcache

CV = zelk.ZELKCachedValue
Stats = zelk.ZELKCacheStats
Manager = zelk.ZELKCacheManager
Event = zelk.ZELKCacheEvent
Config = zelk.ZELKCacheConfig
Backend = zelk.ZELKCacheBackendType
Policy = zelk.ZELKCachePolicy


def test_classes_are_in_the_cache_submodule_and_at_the_top_level():
    for name in ["ZELKCachedValue", "ZELKCacheStats", "ZELKCacheManager", "ZELKCacheEvent",
                 "ZELKCacheConfig", "ZELKCacheBackendType", "ZELKCachePolicy"]:
        assert getattr(zcache, name) is getattr(zelk, name)
    assert not hasattr(zelk, "ZELKCacheEvent_Clear")
    assert Event.Invalidate.__name__ == "ZELKCacheEvent_Invalidate"


def test_cached_value():
    now = int(time.time())
    v = CV("abc", 10)
    assert v.value == "abc"
    assert now <= v.expires_at - 10 <= now + 1
    assert now <= v.last_accessed <= now + 1
    assert not v.is_expired()
    assert CV("x", 0).is_expired()
    forever = CV(value="x", ttl_seconds=None)
    assert forever.expires_at is None and not forever.is_expired()
    v.expires_at = now - 1
    assert v.is_expired()
    v.expires_at = None
    assert not v.is_expired()
    v.last_accessed = None
    assert v.last_accessed is None
    v.touch()
    assert v.last_accessed >= now
    d = CV.default()
    assert (d.value, d.expires_at) == ("", None) and d.last_accessed >= now
    assert [p for p in ("value", "expires_at", "last_accessed") if hasattr(CV, p)] == [
        "value", "expires_at", "last_accessed"]
    assert CV.value.__doc__ == "The cached value as a string"
    assert CV.expires_at.__doc__ == ("Optional expiration timestamp (UNIX epoch seconds)\n"
                                     "If None, the value never expires based on TTL")
    assert CV.last_accessed.__doc__ == ("Optional last access timestamp (UNIX epoch seconds)\n"
                                        "Used for LRU-based cache eviction policies")


@pytest.mark.parametrize("args, exc, name", [
    (("abc",), TypeError, "ttl_seconds"),
    ((1, None), TypeError, "value"),
    (("abc", -1), OverflowError, None),
    (("abc", "1"), TypeError, "ttl_seconds"),
])
def test_cached_value_refuses_bad_arguments(args, exc, name):
    with pytest.raises(exc) as info:
        CV(*args)
    if name:
        assert name in str(info.value)


def test_cached_value_properties_refuse_and_keep_their_value():
    v = CV("abc", None)
    with pytest.raises(TypeError, match="argument 'value'"):
        v.value = 5
    with pytest.raises(OverflowError):
        v.expires_at = -1
    assert (v.value, v.expires_at) == ("abc", None)
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del v.value


def test_stats_record():
    for s in (Stats(), Stats.default_stats()):
        assert [s.hits, s.misses, s.entries, s.memory_usage_bytes, s.hit_count, s.miss_count,
                s.eviction_count] == [0] * 7
        assert s.avg_hit_rate == 0.0 and isinstance(s.avg_hit_rate, float)
    assert Stats.__doc__ == "Cache statistics"
    assert Stats.__text_signature__ == "()"
    s = Stats()
    s.avg_hit_rate = 1
    assert s.avg_hit_rate == 1.0 and isinstance(s.avg_hit_rate, float)
    s.hits = 2**64 - 1
    assert s.hits == 2**64 - 1
    with pytest.raises(OverflowError):
        s.misses = -1
    with pytest.raises(OverflowError):
        s.misses = 2**64
    assert s.misses == 0
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del s.hits


def test_manager_stores_and_reads_text():
    m = Manager()
    for value in ["abc", "", 'quote " backslash \\ line\nfeed', "héllo €", "\x7f\x01"]:
        assert m.set("k", value, None) is None
        assert m.get("k") == value
    assert m.get("missing") is None
    assert m.exists("k") is True
    assert m.delete("k") is True
    assert m.delete("k") is False
    assert m.exists("k") is False
    m.set("zero", "v", 0)
    assert m.get("zero") is None
    m.set("a", "1", 60)
    m.set(key="b", value="2", ttl_seconds=2**64 - 1)
    s = m.stats()
    assert isinstance(s, Stats)
    assert (s.hits, s.misses, s.entries) == (5, 2, 2)
    assert s.avg_hit_rate == pytest.approx(5 / 7)
    m.set("gone", "v", 0)
    assert m.cleanup_expired() == 1
    assert m.cleanup_expired() == 0
    assert m.clear() is None
    assert m.stats().entries == 0


def test_threads_that_set_once_and_end_leave_nothing_behind():
    # Each thread replaces a value of 40 kB once and ends: what it replaced
    # is freed by that write (it was kept for good, 40 kB a thread).
    m = Manager()
    m.set("k", "v" * 40_000, None)
    before = heap_in_use()
    for _ in range(2000):
        t = threading.Thread(target=m.set, args=("k", "w" * 40_000, None))
        t.start()
        t.join()
    assert heap_in_use() < before + 16_000_000, heap_in_use() - before
    assert m.get("k") == "w" * 40_000


def test_manager_refuses_bad_arguments_and_stores_nothing():
    m = Manager()
    with pytest.raises(TypeError, match="ttl_seconds"):
        m.set("k", "v")
    with pytest.raises(OverflowError):
        m.set("k", "v", -1)
    with pytest.raises(OverflowError):
        m.set("k", "v", 2**64)
    with pytest.raises(TypeError, match="argument 'value'"):
        m.set("k", 1, None)
    with pytest.raises(TypeError, match="argument 'key'"):
        m.get(1)
    assert m.stats().entries == 0
    assert m.get("k") is None


def test_manager_is_final():
    with pytest.raises(TypeError):
        type("Sub", (Manager,), {})


def test_events_match_and_behave_as_their_variants():
    inv = Event.Invalidate("a")
    pat = Event.InvalidatePattern(pattern="^a")
    clear = Event.Clear()
    assert inv.key == "a" and pat.pattern == "^a"
    assert all(isinstance(e, Event) for e in (inv, pat, clear))
    assert Event.Invalidate is type(inv)
    assert Event.Invalidate.__match_args__ == ("key",)
    assert Event.InvalidatePattern.__match_args__ == ("pattern",)
    assert Event.Clear.__match_args__ == ()

    def describe(e):
        match e:
            case Event.Invalidate(key):
                return f"key {key}"
            case Event.InvalidatePattern(pattern=p):
                return f"pattern {p}"
            case Event.Clear():
                return "clear"

    assert [describe(e) for e in (inv, pat, clear)] == ["key a", "pattern ^a", "clear"]
    with pytest.raises(AttributeError):
        inv.key = "b"
    assert len(clear) == 0
    with pytest.raises(IndexError, match="tuple index out of range"):
        clear[0]
    with pytest.raises(TypeError, match="idx"):
        clear["x"]
    with pytest.raises(OverflowError):
        clear[-1]
    with pytest.raises(TypeError):
        Event()
    with pytest.raises(TypeError, match="key"):
        Event.Invalidate()


def test_config_defaults_and_refusals():
    for c in (Config(), Config.default_config()):
        assert (c.enabled, c.default_ttl_secs, c.max_memory_mb, c.cleanup_interval_secs, c.redis_pool_size) == (
            True, 3600, 512, 300, 10)
        assert int(c.backend_type) == 0
        assert c.redis_url == "redis://127.0.0.1:6379"
    c = Config()
    with pytest.raises(OverflowError):
        c.default_ttl_secs = -1
    assert c.default_ttl_secs == 3600
    with pytest.raises(TypeError):
        c.enabled = 1
    with pytest.raises(TypeError):
        c.backend_type = 2
    assert c.enabled is True and int(c.backend_type) == 0
    c.backend_type = Backend.Hybrid
    read = c.backend_type
    assert int(read) == 2 and repr(read) == "ZELKCacheBackendType.Hybrid"
    assert read is not Backend.Hybrid and c.backend_type is not read
    c.redis_url = "redis://h:1/2"
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del c.redis_url
    assert c.redis_url == "redis://h:1/2"
    assert Config.enabled.__doc__ == "Whether caching is enabled"
    assert Config.redis_url.__doc__ == "Redis connection URL (if using Redis or Hybrid backend)"
    assert Config.cleanup_interval_secs.__doc__ == "Interval for cleaning up expired entries in seconds"


def test_backend_type():
    assert [int(Backend.Memory), int(Backend.Redis), int(Backend.Hybrid)] == [0, 1, 2]
    assert [repr(b) for b in (Backend.Memory, Backend.Redis, Backend.Hybrid)] == [
        "ZELKCacheBackendType.Memory", "ZELKCacheBackendType.Redis", "ZELKCacheBackendType.Hybrid"]
    assert Backend.Redis is Backend.Redis
    with pytest.raises(TypeError):
        Backend()


def test_policy_and_timedelta():
    for p in (Policy(), Policy.default_policy()):
        assert p.ttl == datetime.timedelta(hours=1)
        assert p.refresh_on_access is False and p.max_size is None
    p = Policy()
    for td in (datetime.timedelta(0), datetime.timedelta(days=3, seconds=5, microseconds=7),
               datetime.timedelta.max):
        p.ttl = td
        assert p.ttl == td
    p.ttl = None
    assert p.ttl is None
    p.ttl = datetime.timedelta(seconds=1)
    with pytest.raises(ValueError, match="negative timedelta"):
        p.ttl = datetime.timedelta(microseconds=-1)
    with pytest.raises(TypeError, match="argument 'ttl'"):
        p.ttl = 5
    assert p.ttl == datetime.timedelta(seconds=1)
    p.max_size = 2**64 - 1
    assert p.max_size == 2**64 - 1
    p.max_size = None
    assert p.max_size is None
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del p.ttl
    assert Policy.ttl.__doc__ == "Time-to-live for cache entries"
    assert Policy.max_size.__doc__ == "Maximum size for cached data in bytes"


Module = zelk.ZELKCacheModule


def test_module_memory_status_and_its_own_copy_of_the_config():
    c = Config()
    m = Module(c)
    assert m.get_cache_manager_status() == "Cache manager initialized with backend: Memory"
    c.backend_type = Backend.Hybrid
    assert m.get_cache_manager_status() == "Cache manager initialized with backend: Memory"
    assert Module.__text_signature__ == "(config)"


def test_module_refuses_what_is_not_a_config():
    with pytest.raises(TypeError, match="config"):
        Module()
    with pytest.raises(TypeError, match="argument 'config'"):
        Module("redis://127.0.0.1")


def test_module_falls_back_to_memory_on_a_bad_url():
    c = Config()
    c.backend_type = Backend.Redis
    c.redis_url = "redis://:pw@127.0.0.1:notaport"
    m = Module(config=c)
    assert m.get_cache_manager_status() == "Cache manager initialized with backend: Redis"


def test_module_over_the_redis_server():
    with services.redis_database() as db:
        c = Config()
        c.backend_type = Backend.Hybrid
        c.redis_url = db.url
        m = Module(c)
        assert m.get_cache_manager_status() == "Cache manager initialized with backend: Hybrid"
