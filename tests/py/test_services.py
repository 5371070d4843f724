"""scripts/services on ports of its own (a server set beside the shared one),
and the test helper's messages and Redis database hand-out."""
import contextlib
import fcntl
import grp
import os
import pathlib
import pwd
import random
import select
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time

import psycopg2
import pymysql
import pytest

import services
from wait_until import wait_until

# The script has nothing of the library: the plain pass runs it, the sanitizer
# pass (the same Python suite against the sanitizer build) would only repeat it.
pytestmark = pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                                reason="nothing of the library; the plain pass runs it")

# (SERVICES_SCRIPT_TESTED: another version of the script, run on the same cases)
SCRIPT = os.environ.get("SERVICES_SCRIPT_TESTED") or os.path.join(services.REPO, "scripts", "services")
# Every run of the script starts with the default dispositions of the signals
# the cases send it: a suite started in the background (`nohup scripts/test &`)
# has SIGINT and SIGHUP ignored, and a shell takes no signal ignored on entry.
DEFAULT_SIGNALS = ["env", "--default-signal=HUP,INT,QUIT,TERM"]


def script(*args):
    """The command line of a run of the script."""
    return [*DEFAULT_SIGNALS, SCRIPT, *args]


SERVERS = ["redis", "postgres", "mariadb", "rabbitmq"]
# Where each server records its process, under the set's state directory.
PID_FILES = {"redis": "redis/pid", "postgres": "postgres/data/postmaster.pid",
             "mariadb": "mariadb/data/pid", "rabbitmq": "rabbitmq/pid"}
# Where an earlier version of the script had them recorded, where they differ.
EARLIER_PID_FILES = dict(PID_FILES, mariadb="mariadb/pid")


# The variables' prefixes of each server in the env file.
PREFIX = {"redis": "REDIS", "postgres": "POSTGRES", "mariadb": "MARIADB", "rabbitmq": "AMQP"}


def read_env_file(path):
    """Every KEY=value line of a file, as it is (empty when it is missing):
    what the script wrote, or what a case put in its place."""
    values = {}
    with contextlib.suppress(FileNotFoundError):
        with open(path, encoding="utf-8", errors="surrogateescape") as f:
            for line in f:
                key, eq, value = line.rstrip("\n").partition("=")
                if eq and not key.startswith("#"):
                    values[key] = value
    return values


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def private_set(tmp_path):
    env = dict(os.environ)
    env["SERVICES_ENV"] = str(tmp_path / "env")
    for name in ("REDIS", "POSTGRES", "MARIADB", "AMQP", "AMQP_DIST", "EPMD"):
        env[f"SERVICES_{name}_PORT"] = str(free_port())
    env.pop("SERVICES_START_WAIT", None)

    # RabbitMQ takes most of a minute to start on a busy machine. On a time
    # out the script's whole process group goes (killing its flock alone
    # leaves the script running on, to start servers after the teardown);
    # the servers it started are in sessions of their own.
    def run(*args, timeout=60, **extra):
        with subprocess.Popen(script(*args), env=dict(env, **extra), stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, start_new_session=True) as p:
            try:
                out, err = p.communicate(timeout=timeout)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                p.communicate()
                raise
        return subprocess.CompletedProcess(p.args, p.returncode, out, err)

    yield run, env, tmp_path / "env"
    run("stop")


def test_start_status_stop_twice_in_a_row(private_set):
    run, env, env_file = private_set
    for _ in range(2):
        first = run("start", "redis")
        assert first.returncode == 0, first.stderr
        assert "services: redis started on 127.0.0.1:" + env["SERVICES_REDIS_PORT"] in first.stdout
        again = run("start", "redis")
        assert again.returncode == 0 and again.stdout == ""

        values = read_env_file(str(env_file))
        assert values["REDIS_PORT"] == env["SERVICES_REDIS_PORT"]
        assert len(values["REDIS_PASSWORD"]) >= 32
        assert not any(k.startswith("ZELK_") for k in values)
        assert oct(env_file.stat().st_mode & 0o777) == "0o600"

        up = run("status", "redis")
        assert up.returncode == 0 and up.stdout.startswith("redis: running on 127.0.0.1:")
        # Only the named server counts; the others are stopped.
        assert run("status").returncode == 1

        # The password is required; the ACL user takes the same password.
        cli = ["timeout", "2", "redis-cli", "--no-auth-warning", "-p", values["REDIS_PORT"]]
        assert "NOAUTH" in subprocess.run(cli + ["ping"], capture_output=True, text=True).stdout
        auth = subprocess.run(cli + ["--user", "zelk", "--pass", values["REDIS_PASSWORD"], "ping"],
                              capture_output=True, text=True)
        assert auth.stdout.strip() == "PONG"

        for _ in range(2):
            stop = run("stop", "redis")
            assert stop.returncode == 0, stop.stderr
        assert not env_file.exists()
        assert not os.path.exists(values["SERVICES_STATE_DIR"])
        down = run("status", "redis")
        assert down.returncode == 1 and down.stdout == "redis: stopped\n"


def test_redis_start_on_a_taken_port_fails_naming_it(private_set):
    run, env, env_file = private_set
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", int(env["SERVICES_REDIS_PORT"])))
        taken.listen()
        result = run("start", "redis")
    assert result.returncode != 0
    assert "redis did not start" in result.stderr
    assert env["SERVICES_REDIS_PORT"] in result.stderr
    assert "REDIS_PORT" not in read_env_file(str(env_file))
    assert run("status", "redis").returncode == 1


def test_servers_never_run_under_the_callers_preload(private_set):
    # The sanitizer passes preload their runtime into what they start: initdb
    # hung under it, and the start with it.
    run, env, env_file = private_set
    asan = subprocess.run(["g++", "-print-file-name=libasan.so"], capture_output=True,
                          text=True).stdout.strip()
    if not os.path.isabs(asan):
        pytest.skip("no sanitizer runtime to preload")
    result = run("start", "redis", "postgres", timeout=120, LD_PRELOAD=asan,
                 ASAN_OPTIONS="detect_leaks=0")
    assert result.returncode == 0, result.stderr
    state = read_env_file(str(env_file))["SERVICES_STATE_DIR"]
    for name in ("redis", "postgres"):
        with open(f"/proc/{recorded_pid(state, name)}/environ", "rb") as f:
            assert b"LD_PRELOAD=" not in f.read(), name
    # Nor the script's own shell: the runtime reported that shell's leaks on
    # its exit.
    result = run("status", "redis", LD_PRELOAD=asan, ASAN_OPTIONS="detect_leaks=1")
    assert (result.returncode, result.stdout, result.stderr) == (0, "redis: running on 127.0.0.1:"
                                                                   + env["SERVICES_REDIS_PORT"] + "\n", "")


# The file that marks a state directory as the script's own (scripts/services).
STATE_MARK = ".made-by-scripts-services"
# A password of the form the script makes, for the env files made here.
PASSWORD = "0123456789abcdef" * 3
# The first line of every env file the script writes (every version of it).
ENV_HEAD = "# Written by scripts/services; servers on loopback for the tests."


def write_env(path, state, password=PASSWORD, *more):
    """An env file as the script writes it, naming the state and password
    (then the lines `more`)."""
    path.write_text("".join(f"{line}\n" for line in (ENV_HEAD, f"SERVICES_STATE_DIR={state}",
                                                       f"SERVICES_PASSWORD={password}", *more)))


@pytest.fixture
def made_state():
    """Makes directories as the script makes its state: of its name pattern
    in /tmp, mode 0711, marked unless asked not to. Removed at the end."""
    made = []

    def make(marked=True):
        path = subprocess.run(["mktemp", "-d", "/tmp/zelk-svc.XXXXXX"], capture_output=True, text=True,
                              check=True).stdout.strip()
        made.append(path)
        os.chmod(path, 0o711)
        if marked:
            with open(os.path.join(path, STATE_MARK), "w", encoding="utf-8") as f:
                f.write("made by the test\n")
        return pathlib.Path(path)

    yield make
    for path in made:
        if os.path.islink(path):
            os.unlink(path)
        else:
            shutil.rmtree(path, ignore_errors=True)


def snapshot(*roots):
    """Every path at and below the roots (links not followed): its type, mode,
    owner, and a file's contents or a link's target."""
    seen = {}
    for root in map(str, roots):
        paths = [root]
        if os.path.isdir(root) and not os.path.islink(root):
            for top, dirs, files in os.walk(root):
                paths += [os.path.join(top, name) for name in dirs + files]
        for path in paths:
            st = os.lstat(path)
            if os.path.islink(path):
                what = os.readlink(path)
            elif os.path.isfile(path):
                with open(path, "rb") as f:
                    what = f.read()
            else:
                what = None
            seen[path] = (st.st_mode, st.st_uid, what)
    return seen


# Every command of the script, on Redis where it takes names.
EVERY_COMMAND = [["start", "redis"], ["stop"], ["stop", "redis"], ["status"], ["down", "redis"], ["up", "redis"],
                 ["restart", "redis"], ["pause", "redis"], ["resume", "redis"], ["rabbitmqctl", "status"]]


def assert_refused(run, commands, message, *roots):
    """Each command fails, its error beginning with `message`, printing
    nothing else and changing nothing at and below the roots."""
    before = snapshot(*roots)
    for command in commands:
        result = run(*command, timeout=120)
        assert result.returncode != 0, (command, result)
        assert result.stderr.startswith(message), (command, result.stderr)
        assert result.stdout == "", (command, result.stdout)
        assert snapshot(*roots) == before, command


# An env file is the caller's (edited by hand, copied, a shared path), and
# the script removes the state directory it names as the caller, root in CI.
# One it did not make, or one other users may write in, is refused by every
# command, naming it, and nothing
# changes: neither what it names nor the env file's folder (no lock file
# either). Each hostile path leads into the test's scratch folder, or is a
# fresh directory of the script's name pattern that the test made.
FOREIGN_STATES = [
    "a-folder-of-the-callers",
    "a-link-of-the-scripts-name-to-it",
    "a-path-through-dot-dot-to-it",
    "unmarked-holding-a-file-of-the-callers",
    "unmarked-holding-a-folder-named-after-two-of-its-own",
    "marked-but-another-users",
    "marked-but-writable-by-others",
    "its-name-and-a-trailing-space",
    "its-name-and-a-carriage-return",
]


@pytest.mark.parametrize("kind", FOREIGN_STATES)
def test_an_env_file_naming_a_state_the_script_did_not_make_is_refused(private_set, made_state, kind):
    run, env, env_file = private_set
    scratch = env_file.parent
    precious = scratch / "precious"
    precious.mkdir()
    (precious / "file").write_text("keep")
    roots = [scratch]
    if kind == "a-folder-of-the-callers":
        state = str(precious)
    elif kind == "a-link-of-the-scripts-name-to-it":
        link = made_state(marked=False)
        link.rmdir()
        link.symlink_to(precious)
        state = str(link)
        roots.append(link)
    elif kind == "a-path-through-dot-dot-to-it":
        made = made_state()
        state = f"{made}/../..{precious}"
        roots.append(made)
    elif kind == "unmarked-holding-a-file-of-the-callers":
        made = made_state(marked=False)
        (made / "redis").mkdir()
        (made / "notes").write_text("mine")
        state = str(made)
        roots.append(made)
    elif kind == "unmarked-holding-a-folder-named-after-two-of-its-own":
        made = made_state(marked=False)
        (made / "rabbitmq locks").mkdir()
        (made / "rabbitmq locks" / "notes").write_text("mine")
        state = str(made)
        roots.append(made)
    elif kind.startswith("its-name-and-"):
        # (a hand edit: the set it names, running, is not forgotten)
        made = made_state()
        (made / "redis").mkdir()
        state = str(made) + (" " if kind.endswith("space") else "\r")
        roots.append(made)
    elif kind == "marked-but-writable-by-others":
        # (opened up by the caller: another user could put a server's
        # folder of its own in it, its pid file naming any process)
        made = made_state()
        (made / "redis").mkdir()
        made.chmod(0o777)
        state = str(made)
        roots.append(made)
    else:
        if os.geteuid() != 0:
            pytest.skip("making a directory another user's takes root")
        made = made_state()
        (made / "redis").mkdir()
        os.chown(made, 65534, 65534)
        state = str(made)
        roots.append(made)
    write_env(env_file, state)
    try:
        assert_refused(run, [["stop"]] + EVERY_COMMAND,
                       # (read as text: a carriage return ends a line)
                       f"services: refused: {env_file} names SERVICES_STATE_DIR={state},".replace("\r", "\n"),
                       *roots)
    finally:
        # (the fixture's stop must not meet it either)
        env_file.unlink(missing_ok=True)


# The script makes the set's password itself (48 lowercase hex digits) and
# puts it into the servers' configurations and into the SQL it runs as
# MariaDB's root: an env file holding any other is refused by every command,
# nothing started and nothing changed.
FOREIGN_PASSWORDS = [
    ("sql", "x' ; CREATE DATABASE IF NOT EXISTS injected; CREATE USER IF NOT EXISTS 'intruder'@'%' "
            "IDENTIFIED BY 'y'; -- "),
    ("a-rule-of-redis-users", "x nopass"),
    ("empty", ""),
    ("short", "0" * 47),
    ("upper-case", "A" * 48),
]


@pytest.mark.parametrize("password", [p for _, p in FOREIGN_PASSWORDS], ids=[i for i, _ in FOREIGN_PASSWORDS])
def test_an_env_file_with_a_password_the_script_did_not_make_is_refused(private_set, made_state, password):
    run, env, env_file = private_set
    state = made_state()
    write_env(env_file, state, password)
    assert_refused(run, [["start", "mariadb", "redis"], ["status"], ["stop"]],
                   f"services: refused: {env_file} holds a SERVICES_PASSWORD ", env_file.parent, state)
    assert not any(listening(env[f"SERVICES_{port}_PORT"]) for port in ("MARIADB", "REDIS"))


# What every version of the script wrote after its state and password, all
# four servers started (here on the default ports).
ALL_STARTED = [
    "REDIS_HOST=127.0.0.1", "REDIS_PORT=16379", "REDIS_USER=zelk", f"REDIS_PASSWORD={PASSWORD}",
    f"REDIS_URL=redis://:{PASSWORD}@127.0.0.1:16379",
    "POSTGRES_HOST=127.0.0.1", "POSTGRES_PORT=15432", "POSTGRES_USER=zelk", f"POSTGRES_PASSWORD={PASSWORD}",
    "POSTGRES_DB=zelk",
    "MARIADB_HOST=127.0.0.1", "MARIADB_PORT=13306", "MARIADB_USER=zelk", f"MARIADB_PASSWORD={PASSWORD}",
    "MARIADB_DB=zelk",
    "AMQP_HOST=127.0.0.1", "AMQP_PORT=15673", "AMQP_USER=zelk", f"AMQP_PASSWORD={PASSWORD}", "AMQP_VHOST=/",
    f"AMQP_URL=amqp://zelk:{PASSWORD}@127.0.0.1:15673/%2f",
]


