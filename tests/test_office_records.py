"""The office team records through the office_record harness: every payload fixture read from text
and from a parsed tree, each canonical text checked against Python's json module, written forms
read back, and the schedule's compact form against Python's field-order dump and hashlib."""

import hashlib
import json
import os
import re
import subprocess
from pathlib import Path

import pytest

BUILD = Path(os.environ.get("QM_BUILD_DIR", "build/test"))
SOURCE = Path(os.environ.get("QM_SOURCE_DIR", Path(__file__).resolve().parents[1]))
HARNESS = BUILD / "support" / "office_record"
FIXTURES = SOURCE / "tests" / "fixtures" / "office" / "team"

KINDS = ["team", "member", "work_template", "schedule", "schedule_exception", "workday", "limits", "policy",
         "retention", "guest_grant", "guest_invitation"]
SCHEDULE_KEYS = ["enabled", "timezone", "weekdays", "start", "end", "end_day_offset", "report_minutes_before_close",
                 "exceptions", "missed_run_policy", "grace_minutes", "overlap_policy"]
EXCEPTION_KEYS = ["date", "closed", "start", "end", "end_day_offset"]
DEFAULT_COMPACT = (
    b'{"enabled":false,"timezone":"America/Toronto","weekdays":[1,2,3,4,5],"start":"08:30","end":"18:30",'
    b'"end_day_offset":0,"report_minutes_before_close":15,"exceptions":[],"missed_run_policy":"catch_up_once",'
    b'"grace_minutes":720,"overlap_policy":"queue"}'
)
POSITION = re.compile(r" at line \d+ column \d+$")


def run(*args, stdin=b""):
    done = subprocess.run([str(HARNESS), *args], input=stdin, capture_output=True, timeout=60)
    assert done.returncode in (0, 1), done.stderr
    return done.returncode, done.stdout


def canonical(text):
    return json.dumps(json.loads(text), sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def fixture_names():
    return sorted(p.name[: -len(".json")] for p in FIXTURES.glob("*.json"))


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


def tree_expectation(name, text_error, payload):
    """What reading from a parsed tree gives: the text's error without its position, unless the text
    does not parse within 127 levels (then the parse error itself) or the fixture names a tree error
    of its own."""
    own = FIXTURES / (name + ".tree.error")
    if own.exists():
        return own.read_text(encoding="utf-8").rstrip("\n")
    try:
        parsed = json.loads(payload.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        return text_error
    return text_error if depth(parsed) > 127 else POSITION.sub("", text_error)


@pytest.mark.parametrize("name", fixture_names())
def test_fixture(name):
    kind = kind_of(name)
    assert kind in KINDS
    payload = (FIXTURES / (name + ".json")).read_bytes()
    out_file, error_file = FIXTURES / (name + ".out"), FIXTURES / (name + ".error")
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
            again = run("read", kind, *mode, stdin=expected.encode("utf-8"))
            assert again == (0, expected.encode("utf-8"))
    else:
        expected = error_file.read_text(encoding="utf-8").rstrip("\n")
        assert (status, text_result.decode("utf-8")) == (1, expected + "\n")
        assert (status_tree, tree_result.decode("utf-8")) == (1, tree_expectation(name, expected, payload) + "\n")


def test_every_kind_has_payloads_that_read_and_payloads_that_fail():
    names = fixture_names()
    for kind in KINDS:
        mine = [n for n in names if kind_of(n) == kind]
        assert any((FIXTURES / (n + ".out")).exists() for n in mine), kind
        assert any((FIXTURES / (n + ".error")).exists() for n in mine), kind


@pytest.mark.parametrize("kind,empty", [("team", "team-empty"), ("schedule", "schedule-empty"),
                                        ("policy", "policy-empty")])
def test_defaults_are_what_an_empty_object_reads_as(kind, empty):
    status, out = run("default", kind)
    assert status == 0
    assert out.decode("utf-8") == (FIXTURES / (empty + ".out")).read_text(encoding="utf-8")


def test_default_schedule_compact_form_and_digest():
    assert len(DEFAULT_COMPACT) == 248
    assert run("compact", "schedule", stdin=b"{}") == (0, DEFAULT_COMPACT)
    digest = hashlib.sha256(DEFAULT_COMPACT).hexdigest()
    assert digest == "b3aad1b505c5e6eeedebe4ad44f2e6808460279f899eb82339daad665c97a36f"
    assert run("hash", "schedule", stdin=b"{}") == (0, (digest + "\n").encode())


def in_field_order(schedule):
    ordered = {k: schedule[k] for k in SCHEDULE_KEYS}
    ordered["exceptions"] = [{k: e[k] for k in EXCEPTION_KEYS} for e in schedule["exceptions"]]
    return ordered


@pytest.mark.parametrize("name", [n for n in fixture_names()
                                  if kind_of(n) == "schedule" and (FIXTURES / (n + ".out")).exists()])
def test_compact_form_is_the_field_order_dump(name):
    payload = (FIXTURES / (name + ".json")).read_bytes()
    schedule = json.loads((FIXTURES / (name + ".out")).read_text(encoding="utf-8"))
    expected = json.dumps(in_field_order(schedule), separators=(",", ":"), ensure_ascii=False).encode("utf-8")
    assert run("compact", "schedule", stdin=payload) == (0, expected)
    assert run("hash", "schedule", stdin=payload) == (0, (hashlib.sha256(expected).hexdigest() + "\n").encode())


def test_compact_form_escapes_and_exception_order():
    status, out = run("compact", "schedule", stdin=(FIXTURES / "schedule-escaped-texts.json").read_bytes())
    assert status == 0
    # Tab as \t, U+0001 as \u0001, U+007F, "/" and "é" as their bytes; quote and backslash escaped.
    assert b'"timezone":"a\\tb\\u0001c\x7f/\xc3\xa9\\"\\\\"' in out
    one = {"exceptions": [{"date": "2026-12-24", "closed": True}, {"date": "2026-12-31"}]}
    two = {"exceptions": list(reversed(one["exceptions"]))}
    hashes = [run("hash", "schedule", stdin=json.dumps(s).encode())[1] for s in (one, two)]
    assert hashes[0] != hashes[1]


def test_compact_refuses_what_the_reader_refuses():
    assert run("compact", "schedule", stdin=b'{"timezone":null}') == (
        1, b"invalid type: null, expected a string at line 1 column 16\n")


@pytest.mark.parametrize("args", [["read", "teams"], ["read"], ["read", "team", "--text"], ["default", "limits"],
                                  ["compact", "team"], ["hash", "schedule", "x"]])
def test_bad_usage(args):
    done = subprocess.run([str(HARNESS), *args], input=b"{}", capture_output=True, timeout=60)
    assert done.returncode == 2
    assert done.stdout == b""
