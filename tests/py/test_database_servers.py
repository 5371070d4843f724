"""The table repository end to end on the PostgreSQL and MariaDB servers of
scripts/services. Tables are made with the peer drivers, one name per test."""
import concurrent.futures
import os
import signal
import socket
import subprocess
import sys
import threading
import time

import pymysql
import psycopg2
import pytest

import services
import zelk
from database_servers import config_for
from tls_relays import PgTlsRelay, UnansweredAfterTls

C = zelk.ZELKDatabaseConfig


@pytest.fixture
def postgres_table():
    s = services.server("postgres")
    name = services.unique_name("zelk_pyrepo")
    con = psycopg2.connect(host=s.host, port=s.port, user=s.user, password=s.password, dbname=s.database)
    con.autocommit = True
    cur = con.cursor()
    cur.execute(f"CREATE TABLE {name} (id serial PRIMARY KEY, name text, created timestamp, score numeric(5,2), "
                f"raw bytea)")
    cur.execute(f"INSERT INTO {name} (name, created, score, raw) VALUES "
                f"('red', '2024-01-02 03:04:05', 1.50, '\\x0709'), (NULL, NULL, NULL, NULL)")
    yield config_for(s, C.create_postgres), name
    cur.execute(f"DROP TABLE IF EXISTS {name}")
    con.close()


@pytest.fixture
def mariadb_table():
    s = services.server("mariadb")
    name = services.unique_name("zelk_pyrepo")
    con = pymysql.connect(host=s.host, port=s.port, user=s.user, password=s.password, database=s.database,
                          autocommit=True)
    cur = con.cursor()
    cur.execute(f"CREATE TABLE {name} (id INT AUTO_INCREMENT PRIMARY KEY, name VARCHAR(20), created DATETIME, "
                f"score DECIMAL(5,2), raw VARBINARY(4))")
    cur.execute(f"INSERT INTO {name} (name, created, score, raw) VALUES "
                f"('red', '2024-01-02 03:04:05', 1.50, X'0709'), (NULL, NULL, NULL, NULL)")
    yield config_for(s, C.create_mysql), name
    cur.execute(f"DROP TABLE IF EXISTS {name}")
    con.close()


@pytest.mark.parametrize("fixture", ["postgres_table", "mariadb_table"])
def test_repository_on_a_server(request, fixture):
    config, name = request.getfixturevalue(fixture)
    pool = zelk.ZELKDatabasePool(config)
    r = zelk.ZELKPyORMRepository(pool, name)
    rows = r.find_all()
    assert rows == [
        {"created": "2024-01-02 03:04:05", "id": 1, "name": "red", "raw": [{"0": 7}, {"1": 9}], "score": "1.50"},
        {"id": 2},
    ]
    assert r.count() == 2
    assert r.find_by_id("1")["name"] == "red"
    assert r.find_by_id("3") is None
    assert r.exists("2") is True and r.exists("3") is False
    assert r.delete("1") is None
    assert r.count() == 1 and r.find_by_id("1") is None
    assert pool.status().startswith("Pool status - Active: 0, Idle: 3, Total: 3, Queries: 9, Errors: 0")


def test_postgres_refuses_an_id_of_the_wrong_type(postgres_table):
    config, name = postgres_table
    r = zelk.ZELKPyORMRepository(zelk.ZELKDatabasePool(config), name)
    with pytest.raises(RuntimeError, match=r'^PostgreSQL query_with_params error: error returned from database: '
                                           r'invalid input syntax for type integer: "abc"$'):
        r.find_by_id("abc")


def test_mariadb_binds_the_id_as_a_value(mariadb_table):
    config, name = mariadb_table
    r = zelk.ZELKPyORMRepository(zelk.ZELKDatabasePool(config), name)
    # The server reads a text as a number by its own rules; nothing is spliced.
    assert r.exists("x' OR '1'='1") is False and r.find_by_id("x OR 1=1") is None
    assert r.find_by_id("2")["id"] == 2


