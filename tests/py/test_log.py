"""Log levels, log configuration and the logger, written into tmp_path."""
import json
import os
import re
import subprocess
import sys
import textwrap
import time

import pytest

import zelk
from zelk import ZELKFileSystem, ZELKLogConfig, ZELKLogger, ZELKLogLevel

TS = r"\d+\.\d{3}Z"


def wait_for_lines(path, count, timeout=5.0):
    deadline = time.monotonic() + timeout
    while True:
        lines = path.read_text(encoding="utf-8").splitlines() if path.exists() else []
        if len(lines) >= count or time.monotonic() > deadline:
            return lines
        time.sleep(0.02)


def test_level_values_and_equality():
    levels = [ZELKLogLevel.Debug, ZELKLogLevel.Info, ZELKLogLevel.Warn, ZELKLogLevel.Error]
    assert [int(v) for v in levels] == [0, 1, 2, 3]
    assert [repr(v) for v in levels] == [f"ZELKLogLevel.{n}" for n in ("Debug", "Info", "Warn", "Error")]
    for i, v in enumerate(levels):
        assert v == i and i == v and v == levels[i] and hash(v) == hash(i)
        assert v != i + 1 and v != str(i) and v != float(i + 1)
    assert ZELKLogLevel.Warn != ZELKLogLevel.Error
    assert ZELKLogLevel.Info != 2**80
    assert {ZELKLogLevel.Warn: "w"}[2] == "w"
    # A level read back from a config is a new object, still equal.
    assert ZELKLogConfig().level == ZELKLogLevel.Info
    with pytest.raises(TypeError):
        ZELKLogLevel.Debug < ZELKLogLevel.Info


def test_config_defaults_and_create():
    d = ZELKLogConfig()
    assert (d.level, d.console_enabled, d.file_enabled, d.sampling_default, d.file_name, d.json_format,
            d.rotate_when, d.max_bytes, d.color_blocks) == (
        ZELKLogLevel.Info, True, True, 1.0, "zel.log", False, "size", 10485760, True)
    assert ZELKLogConfig.default().file_name == "zel.log"
    c = ZELKLogConfig.create()
    assert (c.level, c.file_enabled, c.file_name, c.max_bytes, c.rotate_when) == (
        ZELKLogLevel.Info, False, "zelk.log", 10485760, "size")
    c = ZELKLogConfig.create("warning", False, True, "a.log", True, 5, False)
    assert (c.level, c.console_enabled, c.file_enabled, c.file_name, c.json_format, c.max_bytes,
            c.color_blocks) == (ZELKLogLevel.Warn, False, True, "a.log", True, 5, False)
    assert ZELKLogConfig.create(level="verbose").level == ZELKLogLevel.Info
    assert ZELKLogConfig.create(color_blocks=False, level="Error").level == ZELKLogLevel.Error
    with pytest.raises(TypeError, match="argument 'max_bytes'"):
        ZELKLogConfig.create(max_bytes="1")
    with pytest.raises(OverflowError):
        ZELKLogConfig.create(max_bytes=-1)


def test_config_attributes_store_as_given():
    c = ZELKLogConfig()
    c.sampling_default = 2.5
    c.level = ZELKLogLevel.Debug
    c.rotate_when = "daily"
    c.max_bytes = 2**64 - 1
    c.json_format = True
    assert (c.sampling_default, c.level, c.rotate_when, c.max_bytes, c.json_format) == (
        2.5, ZELKLogLevel.Debug, "daily", 2**64 - 1, True)
    with pytest.raises(TypeError, match="argument 'level'"):
        c.level = "debug"
    with pytest.raises(TypeError, match="argument 'file_name'"):
        c.file_name = 3
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del c.file_name


def test_text_lines_reach_the_file(tmp_path):
    config = ZELKLogConfig.create(level="info", file_enabled=True, file_name="app.log")
    logger = ZELKLogger(config, ZELKFileSystem(str(tmp_path)))
    config.file_name = "ignored.log"  # the logger keeps its own copy
    logger.debug("worker", "dropped")
    logger.info("worker", "hello")
    logger.warn(target="api", message='say "hi"\nbye')
    assert logger.error("db", "x") is None
    path = tmp_path / ".zel" / "logs" / "app.log"
    lines = wait_for_lines(path, 3)
    assert len(lines) == 3
    assert re.fullmatch(f"\U0001F7E9 \\| {TS} \\| INFO  \\| worker \\| event=worker \\| \"hello\" \\| "
                        'event="worker"', lines[0])
    assert lines[1].endswith(' | WARN  | api | event=api | "say \\"hi\\"\\nbye" | event="api"')
    assert lines[2].startswith("\U0001F7E5 | ")
    assert not (tmp_path / ".zel" / "logs" / "ignored.log").exists()


