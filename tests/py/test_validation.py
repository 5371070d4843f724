"""The validation classes from Python: results, builder, runner, ready-made checks, schema validator."""
import pytest

import zelk
from zelk import validation as v

M = v.ZELKValidationModule
PASSED = "Validation passed"

CLASSES = ["ZELKValidationError", "ZELKValidationResult", "ZELKValidationSeverity", "ZELKValidatorBuilder",
           "ZELKValidationRunner", "ZELKSanitizer", "ZELKSanitizationConfig", "ZELKSchemaValidator",
           "ZELKValidationModule"]


def test_classes_registered_at_top_level_and_submodule():
    for name in CLASSES:
        assert getattr(v, name) is getattr(zelk, name)


@pytest.mark.parametrize("name", ["ZELKValidationError", "ZELKValidationModule", "ZELKSanitizer",
                                  "ZELKSanitizationConfig"])
def test_classes_without_constructor(name):
    cls = getattr(v, name)
    with pytest.raises(TypeError, match=rf"^cannot create '{cls.__module__}\.{cls.__qualname__}' instances$"):
        cls()


def test_members_only_as_declared():
    assert [n for n in vars(v.ZELKSanitizer) if not n.startswith("__")] == []
    assert [n for n in vars(v.ZELKValidationError) if not n.startswith("__")] == []
    assert {n for n in vars(v.ZELKValidationResult) if not n.startswith("__")} == {"success", "failure"}
    assert not hasattr(v.ZELKValidatorBuilder("f"), "build")


def test_severity_values():
    S = v.ZELKValidationSeverity
    assert [int(S.Error), int(S.Warning), int(S.Info), int(S.Critical)] == [0, 1, 2, 3]
    assert repr(S.Warning) == "ZELKValidationSeverity.Warning"


def test_result_constructors_and_text():
    R = v.ZELKValidationResult
    assert str(R(True)) == PASSED
    assert str(R(False)) == "Validation failed with 0 error(s): "
    assert str(R.success()) == PASSED
    assert str(R.failure([])) == PASSED
    with pytest.raises(TypeError, match="argument 'errors'"):
        R.failure([1])
    with pytest.raises(TypeError):
        R("yes")


@pytest.mark.parametrize("method, args, text", [
    ("validate_username", ("a!",), "Validation failed with 2 error(s): username: Value must be at least 3 "
                                   "characters, username: Value must contain only alphanumeric characters"),
    ("validate_username", ("",), "Validation failed with 3 error(s): username: Value cannot be empty, username: "
                                 "Value must be at least 3 characters, username: Value must contain only "
                                 "alphanumeric characters"),
    ("validate_username", ("alice42",), PASSED),
    ("validate_password", (" " * 8,), "Validation failed with 1 error(s): password: Value cannot be empty"),
    ("validate_password", ("short",), "Validation failed with 1 error(s): password: Value must be at least 8 "
                                      "characters"),
    ("validate_email", ("a" * 244 + "@example.com",), "Validation failed with 1 error(s): email: Value must be at "
                                                       "most 255 characters"),
    ("validate_email", ("not-an-email",), "Validation failed with 1 error(s): email: Invalid email format"),
    ("validate_url", ("https://m\u00fcnchen.de/a?b#c",), PASSED),
    ("validate_url", ("example.com",), "Validation failed with 1 error(s): url: Invalid URL format"),
    ("validate_ip", ("256.1.1.1",), "Validation failed with 1 error(s): ip: IP address octet out of range"),
    ("validate_ip", ("1.2.3",), "Validation failed with 1 error(s): ip: Invalid IP address format"),
    ("validate_not_empty", ("title", "\u3000"), "Validation failed with 1 error(s): title: Value cannot be empty"),
    ("validate_length", ("f", "h\u00e9llo", 5, 5), PASSED),
    ("validate_length", ("f", "abc", 1, 2), "Validation failed with 1 error(s): f: Value must be at most 2 "
                                            "characters"),
])
def test_static_validators(method, args, text):
    assert str(getattr(M, method)(*args)) == text