def test_wrong_password_fails_with_the_server_text(postgres_table):
    config, name = postgres_table
    config.set_password("wrong")
    with pytest.raises(RuntimeError, match=r"^Configuration error: Failed to connect to PostgreSQL: error returned "
                                           r"from database: password authentication failed"):
        zelk.ZELKPyORMRepository(zelk.ZELKDatabasePool(config), name).count()


def test_find_all_reads_answers_held_in_the_tls_session():
    """Behind a proxy that writes each answer of the server in 16 KiB records,
    the last one whole (tls_relays), libpq may take part of that record and
    leave the rest decrypted in the TLS session, the socket quiet from then
    on. find_all of a table of 33,000-byte rows, read many times over one
    connection, comes back whole every time; a read that makes no progress
    for STUCK seconds (reads take milliseconds) has been lost: the relay is
    stopped, which ends the driver's wait."""
    STUCK, READS = 30, 100
    s = services.server("postgres")
    name = services.unique_name("zelk_pytls")
    con = psycopg2.connect(host=s.host, port=s.port, user=s.user, password=s.password, dbname=s.database)
    con.autocommit = True
    cur = con.cursor()
    cur.execute(f"CREATE TABLE {name} (id int PRIMARY KEY, v text)")
    cur.execute(f"INSERT INTO {name} SELECT g, repeat('x', 33000) FROM generate_series(1, 12) g")
    try:
        with PgTlsRelay(s.port) as relay:
            config = config_for(s, C.create_postgres)  # Prefer: over TLS, which the relay offers
            config.set_port(relay.port)
            config.set_max_connections(1)
            r = zelk.ZELKPyORMRepository(zelk.ZELKDatabasePool(config), name)
            done, outcome = [], []

            def read():
                try:
                    for _ in range(READS):
                        rows = r.find_all()
                        assert len(rows) == 12 and all(len(row["v"]) == 33000 for row in rows)
                        done.append(1)
                except BaseException as e:  # reported by the test's thread
                    outcome.append(e)

            reading = threading.Thread(target=read, daemon=True)
            reading.start()
            seen, since = -1, time.monotonic()
            while reading.is_alive():
                reading.join(0.1)
                if len(done) != seen:
                    seen, since = len(done), time.monotonic()
                elif time.monotonic() - since > STUCK:
                    relay.stop()
                    reading.join(STUCK)
                    pytest.fail(f"read {seen + 1} of {READS} made no progress for {STUCK} s")
            if outcome:
                raise outcome[0]
            assert len(done) == READS
    finally:
        cur.execute(f"DROP TABLE IF EXISTS {name}")
        con.close()


def pool_for(engine, port, mode):
    """A pool of the engine (of 2 connections) whose connections go to
    `port` under ssl `mode`."""
    s = services.server(engine)
    kind = C.DatabaseType.MySQL if engine == "mariadb" else C.DatabaseType.Postgres
    return zelk.ZELKDatabasePool(C(kind, "127.0.0.1", port, s.database, s.user, s.password, 2, 0, 30, 600, 3600,
                                   mode, 100))


def count_through(engine, port, mode, pool=None, after=0):
    """count() through a pool of the engine whose connections go to `port`
    under ssl `mode` (`pool`, when given), begun `after` seconds from now:
    the text it fails with, and the seconds it took."""
    time.sleep(after)
    started = time.monotonic()
    try:
        zelk.ZELKPyORMRepository(pool or pool_for(engine, port, mode), "t").count()
        text = "<no error>"
    except RuntimeError as e:
        text = str(e)
    return text, time.monotonic() - started


