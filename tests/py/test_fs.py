"""ZELKFileSystem from Python: roots, category directories, file operations
and the stacked texts of their failures."""
import os
import threading

import pytest

import zelk

FS = zelk.ZELKFileSystem


@pytest.fixture
def fs(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return FS(str(tmp_path))


def test_roots_are_kept_unchanged_and_nothing_is_created(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    empty = FS("")
    assert empty.get_project_root() == ""
    assert empty.get_app_dir() == ".zel"
    assert (tmp_path / ".zel").is_dir()

    missing = FS("not/yet")
    assert missing.get_project_root() == "not/yet"
    assert not (tmp_path / "not").exists()
    assert missing.get_logs_dir() == "not/yet/.zel/logs"
    assert (tmp_path / "not/yet/.zel/logs").is_dir()

    auto = FS.new_auto_root_py()
    assert auto.get_project_root() == str(tmp_path)
    assert auto.get_temp_dir() == str(tmp_path / ".zel" / "tmp")


def test_category_getters(fs, tmp_path):
    getters = {
        "get_logs_dir": "logs",
        "get_cache_dir": "cache",
        "get_temp_dir": "tmp",
        "get_reports_dir": "reports",
        "get_observability_dir": "observability",
    }
    for getter, name in getters.items():
        assert getattr(fs, getter)() == str(tmp_path / ".zel" / name)
        assert (tmp_path / ".zel" / name).is_dir()


def test_category_directory_that_cannot_be_created_is_still_returned(tmp_path):
    (tmp_path / "blocker").write_text("x")
    fs = FS(str(tmp_path / "blocker"))
    assert fs.get_logs_dir() == str(tmp_path / "blocker" / ".zel" / "logs")
    assert (tmp_path / "blocker").is_file()


def test_project_root_that_is_not_utf8_comes_back_with_replacement(tmp_path, monkeypatch):
    odd = os.path.join(os.fsencode(tmp_path), b"r\xffx")
    os.mkdir(odd)
    monkeypatch.chdir(odd)
    assert FS.new_auto_root_py().get_project_root() == str(tmp_path) + "/r\ufffdx"


def test_text_bytes_append_and_exists(fs, tmp_path):
    fs.atomic_write_text("a/b/c.txt", "héllo")
    assert fs.read_text("a/b/c.txt") == "héllo"
    fs.atomic_write_bytes("bin", b"\x00\xff")
    assert (tmp_path / "bin").read_bytes() == b"\x00\xff"
    fs.atomic_write_bytes("bin", bytearray(b"ab"))
    fs.atomic_write_bytes("bin", [1, 2, 255])
    assert (tmp_path / "bin").read_bytes() == b"\x01\x02\xff"
    assert fs.append_text("logs/x.log", "1\n") is None
    fs.append_text("logs/x.log", "2\n")
    assert fs.read_text("logs/x.log") == "1\n2\n"
    assert sorted(os.listdir(tmp_path)) == ["a", "bin", "logs"]

    os.symlink(tmp_path / "nowhere", tmp_path / "dangling")
    assert fs.exists("a/b/c.txt") and fs.exists("a")
    assert not fs.exists("missing") and not fs.exists("dangling")


def test_arguments_are_checked_by_name(fs):
    with pytest.raises(TypeError, match="argument 'data'"):
        fs.atomic_write_bytes("x", "text")
    with pytest.raises((TypeError, OverflowError, ValueError)):
        fs.atomic_write_bytes("x", [256])
    with pytest.raises(TypeError, match="argument 'path'"):
        fs.read_text(1)
    with pytest.raises(TypeError, match="argument 'to'"):
        fs.copy_file("a", None)


def test_json_is_sorted_pretty_text(fs, tmp_path):
    (tmp_path / "in.json").write_text('{"b": 1, "a": [], "c": {"z": null, "y": 1.5}}')
    expected = '{\n  "a": [],\n  "b": 1,\n  "c": {\n    "y": 1.5,\n    "z": null\n  }\n}'
    assert fs.read_json("in.json") == expected
    fs.write_json("out/o.json", '{"c": {"z": null, "y": 1.5}, "b": 1, "a": []}')
    assert (tmp_path / "out/o.json").read_text() == expected

    (tmp_path / "keep.json").write_text("[1]")
    for bad in ["{x", "[1] [2]", ""]:
        with pytest.raises(ValueError, match="^Invalid JSON: "):
            fs.write_json("keep.json", bad)
    assert (tmp_path / "keep.json").read_text() == "[1]"


def test_failures_carry_the_method_prefix_and_the_cause(fs, tmp_path):
    (tmp_path / "file").write_text("x")
    (tmp_path / "bad").write_bytes(b"\xff")
    (tmp_path / "dir").mkdir()
    cases = [
        (lambda: fs.safe_mkdir("file/sub"),
         "Failed to create directory: safe_mkdir failed: Not a directory (os error 20)"),
        (lambda: fs.ensure_parent_dir("file/sub/x"),
         "Failed to ensure parent directory: safe_mkdir failed: Not a directory (os error 20)"),
        (lambda: fs.read_text("missing"),
         "Failed to read text: read_text open failed: No such file or directory (os error 2)"),
        (lambda: fs.read_text("bad"),
         "Failed to read text: read_text read failed: stream did not contain valid UTF-8"),
        (lambda: fs.atomic_write_text("dir", "x"),
         "Failed to write text: atomic_write_text rename failed: Is a directory (os error 21)"),
        (lambda: fs.atomic_write_bytes("dir", b"x"),
         "Failed to write bytes: atomic_write_bytes rename failed: Is a directory (os error 21)"),
        (lambda: fs.atomic_write_text("file/x/y", "x"),
         "Failed to write text: safe_mkdir failed: Not a directory (os error 20)"),
        (lambda: fs.append_text("dir", "x"),
         "Failed to append text: append_text open failed: Is a directory (os error 21)"),
        (lambda: fs.read_json("missing"),
         "Failed to read JSON: read_text open failed: No such file or directory (os error 2)"),
        (lambda: fs.read_json("file"), "Failed to read JSON: json read failed: "),
        (lambda: fs.write_json("dir", "{}"),
         "Failed to write JSON: atomic_write_text rename failed: Is a directory (os error 21)"),
        (lambda: fs.copy_file("missing", "to"),
         "Failed to copy file: copy_file failed: No such file or directory (os error 2)"),
        (lambda: fs.remove_file("dir"),
         "Failed to remove file: remove_file failed: Is a directory (os error 21)"),
        (lambda: fs.remove_dir_all("file"),
         "Failed to remove directory: remove_dir_all failed: Not a directory (os error 20)"),
    ]
    for call, text in cases:
        with pytest.raises(RuntimeError) as info:
            call()
        assert str(info.value).startswith(text), text
    assert (tmp_path / "file").read_text() == "x"


def test_failed_rename_keeps_the_complete_temporary_file(fs, tmp_path):
    (tmp_path / "target").mkdir()
    with pytest.raises(RuntimeError):
        fs.atomic_write_text("target", "complete")
    leftovers = [n for n in os.listdir(tmp_path) if n.startswith(".tmp_")]
    assert len(leftovers) == 1 and leftovers[0].endswith("_target")
    assert (tmp_path / leftovers[0]).read_text() == "complete"


def test_copy_and_remove(fs, tmp_path):
    (tmp_path / "src").write_text("data")
    os.chmod(tmp_path / "src", 0o600)
    assert fs.copy_file("src", "deep/dst") is None
    assert (tmp_path / "deep/dst").read_text() == "data"
    assert (tmp_path / "deep/dst").stat().st_mode & 0o777 == 0o600
    fs.copy_file("src", "src")
    assert (tmp_path / "src").read_text() == "data"

    assert fs.remove_file("missing") is None
    assert fs.remove_dir_all("missing") is None
    fs.remove_file("src")
    assert not (tmp_path / "src").exists()
    fs.remove_dir_all("deep")
    assert not (tmp_path / "deep").exists()


def test_parents_and_category_paths(fs, tmp_path):
    assert fs.ensure_parent_dir("x.txt") == ""
    assert fs.ensure_parent_dir("/") == str(tmp_path)
    assert fs.ensure_parent_dir("p/q/x") == "p/q"
    assert (tmp_path / "p/q").is_dir()
    assert fs.safe_mkdir("m/n") == "m/n"
    assert (tmp_path / "m/n").is_dir()

    data = str(tmp_path / ".zel")
    assert fs.normalize_under_category("logs", "../../etc/x.log") == data + "/logs/x.log"
    assert fs.normalize_under_category("logs", "") == data + "/logs/"
    assert fs.ensure_category_path("logs", "sub/x.log") == data + "/logs/sub/x.log"
    assert (tmp_path / ".zel/logs/sub").is_dir()
    assert fs.ensure_category_path("Logs", "x") == data + "/x"
    assert fs.ensure_category_path("reports", "../r.txt") == data + "/reports/../r.txt"


def test_class_shape():
    with pytest.raises(TypeError):
        type("Sub", (FS,), {})
    assert FS.new_auto_root_py.__text_signature__ == "()"
    assert "ZELKFileSystem" in zelk.__all__


def on_small_stack(fn):
    """Runs fn on a thread with a 256 KiB stack: a walk that recursed once per
    level would overflow it long before the depths used here."""
    result = {}

    def run():
        try:
            result["value"] = fn()
        except BaseException as e:  # noqa: B036 - handed back to the test
            result["error"] = e

    old = threading.stack_size(256 << 10)
    try:
        t = threading.Thread(target=run)
        t.start()
    finally:
        threading.stack_size(old)
    t.join()
    return result


def test_deep_json_is_refused_before_it_is_walked(fs, tmp_path):
    deep = "[" * 70000 + "]" * 70000
    (tmp_path / "keep.json").write_text("[1]")
    r = on_small_stack(lambda: fs.write_json("keep.json", deep))
    assert type(r["error"]) is ValueError
    assert str(r["error"]) == "Invalid JSON: recursion limit exceeded at line 1 column 513"
    assert (tmp_path / "keep.json").read_text() == "[1]"

    (tmp_path / "deep.json").write_text(deep)
    r = on_small_stack(lambda: fs.read_json("deep.json"))
    assert type(r["error"]) is RuntimeError
    assert str(r["error"]) == "Failed to read JSON: json read failed: recursion limit exceeded at line 1 column 513"

    # 512 levels are still a document, both ways.
    ok = "[" * 512 + "]" * 512
    fs.write_json("ok.json", ok)
    assert fs.read_json("ok.json").count("[") == 512
