"""Shared runner of the office record fixtures: each NAME.json payload is read by the office_record
harness from text and from a parsed tree and must give NAME.out (the canonical text) or NAME.error
(the exact reader text; NAME.tree.error where the tree reader's text differs otherwise)."""

import json
import os
import re
import subprocess
from pathlib import Path

BUILD = Path(os.environ.get("QM_BUILD_DIR", "build/test"))
SOURCE = Path(os.environ.get("QM_SOURCE_DIR", Path(__file__).resolve().parents[1]))
HARNESS = BUILD / "support" / "office_record"
POSITION = re.compile(r" at line \d+ column \d+$")


def run(*args, stdin=b""):
    done = subprocess.run([str(HARNESS), *args], input=stdin, capture_output=True, timeout=60)
    assert done.returncode in (0, 1), done.stderr
    return done.returncode, done.stdout


def canonical(text):
    return json.dumps(json.loads(text), sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def fixture_names(fixtures):
    return sorted(p.name[: -len(".json")] for p in fixtures.glob("*.json"))


def kind_of(name):
    return name.split("-", 1)[0]


def depth(value):
    """Nesting levels of arrays and objects, the outermost counting as 1."""
    deepest, todo = 0, [(value, 1)]
    while todo:
        v, level = todo.pop()
        if isinstance(v, (list, dict)):
            deepest = max(deepest, level)
            todo.extend((x, level + 1) for x in (v.values() if isinstance(v, dict) else v))
    return deepest


def tree_expectation(fixtures, name, text_error, payload):
    """What reading from a parsed tree gives: the text's error without its position, unless the text
    does not parse within 127 levels (then the parse error itself) or the fixture names a tree error
    of its own."""
    own = fixtures / (name + ".tree.error")
    if own.exists():
        return own.read_text(encoding="utf-8").rstrip("\n")
    try:
        parsed = json.loads(payload.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        return text_error
    return text_error if depth(parsed) > 127 else POSITION.sub("", text_error)


def check_fixture(fixtures, kinds, name):
    kind = kind_of(name)
    assert kind in kinds
    payload = (fixtures / (name + ".json")).read_bytes()
    out_file, error_file = fixtures / (name + ".out"), fixtures / (name + ".error")
    assert out_file.exists() != error_file.exists(), "a fixture has exactly one expected result"

    status, text_result = run("read", kind, stdin=payload)
    status_tree, tree_result = run("read", kind, "--tree", stdin=payload)
    if out_file.exists():
        expected = out_file.read_text(encoding="utf-8")
        assert (status, text_result.decode("utf-8")) == (0, expected)
        assert (status_tree, tree_result.decode("utf-8")) == (0, expected)
        # The stored text is the record's value with sorted keys, compact, UTF-8 unescaped.
        assert expected == canonical(expected) + "\n"
        # A written record reads back as itself, from text and from a tree.
        for mode in ([], ["--tree"]):
            assert run("read", kind, *mode, stdin=expected.encode("utf-8")) == (0, expected.encode("utf-8"))
    else:
        expected = error_file.read_text(encoding="utf-8").rstrip("\n")
        assert (status, text_result.decode("utf-8")) == (1, expected + "\n")
        assert (status_tree, tree_result.decode("utf-8")) == (1, tree_expectation(fixtures, name, expected, payload) + "\n")


def check_every_kind_has_both(fixtures, kinds):
    names = fixture_names(fixtures)
    for kind in kinds:
        mine = [n for n in names if kind_of(n) == kind]
        assert any((fixtures / (n + ".out")).exists() for n in mine), kind
        assert any((fixtures / (n + ".error")).exists() for n in mine), kind