def made_up(state, env_file, *names):
    """Servers of a set that never ran, in its state directory, each marked
    started on the port ALL_STARTED gives it; and (env_file not None) the
    set's env file naming them."""
    lines = [line for line in ALL_STARTED if line.startswith(tuple(PREFIX[n] + "_" for n in names))]
    for name in names:
        (state / name).mkdir()
        (state / name / "started").touch()
        port = next(line for line in lines if line.startswith(PREFIX[name] + "_PORT="))
        (state / name / "port").write_text(port.split("=")[1] + "\n")
    if env_file is not None:
        write_env(env_file, state, PASSWORD, *lines)


# The file SERVICES_ENV names is the script's only when it is absent or one
# the script wrote: its first line, then only its own keys. Any other is a
# caller's (an application's env file, one edited by hand), which stop
# deleted and start rewrote (its lines gone, and the next stop deleted it).
# Every command refuses it, naming it: nothing in its folder changes (no
# lock file made beside it either) and no server starts. A start comes
# first, then the stop.
CALLERS_FILES = [
    "a-callers-lines",
    "a-callers-naming-a-state-that-is-gone",
    "the-scripts-lines-and-a-callers",
    "the-scripts-lines-and-a-callers-last-line-unended",
    "the-scripts-lines-and-a-callers-of-a-server-prefix",
    "the-scripts-lines-with-a-nul",
    "empty",
    "a-folder",
    "a-pipe",
    "a-link-to-a-file-of-the-scripts",
]


@pytest.mark.parametrize("kind", CALLERS_FILES)
def test_an_env_file_the_script_did_not_write_is_refused_and_kept(private_set, made_state, kind):
    run, env, env_file = private_set
    gone = made_state()
    shutil.rmtree(gone)
    own = [ENV_HEAD, f"SERVICES_STATE_DIR={gone}", f"SERVICES_PASSWORD={PASSWORD}"]
    if kind == "a-callers-lines":
        env_file.write_text("DATABASE_URL=postgres://me@db/prod\nAPI_KEY=abc\n")
    elif kind == "a-callers-naming-a-state-that-is-gone":
        env_file.write_text("\n".join(own[1:] + ["API_KEY=abc"]) + "\n")
    elif kind == "the-scripts-lines-and-a-callers":
        write_env(env_file, gone, PASSWORD, "API_KEY=abc")
    elif kind == "the-scripts-lines-and-a-callers-last-line-unended":
        env_file.write_text("\n".join(own + ["API_KEY=abc"]))
    elif kind == "the-scripts-lines-and-a-callers-of-a-server-prefix":
        write_env(env_file, gone, PASSWORD, "REDIS_PORT=16379", "REDIS_DB=3")
    elif kind == "the-scripts-lines-with-a-nul":
        env_file.write_bytes(("\n".join(own) + "\n").replace("SERVICES_PASSWORD", "\0SERVICES_PASSWORD").encode())
    elif kind == "empty":
        env_file.write_text("")
    elif kind == "a-folder":
        env_file.mkdir()
        (env_file / "notes").write_text("mine")
    elif kind == "a-pipe":
        os.mkfifo(env_file)
    else:
        write_env(env_file.parent / "elsewhere", gone)
        env_file.symlink_to(env_file.parent / "elsewhere")
    assert_refused(run, EVERY_COMMAND, f"services: refused: {env_file} is not an env file this script wrote",
                   env_file.parent)
    assert not listening(env["SERVICES_REDIS_PORT"])
    assert not os.path.exists(gone)


def test_an_env_file_of_the_scripts_whose_state_is_gone_is_still_its_own(private_set, made_state):
    # As every version of the script wrote it, its state directory since
    # removed (a reboot empties /tmp): nothing runs, a stop removes the file,
    # and a start makes the set anew in it.
    run, env, env_file = private_set
    gone = made_state()
    shutil.rmtree(gone)
    write_env(env_file, gone, PASSWORD, *ALL_STARTED)
    status = run("status")
    assert (status.returncode, status.stdout, status.stderr) == \
        (1, "".join(f"{name}: stopped\n" for name in SERVERS), "")
    stop = run("stop")
    assert (stop.returncode, stop.stdout, stop.stderr) == (0, "", "")
    assert not env_file.exists()
    write_env(env_file, gone, PASSWORD, *ALL_STARTED)
    start = run("start", "redis")
    assert start.returncode == 0, start.stderr
    values = read_env_file(str(env_file))
    assert values["SERVICES_STATE_DIR"] != str(gone)
    assert values["REDIS_PORT"] == env["SERVICES_REDIS_PORT"]
    assert "POSTGRES_PORT" not in values
    assert run("status", "redis").returncode == 0


# Another local user (played by a uid no account has: CI runs as root), who
# writes in a folder shared with others where SERVICES_ENV points: what it
# puts there, an env file or the lock file beside it, is not the caller's. Its
# env file named the caller's running set with a password of its own: status
# and stop took it as the caller's (stop stopped the set), start postgres set
# PostgreSQL up with that password. A link at the lock file was followed, its
# target made as the caller. Every command that reads the file or takes the
# lock refuses, naming it, and nothing changes: the caller's set runs on, no
# file is made through a link, no server starts.
OTHER_USER = 65533
OTHERS_FILES = [
    "an-env-file-naming-the-callers-set",
    "a-lock-file",
    "a-lock-file-that-is-a-link-to-a-path-not-there",
    "a-lock-file-that-is-a-link-to-a-callers-file",
    "a-lock-file-that-is-a-pipe",
]
# The commands that take the lock (status and rabbitmqctl only read the env file).
LOCKING_COMMANDS = [c for c in EVERY_COMMAND if c[0] not in ("status", "rabbitmqctl")]


@pytest.mark.parametrize("kind", OTHERS_FILES)
def test_an_env_or_lock_file_of_another_user_is_refused(private_set, kind):
    if os.geteuid() != 0:
        pytest.skip("making a file another user's takes root")
    run, env, env_file = private_set
    assert run("start", "redis").returncode == 0
    state = read_env_file(str(env_file))["SERVICES_STATE_DIR"]
    pid = recorded_pid(state, "redis")
    scratch = env_file.parent
    shared = scratch / "shared"
    shared.mkdir()
    shared.chmod(0o1777)
    their_env, their_lock = shared / "env", shared / "env.lock"
    (scratch / "precious").write_text("keep")
    if kind == "an-env-file-naming-the-callers-set":
        write_env(their_env, state, "f" * 48)
        os.chown(their_env, OTHER_USER, OTHER_USER)
        commands = EVERY_COMMAND + [["start", "postgres"]]
        message = f"services: refused: {their_env} is not an env file this script wrote (it is another user's"
    else:
        # The caller's own env file there, the lock file beside it another user's.
        shutil.copy(env_file, their_env)
        if kind == "a-lock-file":
            their_lock.touch()
        elif kind == "a-lock-file-that-is-a-link-to-a-path-not-there":
            their_lock.symlink_to(scratch / "made-through-the-link")
        elif kind == "a-lock-file-that-is-a-link-to-a-callers-file":
            their_lock.symlink_to(scratch / "precious")
        else:
            os.mkfifo(their_lock)
        os.chown(their_lock, OTHER_USER, OTHER_USER, follow_symlinks=False)
        commands = LOCKING_COMMANDS + [["start", "postgres"]]
        message = f"services: refused: {their_lock} is not a lock file of the caller's own"

    def theirs(*args, **extra):
        return run(*args, **dict(extra, SERVICES_ENV=str(their_env)))

    assert_refused(theirs, commands, message, scratch, state)
    assert recorded_pid(state, "redis") == pid and run("status", "redis").returncode == 0
    assert not listening(env["SERVICES_POSTGRES_PORT"])


@pytest.fixture
def reachable_scratch():
    """A scratch folder of the test's own that another user reaches (the
    test's tmp_path is the caller's alone), removed at the end."""
    if os.geteuid() != 0:
        pytest.skip("playing another user takes root")
    with tempfile.TemporaryDirectory(prefix="zelk-test-") as scratch:
        os.chmod(scratch, 0o755)
        yield pathlib.Path(scratch)


# The lock file was made with the caller's umask (0644): another user who
# reaches its folder (the caller's own, 0755) opened it and held the set's
# lock for as long as it liked (flock needs no more than a read), and every
# start, stop, down and up of the set waited for it. The lock file is the
# caller's alone, made so or left so by an earlier version: that user cannot
# open it.
@pytest.mark.parametrize("earlier", [False, True], ids=["made-now", "left-readable-by-an-earlier-version"])
def test_another_user_cannot_hold_the_sets_lock(private_set, reachable_scratch, earlier):
    run, env, env_file = private_set
    lock = reachable_scratch / "env.lock"
    if earlier:
        lock.touch()
        lock.chmod(0o644)
    assert run("start", "redis", SERVICES_ENV=str(reachable_scratch / "env")).returncode == 0
    try:
        held = subprocess.run(["setpriv", f"--reuid={OTHER_USER}", f"--regid={OTHER_USER}", "--clear-groups",
                               "flock", "-n", "-s", str(lock), "true"], capture_output=True, text=True)
        assert held.returncode != 0 and "Permission denied" in held.stderr, held
        assert lock.stat().st_mode & 0o077 == 0
    finally:
        assert run("stop", SERVICES_ENV=str(reachable_scratch / "env")).returncode == 0


# The steps of a command: every look at the env file and change of it, the
# lock, the state made and removed, and the launch of a server. A shell script
# takes them with programs, a Python one raises an audit event around each
# ("scripts/services.step"). A folder of stand-ins for those programs comes
# first on its PATH, and a hook on those events is loaded into its Python
# (sitecustomize): each counts the step and, as the step numbered STEP_AT (or
# the first step of the name STEP_AT names, or its k-th: name:k), runs the
# shell command STEP_ACTION (with STEP_CALLER, the pid of the script's process
# that took the step): once the step has run, or (STEP_BEFORE set) before it
# runs. STEP_FAIL=renameat2 hides renameat2(2) from the Python script, as a C
# library without it does.
STEP_PROGRAMS = ["cmp", "flock", "mktemp", "mv", "perl", "redis-server", "rm", "stat"]
STAND_IN = """#!/bin/sh
step() {{
  read n <"$STEP_DIR/count"
  n=$((n + 1))
  echo "$n" >"$STEP_DIR/count"
  echo {name} >>"$STEP_DIR/names"
  k=$(grep -cx {name} "$STEP_DIR/names")
  if [ ! -e "$STEP_DIR/placed" ] && {{ [ "$n" = "$STEP_AT" ] || [ {name} = "$STEP_AT" ] || [ {name}:$k = "$STEP_AT" ]; }}; then
    echo "$n" >"$STEP_DIR/placed"
    STEP_CALLER=$PPID PATH=$STEP_PATH sh -c "$STEP_ACTION" >/dev/null 2>&1
  fi
}}
[ -z "$STEP_BEFORE" ] || step
# (a server that stays in the foreground takes its step before it runs)
case " $* " in *" --daemonize no "*) [ -n "$STEP_BEFORE" ] || step; exec {real} "$@";; esac
{real} "$@"
status=$?
[ -n "$STEP_BEFORE" ] || step
exit $status
"""
STEP_HOOK = """
import os, subprocess, sys
DIR = os.environ["STEP_DIR"]
taken = []


def count(name):
    with open(f"{DIR}/count") as f:
        n = int(f.read()) + 1
    with open(f"{DIR}/count", "w") as f:
        f.write(f"{n}\\n")
    with open(f"{DIR}/names", "a") as f:
        f.write(f"{name}\\n")
    with open(f"{DIR}/names") as f:
        return n, f.read().split().count(name)


def act(n, name, k):
    if os.path.exists(f"{DIR}/placed") or os.environ["STEP_AT"] not in (str(n), name, f"{name}:{k}"):
        return
    with open(f"{DIR}/placed", "w") as f:
        f.write(f"{n}\\n")
    subprocess.run(["sh", "-c", os.environ["STEP_ACTION"]], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   env=dict(os.environ, STEP_CALLER=str(os.getpid()), PATH=os.environ["STEP_PATH"]))


def hook(event, args):
    if event == "ctypes.dlsym" and args[1] == "renameat2" and os.environ.get("STEP_FAIL") == "renameat2":
        raise AttributeError("renameat2")
    if event != "scripts/services.step":
        return
    if args[0] == "begin":
        taken.append(count(args[1]))
    n, k = taken[-1] if args[0] == "begin" else taken.pop()
    if bool(os.environ["STEP_BEFORE"]) == (args[0] == "begin"):
        act(n, args[1], k)


sys.addaudithook(hook)
"""
# A file of the caller's put in the env file's place (renamed over it): its
# own lines or (a-copy-of-the-env-file) a copy of the env file there at that
# moment. A copy of the env file there then is kept ("taken").
PUT_IN_PLACE = """
cp "$STEP_ENV" "$STEP_DIR/taken"
[ "$STEP_SHAPE" != a-copy-of-the-env-file ] || [ ! -e "$STEP_DIR/taken" ] || cp "$STEP_DIR/taken" "$STEP_DIR/callers"
mv -f -T "$STEP_DIR/callers" "$STEP_ENV"
"""


def stand_ins(folder):
    """The folder of stand-ins, made once."""
    if not folder.exists():
        folder.mkdir()
        for name in STEP_PROGRAMS:
            real = shutil.which(name)
            assert real, name
            (folder / name).write_text(STAND_IN.format(name=name, real=real))
            (folder / name).chmod(0o755)
        (folder / "sitecustomize.py").write_text(STEP_HOOK)
    return folder


class Stepped:
    """One run of the script, in a folder of its own (its env file `env`),
    with an action at one step of it: by default a file of the caller's put
    in the env file's place, in the shape `shape`."""

    def __init__(self, run, scratch, at, shape, setup=None, action=PUT_IN_PLACE, before=False):
        self.folder = scratch / f"at-{at}"
        self.folder.mkdir()
        self.env_file = self.folder / "env"
        self.steps = self.folder / "steps"
        self.steps.mkdir()
        (self.steps / "count").write_text("0\n")
        callers = self.steps / "callers"
        callers.write_text("DATABASE_URL=postgres://me@db/prod\n")
        self.callers = os.stat(callers).st_ino
        if setup:
            setup(self.env_file)
        # (what the run's environment adds: SERVICES_ENV and the steps')
        self.env = dict(SERVICES_ENV=str(self.env_file), STEP_DIR=str(self.steps), STEP_AT=str(at),
                        STEP_SHAPE=shape, STEP_ENV=str(self.env_file), STEP_ACTION=action,
                        STEP_BEFORE="1" if before else "", STEP_PATH=os.environ["PATH"],
                        PATH=f"{stand_ins(scratch / 'stand-ins')}:{os.environ['PATH']}",
                        PYTHONPATH=str(scratch / "stand-ins"))
        self.run = lambda *args, **extra: run(*args, **dict(extra, **self.env))

    def placed(self):
        """The step after which the action ran (None: the command ended first)."""
        path = self.steps / "placed"
        return int(path.read_text()) if path.exists() else None

    def names(self):
        return (self.steps / "names").read_text().split()

    def taken(self):
        """What the env file said when the caller's file was put in its place."""
        return read_env_file(str(self.steps / "taken"))

    def callers_file_is_kept(self):
        """The caller's file is in the env file's place, as it was put there."""
        st = os.lstat(self.env_file)
        want = (self.steps / "taken").read_bytes() if (self.steps / "taken").exists() else None
        with open(self.env_file, "rb") as f:
            text = f.read()
        return st.st_ino == self.callers and (text == want or text == b"DATABASE_URL=postgres://me@db/prod\n")

    def strays(self):
        """The files of the script's own left beside the env file."""
        return sorted(p.name for p in self.folder.iterdir() if p.name not in ("env", "env.lock", "steps"))


