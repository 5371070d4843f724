"""The database configuration, rows and results, and the query vocabulary."""
import pytest

import zelk

C = zelk.ZELKDatabaseConfig
DT = C.DatabaseType
SSL = C.SslMode

DB_VARS = ["ZELK_DB_HOST", "ZELK_DB_PORT", "ZELK_DB_NAME", "ZELK_DB_USER", "ZELK_DB_PASSWORD"]


@pytest.fixture
def clean_env(monkeypatch):
    for v in DB_VARS:
        monkeypatch.delenv(v, raising=False)
    return monkeypatch


def full_args():
    return [DT.SQLite, "h", 1, "db", "u", "pw", 3, 4, 5, 6, 7, SSL.Require, 8]


def test_enumerations():
    names = ["Postgres", "MySQL", "SQLite", "MongoDB", "Redis"]
    for i, n in enumerate(names):
        v = getattr(DT, n)
        assert int(v) == i and repr(v) == f"DatabaseType.{n}"
        assert getattr(DT, n) is v
    for i, n in enumerate(["Disable", "Prefer", "Require"]):
        v = getattr(SSL, n)
        assert int(v) == i and repr(v) == f"SslMode.{n}"
    assert DT.Postgres != DT.MySQL and DT.SQLite == DT.SQLite
    with pytest.raises(TypeError, match="instances$"):
        DT()


def test_enumerations_are_registered_nowhere():
    for name in ("DatabaseType", "SslMode"):
        assert not hasattr(zelk, name) and name not in zelk.__all__
        assert not hasattr(zelk.database, name) and name not in zelk.database.__all__


def test_constructor_by_position_and_keyword():
    c = C(*full_args())
    assert int(c.get_database_type()) == 2
    assert (c.get_host(), c.get_port(), c.get_database(), c.get_username(), c.get_password()) == (
        "h", 1, "db", "u", "pw")
    assert (c.get_max_connections(), c.get_min_idle_connections()) == (3, 4)
    names = ["database_type", "host", "port", "database", "username", "password", "max_connections",
             "min_idle_connections", "connection_timeout_secs", "idle_timeout_secs", "max_lifetime_secs",
             "ssl_mode", "statement_cache_size"]
    k = C(**dict(zip(names, full_args())))
    assert k.get_host() == "h"
    assert C.__text_signature__ == "(" + ", ".join(names) + ")"
    with pytest.raises(TypeError):
        C(*full_args()[:-1])


@pytest.mark.parametrize("index,value,name,exc", [
    (0, 2, "database_type", TypeError),
    (11, 1, "ssl_mode", TypeError),
    (11, DT.SQLite, "ssl_mode", TypeError),
    (2, 65536, "port", OverflowError),
    (2, -1, "port", OverflowError),
    (6, 2**32, "max_connections", OverflowError),
    (8, 2**64, "connection_timeout_secs", OverflowError),
    (1, b"h", "host", TypeError),
])
def test_constructor_refusals(index, value, name, exc):
    args = full_args()
    args[index] = value
    with pytest.raises(exc) as e:
        C(*args)
    if exc is TypeError:
        assert f"argument '{name}'" in str(e.value)


def test_factories(clean_env):
    pg, my, lite = C.create_postgres(), C.create_mysql(), C.create_sqlite()
    assert (int(pg.get_database_type()), pg.get_host(), pg.get_port(), pg.get_database(), pg.get_username(),
            pg.get_password(), pg.get_max_connections(), pg.get_min_idle_connections()) == (
        0, "localhost", 5432, "zelk", "zelk", "", 10, 2)
    assert (int(my.get_database_type()), my.get_port()) == (1, 3306)
    assert (int(lite.get_database_type()), lite.get_host(), lite.get_port(), lite.get_database(),
            lite.get_min_idle_connections()) == (2, "", 0, ":memory:", 1)
    clean_env.setenv("ZELK_DB_PORT", "+5433")
    clean_env.setenv("ZELK_DB_HOST", "")
    clean_env.setenv("ZELK_DB_PASSWORD", "secret")
    pg = C.create_postgres()
    assert (pg.get_port(), pg.get_host(), pg.get_password()) == (5433, "", "secret")
    clean_env.setenv("ZELK_DB_PORT", "65536")
    assert C.create_mysql().get_port() == 3306
    assert C.create_sqlite().get_database() == ":memory:"


@pytest.mark.parametrize("field,value", [
    ("host", "db.example"), ("port", 65535), ("database", "app.db"), ("username", "ü"), ("password", ""),
    ("max_connections", 2**32 - 1), ("min_idle_connections", 0),
])
def test_get_set_pairs(field, value):
    c = C.create_sqlite()
    assert getattr(c, "set_" + field)(value) is None
    assert getattr(c, "get_" + field)() == value
    getattr(c, "set_" + field)(**{field: value})


