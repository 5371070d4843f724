"""The repository benchmarks' shared comparison (imported by
sqlite_repo_bench.py and server_repo_bench.py; runs nothing by itself).

For one table of the three engines it times the repository's find_by_id,
count and find_all against a DB-API connection doing the same work (same
statements, dicts keyed by column name with None values dropped) and against
SQLAlchemy Core with a checkout of its QueuePool per call, as the repository
takes a pooled connection per call.
"""
import random
import timeit

import sqlalchemy as sa

import ratios

ROWS = 1000
# Columns in byte order, so a cursor's description already is the dict order.
ROW_VALUES = [(f"2024-01-{i % 28 + 1:02d}", i, f"item {i}", None if i % 10 == 0 else i * 0.25)
              for i in range(1, ROWS + 1)]


def _rows(cur):
    names = [d[0] for d in cur.description]
    return [{k: v for k, v in zip(names, row) if v is not None} for row in cur.fetchall()]


def _sa_dict(m):
    return {k: v for k, v in m.items() if v is not None}


def compare(title, peer_name, repo, peer, marker, engine, table, numbers=(3000, 3000, 50), repeat=5):
    """Prints one line per case: times in microseconds and the ratios."""
    random.seed(7)
    ids = [str(random.randint(1, ROWS)) for _ in range(4096)]
    items = sa.Table(table, sa.MetaData(), autoload_with=engine)
    count_stmt = sa.select(sa.func.count().label("total")).select_from(items)
    all_stmt = sa.select(items)

    def run(sql, params=()):
        cur = peer.cursor()
        cur.execute(sql, params)
        return cur

    def peer_find_by_id(i):
        rows = _rows(run(f"SELECT * FROM {table} WHERE id = {marker}", (i,)))
        return rows[0] if rows else None

    def peer_count():
        row = run(f"SELECT COUNT(*) as total FROM {table}").fetchone()
        return int(row[0]) if row else 0

    def peer_find_all():
        return _rows(run(f"SELECT * FROM {table}"))

    def sa_find_by_id(i):
        with engine.connect() as c:
            m = c.execute(sa.select(items).where(items.c.id == int(i))).mappings().first()
            return _sa_dict(m) if m is not None else None

    def sa_count():
        with engine.connect() as c:
            return c.execute(count_stmt).scalar() or 0

    def sa_find_all():
        with engine.connect() as c:
            return [_sa_dict(m) for m in c.execute(all_stmt).mappings().all()]

    assert repo.find_by_id(ids[0]) == peer_find_by_id(ids[0]) == sa_find_by_id(ids[0])
    assert repo.count() == peer_count() == sa_count() == ROWS
    assert repo.find_all() == peer_find_all() == sa_find_all()

    counter = iter(range(1 << 62))

    def next_id():
        return ids[next(counter) & 4095]

    cases = [
        ("find_by_id", lambda: repo.find_by_id(next_id()), lambda: peer_find_by_id(next_id()),
         lambda: sa_find_by_id(next_id())),
        ("count", repo.count, peer_count, sa_count),
        ("find_all (1,000 rows)", repo.find_all, peer_find_all, sa_find_all),
    ]
    print(f"\n{title}")
    print(f"{'case':24} {'zelk us':>9} {peer_name + ' us':>12} {'SQLAlchemy us':>14} "
          f"{'x ' + peer_name:>12} {'SA / zelk':>10}")
    for (label, z, p, a), number in zip(cases, numbers):
        tz, tp, ta = (min(timeit.repeat(f, number=number, repeat=repeat)) / number * 1e6 for f in (z, p, a))
        print(f"{label:24} {tz:9.2f} {tp:12.2f} {ta:14.2f} {tz / tp:12.2f} {ta / tz:10.2f}")
        ratios.times(f"{title} repository {label}", peer_name, tz, tp)
        ratios.times(f"{title} repository {label}", "SQLAlchemy Core", tz, ta)
