"""scripts/services on ports of its own (a server set beside the shared one),
and the test helper's messages and Redis database hand-out."""
import os
import socket
import subprocess

import pytest

import services

SCRIPT = os.path.join(services.REPO, "scripts", "services")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def private_set(tmp_path):
    env = dict(os.environ)
    env["SERVICES_ENV"] = str(tmp_path / "env")
    env["SERVICES_REDIS_PORT"] = str(free_port())

    def run(*args):
        return subprocess.run([SCRIPT, *args], env=env, capture_output=True, text=True, timeout=60)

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

        values = services.read_env_file(str(env_file))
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
    assert "REDIS_PORT" not in services.read_env_file(str(env_file))
    assert run("status", "redis").returncode == 1


def test_unknown_name_is_refused(private_set):
    run, _, _ = private_set
    result = run("start", "memcached")
    assert result.returncode != 0 and "unknown server 'memcached'" in result.stderr


def test_helper_names_the_missing_server_and_its_command(tmp_path, monkeypatch):
    path = tmp_path / "env"
    monkeypatch.setenv("SERVICES_ENV", str(path))
    found, message = services.find_server("mariadb")
    assert found is None
    assert message.startswith("mariadb is not running")
    assert f"SERVICES_ENV={path} scripts/services start mariadb" in message

    port = free_port()
    path.write_text(f"SERVICES_STATE_DIR={tmp_path}\nAMQP_HOST=127.0.0.1\nAMQP_PORT={port}\n")
    found, message = services.find_server("rabbitmq")
    assert found is None and f"nothing answers on 127.0.0.1:{port}" in message
    with pytest.raises(pytest.fail.Exception, match="scripts/services start rabbitmq"):
        services.server("rabbitmq")


def test_helper_hands_out_distinct_redis_databases(tmp_path, monkeypatch):
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen()
        port = listener.getsockname()[1]
        path = tmp_path / "env"
        path.write_text(f"SERVICES_STATE_DIR={tmp_path}\nREDIS_HOST=127.0.0.1\nREDIS_PORT={port}\n"
                        "REDIS_USER=zelk\nREDIS_PASSWORD=pw\n")
        monkeypatch.setenv("SERVICES_ENV", str(path))
        with services.redis_database() as a, services.redis_database() as b:
            assert 1 <= a.db < services.REDIS_DATABASES and a.db != b.db
            assert a.url == f"redis://:pw@127.0.0.1:{port}/{a.db}"
            held = a.db
        with services.redis_database() as c:
            assert c.db == held


def test_unique_names_differ():
    assert services.unique_name("zelk_t") != services.unique_name("zelk_t")