def steps_of(stepped):
    """How many steps a command took, run once with nothing put in place."""
    return int((stepped.steps / "count").read_text())


def assert_changed_message(stepped, result, done):
    """A command that found the env file replaced says so, and what it did
    before (`done`: the words it says it in), never "nothing touched" then."""
    assert result.stderr.startswith(f"services: refused: {stepped.env_file} is not an env file this script wrote ("), \
        result.stderr
    if done:
        assert "nothing touched" not in result.stderr, result.stderr
    for words in done:
        assert words in result.stderr, result.stderr


# A file of the caller's put in the env file's place at any step of a start
# of Redis (the set made anew): it stays, whole. The start either ended
# before it (it then runs Redis, recorded in the env file it replaced) or
# finds it and stops what it launched, as an interrupted launch does, leaving
# no server and no state directory; its message says so. It was overwritten
# when put in place right after the first write (the identity of the env file
# was read from its path after the move), and a start that found it said
# "nothing touched" with Redis left running in a state no env file named.
def test_a_file_put_in_the_env_files_place_during_a_start_is_kept(private_set):
    run, env, env_file = private_set
    scratch = env_file.parent
    port = env["SERVICES_REDIS_PORT"]
    dry = Stepped(run, scratch, "none", "its-own-lines")
    assert dry.run("start", "redis").returncode == 0
    steps = steps_of(dry)
    assert dry.run("stop").returncode == 0
    shapes = [(at, "its-own-lines") for at in range(1, steps + 1)]
    # A copy of the env file (the same lines, another file) while Redis launches.
    shapes.append(("redis-server", "a-copy-of-the-env-file"))
    for at, shape in shapes:
        stepped = Stepped(run, scratch, at, shape)
        result = stepped.run("start", "redis")
        where = (at, shape, stepped.placed(), stepped.names(), result)
        try:
            assert stepped.placed() is not None, where
            assert stepped.callers_file_is_kept(), where
            assert stepped.strays() == [], where
            if result.returncode == 0:
                assert result.stdout.startswith("services: redis started on"), where
                assert listening(port), where
            else:
                launched = "redis-server" in stepped.names()[:stepped.placed()]
                assert_changed_message(stepped, result, ["redis, which it launched, stopped again"] if launched else [])
                assert not listening(port), where
                state = stepped.taken().get("SERVICES_STATE_DIR")
                assert state is None or not os.path.exists(state), where
        finally:
            # (a set whose env file was replaced after the start: its Redis
            # killed, its state removed)
            state = stepped.taken().get("SERVICES_STATE_DIR")
            if state and os.path.exists(state):
                with contextlib.suppress(OSError, ValueError):
                    os.kill(recorded_pid(state, "redis"), signal.SIGKILL)
                shutil.rmtree(state)
                assert wait_until(lambda: not listening(port))


# The same for stop, of the whole set (the env file is removed) and of one
# server of two (it is rewritten), on a set made as the script makes it: the
# caller's file stays, whole. A stop that finds it keeps the state directory
# (it looks at the file before it removes the set) and says what it did. The
# file was deleted when put in place between the look at it and its removal
# (two commands), and a stop that found it said "nothing touched" after it
# had stopped the servers and removed the state directory.
STOPS = [
    # servers in the set, servers stopped, the step (None: every step), shape
    (["redis"], [], None, "its-own-lines"),
    (["redis", "postgres"], ["redis"], None, "its-own-lines"),
    (["redis"], [], "rm", "a-copy-of-the-env-file"),
]


@pytest.mark.parametrize("servers,stopped,at,shape", STOPS,
                         ids=[f"{'-'.join(s[1]) or 'all'}-at-{s[2] or 'every-step'}-{s[3]}" for s in STOPS])
def test_a_file_put_in_the_env_files_place_during_a_stop_is_kept(private_set, made_state, servers, stopped, at,
                                                                  shape):
    run, env, env_file = private_set
    scratch = env_file.parent

    def a_set(path):
        state = made_state()
        for name in servers:
            (state / name).mkdir()
            (state / name / "started").touch()
        write_env(path, state)

    dry = Stepped(run, scratch, "none", shape, a_set)
    assert dry.run("stop", *stopped).returncode == 0
    for step in [at] if at else range(1, steps_of(dry) + 1):
        stepped = Stepped(run, scratch, step, shape, a_set)
        state = pathlib.Path(read_env_file(str(stepped.env_file))["SERVICES_STATE_DIR"])
        result = stepped.run("stop", *stopped)
        where = (step, stepped.placed(), stepped.names(), result)
        assert stepped.placed() is not None, where
        assert stepped.callers_file_is_kept(), where
        assert stepped.strays() == [], where
        gone = [name for name in servers if not (state / name).exists()]
        assert set(gone) <= set(stopped or servers), where
        if result.returncode == 0:
            assert gone == (stopped or servers), where
            assert state.exists() == bool(stopped), where
        else:
            assert_changed_message(stepped, result, [f"{name} stopped" for name in gone])
            assert state.exists(), where



# SERVICES_ENV in a folder where another user can rename files: one that
# user owns, or one open to others without the sticky bit (to all, or to a
# group another user is in). That user could swap the env file for another
# of the caller's own (another set's, which a stop of this one then
# stopped), or put links to the caller's files at the names of the script's
# new files (written through, before they were made through one open).
# Every command is refused, touching nothing. A folder open to all with the
# sticky bit (the kind /tmp is), or to a group of the caller's alone (as
# Debian gives each user one), is the caller's to use, as a folder of its
# own is (every other test).
FOLDERS = [
    # the folder: its owner and group (None: the caller's), its mode; refused
    ("another-users", OTHER_USER, OTHER_USER, 0o755, True),
    ("writable-by-a-group-another-user-is-in", None, "nogroup", 0o775, True),
    ("writable-by-all", None, None, 0o777, True),
    ("writable-by-all-with-the-sticky-bit", None, None, 0o1777, False),
    ("writable-by-a-group-of-the-callers-alone", None, None, 0o775, False),
]


def alone_in_group(gid):
    """No user but the caller is in the group."""
    me = pwd.getpwuid(os.geteuid())
    return set(grp.getgrgid(gid).gr_mem) <= {me.pw_name} and \
        all(user.pw_uid == me.pw_uid for user in pwd.getpwall() if user.pw_gid == gid)


def assert_folder_refused_or_used(private_set, their_env, holder, state, refused):
    """With SERVICES_ENV=their_env (its file in the folder `holder`), naming
    `state`: every command is refused, touching nothing; or (refused False)
    the set is the caller's, and a stop removes it."""
    run, env, env_file = private_set

    def theirs_run(*args, **extra):
        return run(*args, **dict(extra, SERVICES_ENV=str(their_env)))

    if refused:
        assert_refused(theirs_run, EVERY_COMMAND,
                       f"services: refused: {their_env} is in a folder where another user can rename files",
                       holder, state)
        assert not listening(env["SERVICES_REDIS_PORT"])
    else:
        assert theirs_run("status", "redis").stdout == "redis: stopped\n"
        stop = theirs_run("stop")
        assert (stop.returncode, stop.stderr) == (0, "")
        assert not (holder / their_env.name).exists() and not state.exists()


@pytest.mark.parametrize("owner,group,mode,refused", [f[1:] for f in FOLDERS], ids=[f[0] for f in FOLDERS])
def test_an_env_file_in_a_folder_where_others_rename_files_is_refused(private_set, made_state, owner, group, mode,
                                                                      refused):
    if (owner or group) and os.geteuid() != 0:
        pytest.skip("giving a folder to another user or group takes root")
    if mode & 0o020 and not refused and not alone_in_group(os.getegid()):
        pytest.skip("the caller's group has other members here")
    run, env, env_file = private_set
    folder = env_file.parent / "folder"
    folder.mkdir()
    their_env = folder / "env"
    state = made_state()
    (state / "redis").mkdir()
    (state / "redis" / "started").touch()
    write_env(their_env, state)
    their_env.chmod(0o600)
    folder.chmod(mode)
    if owner or group:
        shutil.chown(folder, owner, group)

    assert_folder_refused_or_used(private_set, their_env, folder, state, refused)


# The same by an ACL entry (setfacl(1)), which the mode bits do not show: with
# an ACL the group bits are its mask, so a folder of the caller's (group root,
# no other member) whose ACL let another user write looked like one only the
# caller's group writes. That user swapped set a's env file for set b's: a
# stop of b stopped a and removed its state. Entries that let others read, or
# that the mask keeps from writing, leave the folder the caller's.
ACLS = [
    # the folder's ACL entries (setfacl -m); refused
    ("write-for-another-user", f"u:{OTHER_USER}:rwx", True),
    ("write-for-a-group-another-user-is-in", "g:nogroup:rwx", True),
    ("read-for-another-user", f"u:{OTHER_USER}:r-x", False),
    ("write-for-another-user-the-mask-keeps-out", f"u:{OTHER_USER}:rwx,m::r-x", False),
]


@pytest.mark.parametrize("entries,refused", [a[1:] for a in ACLS], ids=[a[0] for a in ACLS])
def test_an_env_file_in_a_folder_an_acl_opens_to_others_is_refused(private_set, made_state, entries, refused):
    run, env, env_file = private_set
    folder = env_file.parent / "folder"
    folder.mkdir(mode=0o755)
    their_env = folder / "env"
    state = made_state()
    made_up(state, their_env, "redis")
    their_env.chmod(0o600)
    subprocess.run(["setfacl", "-m", entries, str(folder)], check=True)
    assert_folder_refused_or_used(private_set, their_env, folder, state, refused)


# A folder made on the way to the env file takes the default ACL of the one
# it is made in: one that lets another user write in it is refused, and the
# refusal leaves nothing it made.
def test_a_refusal_leaves_no_folder_it_made(private_set):
    run, env, env_file = private_set
    shared = env_file.parent / "shared"
    shared.mkdir(mode=0o755)
    subprocess.run(["setfacl", "-d", "-m", f"u:{OTHER_USER}:rwx", str(shared)], check=True)
    for command in LOCKING_COMMANDS:
        result = run(*command, SERVICES_ENV=str(shared / "a" / "b" / "env"))
        assert result.returncode == 1 and "nothing touched" in result.stderr, (command, result)
        assert list(shared.iterdir()) == [], command


# The folders above the env file's count as its own: one another user can
# rename or replace (a link that user makes at a name still free in a folder
# open to all with the sticky bit; the caller's folder in that user's,
# swapped for a link; a folder open to all without the sticky bit) could
# lead the script to another env file of the caller's, whose set a stop
# then stopped. Every command is refused, touching nothing; links and
# folders of the caller's in a sticky folder are the caller's to use.
ABOVE = [
    # the folders above the env file, made by `build` in the scratch folder; refused
    ("a-link-another-user-makes-in-a-sticky-folder", True),
    ("the-callers-folder-in-another-users-swapped-for-a-link", True),
    ("the-callers-folder-in-one-open-to-all", True),
    ("the-callers-folder-in-one-an-acl-lets-another-user-write-in", True),
    ("a-link-of-the-callers-in-a-sticky-folder", False),
    ("the-callers-folder-in-a-sticky-folder", False),
]


def build_above(scratch, kind):
    """The path of the env file, and the folder holding the file it leads to."""
    elsewhere = scratch / "elsewhere"
    elsewhere.mkdir()
    shared = scratch / "shared"
    shared.mkdir()
    if kind == "the-callers-folder-in-another-users-swapped-for-a-link":
        shutil.chown(shared, OTHER_USER, OTHER_USER)
        (shared / "mine").mkdir()
        subprocess.run(as_other_user("sh", "-c", 'mv "$0/mine" "$0/mine.old" && ln -s "$1" "$0/mine"',
                                     str(shared), str(elsewhere)), check=True)
        return shared / "mine" / "env", elsewhere
    if kind == "the-callers-folder-in-one-an-acl-lets-another-user-write-in":
        subprocess.run(["setfacl", "-m", f"u:{OTHER_USER}:rwx", str(shared)], check=True)
        (shared / "mine").mkdir()
        return shared / "mine" / "env", shared / "mine"
    if kind == "the-callers-folder-in-one-open-to-all":
        shared.chmod(0o777)
        (shared / "mine").mkdir()
        return shared / "mine" / "env", shared / "mine"
    shared.chmod(0o1777)
    if kind == "the-callers-folder-in-a-sticky-folder":
        (shared / "ci").mkdir()
        return shared / "ci" / "env", shared / "ci"
    if kind == "a-link-of-the-callers-in-a-sticky-folder":
        (shared / "ci").symlink_to(elsewhere)
    else:
        subprocess.run(as_other_user("ln", "-s", str(elsewhere), str(shared / "ci")), check=True)
    return shared / "ci" / "env", elsewhere


@pytest.mark.parametrize("kind,refused", ABOVE, ids=[a[0] for a in ABOVE])
def test_an_env_file_below_a_folder_others_rename_in_is_refused(private_set, made_state, reachable_scratch, kind,
                                                                refused):
    run, env, env_file = private_set
    their_env, holder = build_above(reachable_scratch, kind)
    state = made_state()
    (state / "redis").mkdir()
    (state / "redis" / "started").touch()
    write_env(holder / "env", state)
    (holder / "env").chmod(0o600)

    assert_folder_refused_or_used(private_set, their_env, holder, state, refused)


