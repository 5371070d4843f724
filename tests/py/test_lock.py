"""ZELKLockError as Python data."""
import pytest

import zelk

L = zelk.ZELKLockError


def test_texts():
    plain = L("db", False)
    assert str(plain) == "Lock acquisition failed: db"
    assert repr(plain) == 'ZELKLockError { context: "db", is_poisoned: false }'
    poisoned = L.create_poisoned('a"b')
    assert poisoned.is_poisoned is True and poisoned.context == 'a"b'
    assert str(poisoned) == 'Lock poisoned during acquisition: a"b'
    assert repr(poisoned) == 'ZELKLockError { context: "a\\"b", is_poisoned: true }'
    assert L.create_from_context(context="x").is_poisoned is False
    assert L(context="c", is_poisoned=True).is_poisoned is True


def test_argument_rules():
    with pytest.raises(TypeError, match="^argument 'is_poisoned': "):
        L("db", 1)
    with pytest.raises(TypeError, match="^argument 'context': "):
        L(None, False)
    with pytest.raises(AttributeError):
        L("db", False).context = "x"
    assert L.__text_signature__ == "(context, is_poisoned)"
    assert not issubclass(L, BaseException)
