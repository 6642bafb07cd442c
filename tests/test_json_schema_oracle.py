"""Our JSON Schema validator and Python's jsonschema (Draft202012Validator) must give the same
verdict on generated schema and data pairs, and refuse the same schemas whose keyword values break
the draft's meta-schema."""

import json
import os
import random
import subprocess
from pathlib import Path

import pytest

jsonschema = pytest.importorskip("jsonschema")

BUILD = Path(os.environ.get("QM_BUILD_DIR", "build/test"))
PROBE = BUILD / "support" / "plugin_probe"

KEYS = ["a", "b", "id", "\u00e9t\u00e9"]
STRINGS = ["", "a", "ab", "abc", "\u00e9", "\u00e9\u00e9", "\U0001f4a9", "x y", "A1", "a-b",
           "https://h", "2020", "id"]
NUMBERS = [0, 1, -1, 2, 1.0, 1.5, -0.5, 10, 100, 9007199254740992, -9223372036854775808, 0.1, 3.0]
PATTERNS = ["^a", "b$", "^[a-z]+$", "[0-9]", "^https://", "^[a-zA-Z][a-zA-Z0-9_]{0,3}$", "a|b"]
TYPES = ["null", "boolean", "object", "array", "number", "string", "integer"]


def random_value(rng, depth=0):
    kind = rng.randrange(7 if depth < 2 else 5)
    if kind == 0:
        return None
    if kind == 1:
        return rng.choice([True, False])
    if kind == 2:
        return rng.choice(NUMBERS)
    if kind in (3, 4):
        return rng.choice(STRINGS)
    if kind == 5:
        return [random_value(rng, depth + 1) for _ in range(rng.randrange(4))]
    return {k: random_value(rng, depth + 1) for k in rng.sample(KEYS, rng.randrange(4))}


def random_schema(rng, depth=0, defs=()):
    """A schema of the supported keywords; `defs` names the $defs entries a $ref may use."""
    if depth > 0 and rng.random() < 0.1:
        return rng.choice([True, False])
    schema = {}
    for _ in range(rng.randrange(1, 4)):
        word = rng.choice([
            "type", "type", "const", "enum", "pattern", "minLength", "maxLength", "required",
            "properties", "properties", "additionalProperties", "items", "minItems", "maxItems",
            "uniqueItems", "minimum", "maximum", "minProperties", "maxProperties", "propertyNames",
            "oneOf", "allOf", "if", "ref", "title"])
        nested = depth < 2
        if word == "type":
            schema["type"] = rng.choice(TYPES) if rng.random() < 0.7 else rng.sample(TYPES, 2)
        elif word == "const":
            schema["const"] = random_value(rng, 1)
        elif word == "enum":
            schema["enum"] = [random_value(rng, 1) for _ in range(rng.randrange(4))]
        elif word == "pattern":
            schema["pattern"] = rng.choice(PATTERNS)
        elif word in ("minLength", "maxLength", "minItems", "maxItems", "minProperties",
                      "maxProperties"):
            schema[word] = rng.choice([0, 1, 2, 3, 2.0])
        elif word == "required":
            schema["required"] = rng.sample(KEYS, rng.randrange(3))
        elif word == "properties" and nested:
            schema["properties"] = {k: random_schema(rng, depth + 1, defs)
                                    for k in rng.sample(KEYS, rng.randrange(1, 3))}
        elif word == "additionalProperties":
            schema["additionalProperties"] = (rng.choice([True, False]) if not nested or rng.random() < 0.6
                                              else random_schema(rng, depth + 1, defs))
        elif word in ("items", "propertyNames") and nested:
            schema[word] = random_schema(rng, depth + 1, defs)
        elif word == "uniqueItems":
            schema["uniqueItems"] = rng.choice([True, False])
        elif word in ("minimum", "maximum"):
            schema[word] = rng.choice(NUMBERS)
        elif word in ("oneOf", "allOf") and nested:
            schema[word] = [random_schema(rng, depth + 1, defs) for _ in range(rng.randrange(1, 3))]
        elif word == "if" and nested:
            schema["if"] = random_schema(rng, depth + 1, defs)
            if rng.random() < 0.8:
                schema["then"] = random_schema(rng, depth + 1, defs)
            if rng.random() < 0.8:
                schema["else"] = random_schema(rng, depth + 1, defs)
        elif word == "ref" and defs:
            schema["$ref"] = "#/$defs/" + rng.choice(defs)
        elif word == "title":
            schema["title"] = "t"
    return schema


