"""The pool's limit on connections as a service meets it: twelve threads
calling the repository on one pool limited by set_max_connections. On
PostgreSQL and MariaDB the server counts the sessions (the pool works in a
database of the test's own, so they are the pool's alone); on a SQLite file
the connections are the process's open descriptors of that file."""
import os
import re
import sqlite3
import threading
import time

import psycopg2
import pymysql
import pytest

import services
import zelk
from database_servers import config_for
from wait_until import wait_until

C = zelk.ZELKDatabaseConfig
THREADS = 12
CALLS = 200
ROWS = 10


class Postgres:
    def __init__(self, tmp_path):
        s = services.server("postgres")
        self.name = services.unique_name("zelk_pool_db")
        self.admin = psycopg2.connect(host=s.host, port=s.port, user=s.user, password=s.password, dbname=s.database)
        self.admin.autocommit = True
        self.admin.cursor().execute(f"CREATE DATABASE {self.name}")
        con = psycopg2.connect(host=s.host, port=s.port, user=s.user, password=s.password, dbname=self.name)
        con.autocommit = True
        cur = con.cursor()
        cur.execute("CREATE TABLE t (id serial PRIMARY KEY, name text)")
        cur.execute(f"INSERT INTO t (name) SELECT 'n' FROM generate_series(1, {ROWS})")
        con.close()
        self.config = config_for(s, C.create_postgres, self.name)

    def sessions(self):
        cur = self.admin.cursor()
        cur.execute("SELECT count(*) FROM pg_stat_activity WHERE datname = %s AND usename = current_user",
                    (self.name,))
        return cur.fetchone()[0]

    def close(self):
        self.admin.cursor().execute(f"DROP DATABASE IF EXISTS {self.name} WITH (FORCE)")
        self.admin.close()


class MariaDB:
    def __init__(self, tmp_path):
        s = services.server("mariadb")
        self.name = services.unique_name("zelk_pool_db")
        self.admin = pymysql.connect(host=s.host, port=s.port, user=s.user, password=s.password,
                                     database=s.database, autocommit=True)
        self.admin.cursor().execute(f"CREATE DATABASE {self.name}")
        con = pymysql.connect(host=s.host, port=s.port, user=s.user, password=s.password, database=self.name,
                              autocommit=True)
        cur = con.cursor()
        cur.execute("CREATE TABLE t (id INT AUTO_INCREMENT PRIMARY KEY, name VARCHAR(20))")
        cur.executemany("INSERT INTO t (name) VALUES (%s)", ["n"] * ROWS)
        con.close()
        self.config = config_for(s, C.create_mysql, self.name)

    def sessions(self):
        cur = self.admin.cursor()
        cur.execute("SELECT COUNT(*) FROM information_schema.processlist WHERE db = %s", (self.name,))
        return cur.fetchone()[0]

    def close(self):
        self.admin.cursor().execute(f"DROP DATABASE IF EXISTS {self.name}")
        self.admin.close()


class Sqlite:
    def __init__(self, tmp_path):
        path = tmp_path / "limit.db"
        con = sqlite3.connect(path)
        con.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT)")
        con.executemany("INSERT INTO t (name) VALUES (?)", [("n",)] * ROWS)
        con.commit()
        con.close()
        self.path = os.path.realpath(path)
        self.config = C.create_sqlite()
        self.config.set_database(str(path))

    def sessions(self):
        n = 0
        for fd in os.listdir("/proc/self/fd"):
            try:
                n += os.readlink(f"/proc/self/fd/{fd}") == self.path
            except OSError:
                pass  # closed meanwhile
        return n

    def close(self):
        pass


@pytest.fixture(params=[Postgres, MariaDB, Sqlite], ids=["postgres", "mariadb", "sqlite"])
def database(request, tmp_path):
    d = request.param(tmp_path)
    assert wait_until(lambda: d.sessions() == 0)
    yield d
    d.close()


def total(pool):
    return int(re.search(r"Total: (\d+)", pool.status()).group(1))


def run_load(pool, database, midway=None):
    """Twelve threads calling find_by_id; the most sessions and the most
    connections of the pool seen meanwhile. `midway` runs once a third of
    the calls are done."""
    repo = zelk.ZELKPyORMRepository(pool, "t")
    errors = []
    done = [0]
    lock = threading.Lock()

    def work(t):
        try:
            for i in range(CALLS):
                row = repo.find_by_id(str(1 + (t + i) % ROWS))
                assert row is not None and row["name"] == "n"
                with lock:
                    done[0] += 1
                    now = done[0]
                if midway and now == THREADS * CALLS // 3:
                    midway()
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=work, args=(t,)) for t in range(THREADS)]
    for t in threads:
        t.start()
    most_sessions = most_total = 0
    while True:
        # Once more after the last call: on a busy machine the threads may
        # all be done before this one looks (the pool keeps what it opened).
        ended = not any(t.is_alive() for t in threads)
        most_sessions = max(most_sessions, database.sessions())
        most_total = max(most_total, total(pool))
        if ended:
            break
        time.sleep(0.002)
    for t in threads:
        t.join()
    assert not errors, errors[0]
    return most_sessions, most_total


# Each pooled driver used to hold up to 10 server connections, and each
# caller that found none idle made another: 12 threads on a pool limited to
# 1 held 13 sessions.
@pytest.mark.parametrize("limit", [1, 2, 4])
def test_twelve_threads_never_open_more_than_the_limit(database, limit):
    pool = zelk.ZELKDatabasePool(database.config)
    pool.set_max_connections(limit)
    most_sessions, most_total = run_load(pool, database)
    assert 1 <= most_sessions <= limit
    assert most_total <= limit
    assert database.sessions() == total(pool)
    assert pool.status().startswith(f"Pool status - Active: 0, Idle: {total(pool)}, ")


def test_lowering_the_limit_under_load_converges_to_it(database):
    pool = zelk.ZELKDatabasePool(database.config)
    pool.set_max_connections(4)
    _, most_total = run_load(pool, database, midway=lambda: pool.set_max_connections(2))
    assert most_total <= 4
    assert total(pool) <= 2
    # A closed session leaves the server's list a moment later.
    assert wait_until(lambda: database.sessions() <= 2), database.sessions()