def test_json_lines_and_sampling(tmp_path):
    config = ZELKLogConfig.create(level="debug", file_enabled=True, json_format=True, color_blocks=False)
    config.sampling_default = 0.0
    logger = ZELKLogger(fs=ZELKFileSystem(str(tmp_path)), config=config)
    logger.debug("other", "never kept at rate 0")
    logger.debug("error", "always kept")
    path = tmp_path / ".zel" / "logs" / "zelk.log"
    lines = wait_for_lines(path, 1)
    assert len(lines) == 1
    assert re.fullmatch('{"event":"error","level":"DEBUG","message":"\\\\"always kept\\\\"","target":"error",'
                        f'"timestamp":"{TS}"}}', lines[0])
    assert json.loads(lines[0])["message"] == '"always kept"'


def test_release_flushes_without_waiting(tmp_path):
    logger = ZELKLogger(ZELKLogConfig.create(file_enabled=True), ZELKFileSystem(str(tmp_path)))
    for i in range(50):
        logger.info("t", str(i))
    del logger
    lines = (tmp_path / ".zel" / "logs" / "zelk.log").read_text().splitlines()
    assert [line.rsplit(" | ", 2)[1] for line in lines] == [f'"{i}"' for i in range(50)]


def test_console_only_logger_creates_no_directories(tmp_path):
    logger = ZELKLogger(ZELKLogConfig.create(file_enabled=False), ZELKFileSystem(str(tmp_path)))
    logger.error("t", "m")
    del logger
    assert list(tmp_path.iterdir()) == []


def test_argument_errors():
    logger = ZELKLogger(ZELKLogConfig.create(), ZELKFileSystem("."))
    with pytest.raises(TypeError, match="argument 'message'"):
        logger.info("t", 1)
    with pytest.raises(TypeError, match="argument 'fs'"):
        ZELKLogger(ZELKLogConfig(), "/tmp")


@pytest.mark.parametrize("keep", ["global", "leaked"])
def test_interpreter_exit_writes_everything(tmp_path, keep):
    # A module-level logger is released during finalisation; a leaked one
    # (never released) is flushed by the exit hook.
    script = textwrap.dedent(f"""
        import ctypes, zelk
        logger = zelk.ZELKLogger(zelk.ZELKLogConfig.create(file_enabled=True),
                                 zelk.ZELKFileSystem({str(tmp_path)!r}))
        if {keep!r} == "leaked":
            ctypes.pythonapi.Py_IncRef(ctypes.py_object(logger))
        for i in range(2500):
            logger.info("t", str(i))
    """)
    # The sanitized module needs its runtime preloaded in the child too.
    env = {k: v for k, v in os.environ.items() if k in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}
    env["PYTHONPATH"] = zelk.__file__.rsplit("/", 1)[0]
    subprocess.run([sys.executable, "-c", script], check=True, timeout=30, env=env)
    lines = (tmp_path / ".zel" / "logs" / "zelk.log").read_text().splitlines()
    assert len(lines) == 2500


@pytest.mark.parametrize("release", ["del", "exit"])
def test_writer_stuck_on_a_fifo_does_not_hang_release_or_exit(tmp_path, release):
    # Nobody reads the FIFO, so the writer thread blocks opening it. Releasing
    # the logger, or leaving the interpreter, waits a bounded time and goes on.
    (tmp_path / ".zel" / "logs").mkdir(parents=True)
    os.mkfifo(tmp_path / ".zel" / "logs" / "fifo.log")
    script = textwrap.dedent(f"""
        import time, zelk
        lg = zelk.ZELKLogger(zelk.ZELKLogConfig.create(file_enabled=True, file_name="fifo.log"),
                             zelk.ZELKFileSystem({str(tmp_path)!r}))
        lg.info("t", "m")
        time.sleep(0.7)  # past the flush interval: the writer is inside open()
        if {release!r} == "del":
            start = time.monotonic()
            del lg
            print(round(time.monotonic() - start))
    """)
    env = {k: v for k, v in os.environ.items() if k in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}
    env["PYTHONPATH"] = zelk.__file__.rsplit("/", 1)[0]
    done = subprocess.run([sys.executable, "-c", script], timeout=30, env=env, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    if release == "del":
        assert int(done.stdout) <= 6
