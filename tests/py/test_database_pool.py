"""The pool's Python face and the table repository on SQLite files."""
import sqlite3
import threading

import pytest

import zelk

C = zelk.ZELKDatabaseConfig
Pool = zelk.ZELKDatabasePool
Repo = zelk.ZELKPyORMRepository
D = zelk.DynamicPoolConfig

STATUS0 = "Pool status - Active: 0, Idle: 0, Total: 0, Queries: 0, Errors: 0, Utilization: 0.00%"


def test_new_pool_from_the_postgres_factory():
    p = Pool(C.create_postgres())
    assert p.status() == STATUS0
    assert p.get_utilization_rate() == 0.0 and p.is_scaling() is False
    assert p.get_current_pool_size() == 10
    d = p.get_dynamic_pool_config()
    assert (d.get_min_connections(), d.get_max_connections(), d.get_scale_up_threshold(),
            d.get_scale_down_threshold(), d.get_scale_down_cooldown_secs(), d.get_scale_up_step(),
            d.get_scale_down_step(), d.get_enable_dynamic_scaling()) == (2, 10, 0.8, 0.3, 300, 2, 1, True)
    assert isinstance(p.get_metrics(), zelk.DatabaseMetrics)
    assert Pool.__text_signature__ == "(config)"


def test_pool_setters_change_only_the_settings():
    p = Pool(C.create_postgres())
    assert p.set_max_connections(100) is None
    p.set_min_connections(min=500)
    p.set_scale_up_threshold(1.5)
    p.set_scale_down_threshold(threshold=-0.5)
    p.set_scale_down_cooldown_secs(2**64 - 1)
    p.set_scale_up_step(0)
    p.set_scale_down_step(step=9)
    p.set_enable_dynamic_scaling(False)
    d = p.get_dynamic_pool_config()
    assert (d.get_max_connections(), d.get_min_connections(), d.get_scale_up_threshold(),
            d.get_scale_down_threshold(), d.get_scale_down_cooldown_secs(), d.get_scale_up_step(),
            d.get_scale_down_step(), d.get_enable_dynamic_scaling()) == (100, 500, 1.5, -0.5, 2**64 - 1, 0, 9, False)
    assert p.get_current_pool_size() == 10 and p.status() == STATUS0
    assert p.get_config().get_max_connections() == 10


@pytest.mark.parametrize("method,arg,value,exc", [
    ("set_enable_dynamic_scaling", "enable", 1, TypeError),
    ("set_scale_up_threshold", "threshold", "0.5", TypeError),
    ("set_scale_down_cooldown_secs", "secs", -1, OverflowError),
    ("set_min_connections", "min", 2**32, OverflowError),
    ("set_max_connections", "max", -1, OverflowError),
    ("set_scale_up_step", "step", 1.5, TypeError),
    ("set_dynamic_pool_config", "config", C.create_sqlite(), TypeError),
])
def test_pool_setter_refusals(method, arg, value, exc):
    p = Pool(C.create_postgres())
    before = p.get_dynamic_pool_config()
    with pytest.raises(exc) as e:
        getattr(p, method)(value)
    if exc is TypeError:
        assert f"argument '{arg}'" in str(e.value)
    after = p.get_dynamic_pool_config()
    assert after.get_min_connections() == before.get_min_connections()
    assert after.get_enable_dynamic_scaling() is True


def test_dynamic_pool_config_values():
    a, b = D(), D.create()
    for name, value in [("enable_dynamic_scaling", False), ("scale_up_threshold", 0.25),
                        ("scale_down_threshold", 7.0), ("scale_down_cooldown_secs", 5), ("min_connections", 0),
                        ("max_connections", 2**32 - 1), ("scale_up_step", 3), ("scale_down_step", 4)]:
        assert getattr(a, "get_" + name)() == getattr(b, "get_" + name)()
        getattr(a, "set_" + name)(value=value)
        assert getattr(a, "get_" + name)() == value
        assert getattr(b, "get_" + name)() != value
    with pytest.raises(OverflowError):
        a.set_min_connections(-1)
    with pytest.raises(TypeError):
        D(1)
    with pytest.raises(TypeError, match="instances$"):
        zelk.DatabaseMetrics()


def test_settings_are_copied_in_and_out():
    p = Pool(C.create_postgres())
    d = D()
    d.set_scale_up_step(5)
    p.set_dynamic_pool_config(d)
    d.set_scale_up_step(6)
    got = p.get_dynamic_pool_config()
    assert got.get_scale_up_step() == 5
    got.set_scale_up_step(7)
    assert p.get_dynamic_pool_config().get_scale_up_step() == 5


def test_get_config_is_an_independent_copy():
    cfg = C.create_mysql()
    p = Pool(cfg)
    cfg.set_host("changed")
    a, b = p.get_config(), p.get_config()
    assert a is not b and a.get_host() == b.get_host() != "changed"
    a.set_port(1)
    assert p.get_config().get_port() == 3306


def test_registration():
    for name in ("ZELKDatabasePool", "DynamicPoolConfig", "DatabaseMetrics", "ZELKPyORMRepository"):
        assert getattr(zelk, name) is getattr(zelk.database, name)


# --- repository ---------------------------------------------------------------

@pytest.fixture
def colors(tmp_path):
    path = tmp_path / "colors.db"
    con = sqlite3.connect(path)
    con.execute("PRAGMA synchronous = OFF")
    con.executescript("""
        CREATE TABLE colors (id INTEGER PRIMARY KEY, name TEXT, b INTEGER, a TEXT, raw BLOB, big INTEGER);
        INSERT INTO colors (id, name, b, a, raw) VALUES (1, 'red', 2, 'x', X'0709');
        INSERT INTO colors (id, name) VALUES (2, NULL);
        CREATE TABLE empty (id INTEGER PRIMARY KEY);
    """)
    con.commit()
    con.close()
    cfg = C.create_sqlite()
    cfg.set_database(str(path))
    return Pool(cfg), path