# SERVICES_ENV in a folder others write in, open to all with the sticky bit
# (as /tmp is): after any step of a command that writes the env file,
# another user tries to rename the script's own new files beside it away and
# put a link to a file of the caller's in their names. The script wrote the
# env file through such a link in a folder that user owned (its temporary
# file was made, then opened by its name: the caller's file was overwritten,
# 6 of 6 tries of a start); such a folder is refused now (above). Here a stop
# of one server of two, which writes the file: it ends as it would, and the
# caller's file stays as it was.
def test_no_file_is_written_through_a_link_another_user_puts_in_its_folder(private_set, made_state,
                                                                           reachable_scratch):
    run, env, env_file = private_set
    scratch = reachable_scratch
    callers = scratch / "callers"
    callers.write_text("keep")
    callers.chmod(0o644)
    before = snapshot(callers)
    swap = (f"setpriv --reuid {OTHER_USER} --regid {OTHER_USER} --clear-groups sh -c '"
            'for f in "$0"/env.*; do case $f in *.lock|*.moved) continue ;; esac; '
            '[ -f "$f" ] && [ ! -L "$f" ] && mv "$f" "$f.moved" && ln -s "$1" "$f"; done'
            f"' \"$(dirname \"$STEP_ENV\")\" {callers}")

    def a_set(path):
        path.parent.chmod(0o1777)
        made_up(made_state(), path, "redis", "postgres")

    dry = Stepped(run, scratch, "none", "", a_set, swap)
    assert dry.run("stop", "redis").returncode == 0
    for step in range(1, steps_of(dry) + 1):
        stepped = Stepped(run, scratch, step, "", a_set, swap)
        result = stepped.run("stop", "redis")
        assert stepped.placed() == step, (step, stepped.names(), result)
        assert result.returncode == 0, (step, stepped.names(), result)
        assert snapshot(callers) == before, (step, stepped.names(), result)
        assert sorted(read_env_file(str(stepped.env_file))) == sorted(
            ["SERVICES_STATE_DIR", "SERVICES_PASSWORD"] + [line.split("=")[0] for line in ALL_STARTED
                                                             if line.startswith("POSTGRES_")])


# A stop interrupted (SIGINT to its process group, as a terminal's Ctrl-C)
# once it has removed a server's folder, before the next: the servers it
# stopped are out of the env file, the others still in it, as the set is;
# the stop ends by the signal. The env file still named the stopped server
# (only an interrupted start settled the set).
INTERRUPTED_STOPS = [
    # servers named, the servers the env file then names
    (["redis"], ["POSTGRES"]),
    ([], ["POSTGRES"]),
]


@pytest.mark.parametrize("stopped,left", INTERRUPTED_STOPS, ids=["redis-of-two", "all-of-two"])
def test_an_interrupted_stop_leaves_the_env_file_naming_what_is_left(private_set, made_state, stopped, left):
    run, env, env_file = private_set

    stepped = Stepped(run, env_file.parent, "rm", "", lambda path: made_up(made_state(), path, "redis", "postgres"),
                      'kill -INT "-$(ps -o pgid= -p "$STEP_CALLER" | tr -d " ")"')
    state = pathlib.Path(read_env_file(str(stepped.env_file))["SERVICES_STATE_DIR"])
    result = stepped.run("stop", *stopped)
    assert result.returncode == -signal.SIGINT, result
    assert not (state / "redis").exists() and (state / "postgres").exists()
    values = read_env_file(str(stepped.env_file))
    assert sorted({key.split("_")[0] for key in values} - {"SERVICES"}) == left
    assert values["SERVICES_STATE_DIR"] == str(state)
    assert stepped.strays() == []


def ended(helper):
    """A helper of a case ended (SIGKILL: it may have inherited SIGTERM
    ignored) and waited for within a bound."""
    helper.kill()
    helper.communicate(timeout=30)


def as_other_user(*command):
    """A command run as another local user (a uid no account has)."""
    return ["setpriv", f"--reuid={OTHER_USER}", f"--regid={OTHER_USER}", "--clear-groups", *command]


def rescue(run, state):
    """Stops what a set whose env file is gone left running, by an env file
    of its own naming its state."""
    if os.path.exists(state):
        rescuer = pathlib.Path(tempfile.mkdtemp(prefix="zelk-test-")) / "env"
        try:
            write_env(rescuer, state)
            run("stop", SERVICES_ENV=str(rescuer), timeout=120)
        finally:
            shutil.rmtree(rescuer.parent)
        shutil.rmtree(state, ignore_errors=True)


# While a set is up its env file is always there, whole: a rewrite puts the
# new file in the old one's place in one step. It was taken away first and
# the new one renamed in (25-66 ms without one): the test helpers (every
# test that looks a server up) and status beside it reported a running
# server as not running, and in a folder others write in (here one open to
# all with the sticky bit, as /tmp is) another user took the name while it
# was free: the script then deleted the caller's env file, and its servers
# ran on with no env file naming them. Here Redis runs throughout while the
# env file is rewritten (a server, here a made-up one, added by a start and
# taken out by a stop), four times (a single rewrite was enough to find it missing).
BESIDE_REWRITES = ["the-test-helper-and-status", "another-user-taking-the-name"]


@pytest.mark.parametrize("beside", BESIDE_REWRITES)
def test_the_env_file_stays_in_place_while_it_is_rewritten(private_set, request, monkeypatch, beside):
    run, env, env_file = private_set
    if beside == "another-user-taking-the-name":
        shared = request.getfixturevalue("reachable_scratch") / "shared"
        shared.mkdir()
        shared.chmod(0o1777)
        env_file = shared / "env"
    monkeypatch.setenv("SERVICES_ENV", str(env_file))
    assert run("start", "redis", SERVICES_ENV=str(env_file)).returncode == 0
    state = pathlib.Path(read_env_file(str(env_file))["SERVICES_STATE_DIR"])
    done, missed = threading.Event(), []

    def helper():
        while not done.is_set():
            found, message = services.find_server("redis")
            if found is None:
                missed.append(message)

    def status():
        # (one that finds Redis but no answer within its probe's 2 s, on a
        # busy machine, found the env file)
        while not done.is_set():
            result = run("status", "redis", SERVICES_ENV=str(env_file))
            if result.stdout == "redis: stopped\n" or result.stderr:
                missed.append(result)

    taker = None
    if beside == "another-user-taking-the-name":
        taker = subprocess.Popen(as_other_user(sys.executable, "-c", TAKER, str(env_file)), stdout=subprocess.PIPE,
                                 text=True)
        assert taker.stdout.readline() == "ready\n"
    # (three status runs at a time: each reads the env file once)
    readers = [threading.Thread(target=f) for f in [helper] + [status] * 3] if taker is None else []
    for reader in readers:
        reader.start()
    try:
        for _ in range(2):
            made_up(state, None, "postgres")
            for command in (["start", "redis"], ["stop", "postgres"]):
                result = run(*command, SERVICES_ENV=str(env_file))
                assert result.returncode == 0, (command, result)
    finally:
        done.set()
        for reader in readers:
            reader.join()
        if taker is not None:
            ended(taker)
        if env_file.exists() and os.stat(env_file).st_uid != os.geteuid():
            env_file.unlink()
            rescue(run, str(state))
    assert not missed, missed[:3]
    assert os.stat(env_file).st_uid == os.geteuid()
    values = read_env_file(str(env_file))
    assert values["REDIS_PORT"] == env["SERVICES_REDIS_PORT"] and "POSTGRES_PORT" not in values
    assert run("stop", SERVICES_ENV=str(env_file)).returncode == 0


# Run as another user: makes a file of its own at the path (argv[1]) the
# moment the name is free, until it is stopped.
TAKER = """
import os, sys
print("ready", flush=True)
while True:
    try:
        os.close(os.open(sys.argv[1], os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o644))
        print("took it", flush=True)
        break
    except FileExistsError:
        pass
"""
# Run as another user: makes a pipe at the path (argv[1]) and removes it, over
# and over, until it is stopped.
FLIPPER = """
import os, sys
print("ready", flush=True)
while True:
    try:
        os.mkfifo(sys.argv[1], 0o666)
        os.unlink(sys.argv[1])
    except OSError:
        pass
"""


# In a folder others write in (open to all with the sticky bit, as /tmp is),
# another user makes a pipe at the env file's name, or at its lock file's,
# and removes it, over and over: the script opened it when it came back
# between the script's look at the name and its open, and waited for a
# writer for ever (5 of 30 runs of status). Each command ends at once, as
# with no file there or refusing the pipe.
FLIPPED = [("env", ["status"]), ("env.lock", ["stop"])]


@pytest.mark.parametrize("name,command", FLIPPED, ids=[f"{f[0]}-{f[1][0]}" for f in FLIPPED])
def test_a_pipe_put_in_place_holds_no_command(private_set, reachable_scratch, name, command):
    run, env, env_file = private_set
    shared = reachable_scratch / "shared"
    shared.mkdir()
    shared.chmod(0o1777)
    flipped = shared / name
    flipper = subprocess.Popen(as_other_user(sys.executable, "-c", FLIPPER, str(flipped)), stdout=subprocess.PIPE,
                               text=True)
    try:
        assert flipper.stdout.readline() == "ready\n"
        for _ in range(30):
            result = run(*command, timeout=20, SERVICES_ENV=str(shared / "env"))
            assert result.returncode in (0, 1) and result.stdout.count("stopped") in (0, 4), result
            assert result.stderr == "" or result.stderr.startswith("services: refused: "), result
            # (a lock file the command made stays the caller's: another one for the next)
            with contextlib.suppress(FileNotFoundError):
                if os.lstat(flipped).st_uid == os.geteuid():
                    flipped.unlink()
    finally:
        ended(flipper)


# The caller's own program exchanges the lock file with a pipe, over and
# over (renameat2(2), one step): the shell's open of the lock file after
# the step that found it waited for a writer of the pipe for ever (8 of 40
# stops). Each stop ends at once, taking the lock or refusing the pipe.
EXCHANGER = """
import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
lock, pipe = (os.fsencode(p) for p in sys.argv[1:])
print("ready", flush=True)
while True:
    libc.renameat2(-100, lock, -100, pipe, 2)
"""


def test_a_lock_file_exchanged_with_a_pipe_holds_no_command(private_set):
    run, env, env_file = private_set
    lock = env_file.parent / "env.lock"
    lock.touch()
    lock.chmod(0o600)
    os.mkfifo(env_file.parent / "pipe", 0o600)
    exchanger = subprocess.Popen([sys.executable, "-c", EXCHANGER, str(lock), str(env_file.parent / "pipe")],
                                 stdout=subprocess.PIPE, text=True)
    try:
        assert exchanger.stdout.readline() == "ready\n"
        for _ in range(20):
            result = run("stop", timeout=20)
            assert result.returncode in (0, 1), result
            assert result.stderr == "" or result.stderr.startswith(f"services: refused: {lock} is not a lock file"), \
                result
    finally:
        ended(exchanger)
    for p in (lock, env_file.parent / "pipe"):
        p.unlink()


# A Ctrl-C (SIGINT to the script's whole process group) as any step of a
# start or a stop of Redis, in a set with another server, begins (its
# program not yet run): no program of a step that changes the set dies of it
# half-way, and the command ends by the signal with the set whole: the env
# file there, naming what runs; nothing of the script's left beside it; no
# message of a change it did not find. The programs of the env file's steps
# died of it (a rewrite then said the env file had changed while the command
# ran, or left it missing), and a Ctrl-C during the first of two command
# substitutions of one command (the lock's look at its file) ended the script
# without its interrupt handling (a quirk of bash 5.2).
CTRL_C = 'kill -INT "-$(cat "$STEP_DIR/group")"'


@pytest.mark.parametrize("command", ["start", "stop"])
def test_a_ctrl_c_at_any_step_leaves_the_set_whole(private_set, made_state, command):
    run, env, env_file = private_set
    port = env["SERVICES_REDIS_PORT"]

    # One set for every step: each runs on a copy of the env file the step
    # before left, Redis started for a stop (stopped for a start) first.
    def prepared(at, before=None):
        stepped = Stepped(run, env_file.parent, at, "", lambda path: shutil.copy(before.env_file, path) if before
                          else made_up(made_state(), path, "postgres"), CTRL_C, before=True)
        if (command == "stop") != listening(port):
            toggle = run("start" if command == "stop" else "stop", "redis", SERVICES_ENV=str(stepped.env_file))
            assert toggle.returncode == 0, toggle
        return stepped

    def ctrl_c(stepped):
        # (in a group of its own, SIGINT as a terminal leaves it)
        with subprocess.Popen(["sh", "-c", 'echo $$ >"$STEP_DIR/group"; exec "$0" "$@"', *script(command, "redis")],
                              env=dict(env, **stepped.env), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True, start_new_session=True) as p:
            out, err = p.communicate(timeout=120)
        return subprocess.CompletedProcess(p.args, p.returncode, out, err)

    stepped = prepared("none")
    try:
        assert ctrl_c(stepped).returncode == 0
        for step in range(1, steps_of(stepped) + 1):
            stepped = prepared(step, stepped)
            result = ctrl_c(stepped)
            where = (step, stepped.names(), result)
            assert stepped.placed() == step, where
            assert result.returncode == -signal.SIGINT, where
            assert "changed while" not in result.stderr and "could not" not in result.stderr, where
            values = read_env_file(str(stepped.env_file))
            assert "POSTGRES_PORT" in values, where
            assert ("REDIS_PORT" in values) == listening(port), where
            assert stepped.strays() == [], where
            assert lock_is_free(stepped.env_file), where
    finally:
        assert run("stop", SERVICES_ENV=str(stepped.env_file)).returncode == 0


# A start of two servers whose env file a caller replaces with a file of its
# own once the first has started (while the second launches, or before it
# does): that file names neither, so the start stops both, as it stops the
# one it launches, and says so. The first was left running, in a state
# directory no env file named.
MULTI_STARTS = [
    # the servers in the order named, the step the caller's file is put in place at
    (["postgres", "redis"], "redis-server"),
    (["redis", "postgres"], "flock:2"),
]


@pytest.mark.parametrize("names,at", MULTI_STARTS, ids=[f"{'-'.join(m[0])}-at-{m[1]}" for m in MULTI_STARTS])
def test_a_start_whose_env_file_is_replaced_stops_all_it_launched(private_set, names, at):
    run, env, env_file = private_set
    stepped = Stepped(run, env_file.parent, at, "its-own-lines")
    result = stepped.run("start", *names, timeout=180)
    state = stepped.taken().get("SERVICES_STATE_DIR")
    try:
        where = (stepped.placed(), stepped.names(), result)
        assert result.returncode == 1, where
        assert stepped.callers_file_is_kept() and stepped.strays() == [], where
        launched = [n for n in names if f"services: {n} started" in result.stdout]
        assert launched, where
        assert_changed_message(stepped, result, [f"{n}, which it launched, stopped again" for n in launched])
        assert not any(listening(env[f"SERVICES_{n.upper()}_PORT"]) for n in names), where
        assert state and not os.path.exists(state), where
    finally:
        if state:
            rescue(run, state)


# A start whose rewrite of the env file fails once its server is launched
# (the env file's folder renamed away meanwhile; no renameat2(2) known on
# the machine, as HOSTTYPE here makes it): the server goes again, and the
# state directory with it when nothing else is in it. It ran on, named by
# no env file of the script's.
FAILED_REWRITES = [
    # what fails: the step it happens at and what is done then; the
    # script's environment; servers already in the set
    ("its-folder-renamed-away", "redis-server", 'mv "${STEP_ENV%/*}" "${STEP_ENV%/*}.moved"', {}, []),
    ("no-renameat2-known", "none", "true", {"HOSTTYPE": "unknown", "STEP_FAIL": "renameat2"}, ["postgres"]),
]