def test_static_validator_arguments():
    assert str(M.validate_length(field_name="f", value="ab", min=2, max=3)) == PASSED
    with pytest.raises(OverflowError):
        M.validate_length("f", "ab", -1, 3)
    with pytest.raises(TypeError, match="argument 'value'"):
        M.validate_email(None)


def test_builder_methods_append_in_place():
    b = v.ZELKValidatorBuilder("code")
    for name in ["add_email", "add_url", "add_ip", "add_uuid", "add_base64", "add_numeric", "add_alphanumeric",
                 "add_not_empty"]:
        assert getattr(b, name)() is None
    assert b.add_min_length(1) is None
    assert b.add_max_length(5) is None
    assert b.add_min_value(-2**63) is None
    assert b.add_max_value(2**63 - 1) is None
    assert b.add_range(10, 1) is None
    assert b.add_contains(substring="x") is None
    assert b.set_nullable(True) is None
    assert b.set_optional(optional=False) is None
    with pytest.raises(OverflowError):
        b.add_min_length(-1)
    with pytest.raises(OverflowError):
        b.add_max_value(2**63)


def test_runner_from_python_has_no_rules():
    r = v.ZELKValidationRunner("age")
    assert str(r.validate("anything")) == PASSED
    assert str(r.validate(value="")) == PASSED
    assert str(r.validate_optional(None)) == "Validation failed with 1 error(s): age: Value is required"
    assert str(r.validate_optional("x")) == PASSED
    with pytest.raises(TypeError, match="argument 'value'"):
        r.validate(None)
    assert r.validate("a") is not r.validate("a")


@pytest.mark.parametrize("schema, data, text", [
    ("not json", "[1]", PASSED),
    ('{"type":"integer"}', "5", PASSED),
    ('{"type":"integer"}', "5.0", "Validation failed with 1 error(s): root: Expected integer, got 5.0"),
    ('{"type":"integer"}', '"abc"', 'Validation failed with 1 error(s): root: Expected integer, got "abc"'),
    ('{"type":"object"}', "{oops", "Validation failed with 1 error(s): root: Expected object, got null"),
    ('{"type":"string","minLength":2}', "1", "Validation failed with 1 error(s): root: Expected string, got 1"),
    ('{"required":["a","b"]}', '{"a":1}', "Validation failed with 1 error(s): b: Field is required"),
    ('{"required":["a","b"]}', "[]", PASSED),
    ('{"minLength":3}', '"h\u00e9\u00e9"', PASSED),
    ('{"pattern":"("}', '"x"', PASSED),
    ('{"pattern":"^\\\\d+$"}', '"\u0661\u0662"', PASSED),
    ('{"enum":[1,"x"]}', "1.0", "Validation failed with 1 error(s): root: Value must be one of the allowed values"),
    ('{"enum":[1,"x"]}', '"x"', PASSED),
    ('{"type":["string"]}', "1", PASSED),
    # numbers in the library's own JSON forms
    ('{"type":"string"}', "[1e-7,1e15,1e-5]",
     "Validation failed with 1 error(s): root: Expected string, got [1e-7,1000000000000000.0,0.00001]"),
])
def test_schema_validator(schema, data, text):
    assert str(v.ZELKSchemaValidator(schema).validate_json(data)) == text


def test_schema_validator_arguments():
    s = v.ZELKSchemaValidator(schema='{"type":"string"}')
    assert str(s.validate_json(data='"x"')) == PASSED
    with pytest.raises(TypeError, match="argument 'data'"):
        s.validate_json(b"{}")
    with pytest.raises(TypeError, match="argument 'schema'"):
        v.ZELKSchemaValidator({})
    assert "accepts every document" in v.ZELKSchemaValidator.__doc__
