"""Connection facts of the servers that scripts/services runs for the tests.

The env file is the one named by SERVICES_ENV, else <repo>/.services.env
(scripts/test exports it), taken through the script's own rule: one the
script refuses (another user's, one in a folder another user can rename
files in, a link, a pipe, one it did not write) is refused here with the
script's words. A test that needs a server asks for it here and fails,
naming the server and the command that starts it, when the server is not
running; it never skips:

    pg = services.server("postgres")       # pytest.fail(...) when it is down
    with services.redis_database() as r:   # r.db, r.url, r.port, r.password
        ...

Several test processes use the same servers at once: ctest runs every C++
test case as its own process in parallel, and other checkouts run their
suites against the same shared servers. So:
- Redis: take a database of your own with redis_database(). It hands out the
  numbers 1..63 (0 stays unused, for clients that send no SELECT): each holder
  keeps an exclusive lock on its number (the same lock files as the C++ helper
  tests/cpp/services_env.hpp) until the `with` block ends, so no other test,
  here or in another checkout, gets that number meanwhile. FLUSHDB the
  database you were given when you start; never FLUSHALL.
- PostgreSQL, MariaDB, RabbitMQ: table, database, queue and exchange names
  must be unique per test; take them from unique_name(). Drop only what you
  created.
"""
import contextlib
import dataclasses
import fcntl
import functools
import importlib.machinery
import importlib.util
import itertools
import os
import secrets
import socket
import time

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# scripts/services starts Redis with --databases 64; 62 and 63 belong to the
# benchmarks (bench/), which run beside the tests on the same server.
REDIS_DATABASES = 62
_PREFIX = {"redis": "REDIS", "postgres": "POSTGRES", "mariadb": "MARIADB", "rabbitmq": "AMQP"}


def env_file_path():
    return os.environ.get("SERVICES_ENV") or os.path.join(REPO, ".services.env")


@functools.cache
def _script():
    """scripts/services as a module: its rule for the env file (the C++ helper
    runs its env command)."""
    loader = importlib.machinery.SourceFileLoader("scripts_services", os.path.join(REPO, "scripts", "services"))
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
    loader.exec_module(module)
    return module


def read_env_file(path=None):
    """Every KEY=value line of the env file as the script takes it; empty when
    there is none. ValueError: the script's refusal."""
    return _script().env_values(path or env_file_path())


@dataclasses.dataclass
class Server:
    name: str
    host: str
    port: int
    user: str
    password: str
    database: str  # PostgreSQL / MariaDB database; RabbitMQ vhost
    vars: dict


def _answers(host, port):
    try:
        with socket.create_connection((host, port), timeout=2):
            return True
    except OSError:
        return False


def find_server(name):
    """The facts of a running server, or the message a failing test shows."""
    path = env_file_path()
    prefix = _PREFIX.get(name)
    if prefix is None:
        return None, f"unknown server '{name}'"
    hint = f"start it with: SERVICES_ENV={path} scripts/services start {name}"
    try:
        values = read_env_file(path)
    except ValueError as refusal:
        return None, f"{name} cannot be used: {refusal}"
    if not values:
        return None, f"{name} is not running: {path} does not exist; {hint}"
    if f"{prefix}_PORT" not in values:
        return None, f"{name} is not running: {path} has no {prefix}_PORT; {hint}"
    host, port = values.get(f"{prefix}_HOST", "127.0.0.1"), int(values[f"{prefix}_PORT"])
    if not _answers(host, port):
        return None, f"{name} is not running: nothing answers on {host}:{port} (listed in {path}); {hint}"
    database = values.get("AMQP_VHOST", "/") if name == "rabbitmq" else values.get(f"{prefix}_DB", "")
    return Server(name, host, port, values.get(f"{prefix}_USER", ""), values.get(f"{prefix}_PASSWORD", ""),
                  database, values), None


def server(name):
    """The facts of a running server; fails the calling test when it is not."""
    found, message = find_server(name)
    if found is None:
        pytest.fail(message, pytrace=False)
    return found


@dataclasses.dataclass
class RedisDatabase:
    server: Server
    db: int

    @property
    def host(self):
        return self.server.host

    @property
    def port(self):
        return self.server.port

    @property
    def user(self):
        return self.server.user

    @property
    def password(self):
        return self.server.password

    @property
    def url(self):
        """redis://:<password>@127.0.0.1:<port>/<db>"""
        return f"redis://:{self.password}@{self.host}:{self.port}/{self.db}"


@contextlib.contextmanager
def redis_database(timeout=60.0):
    """A Redis database of the caller's own for the `with` block."""
    found = server("redis")
    try:
        locks = _script().locks_folder(found.vars.get("SERVICES_STATE_DIR", ""))
    except ValueError as refusal:
        pytest.fail(f"redis: {refusal}", pytrace=False)
    try:
        fd = _take_database(locks, timeout)
    finally:
        os.close(locks)
    try:
        yield RedisDatabase(found, fd[1])
    finally:
        os.close(fd[0])


def _take_database(locks, timeout):
    """The lock of a free database number (its descriptor) and the number."""
    deadline = time.monotonic() + timeout
    while True:
        for db in range(1, REDIS_DATABASES):
            try:
                fd = os.open(f"redis-db-{db}", os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600,
                             dir_fd=locks)
            except OSError as e:
                pytest.fail(f"redis: the lock of database {db} cannot be opened ({e.strerror})", pytrace=False)
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                return fd, db
            except BlockingIOError:
                os.close(fd)
        if time.monotonic() > deadline:
            pytest.fail(f"redis: every database number stayed in use for {timeout:.0f} s", pytrace=False)
        time.sleep(0.05)


_counter = itertools.count()
_salt = secrets.token_hex(4)


def unique_name(prefix):
    """A name no other test process uses at the same time ("zelk_t_4242_3_9f1c0a2b")."""
    return f"{prefix}_{os.getpid()}_{next(_counter)}_{_salt}"