@pytest.mark.parametrize("at,action,extra,before", [f[1:] for f in FAILED_REWRITES],
                         ids=[f[0] for f in FAILED_REWRITES])
def test_a_start_whose_rewrite_fails_stops_what_it_launched(private_set, made_state, at, action, extra, before):
    run, env, env_file = private_set
    stepped = Stepped(run, env_file.parent, at, "", action=action)
    folder = stepped.folder / "set"
    folder.mkdir()
    stepped.env["SERVICES_ENV"] = stepped.env["STEP_ENV"] = str(folder / "env")
    made = made_state()
    if before:
        made_up(made, folder / "env", *before)
        first = (folder / "env").read_bytes()
    result = stepped.run("start", "redis", timeout=120, **extra)
    gone = pathlib.Path(f"{folder}.moved") if at != "none" else folder
    state = read_env_file(str(gone / "env")).get("SERVICES_STATE_DIR")
    try:
        where = (stepped.placed(), result)
        assert result.returncode == 1 and result.stderr.startswith("services: "), where
        assert not listening(env["SERVICES_REDIS_PORT"]), where
        if before:
            assert (folder / "env").read_bytes() == first and sorted(os.listdir(made)) == [STATE_MARK, *before]
        else:
            assert state and not os.path.exists(state), where
    finally:
        if state:
            rescue(run, state)


# up and restart of a server that is down, a caller's file put in the env
# file's place as the server launches: as a start, they stop what they
# launched and say so, the caller's file kept. They never looked at the env
# file after the launch: the server ran on, in a set no env file named.
@pytest.mark.parametrize("command", ["up", "restart"])
def test_up_and_restart_stop_what_they_launched_when_the_env_file_is_replaced(private_set, command):
    run, env, env_file = private_set
    stepped = Stepped(run, env_file.parent, "redis-server", "its-own-lines")
    assert run("start", "redis", SERVICES_ENV=str(stepped.env_file)).returncode == 0
    state = read_env_file(str(stepped.env_file))["SERVICES_STATE_DIR"]
    try:
        if command == "up":
            assert run("down", "redis", SERVICES_ENV=str(stepped.env_file)).returncode == 0
        result = stepped.run(command, "redis")
        where = (stepped.placed(), stepped.names(), result)
        assert result.returncode == 1, where
        assert stepped.callers_file_is_kept() and stepped.strays() == [], where
        assert_changed_message(stepped, result, ["redis, which it launched, stopped again"])
        assert not listening(env["SERVICES_REDIS_PORT"]), where
    finally:
        rescue(run, state)


# Stands in for a server that takes its time to exit: shown as Redis, it
# takes SIGTERM as a request (noted in the file argv[1]) and exits 2 s later.
SLOW_TO_EXIT = """
import os, pathlib, signal, sys, time
def asked(*_):
    pathlib.Path(sys.argv[1]).touch()
    time.sleep(2)
    os._exit(0)
signal.signal(signal.SIGTERM, asked)
print("ready", flush=True)
while True:
    time.sleep(1)
"""


# A stop of Redis, SIGTERM to it while it waits for Redis to exit: the stop
# of Redis ends first (the interrupt is taken once Redis is gone with its
# folder), and the env file no longer names it. It named it still (a client
# found it gone, and the next start brought it back as a server that had gone
# down); then the stop ended at once, Redis left running with no env file
# naming it when the interrupt came before the stop had asked it to exit.
def test_a_stop_interrupted_while_its_server_exits_leaves_it_out_of_the_env_file(private_set, made_state):
    run, env, env_file = private_set
    state = made_state()
    made_up(state, env_file, "redis", "postgres")
    asked = state / "asked-to-exit"
    with subprocess.Popen(["redis-server", "-c", SLOW_TO_EXIT, str(asked)], executable=sys.executable,
                          stdout=subprocess.PIPE, text=True, start_new_session=True) as server:
        # (reaped as it exits, as a daemon is)
        reaper = threading.Thread(target=server.wait)
        try:
            assert server.stdout.readline() == "ready\n"
            reaper.start()
            (state / "redis" / "pid").write_text(f"{server.pid}\n")
            with ended_on_exit([background(env, "stop", "redis")]) as (stop,):
                assert wait_until(asked.exists, limit=60)
                time.sleep(0.5)
                os.kill(stop.pid, signal.SIGTERM)
                stop.communicate(timeout=60)
            assert stop.returncode == -signal.SIGTERM
            assert server.poll() is not None and not (state / "redis").exists()
        finally:
            server.kill()
            if reaper.ident is not None:
                reaper.join()
    values = read_env_file(str(env_file))
    assert sorted({key.split("_")[0] for key in values} - {"SERVICES"}) == ["POSTGRES"]
    assert values["SERVICES_STATE_DIR"] == str(state)


# The numbers a caller sets go into the servers' configurations and command
# lines (PostgreSQL's through a shell): whole numbers only.
FOREIGN_NUMBERS = [
    ("SERVICES_POSTGRES_PORT", "15432 -c ssl=on"),
    ("SERVICES_REDIS_PORT", "16379\nrequirepass x"),
    ("SERVICES_EPMD_PORT", "epmd"),
    ("SERVICES_AMQP_HEARTBEAT", "5\nloopback_users = all"),
]


@pytest.mark.parametrize("setting,value", FOREIGN_NUMBERS, ids=[n for n, _ in FOREIGN_NUMBERS])
def test_a_number_setting_that_is_no_number_is_refused(private_set, setting, value):
    run, env, env_file = private_set
    result = run("start", "redis", **{setting: value})
    assert (result.returncode, result.stdout) == (2, "")
    assert result.stderr == f"services: {setting} must be a whole number, not '{value}'\n"
    assert not env_file.exists()


def test_a_set_started_before_the_mark_is_still_stopped(private_set, made_state):
    # A state directory as the script made it before it wrote its mark (the
    # shared set of a machine may be one), the test helpers' locks in it.
    run, env, env_file = private_set
    state = made_state(marked=False)
    for name in ("redis", "locks"):
        (state / name).mkdir()
    (state / "redis" / "started").touch()
    write_env(env_file, state)
    assert run("status", "redis").stdout == "redis: stopped\n"
    stop = run("stop")
    assert (stop.returncode, stop.stderr) == (0, "")
    assert not state.exists() and not env_file.exists()


def test_unknown_name_is_refused(private_set):
    run, _, _ = private_set
    result = run("start", "memcached")
    assert result.returncode != 0 and "unknown server 'memcached'" in result.stderr


def test_helper_names_the_missing_server_and_its_command(tmp_path, monkeypatch, made_state):
    path = tmp_path / "env"
    monkeypatch.setenv("SERVICES_ENV", str(path))
    found, message = services.find_server("mariadb")
    assert found is None
    assert message.startswith("mariadb is not running")
    assert f"SERVICES_ENV={path} scripts/services start mariadb" in message

    port = free_port()
    write_env(path, made_state(), PASSWORD, "AMQP_HOST=127.0.0.1", f"AMQP_PORT={port}")
    found, message = services.find_server("rabbitmq")
    assert found is None and f"nothing answers on 127.0.0.1:{port}" in message
    with pytest.raises(pytest.fail.Exception, match="scripts/services start rabbitmq"):
        services.server("rabbitmq")


def test_helper_hands_out_distinct_redis_databases(tmp_path, monkeypatch, made_state):
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen()
        port = listener.getsockname()[1]
        path = tmp_path / "env"
        write_env(path, made_state(), PASSWORD, "REDIS_HOST=127.0.0.1", f"REDIS_PORT={port}", "REDIS_USER=zelk",
                  f"REDIS_PASSWORD={PASSWORD}")
        monkeypatch.setenv("SERVICES_ENV", str(path))
        with services.redis_database() as a, services.redis_database() as b:
            assert 1 <= a.db < services.REDIS_DATABASES and a.db != b.db
            assert a.url == f"redis://:{PASSWORD}@127.0.0.1:{port}/{a.db}"
            held = a.db
        with services.redis_database() as c:
            assert c.db == held


def test_unique_names_differ():
    assert services.unique_name("zelk_t") != services.unique_name("zelk_t")


def recorded_pid(state, name):
    with open(os.path.join(state, PID_FILES[name]), encoding="utf-8") as f:
        return int(f.readline())


