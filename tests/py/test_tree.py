"""The module tree: one module per process, classes placed in table order."""
import importlib
import subprocess
import sys

import pytest

import zelk

SUBMODULES = ["device", "cache", "fs", "hooks", "observability", "queue", "gateway", "service_mesh", "auth",
              "database", "validation", "protocol", "grpc", "ws"]


def test_module_identity():
    assert zelk.__name__ == "zelk"
    assert zelk.__doc__ == "Initialize the Python module"


def test_all_lists_classes_then_submodules():
    assert zelk.__all__[-14:] == SUBMODULES
    classes = zelk.__all__[:-14]
    assert len(classes) == len(set(classes))
    assert "ZELKError" in classes
    for name in classes:
        assert isinstance(getattr(zelk, name), type)
    # the module holds classes and submodules only
    public = {n for n in vars(zelk) if not n.startswith("__")}
    assert public == set(zelk.__all__)


def test_submodules_are_attributes_not_importable():
    for name in SUBMODULES:
        sub = getattr(zelk, name)
        assert sub.__name__ == name
        assert isinstance(sub.__all__, list)
        assert f"zelk.{name}" not in sys.modules
        with pytest.raises(ModuleNotFoundError):
            importlib.import_module(f"zelk.{name}")
    from zelk import cache  # noqa: F401  (import of the attribute works)


def test_variant_classes_are_not_module_attributes():
    assert zelk.ZELKError.Io.__name__ == "ZELKError_Io"
    assert not hasattr(zelk, "ZELKError_Io")


def test_class_names_carry_no_module_prefix():
    assert zelk.ZELKError.__name__ == "ZELKError"
    assert zelk.ZELKError.__qualname__ == "ZELKError"
    assert zelk.ZELKError.__module__ == "builtins"
    assert repr(zelk.ZELKError) == "<class 'ZELKError'>"


def test_import_twice_returns_the_same_module():
    first = sys.modules["zelk"]
    assert importlib.import_module("zelk") is first
    del sys.modules["zelk"]
    try:
        again = importlib.import_module("zelk")
        assert again is first
    finally:
        sys.modules["zelk"] = first


def test_fresh_interpreter_imports_cleanly():
    code = "import warnings; warnings.simplefilter('error'); import zelk; print(len(zelk.__all__))"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert int(out.stdout) == len(zelk.__all__)