def test_stalled_connects_end_at_the_acquire_bound(monkeypatch):
    """Servers that never answer the login once TLS is set up (MariaDB under
    Prefer and Require, PostgreSQL under Require, and under Prefer through
    one pool of 2 connections for 4 callers, each after the last), and a
    black hole (a listener whose accept queue is full) in the clear: each
    count() fails at the pool's acquire bound of 30 s, also on the main
    thread while a signal comes every 50 ms (a profiler's or a watchdog's
    timer), and the callers whose turn comes late too. All run at once,
    each on a thread of its own; after STUCK seconds the peers are stopped,
    which ends what still waits."""
    BOUND, LATE, STUCK = 30, 10, 60
    mariadb_port, postgres_port = services.server("mariadb").port, services.server("postgres").port
    with UnansweredAfterTls("mariadb", mariadb_port) as mariadb, \
            UnansweredAfterTls("postgres", postgres_port) as postgres, \
            socket.create_server(("127.0.0.1", 0), backlog=0) as black_hole:
        filler = socket.create_connection(black_hole.getsockname())  # the one connection the queue holds
        monkeypatch.setenv("SSL_CERT_FILE", mariadb.cert)  # MariaDB's Require checks the certificate
        hole = black_hole.getsockname()[1]
        rows = [("mariadb", mariadb.port, C.SslMode.Require), ("postgres", postgres.port, C.SslMode.Require),
                ("mariadb", hole, C.SslMode.Disable), ("postgres", hole, C.SslMode.Disable)]
        shared = pool_for("postgres", postgres.port, C.SslMode.Prefer)
        callers = [("postgres", postgres.port, C.SslMode.Prefer, shared, 0.02 * i) for i in range(4)]

        def stop():
            mariadb.stop()
            postgres.stop()
            filler.close()
            black_hole.close()  # the next SYN of a waiting connect is refused

        watchdog = threading.Timer(STUCK, stop)
        watchdog.start()
        before = signal.signal(signal.SIGALRM, lambda *_: None)
        try:
            with concurrent.futures.ThreadPoolExecutor(len(rows + callers)) as pool:
                outcomes = [pool.submit(count_through, *row) for row in rows + callers]
                signal.setitimer(signal.ITIMER_REAL, 0.05, 0.05)
                try:
                    signalled = count_through("mariadb", mariadb.port, C.SslMode.Prefer)
                finally:
                    signal.setitimer(signal.ITIMER_REAL, 0)
                outcomes = [o.result() for o in outcomes]
        finally:
            signal.signal(signal.SIGALRM, before)
            watchdog.cancel()
            stop()
    wrong = []
    for (engine, port, mode, *caller), (text, took) in zip(rows + callers + [("mariadb", mariadb.port,
                                                                            C.SslMode.Prefer)],
                                                           outcomes + [signalled]):
        name = "MySQL" if engine == "mariadb" else "PostgreSQL"
        # A caller whose turn never came fails with the pool's own error.
        failed = text.startswith(f"Configuration error: Failed to connect to {name}: ") or \
            caller and text == "Pool error: pool timed out while waiting for an open connection"
        if not failed or not BOUND - 1 <= took <= BOUND + LATE:
            wrong.append((engine, "black hole" if port == hole else "after TLS", mode, caller and "shared pool",
                          round(took, 1), text))
    assert wrong == []


