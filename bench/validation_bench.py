"""Validation from Python against jsonschema and fastjsonschema, in one process.

Run: PYTHONPATH=build/python /usr/bin/python3 bench/validation_bench.py
Each group checks the same values with the same rules in each library and
prints time per call and the ratio zelk / other (below 1: zelk is faster).
The schema cases start from JSON text for every library (zelk parses the
text itself; the others get json.loads first), and collect every error
where the library can (jsonschema's iter_errors; fastjsonschema stops at
the first).
"""
import json
import sys
import timeit

import fastjsonschema
import jsonschema

import ratios
import zelk

N = 50_000
REPEAT = 5

M = zelk.ZELKValidationModule

EMAIL_SCHEMA = {"type": "string", "maxLength": 255, "pattern": r"^[a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\.[a-zA-Z]{2,}$"}
USERNAME_SCHEMA = {"type": "string", "minLength": 3, "maxLength": 32, "pattern": r"^[a-zA-Z0-9]+$"}
DOC_SCHEMA = {"type": "object", "required": ["id", "name", "email", "tags"]}
STRING_SCHEMA = {"type": "string", "minLength": 3, "maxLength": 64, "pattern": "^[a-z]+-\\d+$",
                 "enum": ["alpha-1", "beta-22", "gamma-333"]}


def jsonschema_check(schema):
    validator = jsonschema.Draft7Validator(schema)
    return lambda value: list(validator.iter_errors(value))


def fast_check(schema):
    validate = fastjsonschema.compile(schema)

    def check(value):
        try:
            validate(value)
            return True
        except fastjsonschema.JsonSchemaException:
            return False
    return check


def time_call(fn, arg):
    return min(timeit.repeat(lambda: fn(arg), number=N, repeat=REPEAT)) / N * 1e9


def group(title, zelk_fn, zelk_arg, schema, value, from_text=False):
    js = jsonschema_check(schema)
    fj = fast_check(schema)
    if from_text:
        js_fn, fj_fn, other_arg = (lambda t: js(json.loads(t))), (lambda t: fj(json.loads(t))), zelk_arg
    else:
        js_fn, fj_fn, other_arg = js, fj, value
    z = time_call(zelk_fn, zelk_arg)
    j = time_call(js_fn, other_arg)
    f = time_call(fj_fn, other_arg)
    print(f"{title}")
    print(f"  {'zelk':24} {z:10.1f} ns")
    print(f"  {'jsonschema':24} {j:10.1f} ns   zelk/jsonschema {z / j:6.3f}")
    print(f"  {'fastjsonschema':24} {f:10.1f} ns   zelk/fastjsonschema {z / f:6.3f}")
    ratios.times(title, "jsonschema", z, j)
    ratios.times(title, "fastjsonschema", z, f)


def main():
    for value in ["user.name+tag@example.com", "not-an-email"]:
        group(f"email <{value}>", M.validate_email, value, EMAIL_SCHEMA, value)
    for value in ["alice42", "a!"]:
        group(f"username <{value}>", M.validate_username, value, USERNAME_SCHEMA, value)

    doc = json.dumps({"id": 7, "name": "x", "email": "a@b.cd", "tags": ["a", "b"], "extra": {"k": [1, 2, 3]}})
    bad = json.dumps({"id": 7})
    for label, text in [("object document, valid", doc), ("object document, missing members", bad)]:
        sv = zelk.ZELKSchemaValidator(json.dumps(DOC_SCHEMA))
        group(f"schema: {label}", sv.validate_json, text, DOC_SCHEMA, None, from_text=True)
    for value in ["beta-22", "Nope"]:
        sv = zelk.ZELKSchemaValidator(json.dumps(STRING_SCHEMA))
        group(f"schema: string with pattern and enum <{value}>", sv.validate_json, json.dumps(value), STRING_SCHEMA,
              None, from_text=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
