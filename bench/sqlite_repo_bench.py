"""The table repository on a SQLite file against Python's sqlite3 module and
SQLAlchemy Core 1.4 (QueuePool) doing the same work, in one process.

Run: PYTHONPATH=build/python /usr/bin/python3 bench/sqlite_repo_bench.py
One file database, a table of 1,000 rows (integer id, text, real, text
date). Each case builds the same values: dicts keyed by column name in byte
order, None values dropped. Prints time per call and the ratios (lower is
better for zelk):
  find_by_id and count: targets <= 1.2x sqlite3 and >= 5x faster than SQLAlchemy;
  find_all: target <= 1.3x sqlite3 and >= 1.5x faster than SQLAlchemy.
"""
import pathlib
import random
import sqlite3
import sys
import tempfile
import timeit

import sqlalchemy as sa
from sqlalchemy.pool import QueuePool

import zelk

ROWS = 1000
REPEAT = 7

work = pathlib.Path(tempfile.mkdtemp(prefix="zelk-sqlite-bench-"))
path = work / "bench.db"
con = sqlite3.connect(path)
# Columns in byte order, so a cursor's description already is the dict order.
con.execute("CREATE TABLE items (created TEXT, id INTEGER PRIMARY KEY, name TEXT, price REAL)")
con.executemany("INSERT INTO items VALUES (?, ?, ?, ?)",
                [(f"2024-01-{i % 28 + 1:02d}", i, f"item {i}", None if i % 10 == 0 else i * 0.25)
                 for i in range(1, ROWS + 1)])
con.commit()
con.close()

random.seed(7)
ids = [str(random.randint(1, ROWS)) for _ in range(4096)]

# --- zelk
config = zelk.ZELKDatabaseConfig.create_sqlite()
config.set_database(str(path))
repo = zelk.ZELKPyORMRepository(zelk.ZELKDatabasePool(config), "items")

# --- sqlite3: the same statements on one connection
lite = sqlite3.connect(path, check_same_thread=False)


def lite_rows(cur):
    names = [d[0] for d in cur.description]
    return [{k: v for k, v in zip(names, row) if v is not None} for row in cur.fetchall()]


def lite_find_by_id(i):
    rows = lite_rows(lite.execute("SELECT * FROM items WHERE id = ?", (i,)))
    return rows[0] if rows else None


def lite_count():
    row = lite.execute("SELECT COUNT(*) as total FROM items").fetchone()
    return row[0] if row else 0


def lite_find_all():
    return lite_rows(lite.execute("SELECT * FROM items"))


# --- SQLAlchemy Core with its QueuePool: a checkout per call, as the repository's get
engine = sa.create_engine(f"sqlite:///{path}", poolclass=QueuePool)
items = sa.Table("items", sa.MetaData(), autoload_with=engine)
count_stmt = sa.select(sa.func.count().label("total")).select_from(items)
all_stmt = sa.select(items)


def sa_dict(m):
    return {k: v for k, v in m.items() if v is not None}


def sa_find_by_id(i):
    with engine.connect() as c:
        m = c.execute(sa.select(items).where(items.c.id == i)).mappings().first()
        return sa_dict(m) if m is not None else None


def sa_count():
    with engine.connect() as c:
        return c.execute(count_stmt).scalar() or 0


def sa_find_all():
    with engine.connect() as c:
        return [sa_dict(m) for m in c.execute(all_stmt).mappings().all()]


assert repo.find_by_id(ids[0]) == lite_find_by_id(ids[0]) == sa_find_by_id(ids[0])
assert repo.count() == lite_count() == sa_count() == ROWS
assert repo.find_all() == lite_find_all() == sa_find_all()

it = iter(range(1 << 62))


def next_id():
    return ids[next(it) & 4095]


cases = [
    ("find_by_id", 20_000, lambda: repo.find_by_id(next_id()), lambda: lite_find_by_id(next_id()),
     lambda: sa_find_by_id(next_id())),
    ("count", 20_000, repo.count, lite_count, sa_count),
    ("find_all (1,000 rows)", 100, repo.find_all, lite_find_all, sa_find_all),
]

print(f"{'case':24} {'zelk us':>9} {'sqlite3 us':>11} {'SQLAlchemy us':>14} {'x sqlite3':>10} {'SA / zelk':>10}")
for label, number, z, s, a in cases:
    tz, ts, ta = (min(timeit.repeat(f, number=number, repeat=REPEAT)) / number * 1e6 for f in (z, s, a))
    print(f"{label:24} {tz:9.2f} {ts:11.2f} {ta:14.2f} {tz / ts:10.2f} {ta / tz:10.2f}")
sys.exit(0)
