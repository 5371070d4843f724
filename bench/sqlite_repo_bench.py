"""The table repository on a SQLite file against Python's sqlite3 module and
SQLAlchemy Core 1.4 (QueuePool) doing the same work, in one process.

Run: PYTHONPATH=build/python /usr/bin/python3 bench/sqlite_repo_bench.py
One file database, a table of 1,000 rows (integer id, text, real, text
date). Prints time per call and the ratios (lower "x sqlite3" and higher
"SA / zelk" are better for zelk):
  find_by_id and count: targets <= 1.2x sqlite3 and >= 5x faster than SQLAlchemy;
  find_all: target <= 1.3x sqlite3 and >= 1.5x faster than SQLAlchemy.
"""
import pathlib
import sqlite3
import sys
import tempfile

import sqlalchemy as sa
from sqlalchemy.pool import QueuePool

import zelk
from repo_compare import ROW_VALUES, compare

work = pathlib.Path(tempfile.mkdtemp(prefix="zelk-sqlite-bench-"))
path = work / "bench.db"
con = sqlite3.connect(path)
con.execute("CREATE TABLE items (created TEXT, id INTEGER PRIMARY KEY, name TEXT, price REAL)")
con.executemany("INSERT INTO items VALUES (?, ?, ?, ?)", ROW_VALUES)
con.commit()
con.close()

config = zelk.ZELKDatabaseConfig.create_sqlite()
config.set_database(str(path))
repo = zelk.ZELKPyORMRepository(zelk.ZELKDatabasePool(config), "items")
peer = sqlite3.connect(path, check_same_thread=False)
engine = sa.create_engine(f"sqlite:///{path}", poolclass=QueuePool)
compare("SQLite", "sqlite3", repo, peer, "?", engine, "items", numbers=(20_000, 20_000, 100), repeat=7)
sys.exit(0)
