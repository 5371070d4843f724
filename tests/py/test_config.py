"""ZELKConfig and ZELKConfigManager as Python sees them."""
import pytest

import zelk


def test_config_map_and_getters():
    c = zelk.ZELKConfig()
    assert c.len() == 0 and c.keys() == [] and c.values() == []
    assert c.set("port", " 8080 ") is None
    c.set(key="ratio", value="2.5e3")
    c.set("", "empty")
    c.set("port", "+42")
    assert c.len() == 3
    assert c.get("port") == "+42"
    assert c.get("") == "empty"
    assert c.get("Port") is None
    assert c.contains("ratio") and not c.contains(" ratio")
    assert c.get_usize("port") == 42
    assert c.get_f64("ratio") == 2500.0
    assert c.get_usize("ratio") is None
    assert c.get_f64("missing") is None and c.get_usize("missing") is None
    assert sorted(zip(c.keys(), c.values())) == [("", "empty"), ("port", "+42"), ("ratio", "2.5e3")]
    c.set("big", "18446744073709551615")
    assert c.get_usize("big") == 18446744073709551615
    c.set("big", "18446744073709551616")
    assert c.get_usize("big") is None


def test_config_face_is_exactly_the_listed_methods():
    c = zelk.ZELKConfig()
    for name in ("get_str", "get_bool", "__len__", "__contains__"):
        assert not hasattr(c, name), name
    with pytest.raises(TypeError):
        len(c)
    with pytest.raises(TypeError, match="argument 'key'"):
        c.get(1)
    with pytest.raises(TypeError, match="argument 'value'"):
        c.set("k", None)
    with pytest.raises(TypeError):
        zelk.ZELKConfig("x")


def test_manager_from_python_stays_empty(tmp_path, monkeypatch):
    cfg = tmp_path / "app.json"
    cfg.write_text('{"x": "1"}')
    monkeypatch.setenv("ZELK_X", "env")
    m = zelk.ZELKConfigManager()
    assert m.add_file_source(str(cfg)) is None
    assert m.add_file_source(path="relative.yaml") is None
    assert m.add_environment_source() is None
    assert m.get("x") is None
    assert m.get(key="anything") is None
    assert not hasattr(m, "load") and not hasattr(m, "new_default")
    with pytest.raises(TypeError, match="argument 'path'"):
        m.add_file_source(tmp_path)


def test_top_level_registration():
    assert "ZELKConfig" in zelk.__all__ and "ZELKConfigManager" in zelk.__all__
    assert zelk.ZELKConfig.get.__text_signature__ == "($self, key)"
    with pytest.raises(TypeError):
        class Sub(zelk.ZELKConfig):
            pass
