"""The embedded plugin manifest schema and the manifest hash, against outside implementations.

ajv 8 (draft 2020-12 build, from tests/oracle) and Python's jsonschema (Draft202012Validator)
compile the schema that plugin_probe prints and must judge ~200 manifests made from two valid
ones exactly as `manifest schema-check` does. Python's jsonschema also judges generated action
schemas and data within the keywords an action schema may use, against `validate-data`. The
manifest hash must equal SHA-256 over Python's sorted compact json.dumps of the exported
manifest, and a cold process validating from 16 threads compiles the schema once."""

import copy
import hashlib
import json
import os
import random
import shutil
import subprocess
from pathlib import Path

import pytest

jsonschema = pytest.importorskip("jsonschema")

BUILD = Path(os.environ.get("QM_BUILD_DIR", "build/test"))
SOURCE = Path(os.environ.get("QM_SOURCE_DIR", Path(__file__).resolve().parent.parent))
PROBE = BUILD / "support" / "plugin_probe"
FIXTURES = SOURCE / "tests" / "fixtures" / "plugins"
ORACLE = SOURCE / "tests" / "oracle"

needs_ajv = pytest.mark.skipif(
    shutil.which("node") is None or not (ORACLE / "node_modules" / "ajv").is_dir(),
    reason="ajv is not installed (scripts/install-deps runs npm ci in tests/oracle)")


def probe(*args, stdin=None):
    return subprocess.run([str(PROBE), *args], capture_output=True, text=True, input=stdin)


def fixture(name):
    return json.loads((FIXTURES / name).read_text(encoding="utf-8"))