def test_repository_end_to_end(colors):
    pool, path = colors
    r = Repo(pool, "colors")
    assert r.get_table_name() == "colors"
    assert r.find_all() == [
        {"a": "x", "b": 2, "id": 1, "name": "red", "raw": [{"0": 7}, {"1": 9}]},
        {"id": 2},
    ]
    assert list(r.find_all()[0]) == ["a", "b", "id", "name", "raw"]  # byte order
    assert r.count() == 2
    assert r.find_by_id("1")["name"] == "red"
    assert r.find_by_id(id="2") == {"id": 2}
    assert r.find_by_id("3") is None
    assert r.exists("2") is True and r.exists("3") is False
    assert r.find_by_id("1 OR 1=1") is None and r.exists("1 OR 1=1") is False
    assert r.delete("1") is None
    assert r.delete("99") is None
    assert r.count() == 1 and r.exists("1") is False
    con = sqlite3.connect(path)
    assert con.execute("SELECT id FROM colors").fetchall() == [(2,)]
    con.close()


def test_repository_on_an_empty_table(colors):
    r = Repo(colors[0], "empty")
    assert r.find_all() == [] and r.count() == 0
    assert r.exists("1") is False and r.find_by_id("1") is None and r.delete("1") is None


def test_repository_values(tmp_path):
    path = tmp_path / "v.db"
    con = sqlite3.connect(path)
    con.execute("CREATE TABLE v (id INTEGER, x, y, z)")
    con.execute("INSERT INTO v VALUES (1, 9223372036854775807, -3, 2.5), (2, 'é', X'', CAST(X'61FF' AS TEXT))")
    con.commit()
    con.close()
    cfg = C.create_sqlite()
    cfg.set_database(str(path))
    rows = Repo(Pool(cfg), "v").find_all()
    assert rows[0] == {"id": 1, "x": 9223372036854775807, "y": -3, "z": 2.5}
    assert rows[1] == {"id": 2, "x": "é", "y": [], "z": [{"0": 97}, {"1": 255}]}


def test_repository_and_pool_share_counters(colors):
    pool = colors[0]
    r = Repo(pool, "colors")
    r.count()
    assert pool.status() == (
        "Pool status - Active: 0, Idle: 3, Total: 3, Queries: 1, Errors: 0, Utilization: 0.00%")
    r.find_all()
    r.exists("1")
    assert pool.status().endswith("Total: 3, Queries: 3, Errors: 0, Utilization: 0.00%")
    # Settings changed through the pool object reach the repository's copy.
    pool.set_enable_dynamic_scaling(False)
    other = Repo(pool, "colors")
    other.count()
    assert pool.get_metrics() is not None and "Queries: 4" in pool.status()


@pytest.mark.parametrize("name,ok", [
    ("colors", True), ("_t1", True), ("main.colors", True), ("T", True),
    ("", False), ("a b", False), ("a;b", False), ("a'", False), ('a"', False), ("1abc", False),
    ("a.b.c", False), (".a", False), ("a.", False), ("a..b", False), ("main.1a", False), ("tablé", False),
    ("colors; DROP TABLE colors", False), ("a-b", False),
])
def test_table_names(name, ok):
    pool = Pool(C.create_sqlite())
    if ok:
        assert Repo(pool, name).get_table_name() == name
    else:
        with pytest.raises(RuntimeError, match=r"^Invalid input: table name "):
            Repo(pool, name)


def test_repository_argument_errors(colors):
    pool = colors[0]
    with pytest.raises(TypeError, match="argument 'pool'"):
        Repo(C.create_sqlite(), "t")
    with pytest.raises(TypeError, match="argument 'table_name'"):
        Repo(pool, 5)
    with pytest.raises(TypeError):
        Repo(pool)
    r = Repo(pool=pool, table_name="colors")
    with pytest.raises(TypeError, match="argument 'id'"):
        r.find_by_id(5)
    with pytest.raises(TypeError, match="argument 'id'"):
        r.delete(None)
    assert Repo.find_by_id.__text_signature__ == "($self, id)" and Repo.find_by_id.__doc__ is None
    assert Repo.__text_signature__ == "(pool, table_name)"


def test_repository_errors_are_runtime_errors(tmp_path, colors):
    r = Repo(colors[0], "missing_table")
    with pytest.raises(RuntimeError, match=r"^SQLite query error: error returned from database: no such table"):
        r.find_all()
    with pytest.raises(RuntimeError, match=r"^SQLite query_with_params error: "):
        r.exists("1")
    cfg = C.create_sqlite()
    cfg.set_database(str(tmp_path / "absent.db"))
    pool = Pool(cfg)
    with pytest.raises(RuntimeError, match=r"^Configuration error: Failed to connect to SQLite database: error "
                                           r"returned from database: unable to open database file$"):
        Repo(pool, "t").count()
    assert "Errors: 1" in pool.status()
    assert not (tmp_path / "absent.db").exists()


def test_in_memory_pool_starts_empty():
    pool = Pool(C.create_sqlite())
    with pytest.raises(RuntimeError, match="no such table: absent_table"):
        Repo(pool, "absent_table").count()


def test_calls_from_several_threads(colors):
    r = Repo(colors[0], "colors")
    errors = []

    def work():
        try:
            for _ in range(50):
                assert r.count() == 2 and r.exists("1")
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=30)
    assert not errors
