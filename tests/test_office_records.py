"""The office team records through the office_record harness: every payload fixture read from text
and from a parsed tree, each canonical text checked against Python's json module, written forms
read back, and the schedule's compact form against Python's field-order dump and hashlib."""

import hashlib
import json
import subprocess

import pytest
from office_fixtures import (HARNESS, SOURCE, check_every_kind_has_both, check_fixture, fixture_names as shared_fixture_names,
                             kind_of, run)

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


def fixture_names():
    return shared_fixture_names(FIXTURES)


@pytest.mark.parametrize("name", fixture_names())
def test_fixture(name):
    check_fixture(FIXTURES, KINDS, name)


def test_every_kind_has_payloads_that_read_and_payloads_that_fail():
    check_every_kind_has_both(FIXTURES, KINDS)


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
