"""The table repository on the PostgreSQL and MariaDB servers of
scripts/services against psycopg2 and PyMySQL producing the same dicts, and
against SQLAlchemy Core 1.4 (QueuePool) over each, in one process.

Run: SERVICES_ENV=... PYTHONPATH=build/python /usr/bin/python3 bench/server_repo_bench.py
A table of 1,000 rows (integer id, text, real, text date) per server.
Prints time per call and the ratios (lower "x peer" and higher "SA / zelk"
are better for zelk):
  PostgreSQL: find_by_id and count at least as fast as psycopg2 and >= 2.5x
  faster than SQLAlchemy; find_all within 1.2x of psycopg2.
  MariaDB: >= 2.5x faster than PyMySQL and >= 4x faster than SQLAlchemy.
A server that is not running is reported and skipped.
"""
import os
import sys

import psycopg2
import pymysql
import sqlalchemy as sa
from sqlalchemy.pool import QueuePool

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "py"))
import services  # noqa: E402

import zelk  # noqa: E402
from repo_compare import ROW_VALUES, compare  # noqa: E402

# name, server, peer, its autocommit connection, factory, SQLAlchemy dialect, table columns
def psycopg2_connect(s):
    con = psycopg2.connect(host=s.host, port=s.port, user=s.user, password=s.password, dbname=s.database)
    con.autocommit = True
    return con


ENGINES = [
    ("PostgreSQL", "postgres", "psycopg2", psycopg2_connect,
     zelk.ZELKDatabaseConfig.create_postgres, "postgresql+psycopg2",
     "created text, id int4 PRIMARY KEY, name text, price float8"),
    ("MariaDB", "mariadb", "PyMySQL",
     lambda s: pymysql.connect(host=s.host, port=s.port, user=s.user, password=s.password, database=s.database,
                               autocommit=True),
     zelk.ZELKDatabaseConfig.create_mysql, "mysql+pymysql",
     "created VARCHAR(10), id INT PRIMARY KEY, name VARCHAR(20), price DOUBLE"),
]

for title, server_name, peer_name, connect, factory, dialect, columns in ENGINES:
    s, why = services.find_server(server_name)
    if s is None:
        print(f"\n{title}: skipped ({why})")
        continue
    table = services.unique_name("zelk_bench")
    peer = connect(s)
    cur = peer.cursor()
    cur.execute(f"CREATE TABLE {table} ({columns})")
    cur.executemany(f"INSERT INTO {table} VALUES (%s, %s, %s, %s)", ROW_VALUES)
    try:
        config = factory()
        config.set_host(s.host)
        config.set_port(s.port)
        config.set_username(s.user)
        config.set_password(s.password)
        config.set_database(s.database)
        repo = zelk.ZELKPyORMRepository(zelk.ZELKDatabasePool(config), table)
        url = sa.engine.URL.create(dialect, username=s.user, password=s.password, host=s.host, port=s.port,
                                   database=s.database)
        engine = sa.create_engine(url, poolclass=QueuePool, isolation_level="AUTOCOMMIT")
        compare(title, peer_name, repo, peer, "%s", engine, table)
        engine.dispose()
    finally:
        cur.execute(f"DROP TABLE IF EXISTS {table}")
        peer.close()
sys.exit(0)