# Run by the case below in an interpreter of its own: a command-line tool that
# sets SIGPIPE back to its default once its pool is made, whose session the
# server then ends (KILL, a restart, an idle time-out).
DEAD_SESSION = r"""
import signal, sys, time
import psycopg2, pymysql
import services, zelk
from database_servers import config_for

engine = sys.argv[1]
s = services.server(engine)
name = services.unique_name("zelk_pysigpipe")
if engine == "mariadb":
    admin = pymysql.connect(host=s.host, port=s.port, user=s.user, password=s.password, database=s.database,
                            autocommit=True)
    factory = zelk.ZELKDatabaseConfig.create_mysql
    sessions = "SELECT id FROM information_schema.processlist WHERE db = %s"
    end, drop = "KILL %s", f"DROP DATABASE IF EXISTS {name}"
else:
    admin = psycopg2.connect(host=s.host, port=s.port, user=s.user, password=s.password, dbname=s.database)
    admin.autocommit = True
    factory = zelk.ZELKDatabaseConfig.create_postgres
    sessions = "SELECT pid FROM pg_stat_activity WHERE datname = %s AND pid <> pg_backend_pid()"
    end, drop = "SELECT pg_terminate_backend(%s)", f"DROP DATABASE IF EXISTS {name} WITH (FORCE)"
cur = admin.cursor()
cur.execute(f"CREATE DATABASE {name}")
try:
    if engine == "mariadb":
        cur.execute(f"CREATE TABLE {name}.t (id INT)")
    else:
        con = psycopg2.connect(host=s.host, port=s.port, user=s.user, password=s.password, dbname=name)
        con.autocommit = True
        con.cursor().execute("CREATE TABLE t (id int)")
        con.close()
    config = config_for(s, factory, name)  # Prefer: over TLS, which the server offers
    config.set_max_connections(1)
    r = zelk.ZELKPyORMRepository(zelk.ZELKDatabasePool(config), "t")
    assert r.count() == 0
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    cur.execute(sessions, (name,))
    ids = [row[0] for row in cur.fetchall()]
    assert len(ids) == 1, ids
    cur.execute(end, (ids[0],))
    for _ in range(200):
        cur.execute(sessions, (name,))
        if not cur.fetchall():
            break
        time.sleep(0.05)
    # The call finds the dead connection idle and closes it (over TLS),
    # then opens another. It may still find the connection before the
    # server's end has fully reached it, and fail; the next one succeeds.
    try:
        r.count()
    except RuntimeError:
        pass
    assert r.count() == 0
    print("alive")
finally:
    cur.execute(drop)
"""


@pytest.mark.parametrize("engine", ["mariadb", "postgres"])
def test_a_session_the_server_ended_raises_no_sigpipe(engine):
    """The interpreter running DEAD_SESSION ends by itself: the write that
    closes the dead connection raises no SIGPIPE, whatever the disposition
    the host set after its first pool."""
    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [os.environ.get("PYTHONPATH"), here])))
    run = subprocess.run([sys.executable, "-c", DEAD_SESSION, engine], env=env, capture_output=True, text=True,
                         timeout=120)
    assert (run.returncode, run.stdout.strip()) == (0, "alive"), run.stderr[-3000:]


def peer_connection(engine):
    """A second client of the server, as a migration tool would be."""
    s = services.server(engine)
    if engine == "postgres":
        con = psycopg2.connect(host=s.host, port=s.port, user=s.user, password=s.password, dbname=s.database)
        con.autocommit = True
        return con, config_for(s, C.create_postgres)
    con = pymysql.connect(host=s.host, port=s.port, user=s.user, password=s.password, database=s.database,
                          autocommit=True)
    return con, config_for(s, C.create_mysql)


@pytest.fixture
def two_tables(request):
    con, config = peer_connection(request.param)
    cur = con.cursor()
    names = [services.unique_name("zelk_pyalter") for _ in range(2)]
    for name, rows in zip(names, ["(1, 'red'), (2, 'blue')", "(1, 'one'), (2, 'two')"]):
        cur.execute(f"CREATE TABLE {name} (id INT PRIMARY KEY, name VARCHAR(10))")
        cur.execute(f"INSERT INTO {name} VALUES {rows}")
    yield config, names, cur
    for name in names:
        cur.execute(f"DROP TABLE IF EXISTS {name}")
    con.close()