def with_defs(rng):
    names = ("n", "s") if rng.random() < 0.5 else ()
    schema = random_schema(rng, 0, names)
    if isinstance(schema, dict) and names:
        schema["$defs"] = {name: random_schema(rng, 1) for name in names}
    return schema


def probe(schema, data):
    out = subprocess.run([str(PROBE), "schema", json.dumps(schema)] + [json.dumps(d) for d in data],
                         capture_output=True, text=True, check=True)
    return out.stdout.split("\n")[:-1]


def python_verdicts(schema, data):
    try:
        jsonschema.Draft202012Validator.check_schema(schema)
    except jsonschema.SchemaError:
        return ["refused"]
    validator = jsonschema.Draft202012Validator(schema)
    return ["valid" if validator.is_valid(d) else "invalid" for d in data]


def test_verdicts_agree_with_python_jsonschema():
    rng = random.Random(20261226)
    disagreements = []
    outcomes = set()
    pairs = 0
    for _ in range(300):
        schema = with_defs(rng)
        # Data drawn at random and from the schema's own values, so both verdicts occur.
        data = [random_value(rng) for _ in range(6)]
        if isinstance(schema, dict):
            data += [v for k, v in schema.items() if k == "const"]
            data += schema.get("enum", [])[:2]
        ours = probe(schema, data)
        theirs = python_verdicts(schema, data)
        outcomes.update(ours)
        pairs += len(data)
        if ours != theirs:
            disagreements.append(f"{json.dumps(schema)} on {json.dumps(data)}: ours {ours} python {theirs}")
    assert not disagreements, "\n".join(disagreements[:20])
    assert {"valid", "invalid"} <= outcomes
    assert pairs > 1500


# Keyword values against the meta-schema: each refused by both or by neither.
BAD_AND_GOOD_VALUES = [
    ("minLength", -1), ("minLength", 1.5), ("minLength", "1"), ("minLength", 2.0), ("minLength", 0),
    ("maxItems", -3), ("maxItems", True), ("maxProperties", None), ("minProperties", 4),
    ("required", [1]), ("required", ["a", "a"]), ("required", "a"), ("required", []),
    ("required", ["a", "b"]), ("enum", {}), ("enum", "a"), ("enum", []), ("enum", [1, 1]),
    ("type", "float"), ("type", []), ("type", ["string", "string"]), ("type", 1),
    ("type", ["string", "null"]), ("uniqueItems", 1), ("uniqueItems", False), ("pattern", 5),
    ("oneOf", []), ("oneOf", {}), ("oneOf", [{}]), ("allOf", [1]), ("allOf", [True]),
    ("properties", []), ("properties", {"a": 1}), ("properties", {"a": False}),
    ("items", []), ("items", [{}]), ("items", False), ("additionalProperties", 0),
    ("propertyNames", "x"), ("if", 1), ("then", []), ("minimum", "1"), ("minimum", 1.5),
    ("maximum", None), ("title", 1), ("description", []), ("$defs", []), ("$defs", {"a": 1}),
    ("$comment", 1), ("deprecated", "no"), ("readOnly", True), ("examples", 1), ("examples", []),
]


@pytest.mark.parametrize("word,value", BAD_AND_GOOD_VALUES,
                         ids=[f"{w}={json.dumps(v)}" for w, v in BAD_AND_GOOD_VALUES])
def test_refusals_agree_with_check_schema(word, value):
    schema = {word: value}
    ours = probe(schema, [None])
    theirs = python_verdicts(schema, [None])
    assert (ours == ["refused"]) == (theirs == ["refused"]), f"ours {ours} python {theirs}"