def descendants(root):
    """The program names (comm) of the processes below `root`."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", encoding="utf-8", errors="replace") as f:
                stat = f.read()
        except OSError:
            continue
        comm = stat[stat.index("(") + 1:stat.rindex(")")]
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        children.setdefault(ppid, []).append((int(entry), comm))
    names, todo = [], [root]
    while todo:
        for pid, comm in children.get(todo.pop(), []):
            names.append(comm)
            todo.append(pid)
    return names


@contextlib.contextmanager
def held_back(pids):
    """The processes stopped (SIGSTOP) for the block: alive, answering nothing."""
    for pid in pids:
        os.kill(pid, signal.SIGSTOP)
    try:
        yield
    finally:
        for pid in pids:
            os.kill(pid, signal.SIGCONT)


# All four in one set (one start-up of each, ~15-25 s on an idle machine):
# each has a probe of its own (mariadb-admin, for one, outlives its timeout's
# SIGTERM) and records its process in its own way.
def test_start_waits_for_a_live_server_and_never_stops_it(private_set):
    run, env, env_file = private_set
    # A pipe of the caller's is open in the start (as a caller's flock or
    # output pipe would be): no server (nor RabbitMQ's epmd) keeps it, nor the
    # lock of the start, once the start has ended.
    reader, writer = os.pipe()
    try:
        with subprocess.Popen(script("start", *SERVERS), env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, start_new_session=True,
                              pass_fds=[writer]) as first:
            os.close(writer)
            try:
                _, err = first.communicate(timeout=400)
            except subprocess.TimeoutExpired:
                os.killpg(first.pid, signal.SIGKILL)
                raise
        assert first.returncode == 0, err
        assert select.select([reader], [], [], 5)[0] and os.read(reader, 1) == b""
    finally:
        os.close(reader)
    assert lock_is_free(env_file)
    state = read_env_file(str(env_file))["SERVICES_STATE_DIR"]
    pids = {name: recorded_pid(state, name) for name in SERVERS}
    # A file of the test's own in each server's directory: gone if it is wiped.
    for name in SERVERS:
        with open(os.path.join(state, name, "kept"), "w", encoding="utf-8") as f:
            f.write(name)

    def untouched():
        for name in SERVERS:
            assert recorded_pid(state, name) == pids[name], name
            with open(os.path.join(state, name, "kept"), encoding="utf-8") as f:
                assert f.read() == name

    # Held back around a second start, for 3 s from its first probe (longer
    # than one probe's limit, far within the default wait): start waits, and
    # returns once they answer, starting nothing.
    with held_back(pids.values()):
        second = subprocess.Popen(script("start", *SERVERS), env=env, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True, start_new_session=True)
        assert wait_until(lambda: "redis-cli" in descendants(second.pid), limit=60)
        time.sleep(3)
        assert second.poll() is None, second.communicate()
    try:
        out, err = second.communicate(timeout=120)
    except subprocess.TimeoutExpired:
        os.killpg(second.pid, signal.SIGKILL)
        raise
    assert second.returncode == 0, err
    assert out == ""
    untouched()

    # Held back past the wait: an error naming each server and its pid; none
    # touched. status still answers at once (one short probe), naming the pid.
    with held_back(pids.values()):
        late = run("start", *SERVERS, timeout=120, SERVICES_START_WAIT="1")
        began = time.monotonic()
        status = run("status", "redis")
        assert time.monotonic() - began < 10
    assert late.returncode != 0 and late.stdout == ""
    for name in SERVERS:
        assert f"services: {name} is running (pid {pids[name]}) but gave no answer within 1 s" in late.stderr
    assert status.returncode == 1 and status.stdout == f"redis: not answering (pid {pids['redis']})\n"
    untouched()
    assert wait_until(lambda: run("status", *SERVERS).returncode == 0, limit=60), run("status").stdout
    for name in SERVERS:
        assert f"{name}: running on 127.0.0.1:" in run("status", name).stdout
    untouched()


def test_start_brings_a_server_back_on_its_data(private_set):
    run, env, env_file = private_set
    assert run("start", "redis").returncode == 0
    values = read_env_file(str(env_file))
    cli = ["timeout", "10", "redis-cli", "--no-auth-warning", "-p", values["REDIS_PORT"],
           "--pass", values["REDIS_PASSWORD"]]

    def redis(*args):
        return subprocess.run(cli + list(args), capture_output=True, text=True).stdout.strip()

    assert redis("set", "kept", "across the down") == "OK"
    before = recorded_pid(values["SERVICES_STATE_DIR"], "redis")
    assert run("down", "redis").returncode == 0
    assert run("status", "redis").stdout == "redis: stopped\n"

    # Taken down: brought back on its data, port and password, as up does;
    # an "up" line, so scripts/services-use.sh does not take it as its own.
    again = run("start", "redis")
    assert again.returncode == 0, again.stderr
    assert again.stdout.startswith("services: redis up on 127.0.0.1:" + values["REDIS_PORT"] + " ")
    assert "started" not in again.stdout
    assert read_env_file(str(env_file)) == values
    assert recorded_pid(values["SERVICES_STATE_DIR"], "redis") != before
    assert redis("get", "kept") == "across the down"

    # A process gone without a down (killed) is brought back the same way.
    os.kill(recorded_pid(values["SERVICES_STATE_DIR"], "redis"), signal.SIGKILL)
    assert wait_until(lambda: run("status", "redis").returncode == 1)
    again = run("start", "redis")
    assert again.returncode == 0 and again.stdout.startswith("services: redis up on"), again.stderr
    assert redis("ping") == "PONG"


def reached_over_tls(name, values, ca, host):
    """Whether a login to the set's server `name` at `host` goes over TLS,
    its certificate checked against `ca` and the host."""
    if name == "postgres":
        with contextlib.closing(psycopg2.connect(host=host, port=values["POSTGRES_PORT"], user=values["POSTGRES_USER"],
                                                 password=values["POSTGRES_PASSWORD"], dbname=values["POSTGRES_DB"],
                                                 sslmode="verify-full", sslrootcert=str(ca))) as con:
            cur = con.cursor()
            cur.execute("SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()")
            return cur.fetchone()[0] is True
    with contextlib.closing(pymysql.connect(host=host, port=int(values["MARIADB_PORT"]), user=values["MARIADB_USER"],
                                            password=values["MARIADB_PASSWORD"], database=values["MARIADB_DB"],
                                            ssl_ca=str(ca), ssl_verify_cert=True, ssl_verify_identity=True)) as con:
        cur = con.cursor()
        cur.execute("SHOW SESSION STATUS LIKE 'Ssl_version'")
        return cur.fetchone()[1].startswith("TLS")


@pytest.mark.parametrize("name", ["postgres", "mariadb"])
def test_postgres_and_mariadb_serve_tls_from_a_ca_of_the_sets_own(private_set, name):
    run, env, env_file = private_set
    started = run("start", name)
    assert started.returncode == 0, started.stderr
    values = read_env_file(str(env_file))
    tls = pathlib.Path(values["SERVICES_STATE_DIR"], name, "tls")
    ca = tls / "ca.pem"
    # Nothing else can be issued in the CA's name; the server's key is read
    # by the server alone (and the caller, who made it).
    assert sorted(p.name for p in tls.iterdir()) == ["ca.pem", "server.key", "server.pem"]
    assert (tls / "server.key").stat().st_mode & 0o007 == 0
    for host in ("localhost", "127.0.0.1"):
        assert reached_over_tls(name, values, ca, host)
    before = ca.read_bytes()

    # Brought back on its data: the same CA.
    assert run("down", name).returncode == 0
    assert run("up", name).returncode == 0
    assert ca.read_bytes() == before and reached_over_tls(name, values, ca, "localhost")

    # A set started before its servers had TLS gets it when the server is
    # brought back.
    shutil.rmtree(tls)
    again = run("restart", name)
    assert again.returncode == 0, again.stderr
    assert ca.read_bytes() != before and reached_over_tls(name, values, ca, "localhost")


def waits_for_lock(env_file):
    """Some process waits for the set's lock (a request blocked on its lock
    file, as /proc/locks shows it)."""
    st = os.stat(f"{env_file}.lock")
    key = f"{os.major(st.st_dev):02x}:{os.minor(st.st_dev):02x}:{st.st_ino}"
    with open("/proc/locks", encoding="latin-1") as f:
        return any(fields[1] == "->" and fields[6] == key for fields in map(str.split, f) if len(fields) > 6)


def lock_is_free(env_file):
    """No command of the set holds its lock."""
    with open(f"{env_file}.lock", "a") as f:
        try:
            fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            return False
        fcntl.flock(f, fcntl.LOCK_UN)
        return True


def background(env, *args, **extra):
    return subprocess.Popen(script(*args), env=dict(env, **extra), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, start_new_session=True)


@contextlib.contextmanager
def ended_on_exit(procs):
    """The script runs, their process groups killed if still running at the end of the block."""
    try:
        yield procs
    finally:
        for p in procs:
            if p.poll() is None:
                with contextlib.suppress(ProcessLookupError):
                    os.killpg(p.pid, signal.SIGKILL)
            p.communicate()


@contextlib.contextmanager
def waiting(env, command, **extra):
    """`command redis` in the background, one second into its wait for a held-back Redis."""
    with ended_on_exit([background(env, command, "redis", **extra)]) as (waiter,):
        assert wait_until(lambda: "redis-cli" in descendants(waiter.pid), limit=60)
        time.sleep(1)
        assert waiter.poll() is None, waiter.communicate()
        yield waiter


# While a start (or up) waits for the answer of a server held back (SIGSTOP),
# the other commands of the set act within one probe of their own, not at the
# end of that wait (120 s here); the waiting command returns as soon as the
# server answers, and when the server was taken down or stopped meanwhile it
# brings it back or starts it anew instead of reporting it running. Bounds:
# 20 s for an action, 30 s for the waiter to end after it.
WAITS = [
    # waiting command, actions while it waits, its output, the same server after
    ("start", ["status", "resume"], "", True),
    ("start", ["pause", "resume"], "", True),
    ("start", ["resume"], "", True),
    ("up", ["resume"], "", True),
    ("start", ["down"], "services: redis up on 127.0.0.1:", False),
    ("start", ["stop"], "services: redis started on 127.0.0.1:", False),
]


@pytest.mark.parametrize("command,actions,output,same", WAITS,
                         ids=[f"{w[0]}-{'-'.join(w[1])}" for w in WAITS])
def test_commands_act_while_a_start_waits(private_set, command, actions, output, same):
    run, env, env_file = private_set
    assert run("start", "redis").returncode == 0
    before = read_env_file(str(env_file))
    state = before["SERVICES_STATE_DIR"]
    pid = recorded_pid(state, "redis")
    assert run("pause", "redis").returncode == 0
    with waiting(env, command, SERVICES_START_WAIT="120") as waiter:
        for action in actions:
            began = time.monotonic()
            result = run(action, "redis", timeout=60)
            assert time.monotonic() - began < 20, (action, result)
            if action == "status":
                assert result.returncode == 1 and result.stdout == f"redis: not answering (pid {pid})\n"
            else:
                assert result.returncode == 0, (action, result.stderr)
            if action == "pause":
                assert waiter.poll() is None, waiter.communicate()
        out, err = waiter.communicate(timeout=30)
    assert waiter.returncode == 0, err
    assert out.startswith(output) if output else out == "", out
    assert lock_is_free(env_file)
    after = read_env_file(str(env_file))
    assert after["REDIS_PORT"] == before["REDIS_PORT"]
    assert os.path.isdir(after["SERVICES_STATE_DIR"])
    now = recorded_pid(after["SERVICES_STATE_DIR"], "redis")
    assert (now == pid) == same
    # A stop discarded the set; the start made it anew, on a password of its own.
    assert (after == before) == (actions != ["stop"])
    assert run("status", "redis").returncode == 0


def test_an_interrupted_start_leaves_the_set_as_it_was(private_set):
    run, env, env_file = private_set
    assert run("start", "redis").returncode == 0
    before = read_env_file(str(env_file))
    pid = recorded_pid(before["SERVICES_STATE_DIR"], "redis")
    assert run("pause", "redis").returncode == 0
    for sig in (signal.SIGINT, signal.SIGTERM):
        with waiting(env, "start", SERVICES_START_WAIT="120") as waiter:
            os.killpg(waiter.pid, sig)
            waiter.communicate(timeout=30)
        assert waiter.returncode != 0
        assert lock_is_free(env_file)
        assert read_env_file(str(env_file)) == before
        assert [p.name for p in env_file.parent.iterdir() if p.name.startswith("env.")] == ["env.lock"]
        assert recorded_pid(before["SERVICES_STATE_DIR"], "redis") == pid
    began = time.monotonic()
    assert run("resume", "redis").returncode == 0
    assert time.monotonic() - began < 20
    assert run("status", "redis").returncode == 0


def test_racing_starts_start_a_server_once(private_set):
    run, env, env_file = private_set

    def ended(procs):
        results = []
        for p in procs:
            out, err = p.communicate(timeout=120)
            assert p.returncode == 0, err
            results.append(out)
        return results

    # Four starts of a set never started: one starts Redis, the others find it.
    with ended_on_exit([background(env, "start", "redis") for _ in range(4)]) as procs:
        outs = ended(procs)
    assert sum(o.startswith("services: redis started on") for o in outs) == 1, outs
    assert outs.count("") == 3, outs
    state = read_env_file(str(env_file))["SERVICES_STATE_DIR"]
    pid = recorded_pid(state, "redis")

    # Three starts waiting for a held-back Redis that is then killed: one
    # brings it back on its data, the others find it back.
    os.kill(pid, signal.SIGSTOP)
    with ended_on_exit([background(env, "start", "redis", SERVICES_START_WAIT="120")
                        for _ in range(3)]) as procs:
        assert wait_until(lambda: all("redis-cli" in descendants(p.pid) for p in procs), limit=60)
        os.kill(pid, signal.SIGKILL)
        outs = ended(procs)
    assert sum(o.startswith("services: redis up on") for o in outs) == 1, outs
    assert outs.count("") == 2, outs
    assert recorded_pid(state, "redis") != pid
    assert run("status", "redis").returncode == 0


def test_a_wait_for_the_lock_takes_none_of_the_start_wait(private_set):
    # Another caller's launch holds the lock (here the test, for 12 s) while a
    # start of a held-back Redis waits for it: the start's 20 s wait for the
    # answer begins once it has decided, so it still waits 10 s into it, and a
    # resume then releases it (12 s of it gone to the lock, it had given up).
    run, env, env_file = private_set
    assert run("start", "redis").returncode == 0
    assert run("pause", "redis").returncode == 0
    with open(f"{env_file}.lock", "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        with ended_on_exit([background(env, "start", "redis", SERVICES_START_WAIT="20")]) as (waiter,):
            time.sleep(12)
            assert waiter.poll() is None and "redis-cli" not in descendants(waiter.pid)
            fcntl.flock(lock, fcntl.LOCK_UN)
            assert wait_until(lambda: "redis-cli" in descendants(waiter.pid), limit=60)
            time.sleep(10)
            assert waiter.poll() is None, waiter.communicate()
            assert run("resume", "redis").returncode == 0
            out, err = waiter.communicate(timeout=30)
    assert waiter.returncode == 0 and out == "", err


def test_status_beside_a_stop_that_removes_the_set(private_set, made_state):
    # status reads the set without the lock, beside a stop that removes its
    # env file and state directory at any moment (here the test, over and
    # over, as fast as it can): each answer is "stopped", never a failure of
    # the script (it died of a read of the file gone, or took the directory
    # half removed for one it did not make).
    run, _, env_file = private_set
    state = made_state()
    shutil.rmtree(state)
    written = env_file.parent / "env.written"
    done = threading.Event()

    def stops():
        while not done.is_set():
            # (made whole elsewhere, as the script makes it, and put in place)
            whole = made_state()
            (whole / "redis").mkdir()
            (whole / "redis" / "started").touch()
            whole.rename(state)
            write_env(written, state)
            written.replace(env_file)
            time.sleep(random.uniform(0, 0.004))
            env_file.unlink()
            shutil.rmtree(state)
            time.sleep(random.uniform(0, 0.004))

    stopper = threading.Thread(target=stops)
    stopper.start()
    try:
        answers = [run("status", "redis", timeout=30) for _ in range(40)]
    finally:
        done.set()
        stopper.join()
    odd = [a for a in answers if (a.returncode, a.stdout, a.stderr) != (1, "redis: stopped\n", "")]
    assert not odd, odd[:3]


def group_alive(proc):
    """Some process of the group `proc` leads (the script's run) is still there."""
    proc.poll()
    try:
        os.killpg(proc.pid, 0)
    except ProcessLookupError:
        return False
    return True


def processes_naming(path):
    """The pids of the processes whose command line names `path`."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/cmdline", "rb") as f:
                    if path.encode() in f.read():
                        found.append(int(entry))
            except OSError:
                pass
    return found


# An interrupt to a start's process group while its first server launches (a
# Ctrl-C, a terminal closing): the start stops all it launched and only then
# lets the lock go. A start queued behind it never finds a launch going on
# unlocked, to stop it half-way while the interrupted one goes on, later to
# stop the set's epmd under it. Nothing of the set is left (no empty state
# directory), and the start ends by the signal itself, so that a caller's
# loop stops too. RabbitMQ's await_startup outlives the SIGINT; MariaDB takes
# no SIGTERM while it starts.
INTERRUPTED_LAUNCHES = [
    # server, signal, a process of its launch
    ("rabbitmq", signal.SIGINT, "timeout"),
    ("mariadb", signal.SIGHUP, "mariadbd"),
    ("postgres", signal.SIGTERM, "pg_ctl"),
]


@pytest.mark.parametrize("name,sig,launching", INTERRUPTED_LAUNCHES,
                         ids=[f"{c[0]}-{c[1].name}" for c in INTERRUPTED_LAUNCHES])
def test_an_interrupted_launch_stops_its_server_before_the_lock_goes(private_set, name, sig,
                                                                     launching):
    run, env, env_file = private_set
    with ended_on_exit([background(env, "start", name)]) as (first,):
        assert wait_until(lambda: launching in descendants(first.pid), limit=120)
        state = read_env_file(str(env_file))["SERVICES_STATE_DIR"]
        os.killpg(first.pid, sig)
        end = time.monotonic() + 120
        while group_alive(first) and time.monotonic() < end:
            if lock_is_free(env_file):
                # Free only once the start has exited (its last moments aside).
                assert wait_until(lambda: not group_alive(first), limit=2), descendants(first.pid)
            time.sleep(0.05)
        first.communicate(timeout=10)
    assert first.returncode == -sig
    assert lock_is_free(env_file)
    assert processes_naming(state) == []
    assert not os.path.exists(state) and not env_file.exists()
    assert not any(listening(env[f"SERVICES_{port}_PORT"]) for port in SET_PORTS)
    assert run("status", name).stdout == f"{name}: stopped\n"


# A Redis that records its pid late, as one that daemonizes does on a busy
# machine (it serves from a session of its own, between its fork and its pid
# file): told to stay in the foreground, it runs as it is.
LATE_PID_FILE = """#!/bin/sh
case " $* " in *" --daemonize no "*) exec /usr/bin/redis-server "$@";; esac
conf=$1
setsid /usr/bin/redis-server "$conf" --daemonize no --pidfile "$LATE_DIR/elsewhere.pid" </dev/null >/dev/null 2>&1 &
echo $! >"$LATE_DIR/server"
setsid sh -c "sleep 3; echo $! >'$(dirname "$conf")/pid'" </dev/null >/dev/null 2>&1 &
"""


def test_an_interrupted_redis_launch_stops_a_server_that_records_itself_late(private_set, tmp_path):
    run, env, env_file = private_set
    stand_in = tmp_path / "bin" / "redis-server"
    stand_in.parent.mkdir()
    stand_in.write_text(LATE_PID_FILE)
    stand_in.chmod(0o755)
    extra = dict(PATH=f"{stand_in.parent}:{env['PATH']}", LATE_DIR=str(tmp_path))
    port = env["SERVICES_REDIS_PORT"]
    try:
        with ended_on_exit([background(env, "start", "redis", **extra)]) as (first,):
            assert wait_until(lambda: listening(port), limit=60)
            os.killpg(first.pid, signal.SIGINT)
            first.communicate(timeout=60)
        assert first.returncode == -signal.SIGINT
        time.sleep(4)  # (past the late pid file)
        assert not listening(port)
        assert not env_file.exists()
    finally:
        with contextlib.suppress(OSError, ValueError):
            os.kill(int((tmp_path / "server").read_text()), signal.SIGKILL)


SET_PORTS = ["REDIS", "POSTGRES", "MARIADB", "AMQP", "AMQP_DIST", "EPMD"]


def listening(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", int(port))) == 0


def filled_pipe():
    """A pipe whose buffer is full: a write to it waits until the reader reads."""
    reader, writer = os.pipe()
    os.set_blocking(writer, False)
    with contextlib.suppress(BlockingIOError):
        while True:
            os.write(writer, b"x" * 4096)
    os.set_blocking(writer, True)
    return reader, writer


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP],
                         ids=lambda s: s.name)
def test_an_interrupt_once_a_server_is_started_leaves_it_running_and_recorded(private_set, sig):
    # The start's "started" line waits in a full pipe (a caller reading its
    # output late) while the interrupt arrives: the server is the set's by
    # then, so it stays, running and in the env file; the start ends by the
    # signal.
    run, env, env_file = private_set
    reader, writer = filled_pipe()
    try:
        with ended_on_exit([subprocess.Popen(script("start", "redis"), env=env, stdout=writer,
                                             stderr=subprocess.PIPE, start_new_session=True)]) as (p,):
            os.close(writer)
            writer = None
            assert wait_until(lambda: "REDIS_PORT" in read_env_file(str(env_file)), limit=60)
            time.sleep(1)
            assert p.poll() is None
            os.kill(p.pid, sig)
            time.sleep(1)
            while os.read(reader, 65536).endswith(b"x"):
                pass
            p.wait(timeout=60)
    finally:
        os.close(reader)
        if writer is not None:
            os.close(writer)
    assert p.returncode == -sig
    values = read_env_file(str(env_file))
    assert values["REDIS_PORT"] == env["SERVICES_REDIS_PORT"]
    assert os.path.exists(f"/proc/{recorded_pid(values['SERVICES_STATE_DIR'], 'redis')}")
    assert run("status", "redis").returncode == 0
    assert lock_is_free(env_file)


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP],
                         ids=lambda s: s.name)
def test_an_interrupt_ends_a_start_waiting_for_the_lock(private_set, sig):
    # Another caller holds the set's lock (here the test) for as long as it
    # likes: an interrupt to the start alone (not its group) ends it at once.
    run, env, env_file = private_set
    with open(f"{env_file}.lock", "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        with ended_on_exit([background(env, "start", "redis")]) as (waiter,):
            assert wait_until(lambda: waits_for_lock(env_file), limit=60)
            os.kill(waiter.pid, sig)
            assert wait_until(lambda: not group_alive(waiter), limit=20), descendants(waiter.pid)
            waiter.communicate()
    assert waiter.returncode == -sig
    assert not env_file.exists()
    assert run("status", "redis").stdout == "redis: stopped\n"


def program(pid):
    """The program name (comm) of a process, None once it is gone."""
    try:
        with open(f"/proc/{pid}/comm", encoding="utf-8") as f:
            return f.read().strip()
    except OSError:
        return None


def test_a_start_ends_a_launch_killed_half_way(private_set):
    # A start killed (SIGKILL: no trap runs) while MariaDB launches leaves
    # the server starting in its own session, its pid not recorded yet (here
    # held there: stopped). The next start ends that launch whole before it
    # makes the server anew in the same directory.
    run, env, env_file = private_set
    stray = []
    try:
        with ended_on_exit([background(env, "start", "mariadb")]) as (first,):
            assert wait_until(lambda: "SERVICES_STATE_DIR" in read_env_file(str(env_file)),
                              limit=60)
            state = read_env_file(str(env_file))["SERVICES_STATE_DIR"]

            def launched():
                # (not the one mariadb-install-db runs first, in the start's session)
                return [pid for pid in processes_naming(state)
                        if program(pid) == "mariadbd" and proc_stat(pid)[3] == str(pid)]

            assert wait_until(launched, limit=120)
            stray = launched()
            for pid in stray:
                os.kill(pid, signal.SIGSTOP)
            os.killpg(first.pid, signal.SIGKILL)
        assert stray
        again = run("start", "mariadb", timeout=180)
        assert again.returncode == 0, again.stderr
        assert again.stderr == ""
        assert again.stdout.startswith("services: mariadb started on")
        assert not any(os.path.exists(f"/proc/{pid}") for pid in stray)
        assert run("status", "mariadb").returncode == 0
    finally:
        for pid in stray:
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)


# A pid file naming a process that is not the server (a pid recycled), whose
# command line carries the server's program name elsewhere than as its own:
# as an argument, or as a PostgreSQL backend shows itself. status reports
# the server stopped, and stop leaves that process alone.
BYSTANDERS = [
    ("redis", ["python3", "/usr/bin/redis-server"]),
    ("postgres", ["postgres: zelk zelk 127.0.0.1(5432) idle"]),
    ("mariadb", ["python3", "mariadbd"]),
    ("rabbitmq", ["python3", "beam.smp"]),
]


@pytest.mark.parametrize("name,argv", BYSTANDERS, ids=[b[0] for b in BYSTANDERS])
def test_a_recorded_pid_counts_only_for_the_servers_own_program(private_set, made_state, name, argv):
    run, env, env_file = private_set
    state = made_state()
    (state / name).mkdir()
    (state / name / "started").touch()
    write_env(env_file, state)
    with subprocess.Popen([argv[0], "-c", "import time; time.sleep(120)", *argv[1:]],
                          executable=sys.executable) as bystander:
        try:
            pid_file = state / PID_FILES[name]
            pid_file.parent.mkdir(parents=True, exist_ok=True)
            pid_file.write_text(f"{bystander.pid}\n")
            status = run("status", name)
            assert status.stdout == f"{name}: stopped\n", status
            stop = run("stop", name, timeout=120)
            assert stop.returncode == 0, stop.stderr
            assert bystander.poll() is None
        finally:
            bystander.kill()
    assert not env_file.exists() and not state.exists()


# PostgreSQL and MariaDB run as their package users (the postgres account is
# one that a database superuser of the set reaches, with COPY ... TO PROGRAM),
# and those accounts write in the folders their servers keep. Here the
# account is played by the test, as root: what it leaves there must make the
# script, as root, neither write through a link of its nor signal a process
# that is not its server. A folder as an earlier version of the script left
# it, all of it the package user's, counts the same.
PACKAGE_SERVERS = [
    # server, its package user, its program
    ("postgres", "postgres", "postgres"),
    ("mariadb", "mysql", "mariadbd"),
]
LAYOUTS = ["now", "earlier"]


def as_package_user(user, script, *args):
    """Runs a shell script as the package user; whether it could is its own business."""
    subprocess.run(["runuser", "-u", user, "--", "sh", "-c", script, "sh", *map(str, args)],
                   capture_output=True, timeout=30)


def as_earlier(folder, user):
    """The server's folder as an earlier version of the script left it: the package user's."""
    shutil.chown(folder, user, user)
    os.chmod(folder, 0o700)


@contextlib.contextmanager
def bystander(program):
    """A process of the caller's, in a session of its own, that shows itself as the program."""
    with subprocess.Popen([program, "-c", "import time; time.sleep(300)"], executable=sys.executable,
                          start_new_session=True) as p:
        try:
            yield p
        finally:
            p.kill()


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("name,user,program", PACKAGE_SERVERS, ids=[p[0] for p in PACKAGE_SERVERS])
def test_a_package_user_has_the_script_write_through_no_link(private_set, tmp_path, name, user, program, layout):
    if os.geteuid() != 0:
        pytest.skip("the package users are played as root")
    run, env, env_file = private_set
    assert run("start", name, timeout=120).returncode == 0
    folder = pathlib.Path(read_env_file(str(env_file))["SERVICES_STATE_DIR"]) / name
    assert run("down", name).returncode == 0
    if layout == "earlier":
        as_earlier(folder, user)
    victim = tmp_path / "callers"
    victim.write_text("keep")
    victim.chmod(0o600)
    before = snapshot(victim)
    # The records the script writes when it brings a server back: its launch
    # and its log.
    as_package_user(user, 'for n in launcher log; do rm -f "$1/$n"; ln -s "$2" "$1/$n"; done', folder, victim)
    up = run("up", name, timeout=120)
    assert up.returncode == 0, up.stderr
    assert snapshot(victim) == before
    assert run("status", name).returncode == 0


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("name,user,program", PACKAGE_SERVERS, ids=[p[0] for p in PACKAGE_SERVERS])
def test_a_package_user_has_the_script_signal_none_of_the_callers(private_set, made_state, name, user, program,
                                                                   layout):
    # The account names processes of the caller's, shown as its server, as
    # the launch of the server (with their start time) and as the server
    # itself (its pid file). A stop leaves them alone.
    if os.geteuid() != 0:
        pytest.skip("the package users are played as root")
    run, env, env_file = private_set
    server = None
    if layout == "now":
        assert run("start", name, timeout=120).returncode == 0
        state = pathlib.Path(read_env_file(str(env_file))["SERVICES_STATE_DIR"])
        server = recorded_pid(state, name)
    else:
        state = made_state()
        for folder in (state / name, state / name / "data"):
            folder.mkdir()
            as_earlier(folder, user)
        (state / name / "started").touch()
        write_env(env_file, state)
    pid_file = state / (PID_FILES[name] if layout == "now" else EARLIER_PID_FILES[name])
    try:
        with bystander(program) as launched, bystander(program) as recorded:
            as_package_user(user, 'rm -f "$1"; echo "$2 $3" >"$1"', state / name / "launcher", launched.pid,
                            proc_stat(launched.pid)[19])
            as_package_user(user, 'echo "$2" >"$1"', pid_file, recorded.pid)
            stop = run("stop", name, timeout=120)
            assert stop.returncode == 0, stop.stderr
            assert (launched.poll(), recorded.poll()) == (None, None)
        assert not state.exists()
    finally:
        # (a postmaster leaves the session of its launch: one whose pid file
        # was changed under it is not found by its pid)
        if server is not None:
            with contextlib.suppress(ProcessLookupError):
                os.kill(server, signal.SIGKILL)