def canonical(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def embedded_schema():
    out = probe("manifest", "schema")
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


# ------------------------------------------------------------------------------------------------
# Generated manifests: every rule of the schema at its bound and one past it.

def text_of(length, unit="a"):
    return unit * length


def generated_manifests():
    rest = fixture("rest_manifest.json")
    mcp = fixture("mcp_manifest.json")
    cases = [("rest fixture", rest), ("mcp fixture", mcp)]

    def add(name, base, change):
        m = copy.deepcopy(base)
        change(m)
        cases.append((name, m))

    def setter(*path_and_value):
        *path, key, value = path_and_value

        def change(m):
            node = m
            for step in path:
                node = node[step]
            if value is DELETE:
                node.pop(key, None)
            else:
                node[key] = value
        return change

    # Lengths at the bound and past it, in ASCII and in characters of two, three and four bytes.
    for key, low, high in (("name", 1, 100), ("description", 1, 2000), ("category", 1, 80)):
        for unit in ("a", "\u00e9", "\u20ac", "\U0001f600"):
            add(f"{key} {high} x {unit!r}", rest, setter(key, text_of(high, unit)))
            add(f"{key} {high + 1} x {unit!r}", rest, setter(key, text_of(high + 1, unit)))
        add(f"{key} empty", rest, setter(key, ""))
        add(f"{key} not text", rest, setter(key, 5))
    for unit in ("a", "\u00e9"):
        add(f"publisher name 100 {unit!r}", rest, setter("publisher", "name", text_of(100, unit)))
        add(f"publisher name 101 {unit!r}", rest, setter("publisher", "name", text_of(101, unit)))
        add(f"action name 101 {unit!r}", rest, setter("actions", 0, "name", text_of(101, unit)))
        add(f"action description 2000 {unit!r}", rest, setter("actions", 0, "description", text_of(2000, unit)))
        add(f"action description 2001 {unit!r}", rest, setter("actions", 0, "description", text_of(2001, unit)))
        add(f"mcpTool 128 {unit!r}", mcp, setter("actions", 0, "mcpTool", text_of(128, unit)))
        add(f"mcpTool 129 {unit!r}", mcp, setter("actions", 0, "mcpTool", text_of(129, unit)))
        add(f"resourceParameter 64 {unit!r}", rest, setter("actions", 0, "resourceParameter", text_of(64, unit)))
        add(f"resourceParameter 65 {unit!r}", rest, setter("actions", 0, "resourceParameter", text_of(65, unit)))
        add(f"query value 64 {unit!r}", rest, setter("actions", 0, "http", "query", {"q": text_of(64, unit)}))
        add(f"query value 65 {unit!r}", rest, setter("actions", 0, "http", "query", {"q": text_of(65, unit)}))
        add(f"header value 256 {unit!r}", rest, setter("actions", 0, "http", "headers", {"accept": text_of(256, unit)}))
        add(f"header value 257 {unit!r}", rest, setter("actions", 0, "http", "headers", {"accept": text_of(257, unit)}))
        add(f"body parameter 64 {unit!r}", rest,
            setter("actions", 1, "http", "body", {"mode": "json", "parameter": text_of(64, unit)}))
        add(f"body parameter 65 {unit!r}", rest,
            setter("actions", 1, "http", "body", {"mode": "json", "parameter": text_of(65, unit)}))
    add("body parameter empty", rest, setter("actions", 1, "http", "body", {"mode": "json", "parameter": ""}))
    origin_2048 = "https://" + "a" * (2048 - len("https://"))
    add("origin 2048", rest, setter("network", "allowedOrigins", [origin_2048]))
    add("origin 2049", rest, setter("network", "allowedOrigins", [origin_2048 + "b"]))
    add("endpoint 2048", mcp, setter("mcp", "endpoint", origin_2048))
    add("endpoint 2049", mcp, setter("mcp", "endpoint", origin_2048 + "b"))
    add("path 2048", rest, setter("actions", 0, "http", "path", "/" + "a" * 2047))
    add("path 2049", rest, setter("actions", 0, "http", "path", "/" + "a" * 2048))
    add("id 160", rest, setter("id", "a.b." + "c" * 156))
    add("id 161", rest, setter("id", "a.b." + "c" * 157))

    # Patterns.
    for value in ("dev.example.tracker", "a.b.c", "a1.b_-.c-9", "a.b", "A.b.c", "1a.b.c", "a..b.c", "a.b.c.",
                  "a.b.c\n", "x.y.z.w", "a.b1.c", "a._b.c", "\u00e9.b.c"):
        add(f"id {value!r}", rest, setter("id", value))
    for value in ("1.0.0", "10.20.30", "01.2.3", "1.2", "1.2.3.4", "1.2.x", "v1.2.3", "1.2.3-beta", " 1.2.3", "1.2.3\n"):
        add(f"version {value!r}", rest, setter("version", value))
    for value in ("issues.get", "a", "a" + "b" * 127, "a" + "b" * 128, "A", "1a", "a b", "a-b.c_d", ""):
        add(f"action id {value!r}", rest, setter("actions", 0, "id", value))
    for value in ("token", "T", "a" + "b" * 63, "a" + "b" * 64, "1a", "_a", "a-b", "a_b9"):
        add(f"credential name {value!r}", rest, setter("credentials", 0, "name", value))
    for value in ("/v1/x", "/x", "//x", "/", "x/y", "", "/\u00e9", "/{a}"):
        add(f"path {value!r}", rest, setter("actions", 0, "http", "path", value))
    for value in ("https://api.example.com", "http://api.example.com", "https:/x", "HTTPS://x", " https://x", "https://"):
        add(f"origin {value!r}", rest, setter("network", "allowedOrigins", [value]))

    # Constants and enumerations.
    for key, good, bads in (("schemaVersion", 1, [2, 0, "1", True, None, 1.5]),
                            ("visibility", "private", ["public", "Private", ""]),
                            ("minimumHostApiVersion", "1.0.0", ["1.0", "2.0.0"]),
                            ("type", "builtin", ["REST", "mcp", 1, None])):
        add(f"{key} {good!r}", rest, setter(key, good))
        for bad in bads:
            add(f"{key} {bad!r}", rest, setter(key, bad))
    add("schemaVersion 1.0", rest, setter("schemaVersion", 1.0))
    add("verified true", rest, setter("publisher", "verified", True))
    add("verified 0", rest, setter("publisher", "verified", 0))
    for field, values in (("type", ["api_key", "bearer", "basic"]), ("header", ["authorization", "x-api-key", "Authorization"]),
                          ("prefix", ["", "Bearer ", "Bearer", "bearer "]), ("required", [True, False, "yes"])):
        for value in values:
            add(f"credential {field} {value!r}", rest, setter("credentials", 0, field, value))
    for value in ("read", "write", "delete", "Read", "list"):
        add(f"effect {value!r}", rest, setter("actions", 0, "effect", value))
    for value in ("GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "get", "OPTIONS"):
        add(f"method {value!r}", rest, setter("actions", 0, "http", "method", value))
    for value in ("json", "http", "text", None):
        add(f"responseMode {value!r}", rest, setter("actions", 0, "http", "responseMode", value))
    for value in ("2025-03-26", "2024-11-05"):
        add(f"protocolVersion {value!r}", mcp, setter("mcp", "protocolVersion", value))

    # Numbers at their bounds.
    for key, low, high in (("timeoutMs", 100, 30000), ("maxInputBytes", 2, 65536), ("maxConcurrent", 1, 4),
                           ("requestsPerMinute", 1, 60)):
        for value in (low, low - 1, high, high + 1, float(high), high - 0.5, str(low)):
            add(f"runtime {key} {value!r}", rest, setter("runtime", key, value))
    for value in (2, 1, 1048576, 1048577, 2.0, 18446744073709551615, -1):
        add(f"maxResponseBytes {value!r}", rest, setter("actions", 0, "maxResponseBytes", value))

    # List and map sizes.
    slot = {"name": "k", "type": "api_key", "required": False, "header": "x-api-key", "prefix": ""}
    for count in (0, 4, 5):
        add(f"{count} credentials", rest,
            setter("credentials", [dict(slot, name=f"k{i}") for i in range(count)]))
    action = rest["actions"][2]
    for count in (0, 1, 32, 33):
        add(f"{count} actions", rest, setter("actions", [dict(action, id=f"a{i}") for i in range(count)]))
    add("no origins", rest, setter("network", "allowedOrigins", []))
    add("one origin twice", rest, setter("network", "allowedOrigins", ["https://a.example.com"] * 2))
    for count in (16, 17):
        add(f"{count} query entries", rest,
            setter("actions", 0, "http", "query", {f"k{i}": "fields" for i in range(count)}))
    headers = {"accept": "a", "content-type": "b", "x-api-version": "c", "x-tenant-id": "d"}
    add("4 headers", rest, setter("actions", 0, "http", "headers", headers))
    add("5 headers", rest, setter("actions", 0, "http", "headers", dict(headers, other="e")))
    add("header name outside the list", rest, setter("actions", 0, "http", "headers", {"x-other": "1"}))
    add("header name in capitals", rest, setter("actions", 0, "http", "headers", {"Accept": "1"}))
    add("query name of any kind", rest, setter("actions", 0, "http", "query", {"\u00e9 &": "fields"}))
    add("query value not text", rest, setter("actions", 0, "http", "query", {"q": 1}))

    # Bodies.
    for body in ({"mode": "none"}, {"mode": "json", "parameter": "comment"}, {"mode": "none", "parameter": "x"},
                 {"mode": "json"}, {"mode": "json", "parameter": "x", "extra": 1}, {"mode": "xml"}, {},
                 ["json", "comment"], "none", None):
        add(f"body {json.dumps(body)}", rest, setter("actions", 1, "http", "body", body))

    # The conditions on "type".
    add("rest with mcp", rest, setter("mcp", mcp["mcp"]))
    add("rest action without http", rest, setter("actions", 0, "http", DELETE))
    add("rest action with mcpTool", rest, setter("actions", 0, "mcpTool", "x"))
    add("rest action with null mcpTool", rest, setter("actions", 0, "mcpTool", None))
    add("remote_mcp without mcp", mcp, setter("mcp", DELETE))
    add("remote_mcp with null mcp", mcp, setter("mcp", None))
    add("remote_mcp action without mcpTool", mcp, setter("actions", 0, "mcpTool", DELETE))
    add("remote_mcp action with http", mcp, setter("actions", 0, "http", rest["actions"][0]["http"]))
    add("builtin with mcp and http", mcp, lambda m: (m.update(type="builtin"),
                                                   m["actions"][0].update(http=rest["actions"][0]["http"])))
    add("builtin without either", mcp, lambda m: (m.update(type="builtin"), m.pop("mcp"), m["actions"][0].pop("mcpTool")))

    # Shapes and extra keys.
    for path, key in (((), "homepage"), (("publisher",), "url"), (("network",), "deny"), (("runtime",), "x"),
                      (("credentials", 0), "note"), (("actions", 0), "tags"), (("actions", 0, "http"), "timeout"),
                      (("mcp",), "auth")):
        base = mcp if path and path[0] == "mcp" else rest
        add(f"extra key {key}", base, setter(*path, key, "x"))
    for key in ("publisher", "network", "runtime", "credentials", "actions", "id", "version"):
        add(f"missing {key}", rest, setter(key, DELETE))
    add("publisher as array", rest, setter("publisher", ["Example Tools", False]))
    add("runtime as array", rest, setter("runtime", [10000, 4096, 2, 30]))
    add("inputSchema not an object", rest, setter("actions", 0, "inputSchema", True))
    add("outputSchema an array", rest, setter("actions", 0, "outputSchema", []))
    add("inputSchema with any member", rest, setter("actions", 2, "inputSchema", {"type": "object", "x-any": [1]}))
    cases.append(("manifest as an array", [rest]))
    return cases


class _Delete:
    pass


DELETE = _Delete()


def python_verdicts(schema, manifests):
    validator = jsonschema.Draft202012Validator(schema)
    return ["valid" if validator.is_valid(m) else "invalid" for m in manifests]


def probe_verdicts(tmp_path, manifests):
    files = []
    for i, m in enumerate(manifests):
        path = tmp_path / f"m{i}.json"
        path.write_text(json.dumps(m, ensure_ascii=False), encoding="utf-8")
        files.append(str(path))
    out = probe("manifest", "schema-check", *files)
    assert out.returncode == 0, out.stderr
    return out.stdout.split()


def ajv_verdicts(schema, manifests):
    lines = [json.dumps(schema)] + [json.dumps(m, ensure_ascii=False) for m in manifests]
    out = subprocess.run(["node", str(ORACLE / "ajv_check.mjs")], input="\n".join(lines) + "\n",
                         capture_output=True, text=True, check=True)
    return out.stdout.split()


def test_embedded_schema_is_the_source_file_and_a_valid_draft_2020_12_schema():
    out = probe("manifest", "schema")
    assert out.stdout == (SOURCE / "plugins" / "manifest_schema.json").read_text(encoding="utf-8")
    schema = json.loads(out.stdout)
    jsonschema.Draft202012Validator.check_schema(schema)
    assert schema["$schema"] == "https://json-schema.org/draft/2020-12/schema"
    assert schema["$id"].startswith("https://") and schema["$id"].endswith("/schemas/plugins/manifest-v1.schema.json")


# Python's re lets "$" match before a final line feed; ECMAScript (ours and ajv) does not.
PYTHON_DOLLAR_DIFFERENCES = {"id 'a.b.c\\n'", "version '1.2.3\\n'"}


def test_schema_check_agrees_with_python_jsonschema(tmp_path):
    cases = generated_manifests()
    assert len(cases) >= 200
    manifests = [m for _, m in cases]
    ours = probe_verdicts(tmp_path, manifests)
    python = python_verdicts(embedded_schema(), manifests)
    differences = []
    for (name, _), o, p in zip(cases, ours, python, strict=True):
        if name in PYTHON_DOLLAR_DIFFERENCES:
            assert (o, p) == ("invalid", "valid"), name
        elif o != p:
            differences.append(f"{name}: ours {o}, python {p}")
    assert not differences, "\n".join(differences)
    # The corpus has both verdicts in number, so the comparison means something.
    assert ours.count("valid") >= 60 and ours.count("invalid") >= 100


@needs_ajv
def test_schema_check_agrees_with_ajv(tmp_path):
    cases = generated_manifests()
    manifests = [m for _, m in cases]
    ours = probe_verdicts(tmp_path, manifests)
    ajv = ajv_verdicts(embedded_schema(), manifests)
    differences = [f"{name}: ours {o}, ajv {a}" for (name, _), o, a in zip(cases, ours, ajv, strict=True) if o != a]
    assert not differences, "\n".join(differences)


# ------------------------------------------------------------------------------------------------
# Bad manifests, in check order: each gives its category, and Python's jsonschema tells whether it
# passed the schema step (so a later check, not the schema, refused it).

AUTH = {"name": "b", "type": "bearer", "required": False, "header": "authorization", "prefix": "Bearer "}
REST_INPUT = {"type": "object", "additionalProperties": False, "properties": {"issue_key": {"type": "string"}}}


def rest_with(change):
    m = fixture("rest_manifest.json")
    change(m)
    return m


def mcp_with(change):
    m = fixture("mcp_manifest.json")
    change(m)
    return m


def head_input(schema):
    return lambda m: m["actions"][2].update(inputSchema=schema)


BAD_MANIFESTS = [
    # (what, manifest, category, passes the schema)
    ("version 2, all else wrong", {"schemaVersion": 2, "id": 5}, "unsupported_version", False),
    ("no version", rest_with(lambda m: m.pop("schemaVersion")), "unsupported_version", False),
    ("version 1.0", rest_with(lambda m: m.update(schemaVersion=1.0)), "unsupported_version", True),
    ("version true", rest_with(lambda m: m.update(schemaVersion=True)), "unsupported_version", False),
    ("an array", [fixture("rest_manifest.json")], "unsupported_version", False),
    ("an unknown key", rest_with(lambda m: m.update(homepage="x")), "invalid_manifest", False),
    ("an extra publisher key", rest_with(lambda m: m["publisher"].update(url="x")), "invalid_manifest", False),
    ("no credentials list", rest_with(lambda m: m.pop("credentials")), "invalid_manifest", False),
    ("runtime 1e3 written as a float", rest_with(lambda m: m["runtime"].update(timeoutMs=1000.0)),
     "invalid_manifest", True),
    ("version with a leading zero", rest_with(lambda m: m.update(version="1.02.3")), "invalid_manifest", True),
    ("origin with a slash", rest_with(lambda m: m["network"].update(allowedOrigins=["https://api.example.com/"])),
     "destination_denied", True),
    ("origin on port 443 written out",
     rest_with(lambda m: m["network"].update(allowedOrigins=["https://api.example.com:443"])), "destination_denied", True),
    ("origin localhost", rest_with(lambda m: m["network"].update(allowedOrigins=["https://localhost"])),
     "destination_denied", True),
    ("origin 0x7f.1", rest_with(lambda m: m["network"].update(allowedOrigins=["https://0x7f.1"])),
     "destination_denied", True),
    ("two authorization headers", rest_with(lambda m: m.update(credentials=[AUTH, dict(AUTH, name="c", type="api_key", prefix="")])),
     "invalid_manifest", True),
    ("bearer in x-api-key", rest_with(lambda m: m.update(credentials=[dict(AUTH, header="x-api-key")])),
     "invalid_manifest", True),
    ("bearer without prefix", rest_with(lambda m: m.update(credentials=[dict(AUTH, prefix="")])), "invalid_manifest", True),
    ("two actions of one id", rest_with(lambda m: m["actions"][1].update(id="issues.get")), "invalid_manifest", True),
    ("input schema with pattern",
     rest_with(head_input({"type": "object", "additionalProperties": False,
                           "properties": {"issue_key": {"type": "string", "pattern": "^(a+)+$"}}})),
     "invalid_manifest", True),
    ("input schema with $ref",
     rest_with(head_input(dict(REST_INPUT, properties={"issue_key": {"type": "string", "$ref": "#/$defs/key"}},
                               **{"$defs": {"key": {}}}))), "invalid_manifest", True),
    ("input schema nested nine levels",
     rest_with(head_input(dict(REST_INPUT, properties=dict(REST_INPUT["properties"], a=json.loads(
         '{"items":' * 8 + "{}" + "}" * 8))))), "invalid_manifest", True),
    ("input schema of 257 nodes",
     rest_with(head_input(dict(REST_INPUT, properties=dict({f"p{i}": {} for i in range(255)}, issue_key={"type": "string"})))),
     "invalid_manifest", True),
    ("input schema open to any key", rest_with(head_input(dict(REST_INPUT, additionalProperties=True))),
     "invalid_manifest", True),
    ("read with POST", rest_with(lambda m: m["actions"][0]["http"].update(method="POST")), "invalid_manifest", True),
    ("write with GET", rest_with(lambda m: (m["actions"][1]["http"].update(method="GET"), m["actions"][1]["http"].pop("body"))),
     "invalid_manifest", True),
    ("delete with PATCH", rest_with(lambda m: (m["actions"][1].update(effect="delete"), m["actions"][1]["http"].update(method="PATCH"))),
     "invalid_manifest", True),
    ("HEAD answering json", rest_with(lambda m: m["actions"][2]["http"].update(responseMode="json")), "invalid_manifest", True),
    ("body parameter not required",
     rest_with(lambda m: m["actions"][1]["inputSchema"].update(required=["issue_key"])), "invalid_manifest", True),
    ("template with a dot-dot segment", rest_with(lambda m: m["actions"][2]["http"].update(path="/v1/../{issue_key}")),
     "invalid_manifest", True),
    ("path property an integer",
     rest_with(head_input(dict(REST_INPUT, properties={"issue_key": {"type": "integer"}}))), "invalid_manifest", True),
    ("query naming a missing property", rest_with(lambda m: m["actions"][0]["http"].update(query={"q": "term"})),
     "invalid_manifest", True),
    ("endpoint on another port", mcp_with(lambda m: m["mcp"].update(endpoint="https://notes.example.com:8443/mcp")),
     "destination_denied", True),
    ("endpoint on another host", mcp_with(lambda m: m["mcp"].update(endpoint="https://example.com/mcp")),
     "destination_denied", True),
    ("endpoint over http", mcp_with(lambda m: m["mcp"].update(endpoint="http://notes.example.com/mcp")),
     "destination_denied", True),
]


def test_bad_manifests_give_their_category(tmp_path):
    schema = jsonschema.Draft202012Validator(embedded_schema())
    problems = []
    for i, (what, manifest, category, passes_schema) in enumerate(BAD_MANIFESTS):
        path = tmp_path / f"bad{i}.json"
        path.write_text(json.dumps(manifest))
        out = probe("manifest", "validate", str(path))
        if (out.stdout, out.returncode) != (category + "\n", 1):
            problems.append(f"{what}: {out.stdout.strip()!r} rc {out.returncode}, wanted {category}")
        if schema.is_valid(manifest) != passes_schema:
            problems.append(f"{what}: Python's schema verdict is {schema.is_valid(manifest)}")
    assert not problems, "\n".join(problems)
    # An MCP endpoint with a path on the allowed origin passes.
    path = tmp_path / "mcp.json"
    path.write_text(json.dumps(fixture("mcp_manifest.json")))
    assert probe("manifest", "validate", str(path)).stdout == "ok\n"


# ------------------------------------------------------------------------------------------------
# Action schemas within the walk's keywords, and data for them.

TYPES = ["null", "array", "object", "string", "number", "integer", "boolean"]
KEYS = ["a", "b", "\u00e9"]
VALUES = [None, True, False, 0, 1, -1, 1.0, 1.5, 2, 10, "", "a", "ab", "\u00e9\u00e9", "\U0001f600", [], [1], [1, 1.0],
          ["a", "b"], {}, {"a": 1}, {"a": "x", "b": None}, {"\u00e9": [True]}]


def walk_schema(rng, depth=0):
    schema = {}
    for _ in range(rng.randrange(1, 4)):
        word = rng.choice(["type", "type", "properties", "items", "additionalProperties", "enum", "const",
                           "required", "minimum", "maximum", "minItems", "maxItems", "minLength", "maxLength",
                           "minProperties", "maxProperties", "title", "description", "bad"])
        if word == "type":
            schema["type"] = rng.choice(TYPES)
        elif word == "properties" and depth < 3:
            schema["properties"] = {k: walk_schema(rng, depth + 1) for k in rng.sample(KEYS, rng.randrange(1, 3))}
        elif word == "items" and depth < 3:
            schema["items"] = walk_schema(rng, depth + 1)
        elif word == "additionalProperties":
            schema["additionalProperties"] = rng.choice([True, False])
        elif word == "enum":
            schema["enum"] = rng.sample(VALUES, rng.randrange(1, 4))
        elif word == "const":
            schema["const"] = rng.choice(VALUES)
        elif word == "required":
            schema["required"] = rng.sample(KEYS, rng.randrange(0, 3)) if rng.random() < 0.9 else [1]
        elif word in ("minimum", "maximum"):
            schema[word] = rng.choice([0, 1, 1.5, -1, 10, "3"] if rng.random() < 0.1 else [0, 1, 1.5, -1, 10])
        elif word in ("title", "description"):
            schema[word] = rng.choice(["t", "\u00e9"]) if rng.random() < 0.9 else 7
        elif word == "bad":
            schema["minLength"] = rng.choice([-1, 1.5, "2"])
        else:
            schema[word] = rng.choice([0, 1, 2, 3])
    return schema


def test_validate_data_agrees_with_python_jsonschema():
    rng = random.Random(20)
    differences = []
    seen = set()
    for _ in range(150):
        schema = walk_schema(rng)
        try:
            jsonschema.Draft202012Validator.check_schema(schema)
            validator = jsonschema.Draft202012Validator(schema)
        except jsonschema.exceptions.SchemaError:
            validator = None
        for datum in rng.sample(VALUES, 4):
            want = "invalid_manifest" if validator is None else ("ok" if validator.is_valid(datum) else "invalid_input")
            out = probe("validate-data", json.dumps(schema), json.dumps(datum))
            got = out.stdout.strip()
            seen.add(got)
            if got != want:
                differences.append(f"{json.dumps(schema)} on {json.dumps(datum)}: ours {got!r}, python {want}")
    assert not differences, "\n".join(differences[:20])
    assert seen == {"ok", "invalid_input", "invalid_manifest"}


# ------------------------------------------------------------------------------------------------
# The hash.

def hash_of(tmp_path, manifest, name="m.json", text=None):
    path = tmp_path / name
    path.write_text(text if text is not None else json.dumps(manifest, ensure_ascii=False), encoding="utf-8")
    out = probe("manifest", "hash", str(path))
    assert out.returncode == 0, out.stdout + out.stderr
    return out.stdout.strip()


def valid_float_free_manifests():
    rest = fixture("rest_manifest.json")
    mcp = fixture("mcp_manifest.json")
    unicode_rest = copy.deepcopy(rest)
    unicode_rest["name"] = "Suivi \u00e9t\u00e9 \U0001f600 \"quoted\" back\\slash /slash \t tab \u0001 \u007f"
    unicode_rest["actions"][0]["inputSchema"]["properties"]["issue_key"]["description"] = "cl\u00e9\n\u2028"
    unicode_rest["actions"][0]["outputSchema"] = {"type": "object", "properties": {"z": {"enum": [None, -5, "\u00e9"]},
                                                                                   "A": {"const": {"b": 2, "a": [1]}}}}
    no_credentials = copy.deepcopy(rest)
    no_credentials["credentials"] = []
    return [rest, mcp, unicode_rest, no_credentials]


def test_manifest_hash_is_sha256_of_sorted_compact_json(tmp_path):
    for i, manifest in enumerate(valid_float_free_manifests()):
        expected = hashlib.sha256(canonical(manifest).encode("utf-8")).hexdigest()
        assert hash_of(tmp_path, manifest, f"m{i}.json") == expected, manifest["name"]
        export_path = tmp_path / f"m{i}.json"
        out = probe("manifest", "export", str(export_path))
        assert out.stdout == canonical(manifest) + "\n"


def test_key_order_and_whitespace_do_not_change_the_hash_but_number_kinds_do(tmp_path):
    manifest = fixture("rest_manifest.json")
    plain = hash_of(tmp_path, manifest)

    def reversed_keys(value):
        if isinstance(value, dict):
            return {k: reversed_keys(value[k]) for k in reversed(list(value))}
        if isinstance(value, list):
            return [reversed_keys(v) for v in value]
        return value

    assert hash_of(tmp_path, None, "r.json", json.dumps(reversed_keys(manifest), indent=3)) == plain
    with_null = dict(manifest, mcp=None)
    assert hash_of(tmp_path, with_null, "n.json") == plain
    as_integer = copy.deepcopy(manifest)
    as_integer["actions"][1]["outputSchema"]["properties"]["id"]["minimum"] = 10
    as_float = copy.deepcopy(manifest)
    as_float["actions"][1]["outputSchema"]["properties"]["id"]["minimum"] = 10.0
    assert hash_of(tmp_path, as_integer, "i.json") == hashlib.sha256(canonical(as_integer).encode()).hexdigest()
    float_hash = hash_of(tmp_path, as_float, "f.json")
    assert float_hash != hash_of(tmp_path, as_integer, "i.json")
    # Python writes 10.0 the same way, so the float manifest's bytes are known too.
    assert float_hash == hashlib.sha256(canonical(as_float).encode()).hexdigest()


def test_refused_manifest_has_no_hash(tmp_path):
    manifest = fixture("rest_manifest.json")
    manifest["version"] = "1.02.3"
    path = tmp_path / "m.json"
    path.write_text(json.dumps(manifest))
    out = probe("manifest", "hash", str(path))
    assert (out.stdout, out.returncode) == ("invalid_manifest\n", 1)
    manifest["publisher"]["url"] = "https://example.com"
    path.write_text(json.dumps(manifest))
    out = probe("manifest", "hash", str(path))
    assert out.returncode == 1 and out.stdout.startswith("invalid\nunknown field `url`, expected `name` or `verified`")


def test_digest_of_the_example_and_of_floats():
    out = probe("digest", stdin='{"b":1,"a":[true,null]}')
    assert out.stdout.strip() == hashlib.sha256(b'{"a":[true,null],"b":1}').hexdigest()
    out = probe("digest", stdin="[2.0, 0.5, 1e-5, 1e16, 1.5e-7, 0.0]")
    assert out.stdout.strip() == hashlib.sha256(b"[2.0,0.5,0.00001,1e16,1.5e-7,0.0]").hexdigest()


# ------------------------------------------------------------------------------------------------
# One compiled schema per process.

@pytest.mark.parametrize("change, verdict, compilations", [
    (lambda m: None, "ok", 1),
    (lambda m: m.update(version="1.02.3"), "invalid_manifest", 1),
    # The version is judged before the schema is needed.
    (lambda m: m.update(schemaVersion=2), "unsupported_version", 0),
    (lambda m: m["network"].update(allowedOrigins=["https://10.0.0.1"]), "destination_denied", 1),
])
def test_sixteen_threads_from_a_cold_start_compile_once_and_agree(tmp_path, change, verdict, compilations):
    manifest = fixture("rest_manifest.json")
    change(manifest)
    path = tmp_path / "m.json"
    path.write_text(json.dumps(manifest))
    out = probe("manifest", "threads", "16", str(path))
    assert out.returncode == 0, out.stderr
    lines = out.stdout.split()
    assert lines[0] == f"compilations={compilations}"
    assert lines[1:] == [verdict] * 16