@pytest.mark.parametrize("field,value,exc", [
    ("port", 65536, OverflowError), ("port", -1, OverflowError), ("port", "1", TypeError),
    ("max_connections", -1, OverflowError), ("min_idle_connections", 2**32, OverflowError),
    ("host", 1, TypeError), ("password", None, TypeError),
])
def test_setter_refusals_leave_the_record_unchanged(field, value, exc):
    c = C.create_postgres()
    before = getattr(c, "get_" + field)()
    with pytest.raises(exc):
        getattr(c, "set_" + field)(value)
    assert getattr(c, "get_" + field)() == before


def test_database_type_getter_and_setter():
    c = C.create_postgres()
    a, b = c.get_database_type(), c.get_database_type()
    assert a is not b and a is not DT.Postgres and int(a) == int(b) == 0
    assert c.set_database_type(DT.SQLite) is None
    assert int(c.get_database_type()) == 2
    c.set_database_type(_database_type=DT.Redis)
    assert int(c.get_database_type()) == 4
    with pytest.raises(TypeError, match="_database_type"):
        c.set_database_type(1)
    with pytest.raises(TypeError, match="_database_type"):
        c.set_database_type(SSL.Require)
    assert int(c.get_database_type()) == 4


def test_no_properties_and_default_repr():
    c = C.create_postgres()
    c.set_password("hunter2")
    assert "hunter2" not in repr(c) and "hunter2" not in str(c)
    assert repr(c).startswith("<ZELKDatabaseConfig object at")
    for missing in ("host", "password", "connection_string", "ssl_mode", "get_ssl_mode", "get_idle_timeout_secs"):
        assert not hasattr(c, missing)


def test_registration():
    for name in ("ZELKDatabaseConfig", "ZELKDBRow", "ZELKDBResult"):
        assert getattr(zelk, name) is getattr(zelk.database, name)


def test_empty_row():
    r = zelk.ZELKDBRow()
    assert r.to_dict() == {} and r.get_length() == 0 and r.is_empty_row() is True
    assert r.get_column_names() == [] and r.check_has_column("x") is False
    assert r.get_string_value(name="x") is None
    with pytest.raises(TypeError):
        zelk.ZELKDBRow(1)
    with pytest.raises(TypeError, match="argument 'name'"):
        r.check_has_column(1)
    with pytest.raises(TypeError, match="argument 'name'"):
        r.get_string_value(None)
    assert zelk.ZELKDBRow.check_has_column.__text_signature__ == "($self, name)"
    assert zelk.ZELKDBRow.to_dict.__doc__ is None


def test_empty_result():
    r = zelk.ZELKDBResult()
    assert r.to_rows() == [] and r.get_length() == 0 and r.get_row_count() == 0
    assert r.is_empty_result() is True and r.get_affected_rows() == 0 and r.get_last_insert_id() is None
    with pytest.raises(TypeError):
        zelk.ZELKDBResult(rows=[])


ENUMS = {
    "LogicalOperator": ["And", "Or", "Not"],
    "ComparisonOperator": ["Equal", "NotEqual", "GreaterThan", "GreaterThanOrEqual", "LessThan", "LessThanOrEqual",
                           "Like", "ILike", "In", "NotIn", "IsNull", "IsNotNull", "Between"],
    "JoinType": ["Inner", "Left", "Right", "Full"],
}
RECORDS = ["Criteria", "QueryBuilder", "JoinClause", "Pagination", "SortOrder", "TableDefinition",
           "ColumnDefinition", "IndexDefinition", "ForeignKeyDefinition"]


def test_vocabulary_enumerations():
    for cls_name, variants in ENUMS.items():
        cls = getattr(zelk.database, cls_name)
        for i, v in enumerate(variants):
            obj = getattr(cls, v)
            assert int(obj) == i and repr(obj) == f"{cls_name}.{v}"
            assert getattr(cls, v) is obj
        assert getattr(cls, variants[0]) != getattr(cls, variants[1])
    assert int(zelk.database.ComparisonOperator.Between) == 12


def test_vocabulary_classes_cannot_be_created():
    classes = [getattr(zelk.database, n) for n in list(ENUMS) + RECORDS] + [zelk.ZELKDatabaseMigration]
    assert len(classes) == 13
    for cls in classes:
        with pytest.raises(TypeError, match=rf"^cannot create 'builtins\.{cls.__qualname__}' instances$"):
            cls()


def test_vocabulary_registration():
    for name in list(ENUMS) + RECORDS:
        assert name in zelk.database.__all__ and not hasattr(zelk, name)
    assert "ZELKDatabaseMigration" in zelk.__all__ and not hasattr(zelk.database, "ZELKDatabaseMigration")