@pytest.mark.parametrize("home", [True, False], ids=["node-gone", "set-gone"])
def test_rabbitmqctl_against_a_gone_node_starts_nothing(private_set, made_state, tmp_path, home):
    # What a status or rabbitmqctl finds beside a stop of RabbitMQ: its node
    # and epmd gone, its directory still there or gone too. The tool fails;
    # it starts no epmd on the set's port (none would ever stop it) and
    # writes no crash dump into the caller's directory.
    run, env, env_file = private_set
    state = made_state()
    (state / "rabbitmq").mkdir()
    (state / "rabbitmq" / "started").touch()
    if home:
        (state / "rabbitmq" / "home").mkdir()
    write_env(env_file, state)
    cwd = tmp_path / "caller"
    cwd.mkdir()
    epmd = env["SERVICES_EPMD_PORT"]
    try:
        result = subprocess.run(script("rabbitmqctl", "status"), env=env, cwd=cwd,
                                capture_output=True, text=True, timeout=120)
        assert result.returncode != 0
        assert not listening(epmd)
        assert list(cwd.iterdir()) == []
    finally:
        subprocess.run(["epmd", "-port", epmd, "-kill"], capture_output=True, timeout=10,
                       env=dict(env, ERL_EPMD_PORT=epmd))


def test_the_start_wait_counts_in_base_ten(private_set):
    # A wait written with a leading zero is still seconds (bash reads 08 as
    # a bad octal number).
    run, _, _ = private_set
    assert run("start", "redis").returncode == 0
    assert run("pause", "redis").returncode == 0
    late = run("start", "redis", SERVICES_START_WAIT="08")
    assert late.returncode == 1
    assert "gave no answer within 8 s" in late.stderr, late.stderr
    assert run("resume", "redis").returncode == 0


def proc_stat(pid):
    """The fields of /proc/PID/stat after the program name (state, ppid,
    pgrp, session...); none once the process is gone."""
    try:
        with open(f"/proc/{pid}/stat", encoding="utf-8", errors="replace") as f:
            return f.read().rsplit(")", 1)[1].split()
    except OSError:
        return [None] * 4


def process_state(pid):
    return proc_stat(pid)[0]


# Keeps the processes orphaned below it (PR_SET_CHILD_SUBREAPER) unreaped
# until it reads a pid from stdin: reaps that one, and exits.
REAPER = """
import ctypes, os, subprocess, sys
ctypes.CDLL(None).prctl(36, 1, 0, 0, 0)
print(subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL).returncode, flush=True)
os.waitpid(int(sys.stdin.readline()), 0)
"""


def test_a_killed_server_is_brought_back_once_it_has_exited(private_set):
    # A start waiting on a held-back PostgreSQL whose postmaster is then
    # killed: the process stays (a zombie, here until the test reaps it), and
    # PostgreSQL refuses a new postmaster while its old pid exists. The start
    # brings it back once that process is gone.
    run, env, env_file = private_set
    with subprocess.Popen([sys.executable, "-c", REAPER, *script("start", "postgres")], env=env,
                          stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True) as reaper:
        try:
            assert reaper.stdout.readline() == "0\n"
            state = read_env_file(str(env_file))["SERVICES_STATE_DIR"]
            pid = recorded_pid(state, "postgres")
            os.kill(pid, signal.SIGSTOP)
            with ended_on_exit([background(env, "start", "postgres", SERVICES_START_WAIT="120")]) as (waiter,):
                assert wait_until(lambda: "pg_isready" in descendants(waiter.pid), limit=60)
                os.kill(pid, signal.SIGKILL)
                assert wait_until(lambda: process_state(pid) == "Z")
                time.sleep(3)
                assert waiter.poll() is None, waiter.communicate()
                reaper.communicate(f"{pid}\n", timeout=30)
                out, err = waiter.communicate(timeout=60)
        finally:
            if reaper.poll() is None:
                reaper.kill()
    assert waiter.returncode == 0, err
    assert out.startswith("services: postgres up on 127.0.0.1:" + env["SERVICES_POSTGRES_PORT"]), out
    assert recorded_pid(state, "postgres") != pid
    assert run("status", "postgres").returncode == 0


# A lock file that another user could once open (an earlier version made it
# 0644, and the version after it only took the other users' bits away): a
# descriptor that user opened before keeps its access, and its shared lock
# held every start and stop of the set for ever, without a word. Such a lock
# file is replaced, not reused; the lock is then the caller's alone.
def test_a_lock_file_others_could_once_open_is_replaced(private_set, reachable_scratch):
    run, env, env_file = private_set
    their_env = reachable_scratch / "env"
    lock = reachable_scratch / "env.lock"
    lock.touch()
    lock.chmod(0o644)
    old = os.stat(lock).st_ino
    with subprocess.Popen(as_other_user("flock", "-s", str(lock), "sleep", "600"), start_new_session=True) as holder:
        try:
            assert wait_until(lambda: lock_holders(lock), limit=30)
            lock.chmod(0o600)
            started = run("start", "redis", timeout=30, SERVICES_ENV=str(their_env))
            assert started.returncode == 0, started
            assert os.stat(lock).st_ino != old and lock.stat().st_mode & 0o077 == 0
            held = subprocess.run(as_other_user("flock", "-n", "-s", str(lock), "true"), capture_output=True,
                                  text=True)
            assert held.returncode != 0 and "Permission denied" in held.stderr, held
            assert run("stop", timeout=30, SERVICES_ENV=str(their_env)).returncode == 0
        finally:
            os.killpg(holder.pid, signal.SIGKILL)