# Statements of the second client on the table {t} (id, name), and row 1
# after them. The last three of each engine keep the column count: a
# MariaDB statement prepared before them used to name the values after the
# columns of its prepare. PostgreSQL cannot move a column: a copy of id goes
# to the end.
SCHEMA_CHANGES = [
    ("postgres", ["ALTER TABLE {t} ADD COLUMN extra INT DEFAULT 7"], {"id": 1, "name": "red", "extra": 7}),
    ("postgres", ["ALTER TABLE {t} DROP COLUMN name"], {"id": 1}),
    ("postgres", ["ALTER TABLE {t} ALTER COLUMN name TYPE text"], {"id": 1, "name": "red"}),
    ("postgres", ["ALTER TABLE {t} ADD COLUMN id2 INT", "UPDATE {t} SET id2 = id", "ALTER TABLE {t} DROP COLUMN id",
                  "ALTER TABLE {t} RENAME COLUMN id2 TO id", "ALTER TABLE {t} ADD PRIMARY KEY (id)"],
     {"name": "red", "id": 1}),
    ("postgres", ["ALTER TABLE {t} RENAME COLUMN name TO label"], {"id": 1, "label": "red"}),
    ("postgres", ["ALTER TABLE {t} DROP COLUMN name, ADD COLUMN score INT DEFAULT 5"], {"id": 1, "score": 5}),
    ("mariadb", ["ALTER TABLE {t} ADD COLUMN extra INT DEFAULT 7"], {"id": 1, "name": "red", "extra": 7}),
    ("mariadb", ["ALTER TABLE {t} DROP COLUMN name"], {"id": 1}),
    ("mariadb", ["ALTER TABLE {t} MODIFY name VARCHAR(30)"], {"id": 1, "name": "red"}),
    ("mariadb", ["ALTER TABLE {t} MODIFY name VARCHAR(10) FIRST"], {"name": "red", "id": 1}),
    ("mariadb", ["ALTER TABLE {t} RENAME COLUMN name TO label"], {"id": 1, "label": "red"}),
    ("mariadb", ["ALTER TABLE {t} DROP COLUMN name, ADD COLUMN score INT DEFAULT 5"], {"id": 1, "score": 5}),
]


def at_once(n, call):
    """`call()` from `n` threads started together, so that a pool of n
    connections, which lends its first idle one, lends most of them; the
    results."""
    if n == 1:
        return [call()]
    start = threading.Barrier(n)

    def run():
        start.wait()
        return call()

    with concurrent.futures.ThreadPoolExecutor(n) as ex:
        return [f.result() for f in [ex.submit(run) for _ in range(n)]]


@pytest.mark.parametrize("max_connections", [1, 3])
@pytest.mark.parametrize("two_tables,change,row_1", SCHEMA_CHANGES, indirect=["two_tables"],
                         ids=[engine + ": " + (change[0][16:] if len(change) == 1 else "id moved to the end")
                              for engine, change, _ in SCHEMA_CHANGES])
def test_repository_after_another_client_changes_a_table(two_tables, change, row_1, max_connections):
    config, (changed, other), cur = two_tables
    config.set_max_connections(max_connections)
    pool = zelk.ZELKDatabasePool(config)
    r1, r2 = zelk.ZELKPyORMRepository(pool, changed), zelk.ZELKPyORMRepository(pool, other)

    def both_reads():
        return sorted(r1.find_all(), key=lambda row: row["id"]), r1.find_by_id("1")

    for rows, one in at_once(max_connections, both_reads):
        assert rows == [{"id": 1, "name": "red"}, {"id": 2, "name": "blue"}]
        assert one == {"id": 1, "name": "red"}
    for sql in change:
        cur.execute(sql.format(t=changed))
    for _ in range(2):
        for rows, one in at_once(max_connections, both_reads):
            assert rows[0] == row_1 and one == row_1
    # Every later call on the same pool reads its own reply.
    assert r2.find_by_id("2") == {"id": 2, "name": "two"}
    assert r2.count() == 2
    assert r2.exists("9") is False and r2.exists("1") is True
    assert r2.find_all() == [{"id": 1, "name": "one"}, {"id": 2, "name": "two"}]
    assert r2.delete("1") is None and r2.count() == 1
    assert ", Errors: 0," in pool.status()
