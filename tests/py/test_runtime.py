"""The application runtime from Python: builder, records, py_run, context, hooks."""
import json
import os
import pathlib
import time

import pytest

import zelk


@pytest.fixture
def project(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    for name in list(os.environ):
        if name.startswith("ZELK_"):
            monkeypatch.delenv(name)
    return tmp_path


def wait_for(path, needle, timeout=5.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if path.exists() and needle in path.read_text():
            return path.read_text()
        time.sleep(0.05)
    raise AssertionError(f"{needle!r} never appeared in {path}")


def test_hook_vocabulary():
    assert int(zelk.ZELKModulePhase.AsyncAfterShutdown) == 13
    assert int(zelk.ZELKHookKind.ConfigReload) == 8
    assert repr(zelk.ZELKHookKind.Startup) == "ZELKHookKind.Startup"
    assert zelk.hooks.__all__ == ["ZELKHookKind", "ZELKModulePhase", "ZELKHookEvent", "ZELKHookBus"]
    assert zelk.hooks.ZELKHookBus is zelk.ZELKHookBus
    zelk.ZELKHookBus()
    with pytest.raises(TypeError, match="^cannot create"):
        zelk.ZELKHookEvent()
    with pytest.raises(TypeError, match="^cannot create"):
        zelk.ZELKHookKind()


def test_records():
    m = zelk.ZELKPythonServiceModule("m")
    assert (m.name, m.priority, m.is_critical, m.dependencies) == ("m", 0, True, [])
    m.dependencies.append("x")
    assert m.dependencies == []
    m.dependencies = ["x"]
    assert m.dependencies == ["x"]
    with pytest.raises(TypeError, match="^argument 'dependencies': "):
        m.dependencies = "x"
    with pytest.raises(OverflowError):
        m.priority = 2**31
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del m.name

    class Mine(zelk.ZELKPythonServiceModule):
        def start(self):
            raise AssertionError("never called")

    assert Mine("s").name == "s"
    with pytest.raises(TypeError):
        type("X", (zelk.ZELKPythonModule,), {})
    with pytest.raises(TypeError):
        type("X", (zelk.ZELKPythonModuleAdapter,), {})


def test_builder_moves_state(project):
    b = zelk.ZELKAppBuilder()
    b2 = b.py_with_config("x.yaml")
    assert b2 is not b
    with pytest.raises(TypeError, match="^argument 'module': "):
        b2.py_with_module(zelk.ZELKPythonModule("p"))
    with pytest.raises(TypeError, match="^argument 'modules': "):
        b2.py_with_modules("abc")
    # the failed calls left the state in place: the configured file is read
    (project / "x.yaml").write_text("fs:\n  app_data_root: data_x\n")
    rt = b2.py_build()
    assert pathlib.Path(rt.get_context().fs().get_app_dir()).name == "data_x"
    # b2 was emptied by py_build; b by the first call
    rt2 = b.py_build()
    assert pathlib.Path(rt2.get_context().fs().get_app_dir()).name == ".zel"


def test_config_path_with_a_nul_names_no_file(project):
    # The system would read "c.json" (as YAML, by the name's extension).
    (project / "c.json").write_text("fs:\n  app_data_root: data_nul\n")
    rt = zelk.ZELKAppBuilder().py_with_config("c.json\0.yaml").py_build()
    assert pathlib.Path(rt.get_context().fs().get_app_dir()).name == ".zel"


def test_dependency_errors(project):
    a = zelk.ZELKPythonServiceModule("A")
    a.dependencies = ["X"]
    with pytest.raises(RuntimeError, match="^Module A depends on missing module: X$"):
        zelk.ZELKAppBuilder().py_with_module(a).py_build()
    b = zelk.ZELKPythonServiceModule("B")
    a.dependencies = ["B"]
    b.dependencies = ["A"]
    with pytest.raises(RuntimeError, match="^Circular dependency detected: A -> B$"):
        zelk.ZELKAppBuilder().py_with_modules([a, b]).py_build()


def test_py_run_end_to_end(project):
    db = zelk.ZELKPythonServiceModule("db")
    db.priority = 5
    api = zelk.ZELKPythonAsyncServiceModule("api")
    api.dependencies = ["db"]
    calls = []
    rt = zelk.ZELKAppBuilder().py_with_module(db).py_with_async_module(api).py_build()
    assert rt.py_run(lambda: calls.append(1)) is None
    assert calls == [1]
    summary = project / ".zel" / "observability" / "lifecycle_analytics.json"
    data = json.loads(summary.read_text())
    assert list(data) == ["per_kind", "per_module", "per_phase", "timestamp", "total_events"]
    assert set(data["per_module"]) >= {"db", "ZELK.LifecycleObserver", "ZELK.LogAnalytics"}
    log = wait_for(project / ".zel" / "logs" / "zel.log", "summary_path=")
    assert "kind=BeforeModulesStart module=api phase=async_start" in log
    ctx = rt.get_context()
    assert ctx.metrics_registry() is not None
    assert isinstance(rt.logger(), zelk.ZELKLogger)


def test_py_run_callback_errors_do_not_stop_the_lifecycle(project, monkeypatch):
    reported = []
    monkeypatch.setattr("sys.unraisablehook", lambda info: reported.append(info.exc_type))
    rt = zelk.ZELKAppBuilder().py_build()
    assert rt.py_run(None) is None
    assert reported == []  # a callback that cannot be called is accepted silently
    assert rt.py_run(lambda: 1 / 0) is None
    assert reported == [ZeroDivisionError]
    inner = []

    def nested():
        try:
            rt.py_run(lambda: None)
        except RuntimeError as e:
            inner.append(str(e))

    assert rt.py_run(nested) is None
    assert inner and "already running" in inner[0]
    assert (project / ".zel" / "observability" / "lifecycle_analytics.json").exists()
    with pytest.raises(TypeError):
        rt.py_run()


def test_context_default(project):
    (project / "config").mkdir()
    (project / "config" / "zel.yaml").write_text("fs:\n  app_data_root: data\n")
    ctx = zelk.ZELKServiceContext()
    assert ctx.metrics_registry() is None
    assert pathlib.Path(ctx.fs().get_app_dir()) == project / "data"
    assert ctx.fs() is not ctx.fs()
    assert ctx.config().get("fs.app_data_root") == "data"
    assert isinstance(ctx.hooks(), zelk.ZELKHookBus)
    assert isinstance(ctx.logger(), zelk.ZELKLogger)


def test_builtin_classes():
    o = zelk.ZELKLifecycleObserver()
    assert (o.name(), o.is_critical(), repr(o)) == ("ZELK.LifecycleObserver", False, "ZELKLifecycleObserver")
    with pytest.raises(TypeError, match="^cannot create"):
        zelk.ZELKLogAnalyticsModule()
    with pytest.raises(TypeError, match="^cannot create"):
        zelk.ZELKAppRuntime()


def test_quickstart_demo_runs():
    import subprocess
    import sys
    root = pathlib.Path(__file__).resolve().parents[2]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, str(root / "examples" / "quickstart.py")], capture_output=True, text=True,
                         env=env, timeout=60)
    assert out.returncode == 0, out.stderr
    assert "lifecycle_analytics.json" in out.stdout
    assert ("module order: database -> ZELK.LogAnalytics -> ZELK.LifecycleObserver -> metrics -> cache -> api"
            in out.stdout)