# A command of an earlier version holds the set's lock file (made 0644, as it
# made it), its shell holding the file and flock(1), gone, having taken the
# lock: a command of this version waits for it, naming that shell, before it
# replaces the file. It replaced it at once, and both changed the set.
def test_a_lock_an_earlier_version_holds_is_waited_for_then_replaced(private_set):
    run, env, env_file = private_set
    lock = f"{env_file}.lock"
    with subprocess.Popen(["bash", "-c", 'exec 9<>"$0"; flock 9; echo held; read -r _', lock], text=True,
                          stdin=subprocess.PIPE, stdout=subprocess.PIPE) as holder:
        assert holder.stdout.readline() == "held\n"
        old = os.stat(lock).st_ino
        with ended_on_exit([background(env, "stop")]) as (stop,):
            assert wait_until(lambda: waits_for_lock(env_file), limit=30)
            time.sleep(2)
            assert stop.poll() is None and os.stat(lock).st_ino == old
            holder.communicate("\n")
            out, err = stop.communicate(timeout=30)
    assert stop.returncode == 0 and out == "", err
    assert f"services: waiting for the lock {lock}, held by pid {holder.pid} " in err, err
    assert os.stat(lock).st_ino != old and os.stat(lock).st_mode & 0o077 == 0


def lock_holders(path):
    """The pids holding a lock on the file (/proc/locks)."""
    st = os.stat(path)
    key = f"{os.major(st.st_dev):02x}:{os.minor(st.st_dev):02x}:{st.st_ino}"
    with open("/proc/locks", encoding="latin-1") as f:
        return [int(fields[4]) for fields in map(str.split, f) if len(fields) > 5 and fields[5] == key]


# A command that waits for the set's lock says which process holds it, and
# gives up after SERVICES_START_WAIT seconds, touching nothing (it waited for
# ever, without a word).
@pytest.mark.parametrize("command", [["start", "redis"], ["stop"]], ids=lambda c: c[0])
def test_a_wait_for_the_lock_names_its_holder_and_ends(private_set, command):
    run, env, env_file = private_set
    assert run("stop").returncode == 0  # (the set's lock file, as the script makes it)
    with open(f"{env_file}.lock", "r+") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        began = time.monotonic()
        result = run(*command, timeout=60, SERVICES_START_WAIT="3")
        took = time.monotonic() - began
    assert result.returncode == 1 and result.stdout == "", result
    assert f"held by pid {os.getpid()} (user {pwd.getpwuid(os.geteuid()).pw_name}: " in result.stderr, result.stderr
    assert "SERVICES_START_WAIT" in result.stderr and "nothing touched" in result.stderr, result.stderr
    assert 3 <= took < 30
    assert not env_file.exists() and not listening(env["SERVICES_REDIS_PORT"])


# A folder of the env file's path that does not exist yet, in a folder others
# write in (open to all with the sticky bit, as /tmp is): another user makes
# a link there once the command has looked (after its first step), to a folder
# of the caller's. The lock's folders were made (mkdir -p) before its walk
# checked them, through that link: a stop refused "touching nothing" had made
# a folder in the caller's. Each folder is made in the one checked before it,
# and the link is refused before anything is made through it.
@pytest.mark.parametrize("command", [["stop"], ["start", "redis"]], ids=lambda c: c[0])
def test_no_folder_is_made_through_a_link_put_on_the_path(private_set, reachable_scratch, command):
    run, env, env_file = private_set
    shared, callers = reachable_scratch / "shared", reachable_scratch / "callers"
    shared.mkdir()
    shared.chmod(0o1777)
    callers.mkdir()
    link = " ".join(as_other_user("ln", "-s", str(callers), str(shared / "ci")))
    stepped = Stepped(run, reachable_scratch, 1, "", action=link)
    stepped.env["SERVICES_ENV"] = str(shared / "ci" / "sub" / "env")
    result = stepped.run(*command)
    assert stepped.placed() == 1, (stepped.names(), result)
    assert result.returncode == 1 and result.stderr.startswith(
        f"services: refused: {shared}/ci/sub/env is in a folder where another user can rename files"), result
    assert "nothing touched" in result.stderr, result.stderr
    assert list(callers.iterdir()) == [] and not listening(env["SERVICES_REDIS_PORT"])


# Run as another user: makes a link at the path (argv[1]) to argv[2] and
# removes it, over and over, until it is stopped.
LINKER = """
import os, sys
print("ready", flush=True)
while True:
    try:
        os.symlink(sys.argv[2], sys.argv[1])
        os.unlink(sys.argv[1])
    except OSError:
        pass
"""


# The same folder made and removed as a link, over and over, by another user
# while status reads the env file below it: the walk found the name missing,
# and the open by name that followed went through the link, to a file of the
# caller's there (here one the script did not write: another set's env file
# was reported as this one's). The file read is the one the walk checked.
def test_a_link_put_on_the_path_leads_no_command_elsewhere(private_set, reachable_scratch):
    run, env, env_file = private_set
    shared, callers = reachable_scratch / "shared", reachable_scratch / "callers"
    shared.mkdir()
    shared.chmod(0o1777)
    callers.mkdir()
    (callers / "env").write_text("DATABASE_URL=postgres://me@db/prod\n")
    linker = subprocess.Popen(as_other_user(sys.executable, "-c", LINKER, str(shared / "ci"), str(callers)),
                              stdout=subprocess.PIPE, text=True)
    try:
        assert linker.stdout.readline() == "ready\n"
        results = [run("status", timeout=30, SERVICES_ENV=str(shared / "ci" / "env")) for _ in range(40)]
    finally:
        ended(linker)
    folder = f"services: refused: {shared}/ci/env is in a folder where another user can rename files"
    odd = [r for r in results if (r.returncode, r.stdout, r.stderr) != (1, "".join(f"{n}: stopped\n" for n in SERVERS),
                                                                         "") and not r.stderr.startswith(folder)]
    assert not odd, odd[:3]


# Looks a server up with the test helper as a test does, in a process of its
# own (an env file at a pipe held it for ever), and says what it was given.
HELPER = """
import services
found, message = services.find_server("redis")
print(message if found is None else f"port {found.port} password {found.password}")
try:
    with services.redis_database() as db:
        print(f"database {db.db}")
except BaseException as e:
    print(f"no database: {e}")
"""


# The test helpers take the env file by the script's rule: one the script
# refuses (another user's; one below another user's link; a pipe; one naming
# a state directory another user owns, its locks folder a link of that
# user's) is refused with the script's words. They handed out that user's
# port and password, made the Redis database locks through that user's link,
# or waited on the pipe for ever.
HELPER_CASES = ["another-users-env-file", "below-another-users-link", "a-pipe", "a-state-of-another-users"]


@pytest.mark.parametrize("kind", HELPER_CASES)
def test_the_helpers_refuse_what_the_script_refuses(private_set, made_state, reachable_scratch, kind):
    run, env, env_file = private_set
    shared, callers = reachable_scratch / "shared", reachable_scratch / "callers"
    shared.mkdir()
    shared.chmod(0o1777)
    callers.mkdir()
    their_env = shared / "env"
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen()
        lines = ["REDIS_HOST=127.0.0.1", f"REDIS_PORT={listener.getsockname()[1]}", f"REDIS_PASSWORD={'f' * 48}"]
        state = made_state()
        if kind == "another-users-env-file":
            write_env(their_env, state, "f" * 48, *lines)
            os.chown(their_env, OTHER_USER, OTHER_USER)
        elif kind == "below-another-users-link":
            write_env(callers / "env", state, "f" * 48, *lines)
            subprocess.run(as_other_user("ln", "-s", str(callers), str(shared / "ci")), check=True)
            their_env = shared / "ci" / "env"
        elif kind == "a-pipe":
            os.mkfifo(their_env)
        else:
            (state / "locks").symlink_to(callers)
            os.chown(state / "locks", OTHER_USER, OTHER_USER, follow_symlinks=False)
            os.chown(state, OTHER_USER, OTHER_USER)
            write_env(their_env, state, "f" * 48, *lines)
        refusal = run("status", SERVICES_ENV=str(their_env))
        assert refusal.returncode == 1 and refusal.stderr.startswith("services: refused: "), refusal
        helper = subprocess.run([sys.executable, "-c", HELPER], capture_output=True, text=True, timeout=30,
                                cwd=os.path.dirname(services.__file__),
                                env=dict(env, SERVICES_ENV=str(their_env), PYTHONPATH=os.path.dirname(services.__file__)))
    said = f"redis cannot be used: {refusal.stderr.strip()}"
    assert helper.stdout.splitlines() == [said, f"no database: {said}"], (helper, said)
    assert [p.name for p in callers.iterdir()] == (["env"] if kind == "below-another-users-link" else [])


# A Ctrl-C (SIGINT to the script's process group, here again and again) while
# a start that found its env file replaced stops the Redis it launched: the
# programs of that rollback died of it half-way, and Redis was left running
# while the message said it was stopped again. The rollback runs whole, and
# says a server stopped only once it is gone.
STORM = """
cp "$STEP_ENV" "$STEP_DIR/taken"
mv -f -T "$STEP_DIR/callers" "$STEP_ENV"
group=$(ps -o pgid= -p "$STEP_CALLER" | tr -d " ")
setsid sh -c 'while [ "$(wc -l <"$1")" -le "$2" ] && kill -0 "-$0" 2>/dev/null; do sleep 0.005; done
  while kill -INT "-$0" 2>/dev/null; do sleep 0.002; done' "$group" "$STEP_DIR/names" "$(wc -l <"$STEP_DIR/names")" &
"""


def test_a_ctrl_c_during_a_rollback_stops_what_it_says_it_stopped(private_set):
    run, env, env_file = private_set
    for attempt in range(2):
        scratch = env_file.parent / f"attempt-{attempt}"
        scratch.mkdir()
        stepped = Stepped(run, scratch, "redis-server", "", action=STORM)
        result = stepped.run("start", "redis", timeout=120)
        state = stepped.taken().get("SERVICES_STATE_DIR")
        try:
            assert result.returncode in (1, -signal.SIGINT), result
            assert "redis, which it launched, stopped again" in result.stderr, result.stderr
            assert not listening(env["SERVICES_REDIS_PORT"]), result.stderr
        finally:
            if state and os.path.exists(state):
                with contextlib.suppress(OSError, ValueError):
                    os.kill(recorded_pid(state, "redis"), signal.SIGKILL)
                rescue(run, state)


def test_the_records_of_a_set_started_under_umask_000_are_the_callers_alone(private_set):
    # Whatever umask the caller has, no other user may write a file or
    # folder the script or its server makes in the set's state.
    run, env, env_file = private_set
    started = subprocess.run(script("start", "redis"), env=env, capture_output=True, text=True, umask=0,
                             timeout=60)
    assert started.returncode == 0, started.stderr
    state = read_env_file(str(env_file))["SERVICES_STATE_DIR"]
    open_to_others = []
    for folder, dirs, files in os.walk(state):
        for name in [".", *dirs, *files]:
            st = os.lstat(os.path.join(folder, name))
            if st.st_mode & 0o022 and not stat.S_ISLNK(st.st_mode) and not stat.S_ISSOCK(st.st_mode):
                open_to_others.append(f"{folder}/{name} {stat.S_IMODE(st.st_mode):o}")
    assert open_to_others == []


def test_a_launch_record_that_others_may_write_names_no_process_to_end(private_set, made_state):
    # A record of a launch in a server's folder that another user may write
    # (as an earlier version made it under umask 000) is not taken: the
    # process it names is no launch of the set's, and a stop leaves it be.
    run, env, env_file = private_set
    state = made_state()
    (state / "postgres").mkdir(mode=0o711)
    write_env(env_file, state)
    with subprocess.Popen(["sleep", "300"], start_new_session=True) as bystander:
        try:
            record = state / "postgres" / "launcher"
            record.write_text(f"{bystander.pid} {proc_stat(bystander.pid)[19]}\n")
            os.chmod(record, 0o666)
            stopped = run("stop", "postgres")
            assert stopped.returncode == 0, stopped.stderr
            assert bystander.poll() is None
        finally:
            bystander.kill()


# The records of a set started by an earlier version, which left the
# caller's umask on them.
OLD_RECORD_MODES = [
    # mode of the server's folder, of its records, whether they are used
    (0o700, 0o664, True),   # umask 002: no other user reaches them
    (0o700, 0o666, True),   # umask 000, the same
    (0o711, 0o666, False),  # any user reaches and may write them
]


@pytest.mark.parametrize("folder_mode,record_mode,used", OLD_RECORD_MODES,
                         ids=[f"{f:o}-{r:o}" for f, r, _ in OLD_RECORD_MODES])
def test_the_records_of_an_earlier_versions_set_are_used_where_no_other_user_may_write_them(
        private_set, folder_mode, record_mode, used):
    run, env, env_file = private_set
    port = env["SERVICES_REDIS_PORT"]
    started = run("start", "redis")
    assert started.returncode == 0, started.stderr
    folder = pathlib.Path(read_env_file(str(env_file))["SERVICES_STATE_DIR"]) / "redis"
    for record in ("port", "launcher", "log", "pid"):
        os.chmod(folder / record, record_mode)
    os.chmod(folder, folder_mode)
    refused = f"{folder}/port: all users may write it; not used"
    status = run("status", "redis")
    restarted = run("restart", "redis")
    if used:
        assert (status.returncode, status.stdout) == (0, f"redis: running on 127.0.0.1:{port}\n"), status
        assert restarted.returncode == 0, restarted.stderr
        assert f"redis up on 127.0.0.1:{port}" in restarted.stdout
    else:
        assert (status.returncode, status.stderr) == (1, f"services: {refused}\n"), status
        assert status.stdout.startswith("redis: its port unknown (its record is not used; pid "), status
        assert (restarted.returncode, restarted.stdout) == (1, ""), restarted
        assert restarted.stderr.startswith(f"services: {refused}\n"), restarted.stderr
        assert "left as it is" in restarted.stderr
        assert "no port recorded" not in restarted.stderr
    assert listening(port)
    stopped = run("stop", "redis")
    assert stopped.returncode == 0, stopped.stderr
    assert not listening(port)


# An output the script cannot write (closed, or a full device) is reported
# once, as a shell reports a failed echo, and the command goes on.
BROKEN_OUTPUTS = [
    # what stdout is, what is reported
    ("closed", "Bad file descriptor"),
    ("/dev/full", "No space left on device"),
]


@pytest.mark.parametrize("output,reported", BROKEN_OUTPUTS, ids=[c[0] for c in BROKEN_OUTPUTS])
def test_a_command_whose_output_cannot_be_written_says_so(private_set, output, reported):
    run, env, env_file = private_set
    redirect = ">&-" if output == "closed" else f">{output}"
    result = subprocess.run(["sh", "-c", f'exec "$@" {redirect}', "sh", *script("status", "redis")], env=env,
                            stderr=subprocess.PIPE, text=True, timeout=30)
    assert result.returncode == 1
    assert result.stderr == f"services: write error: {reported}\n"
